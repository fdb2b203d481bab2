// Rendering one frame of the running job: numbered output names, the bitmaps the renderer
// draws into, output folders, the render call with its progress callback, and the main output
// and render elements written to disk. Every step is reported to the worker as a status line.
// Errors: every failure throws std::runtime_error with its complete message, after deleting
// every bitmap the frame made; a fault in the render call comes back as guard text.
#pragma once

#include <cstdint>
#include <string>

#include "host/sdk/bitmap.h"

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// The longest output name a bitmap description holds (a Windows path buffer less its NUL).
inline constexpr std::size_t kMaxOutputNameLength = 259;

/// Sets `name` on `info`; throws std::runtime_error for a name longer than
/// kMaxOutputNameLength, which a description cannot hold without writing another file.
void set_output_name(BitmapInfo& info, const std::wstring& name);

/// Renders frame `frame` of the running job and writes its outputs; returns 0, also for a frame
/// skipped because its output exists. Throws std::runtime_error on every failure.
std::uint16_t RenderFrame(JobState& state, int frame, win32::simple_socket& session);

/// RenderFrame under the RenderFrame guard: a trapped fault sets `guard_text` and gives 1.
std::uint16_t guarded_render_frame(JobState& state, int frame, win32::simple_socket& session,
                                   std::string& guard_text);

/// Sets the pixel type the current renderer wants (float or 16-bit), the alpha flag and the
/// render size and aspect on `info`.
void PrepareOutputInfo(JobState& state, BitmapInfo& info);

/// `name` with `number` zero-padded to four digits between its stem and its extension, with
/// backslashes: C:\out\beauty.exr and 7 give C:\out\beauty0007.exr.
std::wstring NumberedOutputName(const std::wstring& name, int number);

/// Deletes every render element's bitmap and accumulation bitmap of the frame; never fails.
void ReleaseFrameBitmaps(JobState& state);

}  // namespace brimvault
