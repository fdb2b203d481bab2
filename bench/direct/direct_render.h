// What the module asks of the host for one frame, done by a program itself: the scene's frame
// and its first render element rendered and written through the host runtime in this process.
// Errors: std::runtime_error when the scene does not load or a file cannot be written.
#pragma once

#include <filesystem>
#include <string>

#include "host/sdk/max.h"

namespace brimvault::bench {

class DirectRender {
 public:
  /// Renders frame `frame` of `scene` through Camera01 at `width` x `height` and writes it to
  /// `folder`/beautyNNNN.exr and its element to `folder`/alphaNNNN.png (half and 16-bit RGBA,
  /// as the module describes its outputs). The scene is loaded and the renderer opened when
  /// the scene or the size changes.
  void render(const std::filesystem::path& scene, int width, int height, int frame,
              const std::filesystem::path& folder);
  ~DirectRender();

 private:
  std::filesystem::path scene_;
  int width_ = 0;
  int height_ = 0;
  BitmapInfo info_;
  PBBitmap* element_ = nullptr;
};

}  // namespace brimvault::bench
