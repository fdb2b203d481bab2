/*
 * Keeps a bitmap's pixels as floats in one row-major array and limits them to the precision of the
 * bitmap's storage type as they are written. BitmapManager::Create makes the bitmaps, and Bitmap
 * passes pixel access on to its BitmapStorage. The same object also owns an optional depth array,
 * a frame buffer window and the image files open for output. Output runs in a fixed order:
 * OpenOutput registers a file under its name, then Write and Close look it up by that name.
 * DeleteThis ends the bitmap's life and takes down its window first.
 */
#include <algorithm>
#include <cmath>

#include "host/runtime/bitmap_impl.h"
#include "host/runtime/frame_buffer.h"
#include "host/runtime/image_file.h"

namespace {

BitmapManager the_manager;

// Clamps to 0..1 first, so values outside that range are cut off rather than wrapped. With 255
// levels, 0.5 becomes 127.5, rounds to 128 and comes back as 128/255, about 0.502.
float quantise(float v, float levels) {
  return std::round(std::clamp(v, 0.0f, 1.0f) * levels) / levels;
}

}  // namespace

BitmapManager* TheManager = &the_manager;

BitmapStorage::BitmapStorage(int width, int height, int type)
    : width_(width),
      height_(height),
      type_(type),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {}

BMM_Color_fl BitmapStorage::Quantised(const BMM_Color_fl& c) const {
  // Float storage keeps values as given, including those below 0 or above 1; the integer types
  // lose them in the clamp.
  if (type_ == BMM_FLOAT_RGBA_32) return c;
  const float levels = type_ == BMM_TRUE_64 ? 65535.0f : 255.0f;
  return {quantise(c.r, levels), quantise(c.g, levels), quantise(c.b, levels),
          quantise(c.a, levels)};
}

int BitmapStorage::GetPixels(int x, int y, int count, BMM_Color_fl* pixels) const {
  // A span must lie within one row. One that runs past the right edge is refused whole, with
  // nothing copied, while a count of 0 inside the image succeeds.
  if (x < 0 || y < 0 || count < 0 || y >= height_ || x + count > width_ || !pixels) return 0;
  std::copy_n(pixels_.begin() + static_cast<std::ptrdiff_t>(y) * width_ + x, count, pixels);
  return 1;
}

int BitmapStorage::PutPixels(int x, int y, int count, const BMM_Color_fl* pixels) {
  if (x < 0 || y < 0 || count < 0 || y >= height_ || x + count > width_ || !pixels) return 0;
  auto at = pixels_.begin() + static_cast<std::ptrdiff_t>(y) * width_ + x;
  // Rounding happens on the way in, so a later GetPixels returns the stored precision and not the
  // exact values passed here.
  for (int i = 0; i < count; ++i) *at++ = Quantised(pixels[i]);
  return 1;
}

// Walks the target's pixels and looks back into the source, so each target pixel is written once,
// with either a source pixel or the fill. Operations other than COPY_IMAGE_USE_CUSTOM stretch the
// source over the whole target, without keeping its proportions.
bool BitmapStorage::CopyImage(const Bitmap* from, int operation, const BMM_Color_fl& fill,
                              const BitmapInfo* info) {
  if (!from || (operation == COPY_IMAGE_USE_CUSTOM && !info)) return false;
  const BitmapStorage& source = *from->Storage();
  int left = 0;
  int top = 0;
  int width = width_;
  int height = height_;
  if (operation == COPY_IMAGE_USE_CUSTOM) {
    const bool sized = (info->GetCustomFlags() & BMM_CUSTOM_SIZE) != 0;
    width = sized ? info->GetCustomWidth() : source.width_;
    height = sized ? info->GetCustomHeight() : source.height_;
    const bool placed = (info->GetCustomFlags() & BMM_CUSTOM_POSITION) != 0;
    // Without a custom position the rectangle is centred: 320 pixels in a 640 wide target start at
    // 160. A rectangle wider than the target gets a negative start, which crops both sides: 200 in
    // 100 starts at -50, so x = 0 shows column 50 of the rectangle.
    left = placed ? info->GetCustomX() : (width_ - width) / 2;
    top = placed ? info->GetCustomY() : (height_ - height) / 2;
  }
  // Nearest-neighbour placement of the source into the target rectangle.
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      BMM_Color_fl c = fill;
      const int u = x - left;
      const int v = y - top;
      if (u >= 0 && v >= 0 && u < width && v < height && source.width_ > 0 && source.height_ > 0) {
        // The bounds test above guarantees a non-zero width here and keeps sx below the source
        // width. A source 100 wide drawn 50 wide maps u = 10 to column 20. The long long product
        // avoids int overflow on large images.
        const int sx = static_cast<int>(static_cast<long long>(u) * source.width_ / width);
        const int sy = static_cast<int>(static_cast<long long>(v) * source.height_ / height);
        c = source.pixels_[static_cast<std::size_t>(sy) * source.width_ + sx];
      }
      pixels_[static_cast<std::size_t>(y) * width_ + x] = Quantised(c);
    }
  }
  return true;
}

Bitmap::Bitmap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bitmap::~Bitmap() = default;

