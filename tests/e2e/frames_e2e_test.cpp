// Frames end to end: RenderTask through the reference worker, the stand-in host and the module,
// with the written images read back with OpenImageIO and compared by pixels.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both prefixes begin with "FUNCTION: ", the mark by which reply_lines drops a message.
// status_lines cuts kStatus off, so status checks compare bare text, while a warning has to be
// looked up in the full message list with kWarning in front.
const std::string kStatus = "FUNCTION: STDOUT: MaxBrimvault: ";
const std::string kWarning = "FUNCTION: WARN: MaxBrimvault: ";

// Pixels are interleaved floats, row after row from the top. A default Image has zero size and no
// pixels, which is how read_image reports a file that would not open.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<float> pixels;

  // Does no bounds check, so the size has to be asserted before pixels are compared. With width 96
  // and 4 channels, pixel (2, 1) channel 3 is at (1 * 96 + 2) * 4 + 3 = 395. The cast makes the
  // whole product size_t rather than int.
  float at(int x, int y, int c) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  }
};

// A file that cannot be opened gives the empty image instead of an exception, so a missing output
// shows up as a failed width check in the test that wanted it.
Image read_image(const fs::path& path) {
  Image image;
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) return image;
  const OIIO::ImageSpec& spec = in->spec();
  image.width = spec.width;
  image.height = spec.height;
  image.channels = spec.nchannels;
  image.pixels.resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
  // Asking for FLOAT makes OpenImageIO convert integer formats to the 0 to 1 range, which lets a
  // PNG, TIFF, TGA or JPEG be compared directly with a float EXR. The zeros select the first
  // subimage, the top mip level and the first channel.
  in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, image.pixels.data());
  return image;
}

// The largest difference of the colour channels of the same pixels; 1e9 for another size.
float max_difference(const Image& a, const Image& b) {
  // The zero width test matters when both files are missing: two empty images have equal sizes,
  // the loops would not run and the result would be a perfect match of 0.
  if (a.width != b.width || a.height != b.height || a.width == 0) return 1e9f;
  float most = 0.0f;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      // Alpha is left out so that files with and without it can be compared; both images need at
      // least three channels.
      for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(a.at(x, y, c) - b.at(x, y, c)));
    }
  }
  return most;
}

// A small scene: a camera looking at a sphere on a plane, lit, with two render elements.
json base_scene() {
  // Tests change this scene by position: elements[0] is the alpha, elements[1] the Z depth and
  // nodes[3] the camera, so reordering the lists breaks them. The keys move the ball from x = -30
  // at frame 0 to x = 30 at frame 10, which makes frames in that span differ. The view repeats the
  // camera's eye and target so that both can be expected to give the same picture.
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

// GoogleTest builds a new fixture for each test, so each starts with an empty temp folder of its
// own. The folder `c` inside it plays the host's drive C:, which is why scenes and commands say
// C:\out while the checks look under drive / "out".
class FramesE2E : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so `drive` is already set here.
  FramesE2E() { fs::create_directories(drive); }

  // Saves the scene as it is at the time of the call and returns the path for a StartJob command.
  // Tests rely on this: they write one variant, go on changing the same json and write the next
  // under another name.
  std::string write_scene(const std::string& name, const json& scene) {
    const fs::path path = folder / name;
    fixtures::write_file(path, scene.dump(2));
    return path.string();
  }

  // Runs a whole session of `commands`; returns the messages the module sent after its stamp.
  std::vector<std::string> Run(const std::string& commands, int expectedStatus = 0) {
    // A second Run in the same test reuses the commands and transcript names but keeps the drive,
    // so images of an earlier session stay there unless the new one writes the same names.
    fixtures::write_file(folder / "commands.txt", commands);
    const fs::path transcript = folder / "transcript.txt";
    WorkerSession session;
    session.tmp = folder;
    session.commands = folder / "commands.txt";
    session.transcript = transcript;
    // Maps C: of the session to this test's folder, which keeps the written files inside the temp
    // folder.
    session.environment = {{"BRIMVAULT_DRIVES", "C=" + drive.string()}};
    // The host traps the faults these tests raise.
    session.trapsFaults = true;
    const int status = execute(session_launch(session));
    // Tests that provoke an error reply pass 1, even when later frames succeed. This is an EXPECT,
    // so the messages are still returned and checked after a wrong status; the transcript and the
    // host's log are printed to show why.
    EXPECT_EQ(status, expectedStatus)
        << fixtures::read_file(transcript) << fixtures::read_file(folder / "host.txt");
    return received(fixtures::read_file(transcript));
  }

  // The status lines among `messages`, without their prefix.
  static std::vector<std::string> status_lines(const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (const std::string& m : messages) {
      // rfind with position 0 can match only at the start, so this is a prefix test and a prefix
      // inside a longer message does not count.
      if (m.rfind(kStatus, 0) == 0) lines.push_back(m.substr(kStatus.size()));
    }
    return lines;
  }

  // The replies: messages that are no farm notification.
  static std::vector<std::string> reply_lines(const std::vector<std::string>& messages) {
    std::vector<std::string> replies;
    for (const std::string& m : messages) {
      // Drops status lines, warnings, titles and progress alike. What stays is what tests count by
      // position: in these sessions StartJob and EndJob give one reply each and RenderTask gives
      // STARTED followed by its outcome.
      if (m.rfind("FUNCTION: ", 0) != 0) replies.push_back(m);
    }
    return replies;
  }

  // Compares whole lines, so a line that merely contains the text is no match. That makes the
  // EXPECT_FALSE uses narrow: they rule out exactly that wording.
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The name may hold subfolders written with forward slashes, as in "z/zdepth0003.tif".
  fs::path out(const std::string& name) const { return drive / "out" / name; }

  // Lists the regular files below drive / "out" as paths relative to the drive, so each begins
  // with "out/". Folders are left out: an empty folder the module created, or one a test put in
  // the way, does not appear. Comparing the whole list also proves that nothing extra was written.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // Frames that save nothing may leave no out folder, and the iterator would throw on a missing
    // path.
    if (!fs::exists(drive / "out")) return names;
    for (const auto& entry : fs::recursive_directory_iterator(drive / "out")) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), drive).string());
    }
    // Directory iteration has no defined order, so the names are sorted to be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these three is binding: members are initialised in the order of declaration and
  // each uses the one before it. `temp` also outlives the two paths that point into it.
  const fixtures::TempFolder temp;
  const fs::path folder = temp.path();
  const fs::path drive = folder / "c";
};

