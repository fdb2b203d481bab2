// The image codec on Windows: PNG, TIFF and JPEG through the Windows Imaging Component, 16-bit
// PNG through zlib, Targa and BMP through stb, EXR through tinyexr (image_codec_exr.cpp).
#include <windows.h>

#include <wincodec.h>
#include <zlib.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_TGA
#define STBI_ONLY_BMP
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wshadow"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "host/runtime/image_codec.h"
#include "host/runtime/image_codec_exr.h"
#include "platform/codepage.h"

namespace brimvault::host {

namespace {

// A COM pointer released at the end of its scope.
template <typename T>
class Com {
 public:
  Com() = default;
  // A copy would hold the same pointer without a reference of its own, and the two destructors
  // would then release it twice.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  // Gives a creation call the place to store the reference it hands over. A pointer already held
  // is not released first, so call this on an empty Com.
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// COM on the calling thread for the length of one call; a thread that has it already keeps
// its own apartment.
class ComScope {
 public:
  // The result is kept because both the destructor and usable() depend on it. S_FALSE, for a
  // thread already in this mode, also counts as success and needs its matching CoUninitialize.
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    // RPC_E_CHANGED_MODE is a failure that added no initialisation, so uninitialising after it
    // would undo somebody else's.
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

// The caller must hold a usable ComScope that outlives `made`.
bool factory(Com<IWICImagingFactory>& made, std::string& error) {
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(made.out())))) {
    error = "the Windows Imaging Component is not available";
    return false;
  }
  return true;
}

// Rounded and clamped as OpenImageIO does on Linux; negatives and NaN give 0.
std::uint8_t to_byte(float v) {
  // Adding 0.5 before the truncating cast rounds to nearest: 0.5 gives 127.5 + 0.5 = 128. 1.0 and
  // anything above it give 255.5, cut to 255, so the cast stays in range.
  return v > 0.0f ? static_cast<std::uint8_t>(std::min(v, 1.0f) * 255.0f + 0.5f) : 0;
}

// The 16-bit counterpart of to_byte: 0.5 gives 32767.5 + 0.5 = 32768, and 1.0 gives 65535.
std::uint16_t to_word(float v) {
  return v > 0.0f ? static_cast<std::uint16_t>(std::min(v, 1.0f) * 65535.0f + 0.5f) : 0;
}

// The image's samples in the WIC pixel format chosen for it, with the row stride.
struct Packed {
  WICPixelFormatGUID format{};
  // Bytes from the start of one row to the start of the next, including any padding; WritePixels
  // is given the same value.
  UINT stride = 0;
  std::vector<unsigned char> bytes;
};

// Picks the layout from the sample type and whether there are exactly four channels, then converts
// pixel by pixel. `pixels` must hold width * height * channels floats, with at least one channel.
// Sample types other than float32 and uint16 take the 8-bit branch.
Packed pack(const Image& image) {
  Packed packed;
  const bool alpha = image.channels == 4;
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  const float* in = image.pixels.data();
  const auto channels = static_cast<std::size_t>(image.channels);
  if (image.sample == SampleType::float32) {
    // Float output has four channels whatever the image has, so an image without alpha gets an
    // opaque 1.0 and its samples are neither clamped nor rounded.
    packed.format = GUID_WICPixelFormat128bppRGBAFloat;
    packed.stride = static_cast<UINT>(image.width) * 16;
    packed.bytes.resize(count * 16);
    auto* out = reinterpret_cast<float*>(packed.bytes.data());
    for (std::size_t i = 0; i < count; ++i, in += channels) {
      // The index stops at the last channel the image has: with one channel, k = 0, 1 and 2 all
      // read in[0], which spreads grey over red, green and blue.
      for (std::size_t k = 0; k < 3; ++k) *out++ = in[std::min(k, channels - 1)];
      *out++ = alpha ? in[3] : 1.0f;
    }
  } else if (image.sample == SampleType::uint16) {
    packed.format = alpha ? GUID_WICPixelFormat64bppRGBA : GUID_WICPixelFormat48bppRGB;
    const std::size_t per = alpha ? 4 : 3;
    // Two bytes a sample and no padding: a row of 100 RGB pixels takes 100 * 3 * 2 = 600 bytes.
    packed.stride = static_cast<UINT>(image.width * per * 2);
    packed.bytes.resize(count * per * 2);
    auto* out = reinterpret_cast<std::uint16_t*>(packed.bytes.data());
    for (std::size_t i = 0; i < count; ++i, in += channels) {
      for (std::size_t k = 0; k < per; ++k) *out++ = to_word(in[std::min(k, channels - 1)]);
    }
  } else {
    // WIC's 8-bit formats that every encoder takes are blue first.
    packed.format = alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
    const std::size_t per = alpha ? 4 : 3;
    // Rounds the row up to a multiple of four bytes: five BGR pixels take 15 bytes, and (15 + 3) &
    // ~3 gives 16.
    packed.stride = (static_cast<UINT>(image.width * per) + 3u) & ~3u;
    packed.bytes.resize(static_cast<std::size_t>(packed.stride) * image.height);
    for (int y = 0; y < image.height; ++y) {
      // The output pointer is set anew for each row so that it skips the padding, which keeps the
      // zeros resize gave it; `in` runs on, as the source rows have no padding.
      unsigned char* out = packed.bytes.data() + static_cast<std::size_t>(y) * packed.stride;
      for (int x = 0; x < image.width; ++x, in += channels) {
        *out++ = to_byte(in[std::min<std::size_t>(2, channels - 1)]);
        *out++ = to_byte(in[std::min<std::size_t>(1, channels - 1)]);
        *out++ = to_byte(in[0]);
        if (alpha) *out++ = to_byte(in[3]);
      }
    }
  }
  return packed;
}

// encode_wic is reached with PNG, TIFF or JPEG, so the default stands for JPEG. The references are
// to the SDK's own constants and stay valid after the return.
const GUID& container_of(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return GUID_ContainerFormatPng;
    case ImageFormat::tiff:
      return GUID_ContainerFormatTiff;
    default:
      return GUID_ContainerFormatJpeg;
  }
}

