// The inside of a host bitmap, shared by the bitmap, the image writers, the frame buffer and the
// renderer.
// Errors: plain data; nothing here fails.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime/image_file.h"
#include "host/sdk/bitmap.h"
#include "platform/message_queue.h"

namespace brimvault::host {

/// The Z channel of `bitmap`, or null when its G-buffer channels were not prepared.
float* z_channel(Bitmap& bitmap);
/// The frame buffer window showing `bitmap`, or 0.
platform::WindowHandle bitmap_window(const Bitmap& bitmap);

}  // namespace brimvault::host

struct Bitmap::Impl {
  Impl(int width, int height, int type) : storage(width, height, type) {}

  BitmapStorage storage;
  std::vector<float> z;
  std::atomic<brimvault::platform::WindowHandle> window{0};
  /// Open image outputs by file name.
  std::map<std::wstring, std::unique_ptr<brimvault::host::ImageFile>> outputs;
};

/// The runtime's way to the inside of a bitmap.
struct BitmapAccess {
  static Bitmap::Impl& of(Bitmap& bitmap) { return *bitmap.impl_; }
  static const Bitmap::Impl& of(const Bitmap& bitmap) { return *bitmap.impl_; }
};
