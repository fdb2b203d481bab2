// The black-frame check on real host bitmaps: the pixel rule with its alpha clause and NaNs,
// the share in whole percent against the job's percentage, and counts past the 32-bit range.
#include "render/black_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "job_fixture.h"

namespace brimvault {
namespace {

using testing::JobFixture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One bitmap with its job settings and the expected outcome. The first fields describe the
// picture, threshold and percentage go into the job state, and black, share and fails are what the
// check must report.
struct Case {
  const char* name;
  int width;
  int height;
  BMM_Color_fl fill;
  // Runs of pixels in row order that come before the fill.
  std::vector<std::pair<int, BMM_Color_fl>> runs;
  float threshold;
  // The threshold as the status line prints it, such as 0.1 for 0.1f.
  const wchar_t* thresholdText;
  int percentage;
  std::uint64_t black;
  // Whole percent, rounded down: 7 black of 16 is 43.75%, reported as 43.
  int share;
  bool fails;
};

class BlackFrameTest : public JobFixture {
 protected:
  // Returns the status texts sent since the last call, without their common prefix. The end marker
  // goes through the same session, so everything sent before it has arrived once it is read.
  // Reading also empties the stream for the next case.
  std::vector<std::wstring> status_lines() {
    session.send("--end--");
    std::vector<std::wstring> lines;
    for (const std::wstring& m : peer.read_until("--end--")) {
      lines.push_back(m.substr(std::wstring(L"FUNCTION: STDOUT: MaxBrimvault: ").size()));
    }
    return lines;
  }

