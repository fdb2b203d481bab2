// Multipass frames in this process against the stand-in host: the passes' views reach the
// renderer and their average is what is saved, the pass bitmap's window through the passes, the
// effect's end of rendering, and the failures of effects without passes and of accumulators.
#include "render/multipass.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/runtime/application.h"
#include "host/runtime/frame_buffer.h"
#include "job/core/job_state.h"
#include "job/job_start.h"
#include "job_fixture.h"
#include "render/render_frame.h"

namespace brimvault {
namespace {

namespace fs = std::filesystem;
using testing::JobFixture;

// The scene's render settings and the bitmaps this test makes itself both use this size, so the
// saved image and the expected one hold the same number of values and compare whole.
constexpr int kWidth = 48;
constexpr int kHeight = 32;

// Reads the image as interleaved float RGBA, four values a pixel, so 48 x 32 gives 6144 values. A
// file that cannot be opened gives an empty vector, which then fails the comparison with the
// expected pixels.
std::vector<float> read_pixels(const fs::path& path) {
  std::vector<float> pixels;
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) return pixels;
  pixels.resize(static_cast<std::size_t>(in->spec().image_pixels()) * 4);
  in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data());
  return pixels;
}

// Walks the bitmap row by row from y = 0 and lays the channels out as read_pixels does, so a host
// bitmap and a saved file can be compared with a plain vector equality.
std::vector<float> bitmap_pixels(const Bitmap& bitmap) {
  std::vector<float> pixels;
  std::vector<BMM_Color_fl> row(static_cast<std::size_t>(bitmap.Width()));
  for (int y = 0; y < bitmap.Height(); ++y) {
    bitmap.GetPixels(0, y, bitmap.Width(), row.data());
    for (const BMM_Color_fl& c : row) pixels.insert(pixels.end(), {c.r, c.g, c.b, c.a});
  }
  return pixels;
}

class MultipassTest : public JobFixture {
 protected:
  MultipassTest() : folder(fs::path(testing::log_folder()) / unique_name()) {
    fs::create_directories(folder);
  }
  // A test may end the job itself, or stop before it starts one, so the flag is asked first.
  ~MultipassTest() override {
    if (state.jobRunning) EndJob(state);
  }

  // Static because the constructor calls it while the members are still being built. GoogleTest
  // has set the current test by then, and its name keeps the tests' folders apart.
  static std::string unique_name() {
    return std::string("multipass-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // A camera with a depth-of-field effect of `passes` passes looking at a sphere on a plane,
  // float output and an alpha element.
  void start_scene(int passes, const std::string& frames = "[]") {
    const fs::path scene = folder / "scene.max";
    std::FILE* file = std::fopen(scene.c_str(), "w");
    // `frames` is pasted in as raw JSON, so a test can script a fault for one frame, and "[]"
    // scripts none. `passes` is printed unchecked, which lets zero and negative counts reach the
    // effect.
    std::fprintf(file,
                 R"({"brimvaultScene": 1, "render": {"width": %d, "height": %d, "output": "%s"},
            "renderer": {"requirements": [3],
                         "elements": [{"type": "alpha", "output": "%s"}]},
            "nodes": [{"name": "Ground", "type": "plane"},
                      {"name": "Ball", "type": "sphere", "position": [0, 0, 20], "radius": 20},
                      {"name": "Key", "type": "light", "position": [80, -120, 160]},
                      {"name": "Cam", "type": "camera", "position": [0, -160, 60],
                       "target": [0, 0, 15],
                       "multipass": {"passes": %d, "aperture": 8}}],
            "frames": %s})",
                 kWidth, kHeight, (folder / "beauty.exr").c_str(), (folder / "alpha.exr").c_str(),
                 passes, frames.c_str());
    // Closing flushes the text to disk; StartJob reads the scene by its path and would otherwise
    // find it incomplete.
    std::fclose(file);
    StartJob(state, scene.wstring(), L"Cam");
  }

