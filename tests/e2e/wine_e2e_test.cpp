// Whole jobs through the Windows build under Wine: the Linux worker drives the Windows host
// (started through wine64) and the module DLL, on the demo frames and the fault scene's frames.
// Each job runs twice, with the Linux host and with the Windows one, on copies of the scene
// whose outputs lie in this test's folder; the frames' statuses must be the same and every
// image the two write must decode and match within its codec's error.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wine's Z: drive is the Linux root: a path seen from the Windows programs.
std::string windows_form(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Every output of the scene moved from "C:\brimvault\out\<scene>" into `folder`.
void move_outputs(json& node, const std::string& folder) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      if (key == "output" && value.is_string()) {
        const std::string name = value.get<std::string>();
        value = folder + name.substr(name.find_last_of('\\'));
      } else {
        move_outputs(value, folder);
      }
    }
  } else if (node.is_array()) {
    for (json& item : node) move_outputs(item, folder);
  }
}

struct Job {
  std::string scene;
  std::vector<std::string> options;
};

struct Run {
  int status = -1;
  json report;
};

// Runs `job` with the Linux host, or with the Windows host under Wine, writing into `folder`.
Run render(const Job& job, const fs::path& folder, bool wine) {
  fs::create_directories(folder / "out");
  std::ifstream in(fs::path(BRIMVAULT_EXAMPLE_SCENES) / job.scene);
  json scene = json::parse(in);
  move_outputs(scene, windows_form(folder / "out"));
  const fs::path scene_file = folder / job.scene;
  std::ofstream(scene_file) << scene.dump(2);

  std::vector<std::string> args = {"render",           windows_form(scene_file),
                                   "--json",           (folder / "report.json").string(),
                                   "--host-output",    (folder / "host.txt").string(),
                                   "--preview-folder", windows_form(folder / "out")};
  args.insert(args.end(), job.options.begin(), job.options.end());
  if (wine) {
    args.insert(args.end(),
                {"--host", BRIMVAULT_WINE, "--host-arg",
                 windows_form(fs::path(BRIMVAULT_WINDOWS_BUILD) / "bin" / "brimvault-host.exe"),
                 "--connect-timeout", "120"});
  }
  Launch launch = worker_launch(args);
  launch.tmp = folder;
  launch.environment["BRIMVAULT_DRIVES"] = "Z=/";
  launch.environment["WINEPREFIX"] = fs::path(BRIMVAULT_WINDOWS_BUILD) / "wine-prefix";
  launch.environment["WINEDEBUG"] = "-all";
  launch.output = folder / "worker.txt";
  launch.errorsToOutput = true;
  Run run;
  run.status = execute(launch);
  std::ifstream report(folder / "report.json");
  if (report) run.report = json::parse(report, nullptr, false);
  return run;
}

struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<float> values;
};

Pixels read_image(const fs::path& path) {
  Pixels image;
  auto input = OIIO::ImageInput::open(path.string());
  if (!input) return image;
  const OIIO::ImageSpec& spec = input->spec();
  image.values.resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
  if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, image.values.data())) {
    image.values.clear();
    return image;
  }
  image.width = spec.width;
  image.height = spec.height;
  image.channels = spec.nchannels;
  return image;
}

// The error the two systems' codecs may give the same pixels: half and 16-bit rounding (twice,
// through PNG's colour kept apart from alpha) in every sample; JPEG's own quality and colour
// subsampling move single pixels at sharp edges by a fifth, so its bound is on the mean.
struct Tolerance {
  float worst;
  float mean;
};

Tolerance tolerance_for(const fs::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".exr") return {0.002f, 0.002f};
  if (extension == ".jpg") return {1.0f, 0.01f};
  return {3.0f / 65535, 3.0f / 65535};
}

