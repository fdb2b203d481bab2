// Whole images encoded to and decoded from memory, behind one small interface with a backend
// per system: OpenImageIO on Linux; the Windows Imaging Component, tinyexr and stb on Windows.
// Errors: failures return false with the reason in `error`; nothing here throws.
#pragma once

#include <string>
#include <vector>

namespace brimvault::host {

enum class ImageFormat { exr, png, tiff, targa, bmp, jpeg };
enum class SampleType { uint8, uint16, half, float32 };

/// An image as interleaved floats, `channels` (1 to 4) per pixel, rows top down, colour
/// premultiplied by alpha as a render's pixels are (formats that keep colour apart from alpha,
/// PNG and Targa, are converted both ways). `sample` is how the file stores them; integer
/// samples are in 0..1.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  SampleType sample = SampleType::uint8;
  std::vector<float> pixels;
};

/// Whether the backend writes an alpha channel in `format`.
bool format_has_alpha(ImageFormat format);

/// Encodes `image` as a file of `format` into `bytes`, with its samples rounded to
/// `image.sample`. False with `error` set when the codec refuses it.
bool encode_image(ImageFormat format, const Image& image, std::vector<unsigned char>& bytes,
                  std::string& error);

/// Reads the image file at the native path `path` (UTF-8) whatever its format. False with
/// `error` set when it is missing or cannot be decoded.
bool read_image_file(const std::string& path, Image& image, std::string& error);

}  // namespace brimvault::host
