/*
 * Checks the arithmetic that turns a requested region and a render size into a layout, and the
 * requests that it refuses. The table test compares whole layouts for padding, clamping to the
 * image and blowup scaling. The other tests expect std::invalid_argument with an exact message,
 * for a region without width and for results outside the int range. No host or job state takes
 * part.
 */
#include "job/region_layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace brimvault {
namespace {

struct LayoutCase {
  const char* name;
  RegionRequest request;
  int width;
  int height;
  RegionLayout expected;
};

}  // namespace

// gtest finds this printer by argument-dependent lookup, which does not look into an unnamed
// namespace, hence its place between the two.
void PrintTo(const RegionLayout& l, std::ostream* os) {
  *os << "type " << l.render_type << " size " << l.render_width << "x" << l.render_height
      << " ltrb " << l.left << "," << l.top << "," << l.right << "," << l.bottom << " over "
      << l.over_left << "," << l.over_top << "," << l.over_right << "," << l.over_bottom;
}

namespace {

TEST(LayOutRegion, PadsClampsAndScales) {
  // In the first blowup the scale is 640 / (300 - 100) = 3.2, which gives 2048x1536 and a top left
  // of 320, 160. The bottom is the scaled top plus the render height, 160 + 480 = 640, not 250
  // scaled. Padding is added after scaling, and what an edge cuts off goes into the over values.
  const LayoutCase cases[] = {
      {"crop padding cut at top left",
       {10, 0, 0, 100, 50, RegionMode::crop},
       640,
       480,
       {4, 640, 480, 0, 0, 110, 60, 10, 10, 0, 0}},
      {"nocrop inside the image",
       {5, 100, 100, 200, 200, RegionMode::no_crop},
       640,
       480,
       {1, 640, 480, 95, 95, 205, 205, 0, 0, 0, 0}},
      {"padding cut at bottom right",
       {20, 600, 400, 630, 470, RegionMode::crop},
       640,
       480,
       {4, 640, 480, 580, 380, 640, 480, 0, 0, 10, 10}},
      {"blowup scales image and region",
       {0, 100, 50, 300, 250, RegionMode::blowup},
       640,
       480,
       {4, 2048, 1536, 320, 160, 960, 640, 0, 0, 0, 0}},
      {"blowup truncates and then pads",
       {4, 1, 1, 4, 4, RegionMode::blowup},
       10,
       10,
       {4, 33, 33, 0, 0, 17, 17, 1, 1, 0, 0}},
      {"blowup of the last strip overflows",
       {2, 320, 0, 640, 240, RegionMode::blowup},
       640,
       480,
       {4, 1280, 960, 638, 0, 1280, 482, 0, 2, 2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lay_out_region(c.request, c.width, c.height), c.expected) << c.name;
  }
}

TEST(LayOutRegion, BlowupNeedsAPositiveWidth) {
  // A width of 0 gives no scale, as the render width is divided by it, and 99 makes the width
  // negative.
  for (const int right : {100, 99}) {
    try {
      lay_out_region({0, 100, 0, right, 50, RegionMode::blowup}, 640, 480);
      ADD_FAILURE() << right;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "RegionRendering: BLOWUP needs right greater than left, got left 100 and right " +
                    std::to_string(right) + ".");
    }
  }
}

TEST(LayOutRegion, ValuesOutsideTheIntRangeAreRefused) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // With the largest padding the left edge still fits an int, but 10 plus the padding does not.
  // The blowup scales by 4000000 / 1, so its width would be 16000000000000.
  const struct {
    const char* name;
    RegionRequest request;
    int width;
  } cases[] = {
      {"padding past the right edge", {kMax, 0, 0, 10, 10, RegionMode::crop}, 640},
      {"padding before the left edge", {1, kMin, 0, 10, 10, RegionMode::no_crop}, 640},
      {"right edge at the limit", {1, 0, 0, kMax, 10, RegionMode::crop}, 640},
      {"blowup to a size past the range", {0, 0, 0, 1, 10, RegionMode::blowup}, 4000000},
  };
  for (const auto& c : cases) {
    try {
      lay_out_region(c.request, c.width, 480);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "RegionRendering: the region does not fit the render size range.")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace brimvault