// The first job names Camera01 and renders frame 3 three times, first to the scene's own output
// and then to a PNG and a TIFF name. The second leaves the camera name empty, which makes the
// module render the viewport instead.
TEST_F(FramesE2E, CameraAndViewJobsWriteNumberedFramesInEachFormat) {
  json scene = base_scene();
  const std::string camera = write_scene("camera.max", scene);
  const auto messages =
      Run("StartJob," + camera + ",Camera01\nRenderTask,3\n" +
          "OutputImageFilename,C:/out/png/beauty.png\nRenderTask,3\n" +
          "OutputImageFilename,C:/out/tif/beauty.tif\nRenderTask,3\n" + "EndJob\nStartJob," +
          camera + ",\n" + "OutputImageFilename,C:/out/view/beauty.exr\nRenderTask,3\nEndJob\n");
  // OutputImageFilename sends no reply when it succeeds, so the first job gives 1 + 3 * 2 + 1 = 8
  // replies and the second 1 + 2 + 1 = 4.
  EXPECT_EQ(reply_lines(messages),
            (std::vector<std::string>{"SUCCESS Scene loaded successfully", "STARTED", "SUCCESS",
                                      "STARTED", "SUCCESS", "STARTED", "SUCCESS", "SUCCESS",
                                      "SUCCESS Scene loaded successfully", "STARTED", "SUCCESS",
                                      "SUCCESS"}));
  const std::vector<std::string> status = status_lines(messages);
  EXPECT_TRUE(has(status, "Rendering frame \"C:\\out\\beauty0003.exr\""));
  EXPECT_TRUE(has(status, "Rendering camera node Camera01"));
  EXPECT_TRUE(has(status, "Rendering viewport"));
  EXPECT_TRUE(has(status, "Writing to output file: C:\\out\\z\\zdepth0003.tif"));

  const Image exr = read_image(out("beauty0003.exr"));
  // ASSERT rather than EXPECT, because the pixel comparisons below make no sense on an image of
  // another size.
  ASSERT_EQ(exr.width, 96);
  ASSERT_EQ(exr.height, 64);
  ASSERT_EQ(exr.channels, 4);
  // Something was rendered: the sphere stands out from the ground.
  float brightest = 0.0f;
  for (float v : exr.pixels) brightest = std::max(brightest, v);
  EXPECT_GT(brightest, 0.2f);
  // The same frame in 16-bit PNG and TIFF and through the view that looks through the camera.
  EXPECT_LT(max_difference(exr, read_image(out("png/beauty0003.png"))), 2e-3f);
  EXPECT_LT(max_difference(exr, read_image(out("tif/beauty0003.tif"))), 2e-3f);
  // Exact equality is fair here: both files are EXR, so neither is rounded differently, and the
  // view stands where Camera01 stands.
  EXPECT_EQ(max_difference(exr, read_image(out("view/beauty0003.exr"))), 0.0f);
  // OutputImageFilename renames the main output alone; the elements keep the names from the scene,
  // whichever main format was asked for.
  const Image alpha = read_image(out("alpha0003.png"));
  EXPECT_EQ(alpha.width, 96);
  EXPECT_EQ(read_image(out("z/zdepth0003.tif")).height, 64);
}

TEST_F(FramesE2E, NumberingPaddingAndSkippingExistingFrames) {
  json scene = base_scene();
  scene["render"]["skipExisting"] = true;
  scene["renderer"].erase("elements");
  const std::string path = write_scene("scene.max", scene);
  fs::create_directories(drive / "out");
  // Plain text instead of an image, so that any rendering over this file would show when it is
  // read back.
  fixtures::write_file(out("beauty0005.exr"), "already rendered");
  const auto messages =
      Run("StartJob," + path + ",Camera01\nFrameNumberBase,100\nRenderTask,7\n" +
          "EndJob\nStartJob," + path + ",Camera01\nRemovePadding\n" +
          "RenderTask,7\nEndJob\nStartJob," + path + ",Camera01\n" + "RenderTask,5\nEndJob\n");
  // FrameNumberBase is added to the frame, 100 + 7 = 107, padded to four digits. With
  // RemovePadding frame 7 goes to beauty.exr with no number at all. Frame 5 adds no file, as
  // beauty0005.exr was there before.
  EXPECT_EQ(files(), (std::vector<std::string>{"out/beauty.exr", "out/beauty0005.exr",
                                               "out/beauty0107.exr"}));
  EXPECT_EQ(fixtures::read_file(out("beauty0005.exr")), "already rendered");
  const std::vector<std::string> status = status_lines(messages);
  // The frame's time stays that of frame 7: the two renders are the same image.
  EXPECT_EQ(max_difference(read_image(out("beauty0107.exr")), read_image(out("beauty.exr"))), 0.0f);
  const std::vector<std::string> skipped = {"Render frame 5",
                                            "Skipping frame \"C:\\out\\beauty0005.exr\" because it "
                                            "already exists"};
  // The skipped frame is the last one of the session, so its two lines must close the status log;
  // a line about setting up or writing after them would fail this.
  EXPECT_EQ(std::vector<std::string>(status.end() - 2, status.end()), skipped);
  // Three jobs of four replies each. The third job begins at index 8, so index 10 is the outcome
  // of the skipped frame: skipping counts as success.
  EXPECT_EQ(reply_lines(messages).size(), 12u);
  EXPECT_EQ(reply_lines(messages)[10], "SUCCESS");
}

// Two ways for the main image to go unsaved: the job switches saving off, or the scene's renderer
// carries requirement 2. In both cases the elements must still be written.
TEST_F(FramesE2E, SaveFileOffAndARendererThatSavesItselfStillSaveTheElements) {
  json scene = base_scene();
  const std::string plain = write_scene("plain.max", scene);
  scene["renderer"]["requirements"] = {2};
  // A folder of its own for the second scene. Both jobs render frame 1, and with shared names the
  // files of one would hide what the other failed to write.
  scene["render"]["output"] = "C:\\out\\own\\beauty.exr";
  scene["renderer"]["elements"][0]["output"] = "C:\\out\\own\\alpha.png";
  scene["renderer"]["elements"][1]["output"] = "C:\\out\\own\\zdepth.tif";
  const std::string own = write_scene("own.max", scene);
  const auto messages = Run("StartJob," + plain + ",Camera01\nOverrideSaveFile,0\nRenderTask,1\n" +
                            "EndJob\nStartJob," + own + ",Camera01\nRenderTask,1\nEndJob\n");
  // No beauty file in either place, but both elements of both jobs.
  EXPECT_EQ(files(), (std::vector<std::string>{"out/alpha0001.png", "out/own/alpha0001.png",
                                               "out/own/zdepth0001.tif", "out/z/zdepth0001.tif"}));
  const std::vector<std::string> status = status_lines(messages);
  EXPECT_TRUE(has(status, "Overriding save file option to 0"));
  EXPECT_FALSE(has(status, "Writing to output file: C:\\out\\beauty0001.exr"));
  EXPECT_FALSE(has(status, "Writing to output file: C:\\out\\own\\beauty0001.exr"));
  EXPECT_TRUE(has(status, "Writing to output file: C:\\out\\own\\alpha0001.png"));
}

