#include "render/black_frame.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "farm/farm_requests.h"
#include "job/core/job_state.h"
#include "support/text.h"

namespace brimvault {
namespace {

// Pixels read per host call: a run that stays in the first-level cache while it is judged.
constexpr int kRunLength = 1024;
// Pixels judged together: a fixed count lets the compiler compare several pixels at once.
constexpr int kGroup = 16;

// Branch-free, for the same reason; a NaN fails every comparison, so it is never black.
unsigned is_black(const BMM_Color_fl& c, float threshold, float opaque) {
  return static_cast<unsigned>((c.r <= threshold) & (c.g <= threshold) & (c.b <= threshold) &
                               ((c.a <= threshold) | (c.a >= opaque)));
}

unsigned black_in_group(const BMM_Color_fl* pixels, float threshold, float opaque) {
  unsigned black = 0;
  for (int i = 0; i < kGroup; ++i) black += is_black(pixels[i], threshold, opaque);
  return black;
}

}  // namespace

std::uint64_t count_black_pixels(const Bitmap& bitmap, float threshold) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  const float opaque = 1.0f - threshold;
  std::array<BMM_Color_fl, kRunLength> run;
  std::uint64_t black = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; x += kRunLength) {
      const int count = std::min(kRunLength, width - x);
      if (bitmap.GetPixels(x, y, count, run.data()) == 0) continue;
      int i = 0;
      for (; i + kGroup <= count; i += kGroup) black += black_in_group(&run[i], threshold, opaque);
      for (; i < count; ++i) black += is_black(run[i], threshold, opaque);
    }
  }
  return black;
}

void CheckBlackFrame(JobState& state, Bitmap& bitmap, win32::simple_socket& session) {
  const int percentage = state.blackPixelPercentage;
  log_and_send_stdout(L"  blackPixelPercentage = " + to_wstring(percentage) + L"%", session);
  log_and_send_stdout(L"  blackPixelThreshold = " + to_wstring(state.blackPixelThreshold), session);
  const BitmapStorage* storage = bitmap.Storage();
  const std::uint64_t width = storage != nullptr ? static_cast<std::uint64_t>(bitmap.Width()) : 0;
  const std::uint64_t height = storage != nullptr ? static_cast<std::uint64_t>(bitmap.Height()) : 0;
  const std::uint64_t pixels = width * height;
  // No pixels is no render, and no share to compare: failing is the only safe answer.
  if (pixels == 0) {
    throw std::runtime_error("The output image has no pixels (" + to_string(width) + " x " +
                             to_string(height) + "), so it cannot be checked for black pixels");
  }
  const std::uint64_t black = count_black_pixels(bitmap, state.blackPixelThreshold);
  // At most 100, however wide the count: the product is taken in 64 bits.
  const int share = static_cast<int>(black * 100 / pixels);
  log_and_send_stdout(to_wstring(black) + L" of " + to_wstring(pixels) +
                          L" pixels are considered black (" + to_wstring(share) + L"%)",
                      session);
  if (share >= percentage) {
    log_and_send_stdout(
        to_wstring(share) + L"% of the output image is considered black, failing render...",
        session);
    throw std::runtime_error(to_string(share) +
                             "% of the output image is black, which equals or exceeds the "
                             "minimum of " +
                             to_string(percentage) + "%");
  }
}

}  // namespace brimvault
