// The image codec on OpenImageIO.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <limits>

#include "host/runtime/image_codec.h"

namespace brimvault::host {

namespace OIIO = OIIO_NAMESPACE;

namespace {

const char* format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::exr:
      return "openexr";
    case ImageFormat::png:
      return "png";
    case ImageFormat::tiff:
      return "tiff";
    case ImageFormat::targa:
      return "targa";
    case ImageFormat::bmp:
      return "bmp";
    case ImageFormat::jpeg:
      return "jpeg";
  }
  return "";
}

OIIO::TypeDesc type_of(SampleType sample) {
  switch (sample) {
    case SampleType::uint8:
      return OIIO::TypeDesc::UINT8;
    case SampleType::uint16:
      return OIIO::TypeDesc::UINT16;
    case SampleType::half:
      return OIIO::TypeDesc::HALF;
    case SampleType::float32:
      return OIIO::TypeDesc::FLOAT;
  }
  return OIIO::TypeDesc::UINT8;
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

SampleType sample_of(OIIO::TypeDesc type) {
  if (type == OIIO::TypeDesc::UINT16) return SampleType::uint16;
  if (type == OIIO::TypeDesc::HALF) return SampleType::half;
  if (type == OIIO::TypeDesc::FLOAT) return SampleType::float32;
  return SampleType::uint8;
}

}  // namespace

bool format_has_alpha(ImageFormat format) {
  return format != ImageFormat::jpeg;
}

bool encode_image(ImageFormat format, const Image& image, std::vector<unsigned char>& bytes,
                  std::string& error) {
  auto output = OIIO::ImageOutput::create(format_name(format));
  if (!output) {
    error = "no writer for the format";
    return false;
  }
  OIIO::ImageSpec spec(image.width, image.height, image.channels, type_of(image.sample));
  if (image.channels == 4) spec.alpha_channel = 3;
  // Render elements are intermediates for compositing: zlib's fastest level with the Sub filter
  // writes a 16-bit RGBA frame in a third of the default's time, in about 1.5 times its bytes.
  if (format == ImageFormat::png) {
    spec.attribute("png:compressionLevel", 1);
    spec.attribute("png:filter", kPngFilterSub);
  }
  use_one_pool_thread();
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  // The writers' and readers' own messages are left unread: OpenImageIO 2.4 leaks them.
  if (!output->set_ioproxy(&proxy) || !output->open("memory", spec)) {
    error = "the writer refused the image";
    return false;
  }
  const bool written = write_samples(*output, spec.format, image.pixels);
  const bool closed = output->close();
  if (!written || !closed) error = "the writer failed";
  return written && closed;
}

bool read_image_file(const std::string& path, Image& image, std::string& error) {
  auto input = OIIO::ImageInput::open(path);
  if (!input) {
    error = OIIO::geterror();
    return false;
  }
  const OIIO::ImageSpec& spec = input->spec();
  image.width = spec.width;
  image.height = spec.height;
  image.channels = spec.nchannels;
  image.sample = sample_of(spec.format);
  image.pixels.resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
  if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, image.pixels.data())) {
    error = "its image data is cut short or damaged";
    return false;
  }
  return true;
}

}  // namespace brimvault::host
