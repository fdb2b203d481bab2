// The worker's frame lists on any text: a list parses or throws std::invalid_argument. A list
// that parses has at most a million frames, and a small one names each frame once and reads
// back the same when written out frame by frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "worker/cli/frame_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  std::vector<int> frames;
  try {
    frames = brimvault::worker::parse_frames(spec);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (frames.empty() || frames.size() > 1000000) std::abort();
  // Checked on small lists only: a sort of a million frames under the fuzzer's instrumentation
  // takes seconds.
  if (frames.size() <= 1000) {
    std::vector<int> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) std::abort();
    std::string written;
    for (const int frame : frames) written += (written.empty() ? "" : ",") + std::to_string(frame);
    if (brimvault::worker::parse_frames(written) != frames) std::abort();
  }
  return 0;
}