// Sets one encoder option by name; an option the encoder lacks is left alone.
void set_option(IPropertyBag2* options, const wchar_t* name, VARIANT value) {
  // The result of Write is dropped on purpose, so an unknown option does not fail the encoding.
  // The values passed here are plain numbers, so the VARIANT owns nothing that would need
  // clearing.
  PROPBAG2 option{};
  option.pstrName = const_cast<LPOLESTR>(name);
  options->Write(1, &option, &value);
}

// Encodes through WIC into a memory stream and copies the result to `bytes`. The calls have a
// fixed order: encoder, frame, options, frame set-up, pixels, the two commits, and then the copy.
bool encode_wic(ImageFormat format, const Image& image, std::vector<unsigned char>& bytes,
                std::string& error) {
  // Declared before the COM pointers so that it is destroyed after them; releasing an object once
  // COM has been uninitialised on the thread would be invalid.
  ComScope com;
  Com<IWICImagingFactory> wic;
  if (!com.usable() || !factory(wic, error)) return false;
  Com<IStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  // TRUE makes the stream free its memory when it is released, so the encoded bytes have to be
  // copied out before this function returns.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out())) ||
      FAILED(wic->CreateEncoder(container_of(format), nullptr, encoder.out())) ||
      FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(frame.out(), options.out()))) {
    error = "the encoder could not be made";
    return false;
  }
  if (format == ImageFormat::jpeg) {
    VARIANT quality{};
    // ImageQuality is a float from 0 to 1, so the variant has to be of type VT_R4 and its value
    // goes into fltVal.
    quality.vt = VT_R4;
    quality.fltVal = 0.95f;
    set_option(options.get(), L"ImageQuality", quality);
  }
  if (format == ImageFormat::tiff) {
    VARIANT compression{};
    // The TIFF compression option is a single byte, hence VT_UI1 and bVal.
    compression.vt = VT_UI1;
    compression.bVal = WICTiffCompressionZIP;
    set_option(options.get(), L"TiffCompressionMethod", compression);
  }
  Packed packed = pack(image);
  // SetPixelFormat overwrites its argument with the format the encoder settled on, so it gets a
  // copy and packed.format stays as the one to compare with.
  WICPixelFormatGUID taken = packed.format;
  // Initialize takes the options in, so they must be set before it. Size and pixel format must in
  // turn be settled before any pixels are written.
  if (FAILED(frame->Initialize(options.get())) ||
      FAILED(frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height))) ||
      FAILED(frame->SetPixelFormat(&taken))) {
    error = "the encoder refused the image";
    return false;
  }
  // An encoder answers with the nearest format it has; a converted image would not be the one
  // asked for.
  if (!IsEqualGUID(taken, packed.format)) {
    error = "the encoder does not take this sample type and channel count";
    return false;
  }
  // The frame must be committed before the encoder; the file in the stream is complete once both
  // commits have succeeded.
  if (FAILED(frame->WritePixels(static_cast<UINT>(image.height), packed.stride,
                                static_cast<UINT>(packed.bytes.size()), packed.bytes.data())) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit())) {
    error = "the encoder failed";
    return false;
  }
  HGLOBAL memory = nullptr;
  STATSTG stat{};
  // The memory block can be larger than what was written to it, so the length comes from the
  // stream's Stat and not from the size of the block.
  if (FAILED(GetHGlobalFromStream(stream.get(), &memory)) ||
      FAILED(stream->Stat(&stat, STATFLAG_NONAME))) {
    error = "the encoded image could not be read back";
    return false;
  }
  // The block still belongs to the stream: it is locked for the copy and unlocked after it, but
  // not freed here.
  const auto* data = static_cast<const unsigned char*>(GlobalLock(memory));
  if (!data) {
    error = "the encoded image could not be read back";
    return false;
  }
  bytes.assign(data, data + stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  return true;
}

