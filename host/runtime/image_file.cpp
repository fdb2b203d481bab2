#include "host/runtime/image_file.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "host/runtime/application.h"
#include "host/runtime/text.h"
#include "host/sdk/gamma.h"
#include "platform/files.h"

namespace brimvault::host {

namespace OIIO = OIIO_NAMESPACE;

struct ImageFile::Impl {
  std::string format;
  OIIO::ImageSpec spec;
  std::wstring name;
  std::wstring extension;
  bool integer = true;
  platform::ReplacementFile file;
  bool opened = false;
  bool written = false;

  ~Impl() { platform::discard_replacement_file(file); }
};

namespace {

std::wstring extension_of(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  const auto dot = name.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return L"";
  return ascii_lower(name.substr(dot));
}

OIIO::TypeDesc depth_for(const std::string& format, int type) {
  const bool wide = type == BMM_TRUE_64 || type == BMM_FLOAT_RGBA_32;
  if (format == "openexr")
    return type == BMM_FLOAT_RGBA_32 ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::HALF;
  if (format == "tiff") {
    if (type == BMM_FLOAT_RGBA_32) return OIIO::TypeDesc::FLOAT;
    return wide ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
  }
  if (format == "png") return wide ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
  return OIIO::TypeDesc::UINT8;
}

// Pixels of `bitmap` as interleaved floats with `channels` channels; `alpha_only` gives the
// alpha as grey.
std::vector<float> pixels_of(const Bitmap& bitmap, int channels, bool encode, bool alpha_only) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  std::vector<BMM_Color_fl> row(static_cast<std::size_t>(width));
  std::vector<float> data(static_cast<std::size_t>(width) * height * channels);
  const float exponent = encode ? 1.0f / gammaMgr.GetFileOutGamma() : 1.0f;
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
      if (channels == 4) data[at++] = c.a;
    }
  }
  return data;
}

std::wstring companion_name(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  return name.substr(0, start) + L"A_" + name.substr(start);
}

constexpr int kPngFilterSub = 0x10;  // libpng's PNG_FILTER_SUB

// OpenImageIO converts PNG, JPEG, Targa and BMP pixels a scanline at a time, each scanline
// spread over its thread pool: the hand-offs cost more than the work (a 1080p JPEG takes 230 ms
// so, 25 ms on one thread). Only TIFF gains from the pool (64 ms against 25 at 1080p); EXR
// compresses on OpenEXR's own pool, which this leaves alone. Set once: each change resizes the
// pool, and a pool resized per file starts threads faster than the old ones end.
void use_one_pool_thread() {
  static const bool set = OIIO::attribute("threads", 1);
  (void)set;
}

// OpenImageIO's own float to integer conversion costs more than most codecs (a 1080p JPEG: 22 of
// its 27 ms), so integer files get their samples here, rounded and clamped as it does.
template <typename T>
std::vector<T> quantised(const std::vector<float>& data) {
  constexpr float kMax = std::numeric_limits<T>::max();
  std::vector<T> samples(data.size());
  std::transform(data.begin(), data.end(), samples.begin(), [](float v) {
    // Negatives and NaN give 0.
    return v > 0.0f ? static_cast<T>(std::min(v, 1.0f) * kMax + 0.5f) : T{0};
  });
  return samples;
}

bool write_samples(OIIO::ImageOutput& output, OIIO::TypeDesc format,
                   const std::vector<float>& data) {
  if (format == OIIO::TypeDesc::UINT8) {
    return output.write_image(format, quantised<unsigned char>(data).data());
  }
  if (format == OIIO::TypeDesc::UINT16) {
    return output.write_image(format, quantised<unsigned short>(data).data());
  }
  return output.write_image(OIIO::TypeDesc::FLOAT, data.data());
}

// Encodes the image in memory, so that every failure of the file itself shows up in the checked
// write below (some writers do not report a failed write).
bool encode(const std::string& format, OIIO::ImageSpec spec, const std::vector<float>& data,
            std::vector<unsigned char>& bytes) {
  auto output = OIIO::ImageOutput::create(format);
  if (!output) return false;
  // Render elements are intermediates for compositing: zlib's fastest level with the Sub filter
  // writes a 16-bit RGBA frame in a third of the default's time, in about 1.5 times its bytes.
  if (format == "png") {
    spec.attribute("png:compressionLevel", 1);
    spec.attribute("png:filter", kPngFilterSub);
  }
  use_one_pool_thread();
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  if (!output->set_ioproxy(&proxy) || !output->open("memory", spec)) return false;
  const bool written = write_samples(*output, spec.format, data);
  return output->close() && written;
}