  // Looks the effect up anew on each call, so it belongs to the scene loaded at that moment, also
  // when a test loads several. start_scene must have run: the pointers are used without a check.
  host::MultipassEffect& effect() {
    INode* node = GetCOREInterface()->GetINodeByName(L"Cam");
    auto* camera = dynamic_cast<CameraObject*>(node->EvalWorldState(0).obj);
    return *dynamic_cast<host::MultipassEffect*>(camera->GetIMultiPassCameraEffect());
  }

  // Turns a failure into its text. A frame that renders after all gives "no failure", so the
  // mismatch shows in the comparison; an exception of another type goes on to GoogleTest.
  std::string fails(int frame) {
    try {
      RenderFrame(state, frame, session);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no failure";
  }

  // Sends a marker through the same session so that reading has a known end, then keeps the
  // messages that carry the status prefix and cuts it off. Titles and progress reports drop out
  // here.
  std::vector<std::wstring> status_lines() {
    session.send("--end--");
    const std::wstring prefix = L"FUNCTION: STDOUT: MaxBrimvault: ";
    std::vector<std::wstring> lines;
    for (const std::wstring& m : peer.read_until("--end--")) {
      if (m.starts_with(prefix)) lines.push_back(m.substr(prefix.size()));
    }
    return lines;
  }

  fs::path folder;
};

TEST_F(MultipassTest, EachPassRendersTheEffectsViewAndTheirAverageIsSaved) {
  start_scene(3);
  // Recording has to be on before the frame renders, or its window events would be missed.
  host::record_frame_buffer_events();
  RenderFrame(state, 1, session);
  // Three passes make one frame, so the effect is finished once and not once a pass.
  EXPECT_EQ(effect().postRenders, 1);

  // The same passes rendered one by one through the host, averaged by the same effect.
  Interface14* core = GetCOREInterface14();
  INode* node = core->GetINodeByName(L"Cam");
  auto* camera = dynamic_cast<CameraObject*>(node->EvalWorldState(0).obj);
  BitmapInfo info;
  info.SetWidth(kWidth);
  info.SetHeight(kHeight);
  // Float channels keep the average from being rounded to integer steps, which the exact
  // comparison below would not forgive.
  info.SetType(BMM_FLOAT_RGBA_32);
  Bitmap* sum = TheManager->Create(&info);
  Bitmap* pass = TheManager->Create(&info);
  std::vector<float> first;
  for (int p = 0; p < 3; ++p) {
    // The time of frame 1. It is set afresh in each pass, so a change made to it during one pass
    // cannot carry over into the next.
    TimeValue t = GetTicksPerFrame();
    ViewParams* view = effect().Apply(node, camera, p, t);
    ASSERT_EQ(core->CurRendererRenderFrame(t, pass, nullptr, 1.0f, view), 1);
    // Kept to show later that the average is not simply one pass.
    if (p == 0) first = bitmap_pixels(*pass);
    effect().AccumulateBitmap(sum, pass, p, t);
  }
  const std::vector<float> expected = bitmap_pixels(*sum);
  sum->DeleteThis();
  pass->DeleteThis();
  EXPECT_EQ(read_pixels(folder / "beauty0001.exr"), expected);
  // Guards the comparison above: if the passes all had the same view, saving a single pass would
  // satisfy it too.
  EXPECT_NE(first, expected);

  // The pass bitmap is shown at every pass and closed once after the last; the main bitmap
  // is never shown.
  const auto events = host::frame_buffer_events();
  // Three passes give three shows, at indices 0 to 2, and the close at index 3.
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].shown, i < 3) << i;
    EXPECT_EQ(events[i].bitmap, events[0].bitmap) << i;
    EXPECT_FALSE(events[i].deletedWhileShown) << i;
  }

  const std::vector<std::wstring> lines = status_lines();
  const auto start = std::find(lines.begin(), lines.end(), L"Rendering multipass effect:");
  ASSERT_NE(start, lines.end());
  std::vector<std::wstring> passes;
  for (int p = 1; p <= 3; ++p) {
    // Five lines a pass, so 15 in all. The element counts as 1 of 1 because the scene has just the
    // alpha element.
    passes.insert(passes.end(),
                  {L"  Rendering pass " + std::to_wstring(p) + L" of 3",
                   L"  CallCurRendererRenderFrame returned code 1", L"  Accumulating bitmap",
                   L"  Accumulating render element 1 of 1", L"  Success"});
  }
  const auto done = std::find(start, lines.end(), L"Render done");
  // Compares the whole stretch between the heading and "Render done", so an extra or misplaced
  // line fails as surely as a missing one.
  EXPECT_EQ(std::vector<std::wstring>(start + 1, done), passes);
}