  // Builds a float bitmap from the case; the caller releases it with DeleteThis. The run lengths
  // together must not exceed width times height, because they are written into the pixel buffer
  // unchecked.
  static Bitmap* make(const Case& c) {
    BitmapInfo info;
    info.SetWidth(static_cast<WORD>(c.width));
    info.SetHeight(static_cast<WORD>(c.height));
    info.SetType(BMM_FLOAT_RGBA_32);
    Bitmap* bitmap = TheManager->Create(&info);
    std::vector<BMM_Color_fl> pixels(static_cast<std::size_t>(c.width) * c.height, c.fill);
    std::size_t at = 0;
    for (const auto& [count, colour] : c.runs) {
      for (int i = 0; i < count; ++i) pixels[at++] = colour;
    }
    for (int y = 0; y < c.height; ++y) {
      // Each call writes one row, so row 2 of a bitmap 1027 wide starts at pixel 2054.
      bitmap->PutPixels(0, y, c.width, pixels.data() + static_cast<std::size_t>(y) * c.width);
    }
    return bitmap;
  }
};

TEST_F(BlackFrameTest, CountsBlackPixelsAndFailsWhenTheirShareReachesThePercentage) {
  const BMM_Color_fl white(1, 1, 1, 1);
  const BMM_Color_fl black(0, 0, 0, 1);
  // The pairs around a limit show the rules. A share of 43 fails at 43 and passes at 44, and
  // percentage 0 fails even with no black pixel. At threshold 0, three runs of two count, giving 6
  // of 16 or 37%; half alpha and a red of 1e-6 do not. Half alpha counts at threshold 0.5 but not
  // at 0.1. In the odd-sized picture 1026 of 3081 gives 33%.
  const Case cases[] = {
      {"percentage 0 fails any frame", 4, 4, white, {}, 0.1f, L"0.1", 0, 0, 0, true},
      {"all black and opaque", 4, 4, black, {}, 0.1f, L"0.1", 100, 16, 100, true},
      {"7 of 16 at 43", 4, 4, white, {{7, black}}, 0.1f, L"0.1", 43, 7, 43, true},
      {"7 of 16 at 44", 4, 4, white, {{7, black}}, 0.1f, L"0.1", 44, 7, 43, false},
      {"threshold 0: zero or below, alpha 0 or 1 and beyond",
       4,
       4,
       white,
       {{2, {0, 0, 0, 0}},
        {2, black},
        {2, {-0.5f, 0, -1, 1.5f}},
        {2, {0, 0, 0, 0.5f}},
        {2, {1e-6f, 0, 0, 1}}},
       0.0f,
       L"0",
       50,
       6,
       37,
       false},
      {"partial alpha at 0.5",
       4,
       4,
       {0.05f, 0.05f, 0.05f, 0.5f},
       {},
       0.5f,
       L"0.5",
       100,
       16,
       100,
       true},
      {"partial alpha at 0.1", 4, 4, {0.05f, 0.05f, 0.05f, 0.5f}, {}, 0.1f, L"0.1", 1, 0, 0, false},
      {"HDR above the threshold",
       4,
       4,
       {1.5f, 0, 0, 1},
       {{1, white}},
       1.0f,
       L"1",
       100,
       1,
       6,
       false},
      {"NaN is never black",
       4,
       4,
       black,
       {{1, {kNaN, 0, 0, 1}}, {1, {0, kNaN, 0, 1}}, {1, {0, 0, kNaN, 1}}, {1, {0, 0, 0, kNaN}}},
       0.1f,
       L"0.1",
       76,
       12,
       75,
       false},
      {"NaN threshold", 4, 4, black, {}, kNaN, L"nan", 1, 0, 0, false},
      {"one odd row", 1027, 3, white, {{1026, black}}, 0.1f, L"0.1", 34, 1026, 33, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.blackPixelThreshold = c.threshold;
    state.blackPixelPercentage = c.percentage;
    Bitmap* bitmap = make(c);
    // Stays empty when the check does not throw, which is the expected result for passing cases.
    std::string failure;
    try {
      CheckBlackFrame(state, *bitmap, session);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
    // Placed after the catch so the bitmap is released whether or not the check threw.
    bitmap->DeleteThis();
    const std::wstring share = std::to_wstring(c.share);
    // Three lines are sent for every frame, and a fourth only when the render fails.
    std::vector<std::wstring> expected = {
        L"  blackPixelPercentage = " + std::to_wstring(c.percentage) + L"%",
        L"  blackPixelThreshold = " + std::wstring(c.thresholdText),
        std::to_wstring(c.black) + L" of " + std::to_wstring(c.width * c.height) +
            L" pixels are considered black (" + share + L"%)"};
    if (c.fails) {
      expected.push_back(share + L"% of the output image is considered black, failing render...");
    }
    EXPECT_EQ(status_lines(), expected);
    EXPECT_EQ(failure, c.fails ? std::to_string(c.share) +
                                     "% of the output image is black, which equals or exceeds "
                                     "the minimum of " +
                                     std::to_string(c.percentage) + "%"
                               : "");
  }
}

TEST_F(BlackFrameTest, ABlackCountPastTheIntRangeTimesAHundredIsStillAWholeShare) {
  // 21620000 black pixels: times 100 they pass the signed 32-bit range.
  state.blackPixelThreshold = 0.1f;
  // The share must be exactly 100 to fail here: 21620000 times 100 is 2162000000, above the signed
  // limit of 2147483647, and a wrapped product would be negative.
  state.blackPixelPercentage = 100;
  BitmapInfo info;
  info.SetWidth(4700);
  info.SetHeight(4600);
  info.SetType(BMM_FLOAT_RGBA_32);
  // No pixels are written, and the test relies on a new bitmap counting as entirely black: 4700
  // times 4600 is 21620000.
  Bitmap* bitmap = TheManager->Create(&info);
  EXPECT_THROW(CheckBlackFrame(state, *bitmap, session), std::runtime_error);
  EXPECT_EQ(count_black_pixels(*bitmap, 0.1f), 21620000u);
  bitmap->DeleteThis();
  const std::vector<std::wstring> lines = status_lines();
  // Three report lines and the failure line; the assertion also guards the index below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], L"21620000 of 21620000 pixels are considered black (100%)");
}

}  // namespace
}  // namespace brimvault