// Writes the encoded image into the new file and renames it over its name; on any failure the
// new file goes and the name keeps what it held, so no name ever holds part of an image.
bool store(platform::ReplacementFile& file, const std::vector<unsigned char>& bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (platform::write_file(file.file, data) != platform::kErrorSuccess) {
    platform::discard_replacement_file(file);
    return false;
  }
  return platform::commit_replacement_file(file) == platform::kErrorSuccess;
}

BMMRES write_companion(const Bitmap& bitmap, const ImageFile::Impl& main) {
  std::string native;
  if (platform::native_path(companion_name(main.name), native) != 0) return BMMRES_IOERROR;
  OIIO::ImageSpec spec(bitmap.Width(), bitmap.Height(), 3, main.spec.format);
  std::vector<unsigned char> bytes;
  if (!encode(main.format, spec, pixels_of(bitmap, 3, false, true), bytes)) return BMMRES_IOERROR;
  platform::ReplacementFile file;
  if (platform::create_replacement_file(native, file) != platform::kErrorSuccess) {
    return BMMRES_IOERROR;
  }
  return store(file, bytes) ? BMMRES_SUCCESS : BMMRES_IOERROR;
}

}  // namespace

std::string image_format_for(const std::wstring& extension) {
  if (extension == L".exr") return "openexr";
  if (extension == L".png") return "png";
  if (extension == L".tif" || extension == L".tiff") return "tiff";
  if (extension == L".tga") return "targa";
  if (extension == L".bmp") return "bmp";
  if (extension == L".jpg" || extension == L".jpeg") return "jpeg";
  return "";
}

ImageFile::ImageFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImageFile::~ImageFile() = default;

BMMRES ImageFile::Open(const Bitmap& bitmap, const BitmapInfo& info,
                       std::unique_ptr<ImageFile>& file) {
  const std::wstring name = info.Name();
  if (name.empty()) return BMMRES_INVALIDFORMAT;
  std::string native;
  if (platform::native_path(name, native) != 0) return BMMRES_FILENOTFOUND;
  const std::wstring extension = extension_of(name);
  const std::string format = image_format_for(extension);
  if (format.empty()) return BMMRES_NODRIVER;

  const auto slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    platform::FileAttributes folder;
    std::wstring parent = slash == 0 ? name.substr(0, 1) : name.substr(0, slash);
    if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
    if (platform::get_file_attributes(parent, folder) != 0 || !folder.is_directory) {
      return BMMRES_FILENOTFOUND;
    }
  }

  auto probe = OIIO::ImageOutput::create(format);
  if (!probe) return BMMRES_NODRIVER;
  auto impl = std::make_unique<Impl>();
  const bool alpha = (info.Flags() & MAP_HAS_ALPHA) != 0 && probe->supports("alpha");
  const OIIO::TypeDesc depth = depth_for(format, info.Type());
  impl->spec = OIIO::ImageSpec(bitmap.Width(), bitmap.Height(), alpha ? 4 : 3, depth);
  if (alpha) impl->spec.alpha_channel = 3;
  if (platform::create_replacement_file(native, impl->file) != platform::kErrorSuccess) {
    return BMMRES_ACCESSDENIED;
  }
  impl->opened = true;
  impl->format = format;
  impl->name = name;
  impl->extension = extension;
  impl->integer = depth == OIIO::TypeDesc::UINT8 || depth == OIIO::TypeDesc::UINT16;
  file.reset(new ImageFile(std::move(impl)));
  return BMMRES_SUCCESS;
}

BMMRES ImageFile::Write(const Bitmap& bitmap) {
  if (!impl_->opened || impl_->written) return BMMRES_ERRORTAKENCARE;
  if (bitmap.Width() != impl_->spec.width || bitmap.Height() != impl_->spec.height) {
    return BMMRES_INVALIDFORMAT;
  }
  // 3ds Max encodes gamma into integer files only; float files stay linear.
  const bool encode_gamma =
      impl_->integer && gammaMgr.IsEnabled() && gammaMgr.GetFileOutGamma() > 0.0f;
  std::vector<unsigned char> bytes;
  if (!encode(impl_->format, impl_->spec,
              pixels_of(bitmap, impl_->spec.nchannels, encode_gamma, false), bytes) ||
      !store(impl_->file, bytes)) {
    return BMMRES_IOERROR;
  }
  impl_->written = true;
  if (application().split_alpha(impl_->extension)) return write_companion(bitmap, *impl_);
  return BMMRES_SUCCESS;
}

BMMRES ImageFile::Close() {
  if (!impl_->opened) return BMMRES_ERRORTAKENCARE;
  impl_->opened = false;
  // An output closed without a write leaves its name as it was.
  platform::discard_replacement_file(impl_->file);
  return BMMRES_SUCCESS;
}

}  // namespace brimvault::host
