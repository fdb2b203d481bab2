// The frame checks side by side with what they are measured against: the black-frame check of
// a 3840x2160 float bitmap against a plain scan of the same pixels in memory, and the host's
// preview JPEG of a 1920x1080 frame against writing its pixels as JPEG with OpenImageIO.
#include <benchmark/benchmark.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/ratio_main.h"
#include "host/sdk/max.h"
#include "job/core/job_state.h"
#include "net/simple_socket.h"
#include "render/black_frame.h"
#include "render/jpeg_preview.h"

namespace {

namespace fs = std::filesystem;

// The module's log and the previews go here; the status lines go nowhere (no connection).
const fs::path& folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "brimvault-bench-XXXXXX").string();
    // Never fall back on a shared folder: the benchmark removes this one when it ends.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("bench_frames: mkdtemp");
      std::exit(1);
    }
    setenv("TMP", pattern.c_str(), 1);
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

void BM_PlainScan4K(benchmark::State& run) {
  const std::vector<BMM_Color_fl> pixels = pixels_of(frame_4k());
  const float t = 0.1f;
  const float opaque = 1.0f - t;
  for (auto _ : run) {
    std::uint64_t black = 0;
    for (const BMM_Color_fl& c : pixels) {
      black += static_cast<unsigned>((c.r <= t) & (c.g <= t) & (c.b <= t) &
                                     ((c.a <= t) | (c.a >= opaque)));
    }
    benchmark::DoNotOptimize(black);
  }
}
BENCHMARK(BM_PlainScan4K)->Unit(benchmark::kMillisecond);

void BM_CheckBlackFrame4K(benchmark::State& run) {
  brimvault::JobState& state = job_state();
  state.blackPixelThreshold = 0.1f;
  state.blackPixelPercentage = 100;
  Bitmap& frame = frame_4k();
  for (auto _ : run) brimvault::CheckBlackFrame(state, frame, unconnected());
}
BENCHMARK(BM_CheckBlackFrame4K)->Unit(benchmark::kMillisecond);

Bitmap& frame_hd() {
  static Bitmap* frame = make_frame(1920, 1080);
  return *frame;
}

void BM_OiioJpeg1080(benchmark::State& run) {
  const Bitmap& frame = frame_hd();
  const std::string path = (folder() / "direct.jpg").string();
  for (auto _ : run) {
    std::vector<float> rgb;
    rgb.reserve(static_cast<std::size_t>(frame.Width()) * frame.Height() * 3);
    for (const BMM_Color_fl& c : pixels_of(frame)) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    auto out = OIIO::ImageOutput::create(path);
    const OIIO::ImageSpec spec(frame.Width(), frame.Height(), 3, OIIO::TypeDesc::UINT8);
    if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, rgb.data()) ||
        !out->close()) {
      run.SkipWithError("OpenImageIO could not write the JPEG");
      return;
    }
  }
}
BENCHMARK(BM_OiioJpeg1080)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

void BM_HostPreview1080(benchmark::State& run) {
  brimvault::JobState& state = job_state();
  state.jpegOutputPath = folder().wstring() + L"/";
  state.localRendering = false;
  GetCOREInterface()->SetRendWidth(1920);
  GetCOREInterface()->SetRendHeight(1080);
  BitmapInfo output;
  output.SetName(L"beauty0001.exr");
  for (auto _ : run) brimvault::WriteJpegPreview(state, frame_hd(), output, unconnected());
}
BENCHMARK(BM_HostPreview1080)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  // One thread for OpenImageIO on both sides, so that the JPEG writes compare the same work.
  OIIO::attribute("threads", 1);
  const brimvault::bench::Ratio ratios[] = {
      // Speed is the inverse of time: the scan's time over the check's is the check's speed
      // as a share of the scan's.
      {"black check speed / plain scan speed, 4K float", "BM_PlainScan4K", "BM_CheckBlackFrame4K",
       0.9, true},
      {"host preview JPEG / OpenImageIO JPEG, 1080p", "BM_HostPreview1080", "BM_OiioJpeg1080", 1.3},
  };
  const int status = brimvault::bench::run_with_ratios(argc, argv, ratios);
  std::error_code ignored;
  fs::remove_all(folder(), ignored);
  return status;
}
