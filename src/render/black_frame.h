// The black-frame check: counts the pixels of a rendered bitmap that are black under the job's
// threshold and fails the frame when their share of the image reaches the job's percentage.
// Errors: std::runtime_error for a black frame and for a bitmap without pixels.
#pragma once

#include <cstdint>

#include "host/sdk/bitmap.h"

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// The pixels of `bitmap` whose red, green and blue are at most `threshold` and whose alpha is
/// at most `threshold` or at least 1 - `threshold`, compared in float; a NaN component never
/// makes a pixel black.
std::uint64_t count_black_pixels(const Bitmap& bitmap, float threshold);

/// Sends the job's blackPixelPercentage and blackPixelThreshold and the black count as status
/// lines; throws std::runtime_error when the black share, in whole percent, reaches
/// blackPixelPercentage, and when the bitmap has no pixels to judge.
void CheckBlackFrame(JobState& state, Bitmap& bitmap, win32::simple_socket& session);

}  // namespace brimvault
