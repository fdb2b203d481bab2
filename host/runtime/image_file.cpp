/*
 * Saves a bitmap as an image file so that the name holds either the old content or a complete new
 * image. Open checks the name, format and folder and creates a replacement file; Write turns the
 * pixels into floats, encodes them in memory and renames the replacement over the name; Close
 * discards a replacement that was not committed. The calls must come in that order, with one
 * successful Write per Open, and the flags in Impl enforce it. Where the application asks for
 * split alpha, Write also stores the alpha as a second grey image beside the first.
 */
#include "host/runtime/image_file.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "host/runtime/application.h"
#include "host/runtime/image_codec.h"
#include "host/runtime/text.h"
#include "host/sdk/gamma.h"
#include "platform/files.h"

namespace brimvault::host {

// What Open decided, kept so that Write produces the same format, size and sample type.
struct ImageFile::Impl {
  ImageFormat format = ImageFormat::png;
  int width = 0;
  int height = 0;
  int channels = 3;
  SampleType sample = SampleType::uint8;
  std::wstring name;
  std::wstring extension;
  // True for 8-bit and 16-bit samples; Write uses it to decide whether gamma may be applied.
  bool integer = true;
  platform::ReplacementFile file;
  bool opened = false;
  bool written = false;

  // Covers an ImageFile dropped without Close. It also runs after a commit or an earlier discard,
  // so discard_replacement_file has to accept a file that is already finished with.
  ~Impl() { platform::discard_replacement_file(file); }
};

namespace {

// Returns the extension in lower case with its dot, the form image_format_for compares with:
// "out\Frame.PNG" gives ".png". A dot before the last slash belongs to a folder, so "v1.2\frame"
// gives an empty string.
std::wstring extension_of(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  const auto dot = name.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return L"";
  return ascii_lower(name.substr(dot));
}

// Gives the sample type the format can hold that is closest to the bitmap's type. A float bitmap
// becomes float32 in EXR and TIFF, 16-bit in PNG and 8-bit in the rest; an 8-bit bitmap still
// becomes half in EXR.
SampleType sample_for(ImageFormat format, int type) {
  const bool wide = type == BMM_TRUE_64 || type == BMM_FLOAT_RGBA_32;
  switch (format) {
    case ImageFormat::exr:
      return type == BMM_FLOAT_RGBA_32 ? SampleType::float32 : SampleType::half;
    case ImageFormat::tiff:
      if (type == BMM_FLOAT_RGBA_32) return SampleType::float32;
      return wide ? SampleType::uint16 : SampleType::uint8;
    case ImageFormat::png:
      return wide ? SampleType::uint16 : SampleType::uint8;
    default:
      return SampleType::uint8;
  }
}

// Pixels of `bitmap` as interleaved floats with `channels` channels; `alpha_only` gives the
// alpha as grey.
std::vector<float> pixels_of(const Bitmap& bitmap, int channels, bool encode, bool alpha_only) {
  // For colour, `channels` must be 3 or 4, since three values are written per pixel and a fourth
  // just for 4; another count would not match the size of `data`.
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  std::vector<BMM_Color_fl> row(static_cast<std::size_t>(width));
  std::vector<float> data(static_cast<std::size_t>(width) * height * channels);
  // With `encode` set the output gamma must be above zero, which Write checks. A gamma of 2.2
  // gives an exponent of about 0.4545, so 0.5 is stored as about 0.73.
  const float exponent = encode ? 1.0f / gammaMgr.GetFileOutGamma() : 1.0f;
  // Negative values are raised to zero first, because pow of a negative base with a fractional
  // exponent is NaN.
  auto gamma = [&](float v) { return encode ? std::pow(std::max(v, 0.0f), exponent) : v; };
  std::size_t at = 0;
  for (int y = 0; y < height; ++y) {
    bitmap.GetPixels(0, y, width, row.data());
    for (const BMM_Color_fl& c : row) {
      if (alpha_only) {
        for (int k = 0; k < channels; ++k) data[at++] = c.a;
        continue;
      }
      data[at++] = gamma(c.r);
      data[at++] = gamma(c.g);
      data[at++] = gamma(c.b);
      // Alpha is coverage and not light, so it skips the gamma.
      if (channels == 4) data[at++] = c.a;
    }
  }
  return data;
}

// Puts "A_" in front of the file name and leaves the folder alone: "out\frame.png" gives
// "out\A_frame.png".
std::wstring companion_name(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  return name.substr(0, start) + L"A_" + name.substr(start);
}

// Encodes the image in memory, so that every failure of the file itself shows up in the checked
// write below (some writers do not report a failed write).
bool encode(ImageFormat format, int width, int height, int channels, SampleType sample,
            std::vector<float> data, std::vector<unsigned char>& bytes) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.sample = sample;
  image.pixels = std::move(data);
  // The codec's message is dropped; callers report a failure as a BMMRES code.
  std::string ignored;
  return encode_image(format, image, bytes, ignored);
}

// Writes the encoded image into the new file and renames it over its name; on any failure the
// new file goes and the name keeps what it held, so no name ever holds part of an image.
bool store(platform::ReplacementFile& file, const std::vector<unsigned char>& bytes) {
  // A view and not a copy: `bytes` must stay unchanged until the write is done.
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (platform::write_file(file.file, data) != platform::kErrorSuccess) {
    platform::discard_replacement_file(file);
    return false;
  }
  return platform::commit_replacement_file(file) == platform::kErrorSuccess;
}

// Runs after the main image has been committed, so a failure here is reported while the main file
// stays in place.
BMMRES write_companion(const Bitmap& bitmap, const ImageFile::Impl& main) {
  std::string native;
  if (platform::native_path(companion_name(main.name), native) != 0) return BMMRES_IOERROR;
  std::vector<unsigned char> bytes;
  // Three equal channels without gamma, in the format and sample type of the main image.
  if (!encode(main.format, bitmap.Width(), bitmap.Height(), 3, main.sample,
              pixels_of(bitmap, 3, false, true), bytes)) {
    return BMMRES_IOERROR;
  }
  platform::ReplacementFile file;
  if (platform::create_replacement_file(native, file) != platform::kErrorSuccess) {
    return BMMRES_IOERROR;
  }
  return store(file, bytes) ? BMMRES_SUCCESS : BMMRES_IOERROR;
}

}  // namespace

