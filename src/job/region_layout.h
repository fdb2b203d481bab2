// The arithmetic of a region render: BLOWUP scaling, padding and clamping to the image.
// Errors: a BLOWUP region without width, or values that leave the int range, throw
// std::invalid_argument; nothing else fails.
#pragma once

namespace brimvault {

/// How the region is rendered: host render types 1 (NOCROP) and 4 (CROP, BLOWUP).
enum class RegionMode { no_crop, crop, blowup };

/// The region as the worker sends it, in pixels of the current render size.
struct RegionRequest {
  int padding = 0;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  RegionMode mode = RegionMode::no_crop;
};

/// The region as it is rendered: the render size (enlarged by BLOWUP), the padded region cut
/// to that size, and how much padding was cut on each side.
struct RegionLayout {
  int render_type = 0;
  int render_width = 0;
  int render_height = 0;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int over_left = 0;
  int over_top = 0;
  int over_right = 0;
  int over_bottom = 0;

  bool operator==(const RegionLayout&) const = default;
};

/// Lays `request` out on a render of `width` x `height`; BLOWUP scales the image by
/// width / (right - left) and throws std::invalid_argument unless right > left; any value that
/// would leave the int range throws std::invalid_argument too.
RegionLayout lay_out_region(const RegionRequest& request, int width, int height);

}  // namespace brimvault