// Appends the value high byte first, the order PNG uses for its integers: 1920 is 0x780 and goes
// out as 00 00 07 80.
void put_word(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(v >> shift));
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data. `type` must have four characters. Empty data is valid and gives
// length 0, as for IEND.
void put_chunk(std::vector<unsigned char>& out, const char* type,
               const std::vector<unsigned char>& data) {
  put_word(out, static_cast<std::uint32_t>(data.size()));
  // Kept as an index because the inserts below may move the vector's storage, which would leave a
  // pointer dangling.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_word(out, static_cast<std::uint32_t>(
                    crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// 16-bit PNG written here: Wine's encoder stores the samples in the machine's byte order where
// PNG wants them big-endian. zlib's fastest level, as on Linux: render elements are
// intermediates for compositing.
bool encode_png16(const Image& image, std::vector<unsigned char>& bytes, std::string& error) {
  // Four channels are written as RGBA and any other count as RGB.
  const auto channels = static_cast<std::size_t>(image.channels == 4 ? 4 : 3);
  // PNG puts a filter byte in front of each row: 100 RGBA pixels take 1 + 100 * 4 * 2 = 801 bytes.
  const std::size_t row = 1 + static_cast<std::size_t>(image.width) * channels * 2;
  std::vector<unsigned char> raw(row * static_cast<std::size_t>(image.height));
  const float* in = image.pixels.data();
  const auto given = static_cast<std::size_t>(image.channels);
  for (int y = 0; y < image.height; ++y) {
    unsigned char* out = raw.data() + static_cast<std::size_t>(y) * row;
    *out++ = 0;  // no filter
    for (int x = 0; x < image.width; ++x, in += given) {
      for (std::size_t k = 0; k < channels; ++k) {
        // Missing channels repeat the last one given, as in pack(). The high byte goes first: 0.5
        // becomes 32768, or 0x8000, and is stored as 80 00.
        const std::uint16_t v = to_word(in[std::min(k, given - 1)]);
        *out++ = static_cast<unsigned char>(v >> 8);
        *out++ = static_cast<unsigned char>(v & 0xff);
      }
    }
  }
  // compress2 takes the room available in packed_size and replaces it with the length used.
  // compressBound gives the worst case, so incompressible pixels still fit, and the buffer is cut
  // to the true length afterwards.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                Z_BEST_SPEED) != Z_OK) {
    error = "the PNG writer could not compress the image";
    return false;
  }
  packed.resize(packed_size);
  std::vector<unsigned char> header;
  put_word(header, static_cast<std::uint32_t>(image.width));
  put_word(header, static_cast<std::uint32_t>(image.height));
  // The bit depth, counted per sample and not per pixel.
  header.push_back(16);
  header.push_back(channels == 4 ? 6 : 2);  // RGBA or RGB
  header.insert(header.end(), {0, 0, 0});   // deflate, adaptive filters, no interlace
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // assign drops whatever `bytes` held, so the signature is sure to be at the front. After it PNG
  // wants IHDR first and IEND last.
  bytes.assign(signature, signature + sizeof signature);
  put_chunk(bytes, "IHDR", header);
  put_chunk(bytes, "IDAT", packed);
  put_chunk(bytes, "IEND", {});
  return true;
}

