/*
 * Checks how a frame list such as "1-10x3,20" is turned into frame numbers, and how one chunk of
 * that list is picked by its index or by a frame in it. parse_frames also supplies the lists for
 * the chunk test, so an error there shows up in both. Bad input must raise std::invalid_argument,
 * and its whole message is compared.
 */
#include "worker/cli/frame_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvault::worker {
namespace {

TEST(WorkerFrameSpec, ReadsTheFormsFarmsWrite) {
  // A minus at the start of a number is its sign and one after a number separates the range, so
  // "-6--1:2" runs from -6 to -1 in steps of 2 and stops at -2, as 0 would pass the end. The range
  // from -2147483648 to 2147483647 spans exactly 4294967295, so that step lands on the last frame,
  // a distance too wide for an int.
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

TEST(WorkerFrameSpec, PicksAChunkByIndexOrByAFrameItHolds) {
  const std::vector<int> stepped = parse_frames("1-100x5");  // 1, 6, ... 96: 20 frames
  const std::vector<int> written = parse_frames("9,1-3,20");
  const struct {
    // A reference, so the lists above must outlive the table.
    const std::vector<int>& frames;
    long long size;
    // Each row sets either the index or the frame and leaves the other empty.
    std::optional<long long> index;
    std::optional<int> frame;
    std::vector<int> chunk;
  } cases[] = {
      {stepped, 4, 0, std::nullopt, {1, 6, 11, 16}},
      {stepped, 4, 4, std::nullopt, {81, 86, 91, 96}},
      {stepped, 6, 3, std::nullopt, {91, 96}},  // the last chunk clamped
      {stepped, 4, std::nullopt, 21, {21, 26, 31, 36}},
      {stepped, 4, std::nullopt, 36, {21, 26, 31, 36}},
      {stepped, 100, 0, std::nullopt, stepped},
      {written, 2, 1, std::nullopt, {2, 3}},  // the order written
      {written, 2, std::nullopt, 20, {20}},
      {written, 1, std::nullopt, 9, {9}},
  };
  // Chunks are cut by position in the list, not by frame number. With 20 frames in sixes, chunk 3
  // starts at position 18 and holds just 91 and 96. Frame 36 is at position 7, and 7 / 4 = 1, so
  // its chunk starts at position 4 with frame 21.
  for (const auto& c : cases) {
    // The -1 only stands in for an unset value in the failure text.
    EXPECT_EQ(frame_chunk(c.frames, c.size, c.index, c.frame), c.chunk)
        << c.size << " " << c.index.value_or(-1) << " " << c.frame.value_or(-1);
  }
  const struct {
    long long size;
    std::optional<long long> index;
    std::optional<int> frame;
    std::string error;
  } bad[] = {
      {0, 0, std::nullopt, "--chunk-size 0: must be at least 1"},
      {-4, 0, std::nullopt, "--chunk-size -4: must be at least 1"},
      {4, 5, std::nullopt,
       "--chunk-index 5: the frame list has 5 chunks of up to 4 frames, numbered from 0 to 4"},
      {4, -1, std::nullopt,
       "--chunk-index -1: the frame list has 5 chunks of up to 4 frames, numbered from 0 to 4"},
      {100, 1, std::nullopt,
       "--chunk-index 1: the frame list has 1 chunk of up to 100 frames, numbered from 0 to 0"},
      {4, std::nullopt, 2, "--chunk-frame 2: frame 2 is not in the frame list"},
  };
  // These rows all use the stepped list: 20 frames in fours make 5 chunks, so index 5 is the first
  // one too high.
  for (const auto& c : bad) {
    try {
      frame_chunk(stepped, c.size, c.index, c.frame);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(WorkerFrameSpec, RefusesBadListsNamingTheBadItem) {
  // The message quotes the whole list and then the item at fault, except when the list is blank.
  // 2147483648 is read as a number and is one past the range, while the twenty-digit value does
  // not even fit 64 bits and so counts as no number. "0-1000000" includes both ends and names
  // 1000001 frames, one over the limit. In the repeated range the second item is blamed, since it
  // brings the total to 1200000.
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
