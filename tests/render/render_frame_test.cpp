// The frame driver in this process against the stand-in host: output names, the frame buffer
// window on a failed frame, and names the bitmap descriptions cannot hold.
#include "render/render_frame.h"

#include <gtest/gtest.h>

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

  void start_scene(const std::string& frames) {
    const fs::path scene = folder / "scene.max";
    std::FILE* file = std::fopen(scene.c_str(), "w");
    std::fprintf(file,
                 R"({"brimvaultScene": 1, "render": {"width": 32, "height": 16, "output": "%s"},
                     "nodes": [{"name": "Ball", "type": "sphere"},
                               {"name": "Cam", "type": "camera", "position": [0, -100, 0]}],
                     "frames": %s})",
                 (folder / "out" / "beauty.exr").c_str(), frames.c_str());
    std::fclose(file);
    StartJob(state, scene.wstring(), L"Cam");
  }

  std::string fails(int frame) {
    try {
      RenderFrame(state, frame, session);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no failure";
  }

  fs::path folder;
};

TEST_F(RenderFrameTest, AFailedFrameClosesItsWindowBeforeItsBitmapIsDeleted) {
  start_scene(R"([{"frame": 1, "do": "fail"}, {"frame": 2, "do": "exception"}])");
  host::record_frame_buffer_events();
  EXPECT_EQ(fails(1), "Failed to render the frame.");
  EXPECT_EQ(fails(2), "injected render fault");
  RenderFrame(state, 3, session);
  const auto events = host::frame_buffer_events();
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].shown, i % 2 == 0) << i;
    EXPECT_FALSE(events[i].deletedWhileShown) << i;
    EXPECT_EQ(events[i].position, i % 2 == 0 ? BMM_CN : 0);
  }
  EXPECT_TRUE(fs::exists(folder / "out" / "beauty0003.exr"));
}

TEST_F(RenderFrameTest, ANameLongerThanADescriptionHoldsFailsTheFrame) {
  start_scene("[]");
  state.overrideOutputFilename = true;
  state.outputFilename = (folder / std::string(260, 'n')).wstring() + L".exr";
  const std::string failure = fails(1);
  EXPECT_EQ(failure.rfind("Output name \"", 0), 0u) << failure;
  EXPECT_NE(failure.find("; the limit is 259"), std::string::npos) << failure;
  state.outputFilename = (folder / "short.exr").wstring();
  RenderFrame(state, 1, session);
  EXPECT_TRUE(fs::exists(folder / "short0001.exr"));
}

TEST_F(RenderFrameTest, RegionRenderingWithAnEmptyRegionFailsInsteadOfSavingABlankFrame) {
  start_scene("[]");
  // What a RegionRendering that failed its checks leaves behind: the switch on, no region.
  run(L"RegionRendering,8,20,10,abc,40,NOCROP");
  ASSERT_TRUE(state.regionRendering);
  EXPECT_EQ(fails(1),
            "Region rendering is on but its region is empty (left 0, top 0, right 0, bottom 0): "
            "send a valid RegionRendering");
  EXPECT_FALSE(fs::exists(folder / "out" / "beauty0001.exr"));
}

}  // namespace
}  // namespace brimvault