TEST_F(FramesE2E, ASceneWithoutAnOutputNameRendersItsElementsOnly) {
  json scene = base_scene();
  scene["render"].erase("output");
  const std::string path = write_scene("scene.max", scene);
  const auto messages = Run("StartJob," + path + ",Camera01\nRenderTask,4\nEndJob\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"out/alpha0004.png", "out/z/zdepth0004.tif"}));
  // The frame is drawn into a temp name that nothing writes.
  const std::vector<std::string> status = status_lines(messages);
  // The temp name has a part this test does not fix, so the line is found by its beginning and
  // then checked for its folder and for its ending.
  const auto rendering = std::find_if(status.begin(), status.end(), [](const std::string& line) {
    return line.rfind("Rendering frame \"", 0) == 0;
  });
  ASSERT_NE(rendering, status.end());
  EXPECT_NE(rendering->find("Pellmora\\quorvane\\temp\\temp_filename"), std::string::npos)
      << *rendering;
  EXPECT_NE(rendering->find("0004.bmp\""), std::string::npos) << *rendering;
  // Index 2 is the outcome of the only RenderTask, after the load reply and STARTED.
  EXPECT_EQ(reply_lines(messages)[2], "SUCCESS");
}

TEST_F(FramesE2E, RenderElementsSavedIgnoredUnnamedAndSwitchedOff) {
  json scene = base_scene();
  // A third element with no output path. It is rendered and counted, hence "Rendering 3 render
  // elements", but cannot be saved; the warning calls it element 2 because it counts from zero.
  scene["renderer"]["elements"].push_back({{"type", "diffuse"}, {"name", "Diffuse"}});
  const std::string path = write_scene("scene.max", scene);
  const auto messages =
      Run("StartJob," + path + ",Camera01\nIgnoreRenderElementsByName,ZDepth\nRenderTask,2\n" +
          "EndJob\nStartJob," + path + ",Camera01\nIgnoreRenderElements\nRenderTask,3\nEndJob\n");
  // The first job loses only the ZDepth it named, the second every element, so frame 3 leaves
  // nothing but its main image.
  EXPECT_EQ(files(), (std::vector<std::string>{"out/alpha0002.png", "out/beauty0002.exr",
                                               "out/beauty0003.exr"}));
  EXPECT_TRUE(has(messages, kWarning + "Not saving render element 2 because its output path is "
                                       "empty"));
  const std::vector<std::string> status = status_lines(messages);
  EXPECT_TRUE(has(status, "Rendering 3 render elements"));
  // One for two jobs: with all elements ignored, the second job does not reach the element check.
  EXPECT_EQ(std::count(status.begin(), status.end(), "Checking render elements"), 1);
  // The Z depth is the only output in that folder, so ignoring it must also keep its folder from
  // being created.
  EXPECT_FALSE(has(status, "Creating output path: C:\\out\\z"));
  // The alpha element is the alpha of the main image, opaque.
  const Image beauty = read_image(out("beauty0002.exr"));
  const Image alpha = read_image(out("alpha0002.png"));
  ASSERT_EQ(alpha.width, beauty.width);
  float most = 0.0f;
  for (int y = 0; y < beauty.height; ++y) {
    for (int x = 0; x < beauty.width; ++x) {
      // The element file holds in its first channel what the main image holds in its fourth.
      most = std::max(most, std::abs(alpha.at(x, y, 0) - beauty.at(x, y, 3)));
    }
  }
  EXPECT_LT(most, 2e-3f);
}

// Frames whose time or output number would wrap fail with the values named and write nothing;
// the next frames of the same host render.
TEST_F(FramesE2E, AFrameWhoseTimeOrNumberWouldWrapFailsAndTheNextFramesRender) {
  json scene = base_scene();
  scene["renderer"].erase("elements");
  const std::string plain = write_scene("plain.max", scene);
  // The other scene sets no tick count and its error message below shows 160 ticks per frame. At
  // 4800 the time limit is reached by a far smaller frame number.
  scene["ticksPerFrame"] = 4800;
  const std::string fine = write_scene("fine.max", scene);
  // Frame 2147483647 would overflow both as time and as output number; the time is what gets
  // reported. Frame 1 fits as time but 1 + 2147483647 does not fit as a number, and setting the
  // base to 0 lets frame 2 through. In the second job 447393 is the first frame too many: 447392 *
  // 4800 = 2147481600 still fits, 447393 * 4800 = 2147486400 does not.
  const auto messages = Run("StartJob," + plain +
                                ",Camera01\nFrameNumberBase,2147483647\nRenderTask,2147483647\n"
                                "RenderTask,1\nFrameNumberBase,0\nRenderTask,2\nEndJob\nStartJob," +
                                fine + ",Camera01\nRenderTask,447393\nRenderTask,3\nEndJob\n",
                            1);
  const std::string range = ", outside -2147483648 to 2147483647";
  const std::string failed = "ERROR: Failed to save file.";
  EXPECT_EQ(
      reply_lines(messages),
      (std::vector<std::string>{
          "SUCCESS Scene loaded successfully", "STARTED",
          "ERROR: Frame 2147483647 does not fit the scene's time: 2147483647 x 160 ticks per "
          "frame is 343597383520" +
              range,
          failed, "STARTED",
          "ERROR: Frame 1 does not fit an output name: 1 + FrameNumberBase 2147483647 is "
          "2147483648" +
              range,
          failed, "STARTED", "SUCCESS", "SUCCESS", "SUCCESS Scene loaded successfully", "STARTED",
          "ERROR: Frame 447393 does not fit the scene's time: 447393 x 4800 ticks per frame "
          "is 2147486400" +
              range,
          failed, "STARTED", "SUCCESS", "SUCCESS"}));
  // One file from each job, the frame that followed the refused ones.
  EXPECT_EQ(files(), (std::vector<std::string>{"out/beauty0002.exr", "out/beauty0003.exr"}));
}

// The name lists stop at 10,000: what would pass the bound is refused and changes nothing, and
// the frame renders with the lists as they were.
TEST_F(FramesE2E, NameListsRefuseWhatWouldPassTheirBoundAndTheFrameRendersAsBefore) {
  const std::string path = write_scene("scene.max", base_scene());
  std::string commands = "StartJob," + path + ",Camera01\nIgnoreRenderElementsByName";
  // Fills the ignore list to exactly its bound with names that match no element, so the single
  // ZDepth after it is the one name too many. Had it been added, the Z depth file expected below
  // would be missing.
  for (int i = 0; i < 10000; ++i) commands += ",Unused";
  commands += "\nIgnoreRenderElementsByName,ZDepth\n";
  commands +=
      "OutputImageReFilename,0,C:/out/re/alpha.png\n"
      "OutputImageReFilename,1,C:/out/re/zdepth.tif\n";
  // Two names were given above, so 9998 more bring the list to 10000 and the next command is
  // refused. The loop has to start at 2 for the count to land on the bound.
  for (int i = 2; i < 10000; ++i) commands += "OutputImageReFilename,-1,C:/out/unused.png\n";
  commands += "OutputImageReFilename,-1,C:/out/never/alpha.png\nRenderTask,1\nEndJob\n";
  const auto messages = Run(commands, 1);
  // Commands that are accepted stay silent, so the two refusals are the only replies between the
  // load and the frame.
  EXPECT_EQ(reply_lines(messages),
            (std::vector<std::string>{
                "SUCCESS Scene loaded successfully",
                "ERROR: IgnoreRenderElementsByName: 1 more names would make 10001, more than the "
                "10000 the job keeps; none was added.",
                "ERROR: OutputImageReFilename: the job holds 10000 render element file names, the "
                "most it keeps; \"C:/out/never/alpha.png\" was not added.",
                "STARTED", "SUCCESS", "SUCCESS"}));
  // The elements went to the names given for indices 0 and 1, and the refused name left no file.
  EXPECT_EQ(files(), (std::vector<std::string>{"out/beauty0001.exr", "out/re/alpha0001.png",
                                               "out/re/zdepth0001.tif"}));
}

TEST_F(FramesE2E, RegionsAreCutBackToTheRegionAtTheirPlaceInTheFullImage) {
  json scene = base_scene();
  scene["renderer"].erase("elements");
  const std::string path = write_scene("scene.max", scene);
  // Each in a job of its own: a job opens its renderer once, for the region type it has then.
  Run("StartJob," + path + ",Camera01\nOutputImageFilename,C:/out/full.exr\nRenderTask,2\n" +
      "EndJob\nStartJob," + path + ",Camera01\nOutputImageFilename,C:/out/crop.exr\n" +
      "RegionRendering,8,20,10,60,40,CROP\nRenderTask,2\nEndJob\nStartJob," + path +
      ",Camera01\nOutputImageFilename,C:/out/nocrop.exr\n" +
      "RegionRendering,8,20,10,60,40,NOCROP\nRenderTask,2\nEndJob\n");
  // The region command reads as padding 8, left 20, top 10, right 60, bottom 40. That gives a crop
  // of 60 - 20 = 40 by 40 - 10 = 30 pixels, and a padded region from x 12 to 68 and y 2 to 48.
  const Image full = read_image(out("full0002.exr"));
  const Image crop = read_image(out("crop0002.exr"));
  const Image nocrop = read_image(out("nocrop0002.exr"));
  ASSERT_EQ(full.width, 96);
  // CROP: the region itself, without its padding.
  ASSERT_EQ(crop.width, 40);
  ASSERT_EQ(crop.height, 30);
  float most = 0.0f;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Pixel (0, 0) of the crop is pixel (20, 10) of the full frame. Equality is exact, so the
        // region must be rendered as part of the same picture and not rescaled to its own size.
        most = std::max(most, std::abs(crop.at(x, y, c) - full.at(x + 20, y + 10, c)));
      }
    }
  }
  EXPECT_EQ(most, 0.0f);
  // NOCROP: the full size less the padding, the rendered pixels shifted up and left by it, and
  // nothing outside the padded region.
  ASSERT_EQ(nocrop.width, 80);
  // 96 - 2 * 8 = 80 wide and 64 - 2 * 8 = 48 high.
  ASSERT_EQ(nocrop.height, 48);
  most = 0.0f;
  float outside = 0.0f;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 80; ++x) {
      // Adding 8 turns a position in this image into one in the full frame, which is then tested
      // against the padded region. In this image's own coordinates, columns 4 to 59 and rows 0 to
      // 39 are drawn; the padded rows 2 to 7 of the full frame fall off the top.
      const bool drawn = x + 8 >= 12 && x + 8 < 68 && y + 8 >= 2 && y + 8 < 48;
      for (int c = 0; c < 4; ++c) {
        if (drawn) {
          most = std::max(most, std::abs(nocrop.at(x, y, c) - full.at(x + 8, y + 8, c)));
        } else {
          // All four channels count, so the undrawn part must have zero alpha as well as black
          // colour.
          outside = std::max(outside, std::abs(nocrop.at(x, y, c)));
        }
      }
    }
  }
  EXPECT_EQ(most, 0.0f);
  EXPECT_EQ(outside, 0.0f);
}

