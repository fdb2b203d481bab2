// Frames end to end: RenderTask through the reference worker, the stand-in host and the module,
// with the written images read back with OpenImageIO and compared by pixels.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The host traps the faults these tests raise; under the sanitizers it must get them first.
const std::string kSanitizerOptions =
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
    "allow_user_segv_handler=1:detect_leaks=0 "
    "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 ";

const std::string kStatus = "FUNCTION: STDOUT: MaxBrimvault: ";
const std::string kWarning = "FUNCTION: WARN: MaxBrimvault: ";

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<float> pixels;

  float at(int x, int y, int c) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  }
};

Image ReadImage(const fs::path& path) {
  Image image;
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) return image;
  const OIIO::ImageSpec& spec = in->spec();
  image.width = spec.width;
  image.height = spec.height;
  image.channels = spec.nchannels;
  image.pixels.resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
  in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, image.pixels.data());
  return image;
}

// The largest difference of the colour channels of the same pixels; 1e9 for another size.
float MaxDifference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.width == 0) return 1e9f;
  float most = 0.0f;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(a.at(x, y, c) - b.at(x, y, c)));
    }
  }
  return most;
}

// A small scene: a camera looking at a sphere on a plane, lit, with two render elements.
json BaseScene() {
  return json::parse(R"({
    "brimvaultScene": 1,
    "render": {"width": 96, "height": 64, "output": "C:\\out\\beauty.exr"},
    "renderer": {"elements": [
      {"type": "alpha", "name": "Alpha", "output": "C:\\out\\alpha.png"},
      {"type": "zDepth", "name": "ZDepth", "output": "C:\\out\\z\\zdepth.tif", "zMin": 50, "zMax": 300}
    ]},
    "nodes": [
      {"name": "Ground", "type": "plane", "color": [0.5, 0.5, 0.45]},
      {"name": "Ball", "type": "sphere", "position": [0, 0, 20], "radius": 20,
       "color": [0.8, 0.3, 0.2],
       "keys": [{"frame": 0, "position": [-30, 0, 20]}, {"frame": 10, "position": [30, 0, 20]}]},
      {"name": "Key", "type": "light", "position": [80, -120, 160]},
      {"name": "Camera01", "type": "camera", "position": [0, -160, 60], "target": [0, 0, 15]}
    ],
    "views": [{"eye": [0, -160, 60], "target": [0, 0, 15], "fov": 45}]
  })");
}

class FramesE2E : public ::testing::Test {
 protected:
  FramesE2E() : folder(MakeFolder()), drive(folder / "c") { fs::create_directories(drive); }
  ~FramesE2E() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::string WriteScene(const std::string& name, const json& scene) {
    const fs::path path = folder / name;
    WriteFile(path, scene.dump(2));
    return path.string();
  }

  // Runs a whole session of `commands`; returns the messages the module sent after its stamp.
  std::vector<std::string> Run(const std::string& commands, int expectedStatus = 0) {
    WriteFile(folder / "commands.txt", commands);
    const fs::path transcript = folder / "transcript.txt";
    const std::string command = kSanitizerOptions + "TMP=" + ShellQuoted(folder) +
                                " BRIMVAULT_DRIVES=" + ShellQuoted("C=" + drive.string()) + " " +
                                ShellQuoted(BRIMVAULT_WORKER) + " session --timeout 60 --host " +
                                ShellQuoted(BRIMVAULT_HOST) + " --commands " +
                                ShellQuoted(folder / "commands.txt") + " --transcript " +
                                ShellQuoted(transcript) + " --host-output " +
                                ShellQuoted(folder / "host.txt") + " > /dev/null";
    const int status = WEXITSTATUS(std::system(command.c_str()));
    EXPECT_EQ(status, expectedStatus) << ReadFile(transcript) << ReadFile(folder / "host.txt");
    return Received(ReadFile(transcript));
  }

