// Fifty small frames through one persistent host session against fifty host starts of one frame
// each, side by side in one run; the ratio is what a farm saves by giving a task a chunk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/support/ratio_main.h"
#include "worker/host/startup.h"
#include "worker/job/runner.h"

namespace {

using namespace brimvault::worker;

constexpr int kFrames = 50;

class NoDisplay : public Display {
 public:
  void job_started(std::size_t) override {}
  void frame_started(int, int) override {}
  void frame_progress(int, double) override {}
  void frame_title(int, std::string_view) override {}
  void attempt_failed(int, int, std::string_view) override {}
  void frame_finished(const FrameResult&) override {}
  void module_message(std::string_view) override {}
  void warning(std::string_view) override {}
  void notice(std::string_view) override {}
  void job_finished() override {}
};

// Renders `frames` as one job; returns the seconds it took, or a negative value on a failure.
double render_job(const PrivateDir& folder, std::vector<int> frames, int job) {
  RunnerOptions options;
  options.host.program = BRIMVAULT_HOST;
  options.host.output = folder.path() / "host.txt";
  options.settings.scene = (folder.path() / "small.max").string();
  options.settings.camera = "Camera01";
  options.frames = std::move(frames);
  options.work_folder = folder.path() / ("job" + std::to_string(job));
  boost::asio::io_context io;
  NoDisplay display;
  JobRunner runner(io, std::move(options), display);
  const auto start = std::chrono::steady_clock::now();
  const JobResult result = runner.run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return exit_code(result) == 0 ? seconds : -1;
}

// The scene and the drive mapping for one run of the program.
class SmallScene {
 public:
  SmallScene() {
    std::ofstream(folder_.path() / "small.max") << R"({
      "brimvaultScene": 1,
      "render": {"width": 320, "height": 240, "output": "C:\\out\\beauty.exr"},
      "nodes": [
        {"name": "Ground", "type": "plane", "color": [0.5, 0.5, 0.45]},
        {"name": "Ball", "type": "sphere", "position": [0, 0, 10], "radius": 10,
         "keys": [{"frame": 0, "position": [-20, 0, 10]}, {"frame": 50, "position": [20, 0, 10]}]},
        {"name": "Key", "type": "light", "position": [50, -50, 80]},
        {"name": "Camera01", "type": "camera", "position": [0, -80, 30], "target": [0, 0, 10]}
      ]
    })";
    ::setenv("BRIMVAULT_DRIVES", ("C=" + folder_.path().string()).c_str(), 1);
  }
  ~SmallScene() { ::unsetenv("BRIMVAULT_DRIVES"); }
  const PrivateDir& folder() const { return folder_; }

 private:
  PrivateDir folder_;
};

void BM_FiftyFramesOneSession(benchmark::State& state) {
  const SmallScene scene;
  std::vector<int> frames;
  for (int frame = 1; frame <= kFrames; ++frame) frames.push_back(frame);
  int job = 0;
  for (auto _ : state) {
    if (render_job(scene.folder(), frames, ++job) < 0) {
      state.SkipWithError("a frame failed");
      break;
    }
  }
}
// A few runs: one takes about two seconds and varies by a quarter from run to run.
BENCHMARK(BM_FiftyFramesOneSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(8.0);

void BM_FiftyFramesFiftyHostStarts(benchmark::State& state) {
  const SmallScene scene;
  for (auto _ : state) {
    for (int frame = 1; frame <= kFrames; ++frame) {
      if (render_job(scene.folder(), {frame}, frame) < 0) {
        state.SkipWithError("a frame failed");
        return;
      }
    }
  }
}
// One round is fifty host starts already.
BENCHMARK(BM_FiftyFramesFiftyHostStarts)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const brimvault::bench::Ratio ratios[] = {
      {"50 frames: 50 host starts / one session", "BM_FiftyFramesFiftyHostStarts",
       "BM_FiftyFramesOneSession", 20.0, true},
  };
  return brimvault::bench::run_with_ratios(argc, argv, ratios);
}