TEST_F(FramesE2E, RestartModeSetsTheRendererUpForEveryFrame) {
  const std::string path = write_scene("scene.max", base_scene());
  const auto messages =
      Run("StartJob," + path + ",Camera01\nRestartRendererMode\nRenderTask,1\nRenderTask,2\n" +
          "EndJob\nStartJob," + path + ",Camera01\nRenderTask,1\nRenderTask,2\nEndJob\n");
  const std::vector<std::string> status = status_lines(messages);
  // Two frames in restart mode set the renderer up twice, and the job without it once for both of
  // its frames: 2 + 1 = 3. The element line comes with every frame, hence 4.
  EXPECT_EQ(std::count(status.begin(), status.end(), "Setting up render parameters"), 3);
  EXPECT_EQ(std::count(status.begin(), status.end(), "Rendering 2 render elements"), 4);
  // Two frames of three outputs each; the second job writes the same six names again.
  EXPECT_EQ(files().size(), 6u);
}

TEST_F(FramesE2E, ScriptsRenderFromThePromptAndAskForTheFilesWritten) {
  const std::string path = write_scene("scene.max", base_scene());
  // Runs before any job is open, where rendering is refused. The script catches the error and
  // returns it as its value, so the session still ends with status 0.
  const std::string catching =
      "try (QuorvaneUtil.Debug_RenderFrame 4) catch (getCurrentException())";
  const auto messages =
      Run("ExecuteStringScript,0,\"(" + catching + ") as string\"\nStartJob," + path +
          ",Camera01\nRenderTask,1\nExecuteStringScript,1,\"QuorvaneUtil.GetOutputFilename 2\"\n" +
          "ExecuteStringScript,1,\"(QuorvaneUtil.GetOutputFilename 3) as string\"\n" +
          "ExecuteStringScript,0,\"(QuorvaneUtil.Debug_RenderFrame 4) as string\"\n" +
          "ExecuteStringScript,0,\"QuorvaneUtil.GetOutputFilename 0\"\nEndJob\n");
  const std::vector<std::string> replies = reply_lines(messages);
  // Each script accounts for two replies, of which the second carries its value: 5 * 2 for the
  // scripts, 3 for the job's load and frame, 1 for EndJob. The script values are therefore at 1,
  // 6, 8, 10 and 12.
  ASSERT_EQ(replies.size(), 14u) << ::testing::PrintToString(replies);
  EXPECT_EQ(replies[1],
            "SUCCESS: Runtime error: RenderFrame called when consistency check flag jobRunning "
            "was not set");
  // Index 0 is the main output and the elements follow, so 2 is the Z depth of the frame just
  // rendered and 3 lies past the end, which gives undefined.
  EXPECT_EQ(replies[6], "SUCCESS: C:\\out\\z\\zdepth0001.tif");
  EXPECT_EQ(replies[8], "SUCCESS: undefined");
  EXPECT_EQ(replies[10], "SUCCESS: true");
  // The script rendered frame 4 after the task's frame 1, and the names asked for now are those of
  // frame 4.
  EXPECT_EQ(replies[12], "SUCCESS: C:\\out\\beauty0004.exr");
  EXPECT_TRUE(fs::exists(out("beauty0004.exr")));
}