  static std::vector<std::string> Received(const std::string& transcript) {
    std::vector<std::string> messages;
    std::istringstream lines(transcript);
    bool stampSeen = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("< Brimvault ", 0) == 0 && !stampSeen) {
        stampSeen = true;
      } else if (stampSeen && line.rfind("< ", 0) == 0) {
        messages.push_back(line.substr(2));
      } else if (stampSeen && line.rfind("<+ ", 0) == 0 && !messages.empty()) {
        messages.back() += "\n" + line.substr(3);
      }
    }
    return messages;
  }

  // The status lines among `messages`, without their prefix.
  static std::vector<std::string> StatusLines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const std::string& m : messages) {
      if (m.rfind(kStatus, 0) == 0) lines.push_back(m.substr(kStatus.size()));
    }
    return lines;
  }

  // The replies: messages that are no farm notification.
  static std::vector<std::string> Replies(const std::vector<std::string>& messages) {
    std::vector<std::string> replies;
    for (const std::string& m : messages) {
      if (m.rfind("FUNCTION: ", 0) != 0) replies.push_back(m);
    }
    return replies;
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  fs::path Out(const std::string& name) const { return drive / "out" / name; }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (!fs::exists(drive / "out")) return names;
    for (const auto& entry : fs::recursive_directory_iterator(drive / "out")) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), drive).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder;
  fs::path drive;
};

TEST_F(FramesE2E, CameraAndViewJobsWriteNumberedFramesInEachFormat) {
  json scene = BaseScene();
  const std::string camera = WriteScene("camera.max", scene);
  const auto messages =
      Run("StartJob," + camera + ",Camera01\nRenderTask,3\n" +
          "OutputImageFilename,C:/out/png/beauty.png\nRenderTask,3\n" +
          "OutputImageFilename,C:/out/tif/beauty.tif\nRenderTask,3\n" + "EndJob\nStartJob," +
          camera + ",\n" + "OutputImageFilename,C:/out/view/beauty.exr\nRenderTask,3\nEndJob\n");
  EXPECT_EQ(Replies(messages),
            (std::vector<std::string>{"SUCCESS Scene loaded successfully", "STARTED", "SUCCESS",
                                      "STARTED", "SUCCESS", "STARTED", "SUCCESS", "SUCCESS",
                                      "SUCCESS Scene loaded successfully", "STARTED", "SUCCESS",
                                      "SUCCESS"}));
  const std::vector<std::string> status = StatusLines(messages);
  EXPECT_TRUE(Has(status, "Rendering frame \"C:\\out\\beauty0003.exr\""));
  EXPECT_TRUE(Has(status, "Rendering camera node Camera01"));
  EXPECT_TRUE(Has(status, "Rendering viewport"));
  EXPECT_TRUE(Has(status, "Writing to output file: C:\\out\\z\\zdepth0003.tif"));

  const Image exr = ReadImage(Out("beauty0003.exr"));
  ASSERT_EQ(exr.width, 96);
  ASSERT_EQ(exr.height, 64);
  ASSERT_EQ(exr.channels, 4);
  // Something was rendered: the sphere stands out from the ground.
  float brightest = 0.0f;
  for (float v : exr.pixels) brightest = std::max(brightest, v);
  EXPECT_GT(brightest, 0.2f);
  // The same frame in 16-bit PNG and TIFF and through the view that looks through the camera.
  EXPECT_LT(MaxDifference(exr, ReadImage(Out("png/beauty0003.png"))), 2e-3f);
  EXPECT_LT(MaxDifference(exr, ReadImage(Out("tif/beauty0003.tif"))), 2e-3f);
  EXPECT_EQ(MaxDifference(exr, ReadImage(Out("view/beauty0003.exr"))), 0.0f);
  const Image alpha = ReadImage(Out("alpha0003.png"));
  EXPECT_EQ(alpha.width, 96);
  EXPECT_EQ(ReadImage(Out("z/zdepth0003.tif")).height, 64);
}

}  // namespace
}  // namespace brimvault::e2e
