// Writing a rendered bitmap to its output file: directly, or into the worker's temp folder
// first and then moved with waits, retries and alternate names; region renders are cut back
// to the region proper. Every file written is recorded in the job's writtenFiles.
// Errors: std::runtime_error with the complete message; file-system status queries may throw
// FileStatusError.
#pragma once

#include <string>

#include "host/sdk/bitmap.h"

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// Opens the output named in `info` on `bitmap`, writes the bitmap as a still and closes it;
/// throws std::runtime_error "Error in bm->OpenOutput(): error code <status>" or "Error in
/// bm->Write(): error code <status>".
void write_bitmap_file(Bitmap& bitmap, BitmapInfo& info);

/// Writes `bitmap` to the file named in `info` (through the temp folder with local rendering)
/// and records the file, and its "A_" companion when the writer made one, in writtenFiles.
void WriteOutput(JobState& state, Bitmap& bitmap, BitmapInfo& info, win32::simple_socket& session);

/// Writes a region render without the padding around the region, as WriteOutput does.
void WriteRegionOutput(JobState& state, Bitmap& bitmap, BitmapInfo& info,
                       win32::simple_socket& session);

/// Copies `source` to `destination` and deletes `source`, trying up to 10 times with waits of
/// 1, 2, ... seconds and, when allowAltOutput, the names "_alt_0" .. "_alt_4" for the last five
/// tries. Returns the name the file was saved under; throws std::runtime_error "Failed to save
/// <destination>: <system message>" when every try fails (the source then stays).
std::wstring MoveWithRetry(JobState& state, const std::wstring& source,
                           const std::wstring& destination, win32::simple_socket& session);

/// Creates the folder of the name in `info` when it is missing; nothing for an empty name.
void EnsureOutputFolder(JobState& state, const BitmapInfo& info, win32::simple_socket& session);

}  // namespace brimvault
