// The frame checks and writes beside what they are measured against:
// - the black-frame check of a 3840x2160 float bitmap against one vectorised read of the same
//   pixels on one thread, the limit of any check;
// - the host's preview JPEG of a 1920x1080 frame against libjpeg-turbo at the same quality and
//   subsampling, with the host's own thread setting;
// - a 1920x1080 demo frame rendered and written with its element and preview by the host
//   against the same render written with OpenImageIO's defaults (its thread pool, libpng's
//   compression), the host's setting before it chose them per format.
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/ratio_main.h"
#include "host/sdk/max.h"
#include "job/core/job_state.h"
#include "net/simple_socket.h"
#include "render/black_frame.h"
#include "render/jpeg_preview.h"

// Last: it defines TRUE and FALSE as macros, which the host's headers declare as constants.
#include <jpeglib.h>
#undef TRUE
#undef FALSE

namespace {

namespace fs = std::filesystem;

// The module's log and the outputs go here; the status lines go nowhere (no connection).
const fs::path& folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "brimvault-bench-XXXXXX").string();
    // Never fall back on a shared folder: the benchmark removes this one when it ends.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("bench_frames: mkdtemp");
      std::exit(1);
    }
    setenv("TMP", pattern.c_str(), 1);
    setenv("BRIMVAULT_DRIVES", ("C=" + pattern).c_str(), 1);
    return fs::path(pattern);
  }();
  return folder;
}

brimvault::JobState& job_state() {
  folder();
  static brimvault::JobState state;
  return state;
}

brimvault::win32::simple_socket& unconnected() {
  static brimvault::win32::simple_socket socket;
  return socket;
}

// A frame with dark, bright and mid pixels, so that no judgement is the same for long.
Bitmap* make_frame(int width, int height) {
  BitmapInfo info;
  info.SetWidth(static_cast<WORD>(width));
  info.SetHeight(static_cast<WORD>(height));
  info.SetType(BMM_FLOAT_RGBA_32);
  info.SetFlags(MAP_HAS_ALPHA);
  Bitmap* bitmap = TheManager->Create(&info);
  std::vector<BMM_Color_fl> row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float v = static_cast<float>((x * 7 + y * 13) % 97) / 96.0f;
      row[static_cast<std::size_t>(x)] = {v * v, v * 0.5f, 1.0f - v, x % 3 == 0 ? 1.0f : v};
    }
    bitmap->PutPixels(0, y, width, row.data());
  }
  return bitmap;
}

std::vector<BMM_Color_fl> pixels_of(const Bitmap& bitmap) {
  std::vector<BMM_Color_fl> pixels(static_cast<std::size_t>(bitmap.Width()) * bitmap.Height());
  for (int y = 0; y < bitmap.Height(); ++y) {
    bitmap.GetPixels(0, y, bitmap.Width(),
                     pixels.data() + static_cast<std::size_t>(y) * bitmap.Width());
  }
  return pixels;
}

Bitmap& frame_4k() {
  static Bitmap* frame = make_frame(3840, 2160);
  return *frame;
}

// The host flushes every image file to disk before it renames it into place; the alternatives
// do the same, so that both sides pay for it.
void flush_to_disk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush " + file.string());
  ::close(fd);
}

// One read of every byte, four 16-byte lanes at a time: what memory gives one thread.
std::uint32_t read_all(const std::vector<BMM_Color_fl>& pixels) {
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  const auto* bytes = reinterpret_cast<const unsigned char*>(pixels.data());
  const std::size_t size = pixels.size() * sizeof(BMM_Color_fl);
  Lanes sum[4] = {};
  for (std::size_t at = 0; at + 64 <= size; at += 64) {
    for (int k = 0; k < 4; ++k) {
      Lanes v;
      std::memcpy(&v, bytes + at + 16 * k, 16);
      sum[k] += v;
    }
  }
  const Lanes all = sum[0] + sum[1] + sum[2] + sum[3];
  return all[0] + all[1] + all[2] + all[3];
}

brimvault::bench::Comparison black_check() {
  brimvault::JobState& state = job_state();
  state.blackPixelThreshold = 0.1f;
  state.blackPixelPercentage = 100;
  frame_4k();
  // The same pixels in a buffer of the same size and layout as the bitmap's own.
  static const std::vector<BMM_Color_fl> pixels = pixels_of(frame_4k());
  return {"black check, 3840x2160 float",
          {"the check", [&state] { brimvault::CheckBlackFrame(state, frame_4k(), unconnected()); }},
          {"one vectorised read of the pixels (the limit)",
           [] { benchmark::DoNotOptimize(read_all(pixels)); }},
          1.5};
}

Bitmap& frame_hd() {
  static Bitmap* frame = make_frame(1920, 1080);
  return *frame;
}