// The callback stb hands its output to, possibly in many small pieces; `context` is the vector to
// fill. Since it adds at the end, the vector must be empty when encoding starts, which
// encode_image sees to.
void append(void* context, void* data, int size) {
  auto* bytes = static_cast<std::vector<unsigned char>*>(context);
  const auto* start = static_cast<const unsigned char*>(data);
  bytes->insert(bytes->end(), start, start + size);
}

// Targa and BMP through stb: Wine's BMP encoder writes no alpha.
bool encode_stb(ImageFormat format, const Image& image, std::vector<unsigned char>& bytes,
                std::string& error) {
  // Samples become 8-bit whatever image.sample says, and the channel count is passed on unchanged.
  // stb expects width * height * channels bytes without row padding, so image.pixels must have
  // exactly that many entries.
  std::vector<unsigned char> samples(image.pixels.size());
  std::transform(image.pixels.begin(), image.pixels.end(), samples.begin(), to_byte);
  const bool written = format == ImageFormat::targa
                           ? stbi_write_tga_to_func(append, &bytes, image.width, image.height,
                                                    image.channels, samples.data())
                           : stbi_write_bmp_to_func(append, &bytes, image.width, image.height,
                                                    image.channels, samples.data());
  if (!written) error = "the writer failed";
  return written;
}

// PNG, Targa and BMP are read with stb: Wine's decoders convert no 16-bit RGB and read no
// BMP alpha.
bool decode_stb(const std::vector<unsigned char>& file, Image& image, std::string& error) {
  // Fits an int because read_bytes refuses files of 2 GiB or more.
  const int size = static_cast<int>(file.size());
  // Of the three formats compiled in, PNG is the one that can answer true here. The answer selects
  // both the loader and the element type `data` is read as below, so the two must stay in step.
  const bool wide = stbi_is_16_bit_from_memory(file.data(), size);
  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 0 asks for the file's own channel count, so `channels` describes the buffer that
  // comes back.
  void* data = wide ? static_cast<void*>(stbi_load_16_from_memory(file.data(), size, &width,
                                                                  &height, &channels, 0))
                    : static_cast<void*>(
                          stbi_load_from_memory(file.data(), size, &width, &height, &channels, 0));
  if (!data) {
    error = stbi_failure_reason();
    return false;
  }
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.sample = wide ? SampleType::uint16 : SampleType::uint8;
  const std::size_t count = static_cast<std::size_t>(width) * height * channels;
  image.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Dividing by the largest sample value maps it to exactly 1.0, the reverse of to_byte and
    // to_word: 255 and 65535 both give 1.0.
    image.pixels[i] = wide ? static_cast<const std::uint16_t*>(data)[i] / 65535.0f
                           : static_cast<const stbi_uc*>(data)[i] / 255.0f;
  }
  // stb allocated the buffer, so it is freed here once the floats have been copied; a failed load
  // returned null and left nothing to free.
  stbi_image_free(data);
  return true;
}