TEST_F(FramesE2E, TrappedFaultsAndFailuresFailTheirFrameAndTheNextFrameRenders) {
  json scene = base_scene();
  scene["renderer"].erase("elements");
  // One frame for each way a renderer can go wrong: two hardware faults, a plain failure result
  // and a thrown exception with its own message. Frame 7 has no entry and renders normally.
  scene["frames"] = json::parse(R"([
    {"frame": 3, "do": "accessViolation"}, {"frame": 4, "do": "divideByZero"},
    {"frame": 5, "do": "fail"}, {"frame": 6, "do": "exception", "message": "out of memory"}])");
  const std::string path = write_scene("scene.max", scene);
  const auto messages = Run("StartJob," + path +
                                ",Camera01\nRenderTask,3\nRenderTask,4\nRenderTask,5\n"
                                "RenderTask,6\nRenderTask,7\nEndJob\n",
                            1);
  std::vector<std::string> replies = reply_lines(messages);
  // 1 for the load, 4 * 3 for the failing frames, 2 for frame 7 and 1 for EndJob.
  ASSERT_EQ(replies.size(), 16u) << ::testing::PrintToString(replies);
  const std::string violation = replies[2];
  const std::string division = replies[5];
  // The fault reports run over several lines and end in a call stack that cannot be compared
  // literally. The full texts are copied first, then only their first lines are put back for the
  // exact comparison.
  replies[2] = violation.substr(0, violation.find('\n'));
  replies[5] = division.substr(0, division.find('\n'));
  const std::string failed = "ERROR: Failed to save file.";
  EXPECT_EQ(replies,
            (std::vector<std::string>{
                "SUCCESS Scene loaded successfully", "STARTED",
                "ERROR: Trapped SEH Exception in CurRendererRenderFrame(): Access Violation",
                failed, "STARTED",
                "ERROR: Trapped SEH Exception in CurRendererRenderFrame(): Integer "
                "Divide By Zero",
                failed, "STARTED", "ERROR: Failed to render the frame.", failed, "STARTED",
                "ERROR: out of memory", failed, "STARTED", "SUCCESS", "SUCCESS"}));
  // C0000005 and C0000094 are the Windows codes for an access violation and an integer division by
  // zero.
  EXPECT_NE(violation.find("\nException Code:  C0000005\n"), std::string::npos) << violation;
  EXPECT_NE(violation.find("\nCall Stack:\n"), std::string::npos);
  EXPECT_NE(division.find("\nException Code:  C0000094\n"), std::string::npos) << division;
  EXPECT_EQ(files(), std::vector<std::string>{"out/beauty0007.exr"});
}

TEST_F(FramesE2E, AFrameSendsTheRenderersTitlesAndThrottledProgress) {
  json scene = base_scene();
  scene["frames"] = json::parse(R"([{"frame": 1, "do": "delay", "milliseconds": 1100}])");
  const std::string path = write_scene("scene.max", scene);
  const auto messages = Run("StartJob," + path + ",Camera01\nRenderTask,1\nEndJob\n");
  std::vector<std::string> progress;
  for (const std::string& m : messages) {
    // Both kinds go into one list in the order they were sent, so the loop below can check that
    // they alternate.
    if (m.rfind("FUNCTION: SETTITLE ", 0) == 0 || m.rfind("FUNCTION: PROGRESS ", 0) == 0) {
      progress.push_back(m);
    }
  }
  // The delay reports a quarter at a time; a second between reports lets about two through.
  ASSERT_GE(progress.size(), 2u);
  ASSERT_LE(progress.size(), 6u);
  // Walks the list in pairs, a title followed by its progress. Written as i + 1 < size so that a
  // last message without a partner is not read past.
  for (std::size_t i = 0; i + 1 < progress.size(); i += 2) {
    EXPECT_EQ(progress[i].rfind("FUNCTION: SETTITLE Rendering image... - ", 0), 0u) << progress[i];
    EXPECT_EQ(progress[i + 1].rfind("FUNCTION: PROGRESS ", 0), 0u);
    EXPECT_NE(progress[i + 1], "FUNCTION: PROGRESS -1");
  }
}

TEST_F(FramesE2E, LocalRenderingMovesEachOutputAndItsCompanionFromTheTempFolder) {
  json scene = base_scene();
  scene["render"]["output"] = "C:\\out\\beauty.tga";
  // Makes the host write the alpha of a TGA to a second file, named with A_ in front, so a single
  // output becomes two files to move.
  scene["render"]["splitAlpha"] = {".tga"};
  const std::string path = write_scene("scene.max", scene);
  fs::create_directories(drive / "temp");
  const auto messages =
      Run("StartJob," + path + ",Camera01\nTempFolder,C:/temp\nLocalRendering\nRenderTask,6\n" +
          "ExecuteStringScript,6,\"QuorvaneUtil.GetOutputFilename 1\"\nEndJob\n");
  const std::vector<std::string> status = status_lines(messages);
  EXPECT_TRUE(has(status, "Saved image to C:\\out\\beauty0006.tga"));
  EXPECT_TRUE(has(status, "Saved image to C:\\out\\A_beauty0006.tga"));
  EXPECT_TRUE(has(status, "Saved image to C:\\out\\alpha0006.png"));
  // With local rendering each file is written in the temp folder and then moved, so the line for
  // direct writing must not appear at all.
  for (const std::string& line : status) EXPECT_NE(line.rfind("Writing to output file: ", 0), 0u);
  // The companion takes index 1, directly after the main output, and so comes before the render
  // elements.
  EXPECT_TRUE(has(reply_lines(messages), "SUCCESS: C:\\out\\A_beauty0006.tga"));
  // Outputs and companion have to be moved, not copied.
  EXPECT_TRUE(fs::is_empty(drive / "temp"));
  const Image beauty = read_image(out("beauty0006.tga"));
  const Image companion = read_image(out("A_beauty0006.tga"));
  ASSERT_EQ(companion.width, beauty.width);
  // A single pixel is enough to show that the companion holds the main image's alpha. One step of
  // an 8-bit channel is about 0.004, well inside the bound.
  EXPECT_LT(std::abs(companion.at(40, 40, 0) - beauty.at(40, 40, 3)), 1e-2f);
}

