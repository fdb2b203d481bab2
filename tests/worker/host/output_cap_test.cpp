#include "worker/host/output_cap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvault::worker {
namespace {

TEST(WorkerOutputCap, KeepsTheStartAndTheLastPartAndSaysWhatWasDropped) {
  struct Case {
    std::vector<std::string> writes;
    std::string passed_at_once;  // before finish()
    std::string all;
  };
  const std::string note9 = "\n[brimvault-worker: 9 bytes of the host's output dropped here]\n";
  const Case cases[] = {
      {{}, "", ""},
      {{"abc"}, "abc", "abc"},
      // The start and the last part together, nothing over.
      {{"abcdefgh"}, "abcd", "abcdefgh"},
      {{"ab", "cdef", "g", "h"}, "abcd", "abcdefgh"},
      // Over: one write, or many small ones wrapping round the ring.
      {{"abcd" + std::string(9, 'x') + "WXYZ"}, "abcd", "abcd" + note9 + "WXYZ"},
      {{"abc", "dxx", "xxx", "x", "xxxW", "X", "YZ"}, "abcd", "abcd" + note9 + "WXYZ"},
      {{"abcd", std::string(5, 'x'), "xxxxW", "XYZ"}, "abcd", "abcd" + note9 + "WXYZ"},
  };
  for (const Case& c : cases) {
    std::string out;
    OutputCap cap(4, 4, [&](std::string_view bytes) { out += bytes; });
    for (const std::string& bytes : c.writes) cap.write(bytes);
    EXPECT_EQ(out, c.passed_at_once) << c.all;
    cap.finish();
    EXPECT_EQ(out, c.all);
  }
}

}  // namespace
}  // namespace brimvault::worker