TEST_F(MultipassTest, AFailedPassClosesThePassWindowAndLeavesTheEffectUnfinished) {
  // The fault is tied to frame 2, which leaves frame 3 free to show that the same job still
  // renders.
  start_scene(3, R"([{"frame": 2, "do": "exception", "message": "pass lost"}])");
  host::record_frame_buffer_events();
  EXPECT_EQ(fails(2), "pass lost");
  // A pass that throws leaves the effect unfinished, whereas an effect with no passes at all is
  // finished, as the next test expects.
  EXPECT_EQ(effect().postRenders, 0);
  const auto events = host::frame_buffer_events();
  // The first pass already fails, so there is one show and one close.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].shown);
  EXPECT_FALSE(events[1].shown);
  EXPECT_FALSE(events[1].deletedWhileShown);
  EXPECT_FALSE(fs::exists(folder / "beauty0002.exr"));
  // The next frame uses the same state, so the failed one must leave no accumulator behind and no
  // bitmap pointer in the element holders.
  EXPECT_TRUE(state.elementAccumulators.empty());
  for (PBBitmap* holder : state.elementBitmaps) EXPECT_EQ(holder->bm, nullptr);
  RenderFrame(state, 3, session);
  EXPECT_TRUE(fs::exists(folder / "alpha0003.exr"));
}

TEST_F(MultipassTest, AnEffectWithoutPassesFailsTheFrameAndIsStillFinished) {
  for (const int passes : {0, -2}) {
    SCOPED_TRACE(passes);
    start_scene(passes);
    EXPECT_EQ(fails(1), "The multipass effect of the camera gives " + std::to_string(passes) +
                            " passes to render; a frame needs at least 1");
    // Each round loads its own scene and so counts from zero: the effect is finished once although
    // no pass ran.
    EXPECT_EQ(effect().postRenders, 1);
    // Ends this round's job so that the next start_scene can begin another, and so that the checks
    // below also cover anything written at the job's end.
    EndJob(state);
    EXPECT_FALSE(fs::exists(folder / "beauty0001.exr"));
    EXPECT_FALSE(fs::exists(folder / "alpha0001.exr"));
    const std::vector<std::wstring> lines = status_lines();
    const auto start = std::find(lines.begin(), lines.end(), L"Rendering multipass effect:");
    ASSERT_NE(start, lines.end());
    // The heading must be the last status line: no pass was announced, and no "Render done"
    // followed.
    EXPECT_EQ(start + 1, lines.end());
  }
}

TEST_F(MultipassTest, AnAccumulatorTheHostCannotMakeFailsTheFrame) {
  start_scene(2);
  // A good frame first, so that elementBitmaps[0] holds a description to spoil.
  RenderFrame(state, 1, session);
  // Later frames keep the element's description: one the host cannot make a bitmap from.
  state.elementBitmaps[0]->bi.SetWidth(0);
  EXPECT_EQ(fails(2),
            "Failed to allocate render element accumulation Bitmap: TheManager->Create() return "
            "NULL");
  EXPECT_TRUE(state.elementAccumulators.empty());
}

}  // namespace
}  // namespace brimvault