// What a program using libjpeg-turbo itself would do: the floats to bytes, then one encode at
// the host's quality (OpenImageIO's default, 98) and subsampling (4:2:0), into a file.
void turbo_jpeg(const Bitmap& frame, const std::string& path) {
  const int width = frame.Width();
  const int height = frame.Height();
  std::vector<BMM_Color_fl> row(static_cast<std::size_t>(width));
  std::vector<JSAMPLE> rgb(static_cast<std::size_t>(width) * height * 3);
  std::size_t at = 0;
  for (int y = 0; y < height; ++y) {
    frame.GetPixels(0, y, width, row.data());
    for (const BMM_Color_fl& c : row) {
      for (const float v : {c.r, c.g, c.b}) {
        rgb[at++] = static_cast<JSAMPLE>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
      }
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 98, 1);
  jpeg_start_compress(&cinfo, 1);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW line = &rgb[static_cast<std::size_t>(cinfo.next_scanline) * width * 3];
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
  flush_to_disk(path);
}

brimvault::bench::Comparison preview() {
  brimvault::JobState& state = job_state();
  state.jpegOutputPath = folder().wstring() + L"/";
  state.localRendering = false;
  return {"host preview JPEG, 1920x1080",
          {"the host's preview",
           [&state] {
             GetCOREInterface()->SetRendWidth(1920);
             GetCOREInterface()->SetRendHeight(1080);
             BitmapInfo output;
             output.SetName(L"beauty0001.exr");
             brimvault::WriteJpegPreview(state, frame_hd(), output, unconnected());
           }},
          {"libjpeg-turbo, same quality and subsampling",
           [] { turbo_jpeg(frame_hd(), (folder() / "turbo.jpg").string()); }},
          1.5};
}

// The demo scene's frame, its Alpha element and its preview, rendered once per run.
class DemoFrame {
 public:
  DemoFrame() {
    folder();
    core_ = GetCOREInterface14();
    const fs::path scene = fs::path(BRIMVAULT_EXAMPLE_SCENES) / "demo.max";
    if (!core_->LoadFromFile(scene.wstring().c_str(), 14) ||
        !core_->OpenCurRenderer(core_->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_NORMAL, 1920,
                                1080)) {
      throw std::runtime_error("the demo scene did not load or open");
    }
    info_.SetWidth(1920);
    info_.SetHeight(1080);
    info_.SetType(BMM_TRUE_64);
    info_.SetFlags(MAP_HAS_ALPHA);
    core_->GetCurrentRenderer()->GetRenderElementMgr()->GetRenderElement(0)->GetPBBitmap(element_);
    element_->bi.Copy(&info_);
  }

  // Renders the next frame; `write` writes the frame, the element and the preview.
  template <typename Write>
  void render(Write write) {
    Bitmap* bitmap = TheManager->Create(&info_);
    element_->bm = TheManager->Create(&element_->bi);
    core_->CurRendererRenderFrame(frame_ * GetTicksPerFrame(), bitmap);
    write(*bitmap, *element_->bm);
    element_->bm->DeleteThis();
    element_->bm = nullptr;
    bitmap->DeleteThis();
    frame_ = (frame_ + 1) % 100;
  }

  // Through the host: OpenOutput, Write and Close, as the module saves a frame.
  void write_through_the_host(Bitmap& bitmap, Bitmap& element) {
    const auto write = [](Bitmap& from, BitmapInfo description, const fs::path& file) {
      description.SetName(file.wstring().c_str());
      if (from.OpenOutput(&description) != BMMRES_SUCCESS ||
          from.Write(&description) != BMMRES_SUCCESS ||
          from.Close(&description) != BMMRES_SUCCESS) {
        throw std::runtime_error("the host could not write " + file.string());
      }
    };
    write(bitmap, info_, folder() / "host-beauty.exr");
    write(element, info_, folder() / "host-alpha.png");
    BitmapInfo preview = info_;
    preview.SetFlags(0);
    write(bitmap, preview, folder() / "host-preview.jpg");
  }

  // The same files with OpenImageIO's defaults: every core in its pool, libpng's compression.
  void write_with_defaults(Bitmap& bitmap, Bitmap& element) {
    OIIO::attribute("threads", 0);
    const auto write = [](const Bitmap& from, int channels, OIIO::TypeDesc depth,
                          const fs::path& file) {
      std::vector<float> data;
      data.reserve(static_cast<std::size_t>(from.Width()) * from.Height() * channels);
      for (const BMM_Color_fl& c : pixels_of(from)) {
        data.insert(data.end(), {c.r, c.g, c.b});
        if (channels == 4) data.push_back(c.a);
      }
      OIIO::ImageSpec spec(from.Width(), from.Height(), channels, depth);
      if (channels == 4) spec.alpha_channel = 3;
      auto out = OIIO::ImageOutput::create(file.string());
      if (!out || !out->open(file.string(), spec) ||
          !out->write_image(OIIO::TypeDesc::FLOAT, data.data()) || !out->close()) {
        throw std::runtime_error("OpenImageIO could not write " + file.string());
      }
      flush_to_disk(file);
    };
    write(bitmap, 4, OIIO::TypeDesc::HALF, folder() / "defaults-beauty.exr");
    write(element, 4, OIIO::TypeDesc::UINT16, folder() / "defaults-alpha.png");
    write(bitmap, 3, OIIO::TypeDesc::UINT8, folder() / "defaults-preview.jpg");
    // Back to the host's own setting, which it makes once.
    OIIO::attribute("threads", 1);
  }

 private:
  Interface14* core_ = nullptr;
  BitmapInfo info_;
  PBBitmap* element_ = nullptr;
  int frame_ = 0;
};

brimvault::bench::Comparison demo_frame_writes() {
  static DemoFrame demo;
  brimvault::bench::Comparison c{
      "demo frame 1920x1080: render, element and preview",
      {"the host",
       [] { demo.render([](Bitmap& b, Bitmap& e) { demo.write_through_the_host(b, e); }); }},
      {"OpenImageIO's defaults (the host's old setting)",
       [] { demo.render([](Bitmap& b, Bitmap& e) { demo.write_with_defaults(b, e); }); }},
      1.0 / 3};
  c.rounds = 5;
  c.seconds_per_timing = 0.5;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const brimvault::bench::Comparison comparisons[] = {black_check(), preview(),
                                                      demo_frame_writes()};
  const int status = brimvault::bench::run_comparisons(argc, argv, comparisons);
  std::error_code ignored;
  fs::remove_all(folder(), ignored);
  return status;
}