TEST_F(FramesE2E, BlackFramesFailBeforeTheirOutputAndBlackElementsAfterIt) {
  json scene = base_scene();
  // Everything lies beyond the Z depth's far end: the element is black where the frame is not.
  scene["renderer"]["elements"][1]["zMax"] = 1;
  // Only frame 2 is black in its main image. Frames 3 and 4 have the same black Z depth and differ
  // in whether elements are checked.
  scene["frames"] = json::parse(R"([{"frame": 2, "do": "black"}])");
  const std::string path = write_scene("scene.max", scene);
  const auto messages =
      Run("StartJob," + path + ",Camera01\nFailOnBlackFrames,90,0.1\nRenderTask,2\n" +
              "RenderTask,3\nBlackFramesCheckRenderElements\nRenderTask,4\nEndJob\n",
          1);
  // Used for frame 2 and again for frame 4, where it is the Z depth that is black; the text says
  // "output image" in both cases.
  const std::string failure =
      "ERROR: 100% of the output image is black, which equals or exceeds the minimum of 90%";
  EXPECT_EQ(
      reply_lines(messages),
      (std::vector<std::string>{"SUCCESS Scene loaded successfully", "STARTED", failure,
                                "ERROR: Failed to save file.", "STARTED", "SUCCESS", "STARTED",
                                failure, "ERROR: Failed to save file.", "SUCCESS"}));
  // Frame 2 saved nothing; frame 4 saved its main output and the alpha before the Z depth.
  EXPECT_EQ(files(), (std::vector<std::string>{"out/alpha0003.png", "out/alpha0004.png",
                                               "out/beauty0003.exr", "out/beauty0004.exr",
                                               "out/z/zdepth0003.tif"}));
  const std::vector<std::string> status = status_lines(messages);
  const auto checked =
      std::find(status.begin(), status.end(), "Checking if C:\\out\\beauty0002.exr is black");
  ASSERT_NE(checked, status.end());
  // The check comes right after rendering and before any writing, which is why frame 2 leaves no
  // file.
  EXPECT_EQ(*(checked - 1), "Render done");
  // 96 * 64 = 6144 pixels, all under the threshold.
  EXPECT_EQ(std::vector<std::string>(checked + 1, checked + 5),
            (std::vector<std::string>{
                "  blackPixelPercentage = 90%", "  blackPixelThreshold = 0.1",
                "6144 of 6144 pixels are considered black (100%)",
                "100% of the output image is considered black, failing render..."}));
  EXPECT_TRUE(has(status, "Checking if C:\\out\\alpha0004.png is black"));
  EXPECT_TRUE(has(status, "Checking if C:\\out\\z\\zdepth0004.tif is black"));
  // Frame 3 was rendered before BlackFramesCheckRenderElements, which applies from the next frame
  // on; that is how its black Z depth got saved.
  EXPECT_FALSE(has(status, "Checking if C:\\out\\alpha0003.png is black"));
}

// The mean and the largest difference of the colour channels of two images of the same size.
std::pair<float, float> colour_difference(const Image& a, const Image& b, float encode = 1.0f) {
  float sum = 0.0f;
  float most = 0.0f;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // `encode` is an exponent applied to the first image only. The default 1 leaves it as it
        // is, and 1 / 2.2 gamma-encodes it, turning 0.5 into about 0.73.
        const float d = std::abs(std::pow(a.at(x, y, c), encode) - b.at(x, y, c));
        sum += d;
        most = std::max(most, d);
      }
    }
  }
  // Three samples per pixel, 18432 for a 96 by 64 image. Sizes are not compared here, so callers
  // assert them first; an empty image would divide by zero.
  return {sum / static_cast<float>(a.width * a.height * 3), most};
}

TEST_F(FramesE2E, PreviewsAreJpegsOfTheMainOutputWrittenDirectlyOrThroughTheTempFolder) {
  json scene = base_scene();
  scene["renderer"].erase("elements");
  const std::string path = write_scene("scene.max", scene);
  fs::create_directories(drive / "temp");
  const auto messages =
      Run("StartJob," + path + ",Camera01\nUseJpegOutput,C:/out/prev/\nRenderTask,1\n" +
          "UseJpegOutput,C:/out/prev\nRenderTask,2\nTempFolder,C:/temp\nLocalRendering\n" +
          "UseJpegOutput,C:/out/local/\nRenderTask,3\nEndJob\n");
  // The folder is a prefix: without a separator at its end the names run together.
  EXPECT_EQ(files(),
            (std::vector<std::string>{"out/beauty0001.exr", "out/beauty0002.exr",
                                      "out/beauty0003.exr", "out/local/beauty0003.jpg",
                                      "out/prev/beauty0001.jpg", "out/prevbeauty0002.jpg"}));
  EXPECT_TRUE(fs::is_empty(drive / "temp"));
  const std::vector<std::string> status = status_lines(messages);
  const auto direct =
      std::find(status.begin(), status.end(), "Writing to output file: C:\\out\\beauty0001.exr");
  ASSERT_NE(direct, status.end());
  // The preview is written directly after the main image it is made from.
  EXPECT_EQ(*(direct + 1), "Writing jpeg output to: C:/out/prev/beauty0001.jpg");
  EXPECT_TRUE(has(status, "Creating jpeg output path: C:/out/prev/"));
  EXPECT_TRUE(has(status, "Writing jpeg output to: C:/out/prevbeauty0002.jpg"));
  const auto local =
      std::find(status.begin(), status.end(), "Saved image to C:\\out\\beauty0003.exr");
  ASSERT_NE(local, status.end());
  // Through the temp folder the preview has its own write and move, both after the main image has
  // reached its place. The temp path uses backslashes while the target keeps the folder as the
  // command gave it.
  EXPECT_EQ(std::vector<std::string>(local + 1, local + 3),
            (std::vector<std::string>{"Writing jpeg output to: C:\\temp\\beauty0003.jpg",
                                      "Saved image to C:/out/local/beauty0003.jpg"}));

  const Image exr = read_image(out("beauty0001.exr"));
  const Image jpeg = read_image(out("prev/beauty0001.jpg"));
  ASSERT_EQ(jpeg.width, 96);
  ASSERT_EQ(jpeg.height, 64);
  // JPEG has no alpha, so the fourth channel of the EXR has no counterpart.
  ASSERT_EQ(jpeg.channels, 3);
  const auto [mean, most] = colour_difference(exr, jpeg);
  EXPECT_LT(mean, 0.01f);
  EXPECT_LT(most, 0.25f);  // edges ring; the mean shows the match

  // With gamma on, the preview carries the file-out gamma, as the host's 8-bit files do.
  scene["gamma"] = {{"enabled", true}, {"fileOut", 2.2}};
  const std::string gamma = write_scene("gamma.max", scene);
  // Frame 4 is a number the first session did not use, so the images it left are not overwritten.
  Run("StartJob," + gamma + ",Camera01\nUseJpegOutput,C:/out/gamma/\nRenderTask,4\nEndJob\n");
  const Image linear = read_image(out("beauty0004.exr"));
  const Image encoded = read_image(out("gamma/beauty0004.jpg"));
  ASSERT_EQ(encoded.width, 96);
  // The EXR stays linear, so it has to be raised to 1 / 2.2 before it can match the preview.
  const auto [gammaMean, gammaMost] = colour_difference(linear, encoded, 1.0f / 2.2f);
  EXPECT_LT(gammaMean, 0.01f);
  EXPECT_LT(gammaMost, 0.25f);
  // The counter-check: without encoding the two must differ clearly. Otherwise a preview written
  // with no gamma might pass on a scene too dark or too bright to tell.
  EXPECT_GT(colour_difference(linear, encoded).first, 0.05f);
}