// The WIC formats a decoder may give, with how this codec hands them on.
struct Source {
  const GUID* format;
  // How many channels are kept in the Image; the converted pixels have four in any case.
  int channels;
  SampleType sample;
  const GUID* read_as;  // what the pixels are copied out as
};

// A format absent from this table is refused by decode_wic. `read_as` is one of three four-channel
// layouts and must agree with `sample`, because `sample` alone decides the pixel size and how the
// bytes are unpacked. For example, 24bppBGR is copied out as 32bppBGRA and its first three
// channels are kept.
const Source kSources[] = {
    {&GUID_WICPixelFormat24bppBGR, 3, SampleType::uint8, &GUID_WICPixelFormat32bppBGRA},
    {&GUID_WICPixelFormat24bppRGB, 3, SampleType::uint8, &GUID_WICPixelFormat32bppBGRA},
    {&GUID_WICPixelFormat32bppBGR, 3, SampleType::uint8, &GUID_WICPixelFormat32bppBGRA},
    {&GUID_WICPixelFormat32bppBGRA, 4, SampleType::uint8, &GUID_WICPixelFormat32bppBGRA},
    {&GUID_WICPixelFormat32bppRGBA, 4, SampleType::uint8, &GUID_WICPixelFormat32bppBGRA},
    {&GUID_WICPixelFormat8bppGray, 1, SampleType::uint8, &GUID_WICPixelFormat32bppBGRA},
    {&GUID_WICPixelFormat48bppRGB, 3, SampleType::uint16, &GUID_WICPixelFormat64bppRGBA},
    {&GUID_WICPixelFormat64bppRGBA, 4, SampleType::uint16, &GUID_WICPixelFormat64bppRGBA},
    {&GUID_WICPixelFormat16bppGray, 1, SampleType::uint16, &GUID_WICPixelFormat64bppRGBA},
    {&GUID_WICPixelFormat128bppRGBAFloat, 4, SampleType::float32,
     &GUID_WICPixelFormat128bppRGBAFloat},
};

