#include "worker/cli/frame_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvault::worker {
namespace {

TEST(WorkerFrameSpec, ReadsTheFormsFarmsWrite) {
  const std::pair<std::string, std::vector<int>> cases[] = {
      {"7", {7}},
      {"1-5", {1, 2, 3, 4, 5}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-10X4", {1, 5, 9}},
      {"1-100:25", {1, 26, 51, 76}},
      {"-6--1:2", {-6, -4, -2}},
      {"1,3,7-9", {1, 3, 7, 8, 9}},
      {"-3", {-3}},
      {"-5--2", {-5, -4, -3, -2}},
      {"-2-2", {-2, -1, 0, 1, 2}},
      {"-6--1x2", {-6, -4, -2}},
      {"5-5", {5}},
      {"9,1-3", {9, 1, 2, 3}},    // the order written
      {"1-3,2-4", {1, 2, 3, 4}},  // each frame once
      {" 1 , 2-3 ", {1, 2, 3}},   // blanks around items
      {"0-0x7", {0}},
      {"2147483646-2147483647", {2147483646, 2147483647}},
      // A step past the frame range stops at the first frame instead of overflowing.
      {"1-2x9223372036854775807", {1}},
      {"2147483647-2147483647x9223372036854775807", {2147483647}},
      {"-2147483648-2147483647x4294967295", {-2147483648, 2147483647}},
      {"-2147483648,-2147483648-2147483647x2147483647", {-2147483648, -1, 2147483646}},
  };
  for (const auto& [spec, frames] : cases) EXPECT_EQ(parse_frames(spec), frames) << spec;
}

TEST(WorkerFrameSpec, RefusesBadListsNamingTheBadItem) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty frame list"},
      {"  ", "empty frame list"},
      {"a", "bad frame list 'a': 'a' is not a frame or range"},
      {"1,,2", "bad frame list '1,,2': '' is empty"},
      {"1,", "bad frame list '1,': '' is empty"},
      {"5-1", "bad frame list '5-1': '5-1' runs backwards"},
      {"1-", "bad frame list '1-': '1-' has no end frame"},
      {"1-10x0", "bad frame list '1-10x0': '1-10x0' needs a step of 1 or more"},
      {"1-10x-2", "bad frame list '1-10x-2': '1-10x-2' needs a step of 1 or more"},
      {"1-10x", "bad frame list '1-10x': '1-10x' needs a step of 1 or more"},
      {"1-10:0", "bad frame list '1-10:0': '1-10:0' needs a step of 1 or more"},
      {"5:2", "bad frame list '5:2': '5:2' is not a frame or range"},
      {"1x2", "bad frame list '1x2': '1x2' is not a frame or range"},
      {"+3", "bad frame list '+3': '+3' is not a frame or range"},
      {"1.5", "bad frame list '1.5': '1.5' is not a frame or range"},
      {"1-3-5", "bad frame list '1-3-5': '1-3-5' is not a frame or range"},
      {"2147483648", "bad frame list '2147483648': '2147483648' is outside the frame number range"},
      {"99999999999999999999",
       "bad frame list '99999999999999999999': '99999999999999999999' is "
       "not a frame or range"},
      {"0-1000000", "bad frame list '0-1000000': '0-1000000' names more than 1000000 frames"},
      // Repeats count: a range listed again and again would otherwise take minutes.
      {"1-600000,1-600000",
       "bad frame list '1-600000,1-600000': '1-600000' names more than 1000000 frames"},
  };
  for (const auto& [spec, message] : cases) {
    try {
      parse_frames(spec);
      ADD_FAILURE() << spec << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message) << spec;
    }
  }
}

}  // namespace
}  // namespace brimvault::worker
