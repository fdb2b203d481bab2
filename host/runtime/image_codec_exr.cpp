/*
 * Translates between interleaved float pixels and the separate channel planes that tinyexr works
 * with, entirely in memory. Encoding splits the pixels into planes in name order and compresses
 * them with ZIP; decoding picks out the R, G, B and A planes and interleaves them again. Both
 * report failure by returning false with a reason in the error string, and decoding fills the
 * image only once the file has been read and found usable.
 */
#include "host/runtime/image_codec_exr.h"

#define TINYEXR_IMPLEMENTATION
// With its own miniz switched off, tinyexr compresses through zlib, so zlib.h has to be included
// before it.
#define TINYEXR_USE_MINIZ 0
#define TINYEXR_USE_THREAD 0
#define TINYEXR_USE_OPENMP 0
#include <zlib.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wcast-function-type"
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#include <tinyexr.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace brimvault::host {

namespace {

constexpr const char* kNames = "RGBA";

// Copies the text before freeing it, since tinyexr allocated it. The fallback covers failures for
// which the library gave no message.
void take_message(const char* message, std::string& error, const char* fallback) {
  error = message ? message : fallback;
  if (message) FreeEXRErrorMessage(message);
}

}  // namespace

bool encode_exr(const Image& image, std::vector<unsigned char>& bytes, std::string& error) {
  if (image.channels < 1 || image.channels > 4) {
    error = "EXR takes 1 to 4 channels";
    return false;
  }
  // Samples are stored as half floats unless the image asks for float32, so 8 and 16 bit images
  // are written as half too.
  const int type =
      image.sample == SampleType::float32 ? TINYEXR_PIXELTYPE_FLOAT : TINYEXR_PIXELTYPE_HALF;
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  // Channels go in name order (A, B, G, R), as OpenEXR readers expect them.
  std::vector<int> order(static_cast<std::size_t>(image.channels));
  for (int c = 0; c < image.channels; ++c) order[static_cast<std::size_t>(c)] = c;
  // For four channels this turns 0, 1, 2, 3 into 3, 2, 1, 0, which is A, B, G, R. Each entry is
  // still the channel's offset within an interleaved pixel, as the copy below needs.
  std::sort(order.begin(), order.end(), [](int a, int b) { return kNames[a] < kNames[b]; });
  std::vector<std::vector<float>> planes(order.size(), std::vector<float>(count));
  std::vector<unsigned char*> pointers(order.size());
  std::vector<EXRChannelInfo> channels(order.size());
  // The input types describe the planes in memory, which are always float; the output types say
  // what the file stores. tinyexr converts between the two while saving.
  std::vector<int> input_types(order.size(), TINYEXR_PIXELTYPE_FLOAT);
  std::vector<int> output_types(order.size(), type);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto source = static_cast<std::size_t>(order[k]);
    for (std::size_t i = 0; i < count; ++i) {
      planes[k][i] = image.pixels[i * static_cast<std::size_t>(image.channels) + source];
    }
    pointers[k] = reinterpret_cast<unsigned char*>(planes[k].data());
    // Zeroing the entry also ends the name after its single letter.
    std::memset(&channels[k], 0, sizeof channels[k]);
    channels[k].name[0] = kNames[source];
  }

  // The header and image only borrow the vectors' memory. They must not go to FreeEXRHeader or
  // FreeEXRImage, which would free it a second time, and the vectors must outlive the save.
  EXRHeader header;
  InitEXRHeader(&header);
  header.num_channels = image.channels;
  header.channels = channels.data();
  header.pixel_types = input_types.data();
  header.requested_pixel_types = output_types.data();
  header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;
  EXRImage exr;
  InitEXRImage(&exr);
  exr.num_channels = image.channels;
  exr.width = image.width;
  exr.height = image.height;
  exr.images = pointers.data();

  unsigned char* memory = nullptr;
  const char* message = nullptr;
  const std::size_t size = SaveEXRImageToMemory(&exr, &header, &memory, &message);
  if (size == 0) {
    take_message(message, error, "the EXR writer failed");
    return false;
  }
  bytes.assign(memory, memory + size);
  // tinyexr allocates the result with malloc, so it is released with free once copied.
  std::free(memory);
  return true;
}

bool is_exr(const unsigned char* data, std::size_t size) {
  // These four bytes are the OpenEXR magic number. The size test comes first so that shorter data
  // is never indexed.
  return size >= 4 && data[0] == 0x76 && data[1] == 0x2f && data[2] == 0x31 && data[3] == 0x01;
}

bool decode_exr(const unsigned char* data, std::size_t size, Image& image, std::string& error) {
  EXRVersion version;
  if (ParseEXRVersionFromMemory(&version, data, size) != TINYEXR_SUCCESS) {
    error = "not an EXR file";
    return false;
  }
  EXRHeader header;
  InitEXRHeader(&header);
  const char* message = nullptr;
  if (ParseEXRHeaderFromMemory(&header, &version, data, size, &message) != TINYEXR_SUCCESS) {
    take_message(message, error, "its EXR header is damaged");
    return false;
  }
  bool half = false;
  for (int c = 0; c < header.num_channels; ++c) {
    if (header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF) {
      // Half channels are widened to float on load, because the copy below reads planes as floats.
      // One half channel is enough to mark the whole image as half.
      header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
      half = true;
    }
  }
  EXRImage exr;
  InitEXRImage(&exr);
  if (LoadEXRImageFromMemory(&exr, &header, data, size, &message) != TINYEXR_SUCCESS) {
    take_message(message, error, "its image data is cut short or damaged");
    FreeEXRHeader(&header);
    return false;
  }
  std::vector<int> source;  // the file's channel for R, G, B, A in turn
  // The outer loop runs over the names, so the result is in R, G, B, A order however the file
  // orders its channels. A file holding A, B, G, R gives 3, 2, 1, 0. Only exact one-letter names
  // match, so layered names such as "diffuse.R" are passed over.
  for (const char* name = kNames; *name; ++name) {
    for (int c = 0; c < header.num_channels; ++c) {
      if (header.channels[c].name[0] == *name && header.channels[c].name[1] == '\0') {
        source.push_back(c);
      }
    }
  }
  // tinyexr leaves images null for tiled files, which are refused here along with files that have
  // none of the four channels.
  const bool usable = !source.empty() && exr.images != nullptr;
  if (usable) {
    image.width = exr.width;
    image.height = exr.height;
    image.channels = static_cast<int>(source.size());
    image.sample = half ? SampleType::half : SampleType::float32;
    const std::size_t count = static_cast<std::size_t>(exr.width) * exr.height;
    image.pixels.resize(count * source.size());
    for (std::size_t k = 0; k < source.size(); ++k) {
      const float* plane = reinterpret_cast<const float*>(exr.images[source[k]]);
      // With four channels, the blue value of pixel 2 lands at 2 * 4 + 2 = 10.
      for (std::size_t i = 0; i < count; ++i) image.pixels[i * source.size() + k] = plane[i];
    }
  } else {
    error = "it holds no R, G, B or A channel in scanlines";
  }
  // Reached by usable and refused files alike, so tinyexr's memory is released in both cases; the
  // pixels have been copied out by now.
  FreeEXRImage(&exr);
  FreeEXRHeader(&header);
  return usable;
}

}  // namespace brimvault::host