// Decodes the first frame through WIC, converts it to one of the three layouts in kSources, and
// unpacks that to floats in RGBA order.
bool decode_wic(const std::vector<unsigned char>& file, Image& image, std::string& error) {
  // First again, so that COM outlives the pointers declared after it.
  ComScope com;
  Com<IWICImagingFactory> wic;
  if (!com.usable() || !factory(wic, error)) return false;
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  // The stream reads straight from `file` without copying it, so the vector must stay alive and
  // unchanged until the pixels are out. Frame 0 is the one taken: a TIFF of several pages gives
  // its first.
  if (FAILED(wic->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(file.data()),
                                          static_cast<DWORD>(file.size()))) ||
      FAILED(wic->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                          decoder.out())) ||
      FAILED(decoder->GetFrame(0, frame.out()))) {
    error = "not an image the Windows Imaging Component reads";
    return false;
  }
  WICPixelFormatGUID format{};
  UINT width = 0;
  UINT height = 0;
  if (FAILED(frame->GetPixelFormat(&format)) || FAILED(frame->GetSize(&width, &height))) {
    error = "its header is damaged";
    return false;
  }
  const Source* source = nullptr;
  for (const Source& s : kSources) {
    // The formats in the table are all different, so at most one entry matches and going on after
    // a match changes nothing.
    if (IsEqualGUID(*s.format, format)) source = &s;
  }
  if (!source) {
    error = "its pixel format is not one this host writes";
    return false;
  }
  // Declared outside the branch because `pixels` holds no reference of its own: the converter has
  // to live until CopyPixels is done.
  Com<IWICFormatConverter> converter;
  IWICBitmapSource* pixels = frame.get();
  // The converter is skipped when the frame already has the wanted layout, and the pixels then
  // come from the frame itself.
  if (!IsEqualGUID(*source->read_as, format)) {
    if (FAILED(wic->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(frame.get(), *source->read_as, WICBitmapDitherTypeNone,
                                     nullptr, 0.0, WICBitmapPaletteTypeCustom))) {
      error = "its pixels cannot be converted";
      return false;
    }
    pixels = converter.get();
  }
  // Four channels of 4, 2 or 1 bytes, matching the layout named by read_as.
  const UINT per_pixel = source->sample == SampleType::float32  ? 16
                         : source->sample == SampleType::uint16 ? 8
                                                                : 4;
  // Rows are packed without padding, so the loop below can find pixel i at i * per_pixel: with
  // 16-bit samples, pixel 10 starts at byte 80.
  const UINT stride = width * per_pixel;
  std::vector<unsigned char> raw(static_cast<std::size_t>(stride) * height);
  if (FAILED(pixels->CopyPixels(nullptr, stride, static_cast<UINT>(raw.size()), raw.data()))) {
    error = "its image data is cut short or damaged";
    return false;
  }
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.channels = source->channels;
  image.sample = source->sample;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  image.pixels.resize(count * static_cast<std::size_t>(source->channels));
  float* out = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i) {
    float rgba[4];
    if (source->sample == SampleType::float32) {
      // Copied with memcpy because the buffer is made of bytes; reading it through a float pointer
      // would break the aliasing rules.
      std::memcpy(rgba, raw.data() + i * 16, sizeof rgba);
    } else if (source->sample == SampleType::uint16) {
      std::uint16_t words[4];
      std::memcpy(words, raw.data() + i * 8, sizeof words);
      for (int k = 0; k < 4; ++k) rgba[k] = words[k] / 65535.0f;
    } else {
      const unsigned char* bgra = raw.data() + i * 4;
      // The 8-bit layout is blue first, so red and blue change places here; the two wider layouts
      // are in RGBA order already.
      rgba[0] = bgra[2] / 255.0f;
      rgba[1] = bgra[1] / 255.0f;
      rgba[2] = bgra[0] / 255.0f;
      rgba[3] = bgra[3] / 255.0f;
    }
    // Drops what the source did not have: three channels leave out the converter's alpha, and grey
    // keeps just the first value.
    for (int k = 0; k < source->channels; ++k) *out++ = rgba[k];
  }
  return true;
}

// Loads the whole file into memory. The path is UTF-8 and is converted because CreateFileW takes
// UTF-16.
bool read_bytes(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  std::wstring wide;
  if (!platform::utf8_to_wide(path, wide)) {
    error = "its name is not valid UTF-8";
    return false;
  }
  // Others may read the file while it is open here, but cannot open it for writing.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "it cannot be opened";
    return false;
  }
  LARGE_INTEGER size{};
  // The limit is 2147483648 bytes, so an accepted size fits both the DWORD for ReadFile and the
  // int in decode_stb.
  bool read = GetFileSizeEx(file, &size) && size.QuadPart < (LONGLONG{1} << 31);
  if (read) {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD done = 0;
    // An empty file counts as read and skips ReadFile; the decoders turn it down later. A read
    // that returns fewer bytes than the size found above counts as a failure.
    read = bytes.empty() ||
           (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
            done == bytes.size());
  }
  CloseHandle(file);
  if (!read) error = "it cannot be read";
  return read;
}