TEST_F(FramesE2E, PreviewsNeverFailTheirFrameAndSomeFramesHaveNone) {
  json scene = base_scene();
  scene["renderer"].erase("elements");
  const std::string plain = write_scene("plain.max", scene);
  scene["renderer"]["requirements"] = {2};
  const std::string own = write_scene("own.max", scene);
  // A folder stands where the first preview should go.
  fs::create_directories(out("prev/beauty0001.jpg"));
  const std::string start = "UseJpegOutput,C:/out/prev/\n";
  // One folder name of 300 characters, longer than the 255 that common file systems allow, so
  // creating it fails.
  const std::string tooLong = "UseJpegOutput,C:/out/" + std::string(300, 'x') + "/\n";
  // Six jobs, each with its own reason for having no preview: the target is blocked, a region is
  // cropped, the renderer saves its own image, saving is off, the folder is empty, and the folder
  // cannot be created. The last two render two frames each to show what happens after previews
  // have been switched off.
  const auto messages = Run(
      "StartJob," + plain + ",Camera01\n" + start + "RenderTask,1\nEndJob\n" + "StartJob," + plain +
      ",Camera01\n" + start + "RegionRendering,8,20,10,60,40,CROP\nRenderTask,2\n" +
      "EndJob\nStartJob," + own + ",Camera01\n" + start + "RenderTask,3\nEndJob\n" + "StartJob," +
      plain + ",Camera01\n" + start + "OverrideSaveFile,0\nRenderTask,4\nEndJob\n" + "StartJob," +
      plain + ",Camera01\nUseJpegOutput,\nRenderTask,5\nRenderTask,6\nEndJob\n" + "StartJob," +
      plain + ",Camera01\n" + tooLong + "RenderTask,7\nRenderTask,8\nEndJob\n");
  for (const std::string& reply : reply_lines(messages)) {
    EXPECT_TRUE(reply == "STARTED" || reply.starts_with("SUCCESS")) << reply;
  }
  // Four jobs of one frame give 4 replies each and two jobs of two frames give 6 each: 16 + 12 =
  // 28.
  EXPECT_EQ(reply_lines(messages).size(), 28u);
  // files() skips folders, so the one named beauty0001.jpg does not count as a preview.
  for (const std::string& file : files()) EXPECT_FALSE(file.ends_with(".jpg")) << file;
  EXPECT_TRUE(fs::exists(out("beauty0001.exr")));
  EXPECT_TRUE(fs::exists(out("beauty0008.exr")));
  const std::vector<std::string> status = status_lines(messages);
  EXPECT_TRUE(
      has(status, "Failed to save jpeg output because: Error in bm->OpenOutput(): error code 3"));
  // Only the first job gets as far as trying to write, and that is the attempt that fails. The
  // others must not try.
  EXPECT_EQ(std::count_if(status.begin(), status.end(),
                          [](const std::string& line) {
                            return line.rfind("Writing jpeg output to: ", 0) == 0;
                          }),
            1);
  // A missing or unusable folder switches previews off for the rest of the job, once.
  EXPECT_EQ(std::count(status.begin(), status.end(),
                       "No jpeg output path specified, disabling jpeg output"),
            1);
  // Two frames ran in that job, so a count of 1 shows that the second did not try again.
  EXPECT_EQ(std::count(status.begin(), status.end(),
                       "Could not create jpeg output path, disabling jpeg output"),
            1);
}

// The base scene with float output, EXR elements and a camera whose motion blur of three passes
// spreads over three frames: the passes of frame f are the frames f - 1, f and f + 1.
json motion_blur_scene() {
  json scene = base_scene();
  scene["renderer"]["requirements"] = {3};
  // PNG and TIFF elements would be rounded to integers, and the average of rounded passes would
  // not match to the 1e-6 asked for below.
  scene["renderer"]["elements"][0]["output"] = "C:\\out\\alpha.exr";
  scene["renderer"]["elements"][1]["output"] = "C:\\out\\z\\zdepth.exr";
  scene["nodes"][3]["multipass"] = {{"type", "motionBlur"}, {"passes", 3}, {"shutter", 3}};
  return scene;
}

// The running average the host's effect keeps, of the images in pass order.
Image average_of(const std::vector<Image>& passes) {
  // Updates the average pass by pass, in float, so that rounding follows the same steps as the
  // effect. Values 0.3, 0.6 and 0.9 give (0.3 * 1 + 0.6) / 2 = 0.45, then (0.45 * 2 + 0.9) / 3 =
  // 0.6. Needs at least one image, and all of one size.
  Image sum = passes.front();
  for (std::size_t p = 1; p < passes.size(); ++p) {
    const float keep = static_cast<float>(p);
    const float scale = 1.0f / (keep + 1.0f);
    for (std::size_t i = 0; i < sum.pixels.size(); ++i) {
      sum.pixels[i] = (sum.pixels[i] * keep + passes[p].pixels[i]) * scale;
    }
  }
  return sum;
}

