// The frame driver in this process against the stand-in host: output names, the frame buffer
// window on a failed frame, and names the bitmap descriptions cannot hold.
#include "render/render_frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "host/runtime/frame_buffer.h"
#include "job/core/job_state.h"
#include "job/job_start.h"
#include "job_fixture.h"

namespace brimvault {
namespace {

namespace fs = std::filesystem;
using testing::JobFixture;

// The number is padded to four characters with the minus sign counted, so -3 becomes -003, and
// longer numbers are not cut. It goes before the last dot of the file name, or at the end where
// there is no extension. Forward and doubled slashes come out as single backslashes.
TEST(NumberedOutputName, PutsThePaddedNumberBetweenStemAndExtension) {
  const struct {
    const wchar_t* name;
    int number;
    const wchar_t* numbered;
  } cases[] = {
      {L"C:\\out\\beauty.exr", 7, L"C:\\out\\beauty0007.exr"},
      {L"C:\\out\\beauty.exr", -3, L"C:\\out\\beauty-003.exr"},
      {L"C:\\out\\beauty.exr", 123456, L"C:\\out\\beauty123456.exr"},
      {L"C:/out//beauty.exr", 107, L"C:\\out\\beauty0107.exr"},
      {L"beauty.exr", 7, L"beauty0007.exr"},
      {L"C:\\out\\beauty", 7, L"C:\\out\\beauty0007"},
      {L"C:\\out.v2\\beauty.final.exr", 7, L"C:\\out.v2\\beauty.final0007.exr"},
      {L"", 7, L"0007"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberedOutputName(c.name, c.number), c.numbered);
}

class RenderFrameTest : public JobFixture {
 protected:
  RenderFrameTest() : folder(fs::path(testing::log_folder()) / unique_name()) {
    fs::create_directories(folder);
  }
  ~RenderFrameTest() override {
    if (state.jobRunning) EndJob(state);
  }

  static std::string unique_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // `frames` is raw JSON that scripts faults by frame number. `ticksPerFrame` sets how much scene
  // time a frame takes, which lets a test reach the limits of the time range with a chosen frame
  // number.
  void start_scene(const std::string& frames, int ticksPerFrame = 160) {
    const fs::path scene = folder / "scene.max";
    std::FILE* file = std::fopen(scene.c_str(), "w");
    std::fprintf(file,
                 R"({"brimvaultScene": 1, "ticksPerFrame": %d,
                     "render": {"width": 32, "height": 16, "output": "%s"},
                     "nodes": [{"name": "Ball", "type": "sphere"},
                               {"name": "Cam", "type": "camera", "position": [0, -100, 0]}],
                     "frames": %s})",
                 ticksPerFrame, (folder / "out" / "beauty.exr").c_str(), frames.c_str());
    // The text has to be flushed to disk before StartJob opens the scene.
    std::fclose(file);
    StartJob(state, scene.wstring(), L"Cam");
  }

  // Catches any standard exception, so the text of an unexpected kind of failure shows up in the
  // comparison instead of ending the test.
  std::string fails(int frame) {
    try {
      RenderFrame(state, frame, session);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }

  fs::path folder;
};

TEST_F(RenderFrameTest, AFailedFrameClosesItsWindowBeforeItsBitmapIsDeleted) {
  // Two ways to fail: frame 1 has the render report a failure, frame 2 has it throw. Both must
  // pass through the same closing of the window.
  start_scene(R"([{"frame": 1, "do": "fail"}, {"frame": 2, "do": "exception"}])");
  host::record_frame_buffer_events();
  EXPECT_EQ(fails(1), "Failed to render the frame.");
  EXPECT_EQ(fails(2), "injected render fault");
  RenderFrame(state, 3, session);
  const auto events = host::frame_buffer_events();
  // Three frames, each with one show and one close, so even indices are shows and odd ones closes.
  // The good third frame has to follow the same pattern.
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].shown, i % 2 == 0) << i;
    EXPECT_FALSE(events[i].deletedWhileShown) << i;
    EXPECT_EQ(events[i].position, i % 2 == 0 ? BMM_CN : 0);
  }
  // The test does not create the "out" folder, so finding the file there also shows that the
  // folder was made along the way.
  EXPECT_TRUE(fs::exists(folder / "out" / "beauty0003.exr"));
}