// Runs `job` through both hosts and compares them; the statuses the frames ended with.
std::vector<std::string> expect_same_frames(const Job& job) {
  const fixtures::TempFolder temp;
  const Run linux_run = render(job, temp.path() / "linux", false);
  const Run wine_run = render(job, temp.path() / "wine", true);
  EXPECT_EQ(wine_run.status, linux_run.status);
  if (!linux_run.report.contains("frames") || !wine_run.report.contains("frames")) {
    ADD_FAILURE() << "no report from the "
                  << (wine_run.report.contains("frames") ? "Linux" : "Wine") << " run";
    return {};
  }
  const json& linux_frames = linux_run.report["frames"];
  const json& wine_frames = wine_run.report["frames"];
  EXPECT_EQ(wine_frames.size(), linux_frames.size());
  std::vector<std::string> statuses;
  for (std::size_t i = 0; i < std::min(linux_frames.size(), wine_frames.size()); ++i) {
    const json& expected = linux_frames[i];
    const json& actual = wine_frames[i];
    statuses.push_back(actual["status"].get<std::string>());
    SCOPED_TRACE("frame " + expected["frame"].dump());
    EXPECT_EQ(actual["frame"], expected["frame"]);
    EXPECT_EQ(actual["status"], expected["status"]);
    EXPECT_EQ(actual["attempts"], expected["attempts"]);
    EXPECT_EQ(actual.value("error", ""), expected.value("error", ""));
    // The outputs and the preview JPEGs, as the worker found them on this node.
    json expected_files = expected["files"];
    json actual_files = actual["files"];
    expected_files.insert(expected_files.end(), expected["previews"].begin(),
                          expected["previews"].end());
    actual_files.insert(actual_files.end(), actual["previews"].begin(), actual["previews"].end());
    EXPECT_EQ(actual_files.size(), expected_files.size());
    for (std::size_t f = 0; f < std::min(actual_files.size(), expected_files.size()); ++f) {
      const fs::path linux_file = expected_files[f]["path"].get<std::string>();
      const fs::path wine_file = actual_files[f]["path"].get<std::string>();
      SCOPED_TRACE(wine_file.filename().string());
      const Pixels a = read_image(linux_file);
      const Pixels b = read_image(wine_file);
      EXPECT_FALSE(a.values.empty()) << "the Linux host's file does not decode";
      EXPECT_FALSE(b.values.empty()) << "the Windows host's file does not decode";
      if (b.width != a.width || b.height != a.height || b.channels != a.channels) {
        ADD_FAILURE() << "the Windows host's file is " << b.width << "x" << b.height << "x"
                      << b.channels << ", the Linux host's " << a.width << "x" << a.height << "x"
                      << a.channels;
        continue;
      }
      float worst = 0.0f;
      double sum = 0.0;
      for (std::size_t k = 0; k < a.values.size(); ++k) {
        const float scale = std::max(1.0f, std::fabs(a.values[k]));
        const float difference = std::fabs(a.values[k] - b.values[k]) / scale;
        worst = std::max(worst, difference);
        sum += difference;
      }
      const Tolerance tolerance = tolerance_for(wine_file);
      EXPECT_LE(worst, tolerance.worst);
      EXPECT_LE(sum / static_cast<double>(a.values.size()), tolerance.mean);
    }
  }
  return statuses;
}

TEST(WineJobs, TheDemoFramesMatchTheLinuxHosts) {
  EXPECT_EQ(expect_same_frames({"demo.max", {"--frames", "1-24x6", "--camera", "Camera01"}}),
            std::vector<std::string>(4, "done"));
}

TEST(WineJobs, TheFaultScenesFramesEndAsOnLinux) {
  // Frames 3 to 6 fault, fail or throw, 7 is black, 8 slow, 9 faults inside the C runtime.
  EXPECT_EQ(expect_same_frames({"fault-on-frame.max", {"--frames", "1-9"}}),
            (std::vector<std::string>{"done", "done", "failed", "failed", "failed", "failed",
                                      "done", "done", "failed"}));
}

}  // namespace
}  // namespace brimvault::e2e
