#include "job/region_layout.h"

#include <stdexcept>
#include <string>

namespace brimvault {

RegionLayout LayOutRegion(const RegionRequest& request, int width, int height) {
  RegionLayout layout;
  layout.renderType = request.mode == RegionMode::noCrop ? 1 : 4;
  layout.renderWidth = width;
  layout.renderHeight = height;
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
    const double scale = static_cast<double>(width) / static_cast<double>(right - left);
    layout.renderWidth = static_cast<int>(scale * width);
    layout.renderHeight = static_cast<int>(height * scale);
    left = static_cast<int>(left * scale);
    top = static_cast<int>(top * scale);
    right = width + left;
    bottom = height + top;
  }

  layout.left = left - request.padding;
  if (layout.left < 0) {
    layout.overLeft = -layout.left;
    layout.left = 0;
  }
  layout.top = top - request.padding;
  if (layout.top < 0) {
    layout.overTop = -layout.top;
    layout.top = 0;
  }
  layout.right = right + request.padding;
  if (layout.right > layout.renderWidth) {
    layout.overRight = layout.right - layout.renderWidth;
    layout.right = layout.renderWidth;
  }
  layout.bottom = bottom + request.padding;
  if (layout.bottom > layout.renderHeight) {
    layout.overBottom = layout.bottom - layout.renderHeight;
    layout.bottom = layout.renderHeight;
  }
  return layout;
}

}  // namespace brimvault