// Expects the lower-case form with the dot that extension_of returns. `format` is left untouched
// when the answer is false.
bool image_format_for(const std::wstring& extension, ImageFormat& format) {
  if (extension == L".exr") {
    format = ImageFormat::exr;
  } else if (extension == L".png") {
    format = ImageFormat::png;
  } else if (extension == L".tif" || extension == L".tiff") {
    format = ImageFormat::tiff;
  } else if (extension == L".tga") {
    format = ImageFormat::targa;
  } else if (extension == L".bmp") {
    format = ImageFormat::bmp;
  } else if (extension == L".jpg" || extension == L".jpeg") {
    format = ImageFormat::jpeg;
  } else {
    return false;
  }
  return true;
}

ImageFile::ImageFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ImageFile::~ImageFile() = default;

// The checks run before anything is created, so a rejected name, format or folder leaves no file
// behind. `file` is set on success alone.
BMMRES ImageFile::Open(const Bitmap& bitmap, const BitmapInfo& info,
                       std::unique_ptr<ImageFile>& file) {
  const std::wstring name = info.Name();
  if (name.empty()) return BMMRES_INVALIDFORMAT;
  std::string native;
  if (platform::native_path(name, native) != 0) return BMMRES_FILENOTFOUND;
  const std::wstring extension = extension_of(name);
  ImageFormat format;
  if (!image_format_for(extension, format)) return BMMRES_NODRIVER;

  const auto slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    platform::FileAttributes folder;
    // Keeps the slash where the folder is a root: "\a.png" gives "\". For "C:\a.png" the cut
    // leaves "C:", which would mean the current folder of that drive, so the next line adds the
    // backslash back.
    std::wstring parent = slash == 0 ? name.substr(0, 1) : name.substr(0, slash);
    if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
    if (platform::get_file_attributes(parent, folder) != 0 || !folder.is_directory) {
      return BMMRES_FILENOTFOUND;
    }
  }

  auto impl = std::make_unique<Impl>();
  // Needs both the bitmap's flag and a format that can store alpha, so a JPEG gets three channels
  // even when the flag is set.
  const bool alpha = (info.Flags() & MAP_HAS_ALPHA) != 0 && format_has_alpha(format);
  impl->width = bitmap.Width();
  impl->height = bitmap.Height();
  impl->channels = alpha ? 4 : 3;
  impl->sample = sample_for(format, info.Type());
  if (platform::create_replacement_file(native, impl->file) != platform::kErrorSuccess) {
    return BMMRES_ACCESSDENIED;
  }
  impl->opened = true;
  impl->format = format;
  impl->name = name;
  impl->extension = extension;
  impl->integer = impl->sample == SampleType::uint8 || impl->sample == SampleType::uint16;
  file.reset(new ImageFile(std::move(impl)));
  return BMMRES_SUCCESS;
}

BMMRES ImageFile::Write(const Bitmap& bitmap) {
  // A second Write after a successful one, or a Write after Close, is refused without touching the
  // file.
  if (!impl_->opened || impl_->written) return BMMRES_ERRORTAKENCARE;
  // The size is fixed at Open; a bitmap of another size is turned away before any pixels are read.
  if (bitmap.Width() != impl_->width || bitmap.Height() != impl_->height) {
    return BMMRES_INVALIDFORMAT;
  }
  // 3ds Max encodes gamma into integer files only; float files stay linear.
  const bool encode_gamma =
      impl_->integer && gammaMgr.IsEnabled() && gammaMgr.GetFileOutGamma() > 0.0f;
  std::vector<unsigned char> bytes;
  // The order matters: store() runs only once encoding has succeeded, so a failed encoding leaves
  // the named file as it was.
  if (!encode(impl_->format, impl_->width, impl_->height, impl_->channels, impl_->sample,
              pixels_of(bitmap, impl_->channels, encode_gamma, false), bytes) ||
      !store(impl_->file, bytes)) {
    return BMMRES_IOERROR;
  }
  // Set before the companion is written: even if that fails, the main image is in place and must
  // not be written again.
  impl_->written = true;
  if (application().split_alpha(impl_->extension)) return write_companion(bitmap, *impl_);
  return BMMRES_SUCCESS;
}

BMMRES ImageFile::Close() {
  // A second Close gets this answer. The ImageFile object itself stays valid until its owner drops
  // it.
  if (!impl_->opened) return BMMRES_ERRORTAKENCARE;
  impl_->opened = false;
  // An output closed without a write leaves its name as it was.
  platform::discard_replacement_file(impl_->file);
  return BMMRES_SUCCESS;
}

}  // namespace brimvault::host
