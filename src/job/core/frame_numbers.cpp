/*
 * Works out a frame's scene time and output number in 64 bits, checks the result against the int
 * range and only then narrows it. A caller gets either the exact value or std::out_of_range with
 * the whole calculation in its text.
 */
#include "job/core/frame_numbers.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace brimvault {
namespace {

bool fits_int(long long value) {
  return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

const std::string kRange = "outside " + std::to_string(std::numeric_limits<int>::min()) + " to " +
                           std::to_string(std::numeric_limits<int>::max());

}  // namespace

TimeValue frame_time(int frame) {
  const int ticks = GetTicksPerFrame();
  // One factor is widened before multiplying, because the product of two ints fits a long long but
  // not an int: at 160 ticks per frame, frame 13421773 gives 2147483680, just past the maximum of
  // 2147483647.
  const long long time = static_cast<long long>(frame) * ticks;
  if (!fits_int(time)) {
    throw std::out_of_range("Frame " + std::to_string(frame) + " does not fit the scene's time: " +
                            std::to_string(frame) + " x " + std::to_string(ticks) +
                            " ticks per frame is " + std::to_string(time) + ", " + kRange);
  }
  return static_cast<TimeValue>(time);
}

int output_frame_number(int frame, int base) {
  const long long number = static_cast<long long>(frame) + base;
  if (!fits_int(number)) {
    throw std::out_of_range("Frame " + std::to_string(frame) + " does not fit an output name: " +
                            std::to_string(frame) + " + FrameNumberBase " + std::to_string(base) +
                            " is " + std::to_string(number) + ", " + kRange);
  }
  return static_cast<int>(number);
}

}  // namespace brimvault