TEST_F(FramesE2E, MultipassFramesSaveTheAverageOfTheirPassesInEveryOutput) {
  const std::string path = write_scene("scene.max", motion_blur_scene());
  const auto messages = Run("StartJob," + path + ",Camera01\nRenderTask,5\nEndJob\n");
  const std::vector<std::string> status = status_lines(messages);
  const auto start = std::find(status.begin(), status.end(), "Calling renderer");
  ASSERT_NE(start, status.end());
  // The full run of lines between "Calling renderer" and "Render done": a heading, six lines for
  // each of three passes and the end, 20 in all. Comparing the range as a whole proves that
  // nothing comes between them.
  std::vector<std::string> expected = {"Rendering multipass effect:"};
  for (int p = 1; p <= 3; ++p) {
    expected.insert(expected.end(),
                    {"  Rendering pass " + std::to_string(p) + " of 3",
                     "  CallCurRendererRenderFrame returned code 1", "  Accumulating bitmap",
                     "  Accumulating render element 1 of 2", "  Accumulating render element 2 of 2",
                     "  Success"});
  }
  expected.push_back("Render done");
  EXPECT_EQ(std::vector<std::string>(start + 1, start + 1 + expected.size()), expected);
  EXPECT_TRUE(has(status, "Multipass enabled"));
  EXPECT_TRUE(has(status, "Rendering 3 passes"));
  for (const char* name : {"beauty0005.exr", "alpha0005.exr", "z/zdepth0005.exr"}) {
    // The second session renders frame 5 to the same names and would overwrite these. filename()
    // drops the z/ part, so the three files lie side by side in the test's folder, where they are
    // read again below.
    fs::rename(out(name), folder / fs::path(name).filename());
  }

  // The same passes one by one: the frames themselves, without the effect.
  const auto single = Run("StartJob," + path + ",Camera01\nDisableMultipass\nRenderTask,4\n" +
                          "RenderTask,5\nRenderTask,6\nEndJob\n");
  // The same scene file is used, so only the job's command can have turned the effect off.
  EXPECT_TRUE(has(status_lines(single), "Multipass disabled"));
  EXPECT_TRUE(has(status_lines(single), "Rendering 1 passes"));
  EXPECT_FALSE(has(status_lines(single), "Rendering multipass effect:"));
  for (const std::string name : {"beauty", "alpha", "z/zdepth"}) {
    SCOPED_TRACE(name);
    std::vector<Image> passes;
    // The passes of frame 5 in the order the effect takes them; average_of depends on that order
    // for its rounding.
    for (const char* frame : {"0004", "0005", "0006"}) {
      passes.push_back(read_image(out(name + frame + ".exr")));
    }
    const Image average = average_of(passes);
    const Image multipass = read_image(folder / (fs::path(name).filename().string() + "0005.exr"));
    // Has to stop the test on a mismatch, because the loop below indexes both arrays by one size.
    // It also fails when the moved file could not be read.
    ASSERT_EQ(multipass.pixels.size(), average.pixels.size());
    float most = 0.0f;
    for (std::size_t i = 0; i < average.pixels.size(); ++i) {
      most = std::max(most, std::abs(multipass.pixels[i] - average.pixels[i]));
    }
    EXPECT_LT(most, 1e-6f);
    // The ball moves between the passes, so the average is a blur of them.
    if (name == "beauty") {
      // Without this check, three identical images would pass the average comparison while proving
      // nothing about it.
      EXPECT_GT(max_difference(passes[0], passes[2]), 0.1f);
    }
  }
}

TEST_F(FramesE2E, AFailedPassFailsItsFrameWithNothingSavedAndTheNextFrameRenders) {
  json scene = motion_blur_scene();
  // Frame 5's second pass is frame 5 itself.
  scene["frames"] = json::parse(R"([{"frame": 5, "do": "fail"}])");
  const std::string failing = write_scene("failing.max", scene);
  // Takes the failure out again, so that the second scene can fail only for its pass count of 0.
  scene.erase("frames");
  scene["nodes"][3]["multipass"]["passes"] = 0;
  const std::string empty = write_scene("empty.max", scene);
  const auto messages =
      Run("StartJob," + failing + ",Camera01\nRenderTask,5\nRenderTask,8\nEndJob\n" + "StartJob," +
              empty + ",Camera01\nRenderTask,1\nEndJob\n",
          1);
  EXPECT_EQ(reply_lines(messages),
            (std::vector<std::string>{
                "SUCCESS Scene loaded successfully", "STARTED",
                "ERROR: Failed to render the frame for pass 2 of 3", "ERROR: Failed to save file.",
                "STARTED", "SUCCESS", "SUCCESS", "SUCCESS Scene loaded successfully", "STARTED",
                "ERROR: The multipass effect of the camera gives 0 passes to render; a frame "
                "needs at least 1",
                "ERROR: Failed to save file.", "SUCCESS"}));
  // The first pass of frame 5 had succeeded and been accumulated, yet no partial average is saved.
  EXPECT_EQ(files(), (std::vector<std::string>{"out/alpha0008.exr", "out/beauty0008.exr",
                                               "out/z/zdepth0008.exr"}));
  const std::vector<std::string> status = status_lines(messages);
  const auto second = std::find(status.begin(), status.end(), "  Rendering pass 2 of 3");
  ASSERT_NE(second, status.end());
  // The renderer's own result comes first, then the verdict on the pass, with no accumulating line
  // between them.
  EXPECT_EQ(
      std::vector<std::string>(second + 1, second + 3),
      (std::vector<std::string>{"  CallCurRendererRenderFrame returned code 0", "  Failure"}));
}

TEST_F(FramesE2E, AHolderCameraRendersThePassesOfItsMultipassChild) {
  // An example scene from the project instead of one built here. The job names Camera01, and the
  // status line below shows that the node found to carry the effect is its child, Multipass.
  const std::string scene = (fs::path(BRIMVAULT_EXAMPLE_SCENES) / "holder-camera.max").string();
  const auto messages = Run("StartJob," + scene + ",Camera01\nRenderTask,1\nEndJob\n");
  EXPECT_EQ(reply_lines(messages), (std::vector<std::string>{"SUCCESS Scene loaded successfully",
                                                             "STARTED", "SUCCESS", "SUCCESS"}));
  const std::vector<std::string> status = status_lines(messages);
  EXPECT_TRUE(has(status, "Multipass plugin holder camera node Multipass"));
  EXPECT_TRUE(has(status, "Rendering 3 passes"));
  // One for each pass. The two leading spaces are part of the line.
  EXPECT_EQ(std::count(status.begin(), status.end(), "  Success"), 3);
  // This scene has its own output folder and image size, so the path is built from the drive and
  // not with out().
  EXPECT_EQ(read_image(drive / "brimvault/out/holder-camera/beauty0001.exr").width, 640);
}

}  // namespace
}  // namespace brimvault::e2e