TEST_F(RenderFrameTest, ANameLongerThanADescriptionHoldsFailsTheFrame) {
  start_scene("[]");
  state.overrideOutputFilename = true;
  // The 260 letters alone pass the limit of 259, so the name is too long wherever the test folder
  // lies.
  state.outputFilename = (folder / std::string(260, 'n')).wstring() + L".exr";
  const std::string failure = fails(1);
  // rfind with position 0 can match at the very start only, so this checks how the message begins.
  // The name in the middle depends on the test folder and is left out.
  EXPECT_EQ(failure.rfind("Output name \"", 0), 0u) << failure;
  EXPECT_NE(failure.find("; the limit is 259"), std::string::npos) << failure;
  // The same job goes on with a short name: the failure must not leave anything behind that spoils
  // the next frame.
  state.outputFilename = (folder / "short.exr").wstring();
  RenderFrame(state, 1, session);
  EXPECT_TRUE(fs::exists(folder / "short0001.exr"));
}

TEST_F(RenderFrameTest, RegionRenderingWithAnEmptyRegionFailsInsteadOfSavingABlankFrame) {
  start_scene("[]");
  // What a RegionRendering that failed its checks leaves behind: the switch on, no region.
  run(L"RegionRendering,8,20,10,abc,40,NOCROP");
  // If the switch were off, the frame would render whole and the check below would say nothing
  // about empty regions, so the test stops here.
  ASSERT_TRUE(state.regionRendering);
  EXPECT_EQ(fails(1),
            "Region rendering is on but its region is empty (left 0, top 0, right 0, bottom 0): "
            "send a valid RegionRendering");
  EXPECT_FALSE(fs::exists(folder / "out" / "beauty0001.exr"));
}

// A frame whose time or output number would wrap fails naming the values, before anything is
// rendered or saved; the frames at the very ends of the range still render.
TEST_F(RenderFrameTest, AFrameWhoseTimeOrNumberDoesNotFitFailsBeforeItRenders) {
  // Time is frame x ticksPerFrame and the number in the name is frame + base; both must fit a
  // 32-bit int. With 4800 ticks, frame 447392 gives 2147481600 and fits, while 447393 gives
  // 2147486400 and does not. Likewise INT_MAX - 1 plus frame 1 lands exactly on the largest
  // number.
  const struct {
    int ticksPerFrame;
    int base;
    int frame;
    const char* failure;  // null: renders as this file
    const char* file;
  } cases[] = {
      {4800, 0, 447393,
       "Frame 447393 does not fit the scene's time: 447393 x 4800 ticks per frame is 2147486400, "
       "outside -2147483648 to 2147483647",
       nullptr},
      {160, 0, INT_MIN,
       "Frame -2147483648 does not fit the scene's time: -2147483648 x 160 ticks per frame is "
       "-343597383680, outside -2147483648 to 2147483647",
       nullptr},
      {160, INT_MAX, 1,
       "Frame 1 does not fit an output name: 1 + FrameNumberBase 2147483647 is 2147483648, "
       "outside -2147483648 to 2147483647",
       nullptr},
      {1, INT_MIN, -1,
       "Frame -1 does not fit an output name: -1 + FrameNumberBase -2147483648 is -2147483649, "
       "outside -2147483648 to 2147483647",
       nullptr},
      {4800, 0, 447392, nullptr, "beauty447392.exr"},
      {1, INT_MAX - 1, 1, nullptr, "beauty2147483647.exr"},
      {1, 0, INT_MAX, nullptr, "beauty2147483647.exr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // Emptied for each case, so that the checks for an empty folder or a new file speak of this
    // case alone. Two cases write the same file name.
    fs::remove_all(folder / "out");
    fs::create_directories(folder / "out");
    start_scene("[]", c.ticksPerFrame);
    state.frameNumberBase = c.base;
    if (c.failure != nullptr) {
      EXPECT_EQ(fails(c.frame), c.failure);
      EXPECT_TRUE(fs::is_empty(folder / "out"));
    } else {
      EXPECT_EQ(RenderFrame(state, c.frame, session), 0);
      EXPECT_TRUE(fs::exists(folder / "out" / c.file));
    }
    // The next case needs a job of its own, because the ticks per frame come from the scene.
    EndJob(state);
  }
}

}  // namespace
}  // namespace brimvault
