// The preview JPEG: the main output of a frame written a second time as a JPEG into the job's
// preview folder, directly or through the temp folder with retried moves.
// Errors: std::runtime_error with the complete message; the frame driver reports it as a status
// line and goes on, since no frame fails for its preview.
#pragma once

#include "host/sdk/bitmap.h"

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// Writes `bitmap` as jpegOutputPath immediately followed by the file name of the output named
/// in `info` with the extension ".jpg" (the folder is a prefix: no separator is added), at the
/// render size; with local rendering it is written into the temp folder and moved. The preview
/// is not recorded in writtenFiles.
void WriteJpegPreview(JobState& state, Bitmap& bitmap, const BitmapInfo& info,
                      win32::simple_socket& session);

}  // namespace brimvault