// `extension` must be in lower case and include the dot. A dot in a folder name does no harm: for
// "a.tga/b" the tail is ".tga/b", which does not match.
bool has_extension(const std::string& path, const char* extension) {
  const auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string tail = path.substr(dot);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == extension;
}

// PNG and Targa keep colour apart from alpha; a pixel without alpha (or a NaN) keeps its colour.
bool unassociated(ImageFormat format, const Image& image) {
  // The other formats receive the pixels as they are, with colour still multiplied by alpha.
  // read_image_file has to use the same split of formats, or a round trip would change the
  // colours.
  return image.channels == 4 && (format == ImageFormat::png || format == ImageFormat::targa);
}

Image dissociated(const Image& image) {
  Image copy = image;
  for (std::size_t i = 0; i + 3 < copy.pixels.size(); i += 4) {
    const float alpha = copy.pixels[i + 3];
    // Written as a negated comparison so that NaN is skipped along with zero and negative alpha;
    // `alpha <= 0` would let NaN through.
    if (!(alpha > 0.0f)) continue;
    for (std::size_t k = 0; k < 3; ++k) copy.pixels[i + k] /= alpha;
  }
  return copy;
}

// The reverse of dissociated(), done in place: red 0.5 at alpha 0.5 goes back to 0.25.
void associate(Image& image) {
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const float alpha = image.pixels[i + 3];
    if (!(alpha > 0.0f)) continue;
    for (std::size_t k = 0; k < 3; ++k) image.pixels[i + k] *= alpha;
  }
}

// Chooses the encoder by format, and for PNG by sample type as well. The pixels must already have
// the alpha convention of the format, which encode_image arranges.
bool encode_image_as_given(ImageFormat format, const Image& image,
                           std::vector<unsigned char>& bytes, std::string& error) {
  switch (format) {
    case ImageFormat::exr:
      return encode_exr(image, bytes, error);
    case ImageFormat::targa:
    case ImageFormat::bmp:
      return encode_stb(format, image, bytes, error);
    case ImageFormat::png:
      if (image.sample == SampleType::uint16) return encode_png16(image, bytes, error);
      return encode_wic(format, image, bytes, error);
    default:
      return encode_wic(format, image, bytes, error);
  }
}

}  // namespace

// ImageFile::Open asks this before it settles on three or four channels.
bool format_has_alpha(ImageFormat format) {
  return format != ImageFormat::jpeg;
}

bool encode_image(ImageFormat format, const Image& image, std::vector<unsigned char>& bytes,
                  std::string& error) {
  // The stb path appends to `bytes`, so anything left from an earlier image would end up in front
  // of the new one.
  bytes.clear();
  if (unassociated(format, image))
    return encode_image_as_given(format, dissociated(image), bytes, error);
  return encode_image_as_given(format, image, bytes, error);
}

// Looks at the content first and at the name just for Targa, so an EXR is recognised under any
// extension. Files that are not EXR, Targa, BMP or PNG go to WIC.
bool read_image_file(const std::string& path, Image& image, std::string& error) {
  std::vector<unsigned char> bytes;
  if (!read_bytes(path, bytes, error)) return false;
  if (is_exr(bytes.data(), bytes.size()))
    return decode_exr(bytes.data(), bytes.size(), image, error);
  // A Targa file has no magic number of its own.
  const bool targa = has_extension(path, ".tga");
  // The size is tested before the bytes are indexed, so very short files are handled too.
  const bool bmp = bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
  const bool png = bytes.size() >= 4 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
  if (!(targa || bmp || png ? decode_stb(bytes, image, error) : decode_wic(bytes, image, error))) {
    return false;
  }
  // Undoes what encode_image does for the same two formats. BMP alpha passes through untouched in
  // both directions.
  if (image.channels == 4 && (targa || png)) associate(image);
  return true;
}

}  // namespace brimvault::host