int Bitmap::Width() const {
  return impl_->storage.Width();
}
int Bitmap::Height() const {
  return impl_->storage.Height();
}
BitmapStorage* Bitmap::Storage() {
  return &impl_->storage;
}
const BitmapStorage* Bitmap::Storage() const {
  return &impl_->storage;
}

int Bitmap::GetPixels(int x, int y, int count, BMM_Color_fl* pixels) const {
  return impl_->storage.GetPixels(x, y, count, pixels);
}
int Bitmap::PutPixels(int x, int y, int count, const BMM_Color_fl* pixels) {
  return impl_->storage.PutPixels(x, y, count, pixels);
}

bool Bitmap::PrepareGChannels(BitmapInfo*) {
  // Until this runs the array is empty, which GetChannel and z_channel report as null. Calling it
  // again resets all depths to 1.0e30.
  impl_->z.assign(static_cast<std::size_t>(Width()) * static_cast<std::size_t>(Height()), 1.0e30f);
  return true;
}

const float* Bitmap::GetChannel(ULONG channel) const {
  if (channel != BMM_CHAN_Z || impl_->z.empty()) return nullptr;
  return impl_->z.data();
}

int Bitmap::Display(const MCHAR* title, int position, BOOL, BOOL saveButton, CropCallback*,
                    Bitmap*) {
  // The window is made on the first Display and reused by later ones until UnDisplay. Its handler
  // captures nothing from the bitmap; it only adds paint messages to the global redraw count.
  if (impl_->window == 0) {
    impl_->window =
        brimvault::platform::create_window([](const brimvault::platform::WindowMessage& message) {
          if (message.message == brimvault::host::kPaintMessage) {
            brimvault::host::count_frame_buffer_redraw();
          }
        });
  }
  brimvault::host::record_frame_buffer_event(
      {this, true, title ? title : L"", position, saveButton != FALSE, Width(), Height()});
  // Must follow the window's creation, because a redraw for a bitmap with no window is dropped.
  brimvault::host::redraw_frame_buffer(*this);
  return 1;
}

int Bitmap::UnDisplay() {
  // Taking the handle and clearing it in one atomic step means that of two concurrent calls only
  // one destroys the window; the other finds 0 and returns 0.
  const brimvault::platform::WindowHandle window = impl_->window.exchange(0);
  if (window == 0) return 0;
  brimvault::platform::destroy_window(window);
  brimvault::host::record_frame_buffer_event({this, false, L"", 0, false, Width(), Height()});
  return 1;
}

BMMRES Bitmap::OpenOutput(BitmapInfo* info) {
  if (!info) return BMMRES_INVALIDFORMAT;
  std::unique_ptr<brimvault::host::ImageFile> file;
  const BMMRES status = brimvault::host::ImageFile::Open(*this, *info, file);
  // Opening a name that is already open replaces the earlier ImageFile and destroys it. A failed
  // open leaves the existing entry as it was.
  if (status == BMMRES_SUCCESS) impl_->outputs[info->Name()] = std::move(file);
  return status;
}

BMMRES Bitmap::Write(BitmapInfo* info, int) {
  if (!info) return BMMRES_ERRORTAKENCARE;
  const auto found = impl_->outputs.find(info->Name());
  if (found == impl_->outputs.end()) return BMMRES_ERRORTAKENCARE;
  // The file receives the bitmap as it is now, so pixels changed since OpenOutput are included.
  return found->second->Write(*this);
}

BMMRES Bitmap::Close(BitmapInfo* info, int) {
  if (!info) return BMMRES_ERRORTAKENCARE;
  const auto found = impl_->outputs.find(info->Name());
  if (found == impl_->outputs.end()) return BMMRES_ERRORTAKENCARE;
  const BMMRES status = found->second->Close();
  // The entry goes even when closing failed, so a second Close or a later Write under this name
  // returns BMMRES_ERRORTAKENCARE.
  impl_->outputs.erase(found);
  return status;
}

void Bitmap::DeleteThis() {
  // Checked before UnDisplay, which clears the handle. A bitmap deleted while shown therefore
  // leaves two events: this one with deletedWhileShown set, then the ordinary hide.
  if (impl_->window.load() != 0) {
    brimvault::host::record_frame_buffer_event(
        {this, false, L"", 0, false, Width(), Height(), true});
  }
  UnDisplay();
  delete this;
}

// Returns a heap object that the caller gives back through DeleteThis. A null info, a zero
// dimension or a type other than the three listed yields null.
Bitmap* BitmapManager::Create(BitmapInfo* info) {
  if (!info || info->Width() == 0 || info->Height() == 0) return nullptr;
  const int type = info->Type();
  if (type != BMM_TRUE_32 && type != BMM_TRUE_64 && type != BMM_FLOAT_RGBA_32) return nullptr;
  return new Bitmap(std::make_unique<Bitmap::Impl>(info->Width(), info->Height(), type));
}

namespace brimvault::host {

float* z_channel(Bitmap& bitmap) {
  auto& z = BitmapAccess::of(bitmap).z;
  return z.empty() ? nullptr : z.data();
}

platform::WindowHandle bitmap_window(const Bitmap& bitmap) {
  return BitmapAccess::of(bitmap).window;
}

}  // namespace brimvault::host
