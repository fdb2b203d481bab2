#include "job/region_layout.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace brimvault {
namespace {

// Region values come from the worker; one that leaves the int range would wrap into a
// nonsense region, so it is refused instead.
int in_range(double value) {
  if (!(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())) {
    throw std::invalid_argument("RegionRendering: the region does not fit the render size range.");
  }
  return static_cast<int>(value);
}

int in_range(std::int64_t value) {
  return in_range(static_cast<double>(value));
}

}  // namespace

RegionLayout lay_out_region(const RegionRequest& request, int width, int height) {
  RegionLayout layout;
  layout.render_type = request.mode == RegionMode::no_crop ? 1 : 4;
  layout.render_width = width;
  layout.render_height = height;
  int left = request.left;
  int top = request.top;
  int right = request.right;
  int bottom = request.bottom;

  if (request.mode == RegionMode::blowup) {
    // A region without positive width has no scale; a negative one would turn the render
    // size negative.
    if (right <= left) {
      throw std::invalid_argument(
          "RegionRendering: BLOWUP needs right greater than left, got left " +
          std::to_string(left) + " and right " + std::to_string(right) + ".");
    }
    // The region keeps the output's size and sits at its place in the enlarged image.
    const double scale =
        static_cast<double>(width) / static_cast<double>(std::int64_t{right} - std::int64_t{left});
    layout.render_width = in_range(scale * width);
    layout.render_height = in_range(height * scale);
    left = in_range(left * scale);
    top = in_range(top * scale);
    right = in_range(std::int64_t{width} + left);
    bottom = in_range(std::int64_t{height} + top);
  }

  const std::int64_t padding = request.padding;
  layout.left = in_range(left - padding);
  if (layout.left < 0) {
    layout.over_left = in_range(-std::int64_t{layout.left});
    layout.left = 0;
  }
  layout.top = in_range(top - padding);
  if (layout.top < 0) {
    layout.over_top = in_range(-std::int64_t{layout.top});
    layout.top = 0;
  }
  layout.right = in_range(right + padding);
  if (layout.right > layout.render_width) {
    layout.over_right = in_range(std::int64_t{layout.right} - layout.render_width);
    layout.right = layout.render_width;
  }
  layout.bottom = in_range(bottom + padding);
  if (layout.bottom > layout.render_height) {
    layout.over_bottom = in_range(std::int64_t{layout.bottom} - layout.render_height);
    layout.bottom = layout.render_height;
  }
  return layout;
}

}  // namespace brimvault
