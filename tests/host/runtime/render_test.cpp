// The renderer through the core interface's render call: pixels, render elements, progress
// from worker threads, regions, multipass accumulation and per-frame injections.
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/runtime/application.h"
#include "host/runtime/frame_buffer.h"
#include "host_fixture.h"
#include "platform/clock.h"
#include "platform/message_queue.h"

namespace brimvault::host {
namespace {

using testing::example;
using testing::TempFolder;

// Scenes are rendered by one sequence: load a scene, open the renderer on a camera or a view, then
// call CurRendererRenderFrame with a bitmap whose pixels are compared as floats. The core
// interface and its open renderer are shared by the whole process, so the fixture closes the
// renderer after each test. A Recorder passed as the progress callback is called from worker
// threads; its methods take a lock, while the tests read its public fields only once the render
// call has returned. Render elements draw into bitmaps that the tests own and lend through
// PBBitmap holders.
class Recorder : public RendProgressCallback {
 public:
  void SetTitle(const MCHAR* title) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Builds a wide string from the text, so the caller's pointer need not outlive the call.
    titles.emplace_back(title);
    threads.insert(std::this_thread::get_id());
  }
  int Progress(int done, int total) override {
    std::lock_guard<std::mutex> hold(lock_);
    threads.insert(std::this_thread::get_id());
    ++calls;
    last_done = done;
    last_total = total;
    // The call is counted before the comparison, so abort_after is the number of calls let
    // through: with 3, the fourth call asks for the abort.
    return calls > abort_after ? RENDPROG_ABORT : RENDPROG_CONTINUE;
  }

  std::vector<std::wstring> titles;
  std::set<std::thread::id> threads;
  int calls = 0;
  int last_done = 0;
  int last_total = 0;
  // Over a billion calls, far more than these frames make, so a recorder does not abort unless a
  // test lowers this.
  int abort_after = 1 << 30;

 private:
  std::mutex lock_;
};

// Bitmaps from the manager are released through DeleteThis, which the default deleter would not
// call.
struct BitmapDeleter {
  void operator()(Bitmap* b) const { b->DeleteThis(); }
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

// The float type is the default so that rendered values can be compared exactly, without rounding
// to integers. A refused bitmap comes back as an empty pointer, which is not checked here.
BitmapPtr make_bitmap(int width, int height, int type = BMM_FLOAT_RGBA_32) {
  BitmapInfo info;
  info.SetWidth(static_cast<WORD>(width));
  info.SetHeight(static_cast<WORD>(height));
  info.SetType(type);
  return BitmapPtr(TheManager->Create(&info));
}

// Returns the rows from top to bottom without gaps, so pixel (x, y) is at y * width + x. The tests
// index by that rule.
std::vector<BMM_Color_fl> pixels(const Bitmap& bitmap) {
  std::vector<BMM_Color_fl> all(static_cast<std::size_t>(bitmap.Width()) * bitmap.Height());
  for (int y = 0; y < bitmap.Height(); ++y) {
    bitmap.GetPixels(0, y, bitmap.Width(),
                     all.data() + static_cast<std::size_t>(y) * bitmap.Width());
  }
  return all;
}

void fill(Bitmap& bitmap, const BMM_Color_fl& colour) {
  std::vector<BMM_Color_fl> row(static_cast<std::size_t>(bitmap.Width()), colour);
  for (int y = 0; y < bitmap.Height(); ++y) bitmap.PutPixels(0, y, bitmap.Width(), row.data());
}

// Loads `scene` and opens the renderer on Camera01 at the scene's size.
Interface14* open_camera(const std::string& scene, RendType type = RENDTYPE_NORMAL) {
  // Failures are only recorded, since an ASSERT cannot return from a function that gives back a
  // value. A test that uses this helper goes on even if the scene did not open.
  Interface14* core = GetCOREInterface14();
  EXPECT_TRUE(core->LoadFromFile(example(scene).c_str(), 14));
  EXPECT_EQ(core->OpenCurRenderer(core->GetINodeByName(L"Camera01"), nullptr, type,
                                  core->GetRendWidth(), core->GetRendHeight()),
            1);
  return core;
}

class HostRender : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a test that stops early does not leave its renderer open
  // for the next one.
  void TearDown() override { GetCOREInterface()->CloseCurRenderer(); }
};

TEST_F(HostRender, FrameFillsBitmapAndElementsWithProgressFromWorkerThreads) {
  Interface14* core = open_camera("camera-elements.max");
  IRenderElementMgr* manager = core->GetCurrentRenderer()->GetRenderElementMgr();
  std::vector<BitmapPtr> element_bitmaps;
  for (int i = 0; i < 2; ++i) {
    PBBitmap* holder = nullptr;
    manager->GetRenderElement(i)->GetPBBitmap(holder);
    element_bitmaps.push_back(make_bitmap(640, 360));
    // The holder gets a plain pointer and no ownership. The bitmap must stay alive until the
    // holder is cleared or the scene is dropped.
    holder->bm = element_bitmaps.back().get();
  }
  BitmapPtr bitmap = make_bitmap(640, 360);
  BitmapInfo info;
  // Comes before the render, so that the frame has a depth channel to fill; it is read below
  // through GetChannel.
  bitmap->PrepareGChannels(&info);
  Recorder progress;
  ASSERT_EQ(core->CurRendererRenderFrame(0, bitmap.get(), &progress), 1);

  EXPECT_EQ(progress.titles.front(), L"Preparing lights");
  EXPECT_EQ(progress.titles.back(), L"Rendering image...");
  EXPECT_GE(progress.threads.size(), 2u);
  // Together with the line above: at least two threads reported, and the one waiting in the render
  // call was not among them.
  EXPECT_FALSE(progress.threads.contains(std::this_thread::get_id()));
  // The bitmap has 360 rows and the reported total is 360, so the renderer must report at least as
  // often as there are rows.
  EXPECT_GE(progress.calls, 360);
  EXPECT_EQ(progress.last_total, 360);

  const auto image = pixels(*bitmap);
  const auto alpha = pixels(*element_bitmaps[0]);
  const auto depth = pixels(*element_bitmaps[1]);
  const float* z = bitmap->GetChannel(BMM_CHAN_Z);
  ASSERT_NE(z, nullptr);
  int covered = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    // The alpha element repeats the image's alpha in its red channel, with no tolerance.
    EXPECT_EQ(alpha[i].r, image[i].a);
    // Only an alpha of exactly 1 counts as covered. Such pixels need a real depth and a depth
    // element value within 0 to 1; the others must leave the depth element transparent.
    if (image[i].a == 1.0f) {
      ++covered;
      EXPECT_LT(z[i], 1.0e6f);
      EXPECT_GE(depth[i].r, 0.0f);
      EXPECT_LE(depth[i].r, 1.0f);
    } else {
      EXPECT_EQ(depth[i].a, 0.0f);
    }
  }
  EXPECT_GT(covered, 0);
  // Some but not all pixels are covered, so both branches of the loop above have been exercised.
  EXPECT_LT(covered, static_cast<int>(image.size()));
  // The element bitmaps die when this test body ends, while the scene and its holders live on.
  // Clearing the pointers keeps the holders from pointing at freed bitmaps, and the next frame
  // renders without them.
  for (int i = 0; i < 2; ++i) {
    PBBitmap* holder = nullptr;
    manager->GetRenderElement(i)->GetPBBitmap(holder);
    holder->bm = nullptr;
  }

  // The scene is animated: another frame gives another image.
  BitmapPtr later = make_bitmap(640, 360);
  ASSERT_EQ(core->CurRendererRenderFrame(60 * GetTicksPerFrame(), later.get(), nullptr), 1);
  EXPECT_NE(pixels(*later), image);
}

TEST_F(HostRender, RegionTouchesOnlyTheRegionAndCropMatchesTheFullImage) {
  Interface14* core = open_camera("demo.max", RENDTYPE_REGION);
  // The helper opens the renderer at the scene's own size. The size is fixed when opening, so
  // another one needs a close and a new open.
  core->CloseCurRenderer();
  ASSERT_EQ(
      core->OpenCurRenderer(core->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_REGION, 320, 180),
      1);
  const BMM_Color_fl sentinel(0.25f, 0.5f, 0.75f, 0.5f);
  BitmapPtr full = make_bitmap(320, 180);
  // Without a box, a region render covers the whole frame and gives the reference image.
  ASSERT_EQ(core->CurRendererRenderFrame(0, full.get()), 1);
  BitmapPtr region = make_bitmap(320, 180);
  // A known colour is laid down first, so a pixel the renderer should have left alone can be told
  // from one it wrote.
  fill(*region, sentinel);
  Box2 box(100, 40, 220, 130);
  ASSERT_EQ(core->CurRendererRenderFrame(0, region.get(), nullptr, 1.0f, nullptr, &box), 1);
  const auto expected = pixels(*full);
  const auto got = pixels(*region);
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 320; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * 320 + x;
      // The left and top edges belong to the region, the right and bottom ones do not: columns 100
      // to 219 and rows 40 to 129.
      const bool inside = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
      ASSERT_EQ(got[i], inside ? expected[i] : sentinel) << x << "," << y;
    }
  }

  core->CloseCurRenderer();
  // The kind of render is chosen on opening as well, so cropping needs the renderer opened again.
  ASSERT_EQ(core->OpenCurRenderer(core->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_REGIONCROP,
                                  320, 180),
            1);
  BitmapPtr crop = make_bitmap(box.w(), box.h());
  ASSERT_EQ(core->CurRendererRenderFrame(0, crop.get(), nullptr, 1.0f, nullptr, &box), 1);
  const auto cropped = pixels(*crop);
  for (int y = 0; y < box.h(); ++y) {
    for (int x = 0; x < box.w(); ++x) {
      // Crop pixel (0, 0) is pixel (100, 40) of the full image, at index 40 * 320 + 100 = 12900.
      ASSERT_EQ(cropped[static_cast<std::size_t>(y) * box.w() + x],
                expected[static_cast<std::size_t>(y + box.top) * 320 + x + box.left]);
    }
  }
}

TEST_F(HostRender, MultipassPassesDifferAndAccumulateToTheirAverage) {
  Interface14* core = open_camera("multipass-camera.max");
  INode* node = core->GetINodeByName(L"Camera01");
  // The cast gives null when the node's object is not a camera, which the assertion below catches
  // before it is used.
  auto* camera = dynamic_cast<CameraObject*>(node->EvalWorldState(0).obj);
  ASSERT_NE(camera, nullptr);
  Interval valid = NEVER;
  ASSERT_TRUE(camera->GetMultiPassEffectEnabled(0, valid));
  IMultiPassCameraEffect* effect = camera->GetIMultiPassCameraEffect();
  ASSERT_EQ(effect->GetTotalPasses(0), 4);

  BitmapPtr sum = make_bitmap(640, 360);
  std::vector<std::vector<BMM_Color_fl>> passes;
  Point3 previous_eye;
  for (int p = 0; p < 4; ++p) {
    // Apply takes the time by reference and may move it, so each pass starts again from the
    // frame's own time.
    TimeValue t = 0;
    ViewParams* view = effect->Apply(node, camera, p, t);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(t, 0);  // depth of field keeps the time
    EXPECT_NE(view->eye, previous_eye);
    previous_eye = view->eye;
    BitmapPtr pass = make_bitmap(640, 360);
    // The view made for this pass replaces that of the camera the renderer was opened on. Without
    // it the four passes would show the same picture.
    ASSERT_EQ(core->CurRendererRenderFrame(t, pass.get(), nullptr, 1.0f, view), 1);
    passes.push_back(pixels(*pass));
    effect->AccumulateBitmap(sum.get(), pass.get(), p, t);
  }
  // Called after the last pass has been accumulated and before the sum is read.
  effect->PostRender();
  EXPECT_NE(passes[0], passes[1]);
  const auto result = pixels(*sum);
  // Checks every 97th of the 230400 pixels, about 2376 of them. As 97 does not divide the width of
  // 640, the samples move across the columns from row to row.
  for (std::size_t i = 0; i < result.size(); i += 97) {
    const float mean = (passes[0][i].r + passes[1][i].r + passes[2][i].r + passes[3][i].r) / 4;
    // The accumulated image is already the average, not the plain sum; the tolerance covers float
    // rounding while it is built up.
    ASSERT_NEAR(result[i].r, mean, 1e-5f);
  }

  // The holder camera's motion blur moves the time of each pass.
  ASSERT_TRUE(core->LoadFromFile(example("holder-camera.max").c_str(), 14));
  INode* holder = core->GetINodeByName(L"Multipass");
  auto* holder_camera = dynamic_cast<CameraObject*>(holder->EvalWorldState(0).obj);
  std::set<TimeValue> times;
  for (int p = 0; p < 3; ++p) {
    TimeValue t = 1600;
    holder_camera->GetIMultiPassCameraEffect()->Apply(holder, holder_camera, p, t);
    times.insert(t);
  }
  // A set drops duplicates, so three entries mean that each pass got a time of its own although
  // all started from 1600.
  EXPECT_EQ(times.size(), 3u);
}

// Sleeping only moves the counter on, so a frame that takes seconds by this clock ends without
// waiting. Waiting on sockets is passed to the system clock, since real data cannot be hurried.
class CountingClock : public platform::Clock {
 public:
  std::uint32_t tick_count() override { return now; }
  void sleep(std::uint32_t milliseconds) override { now += milliseconds; }
  int wait_readable(platform::SocketHandle s, long seconds, long microseconds,
                    bool& readable) override {
    return platform::system_clock().wait_readable(s, seconds, microseconds, readable);
  }
  std::uint32_t now = 0;
};

TEST_F(HostRender, InjectedFramesFailThrowGoBlackOrTakeTime) {
  Interface14* core = open_camera("fault-on-frame.max");
  const int tpf = GetTicksPerFrame();
  BitmapPtr bitmap = make_bitmap(320, 180);
  EXPECT_EQ(core->CurRendererRenderFrame(5 * tpf, bitmap.get()), 0);
  // Caught by hand because the message matters as well as the type. Getting past the call is
  // itself a failure.
  try {
    core->CurRendererRenderFrame(6 * tpf, bitmap.get());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "renderer ran out of memory");
  }
  // Pass times around a frame's time (motion blur) count as that frame.
  EXPECT_EQ(core->CurRendererRenderFrame(5 * tpf + tpf / 4, bitmap.get()), 0);
  // A time goes to its nearest frame: at 160 ticks per frame, for example, 840 counts as frame 5
  // and 920 as frame 6.
  EXPECT_THROW(core->CurRendererRenderFrame(6 * tpf - tpf / 4, bitmap.get()), std::runtime_error);
  ASSERT_EQ(core->CurRendererRenderFrame(7 * tpf, bitmap.get()), 1);
  for (const BMM_Color_fl& c : pixels(*bitmap)) ASSERT_EQ(c, BMM_Color_fl(0, 0, 0, 1));

  CountingClock clock;
  // Declared after the clock it installs, so it is destroyed first and the clock is not left in
  // use once it is gone.
  platform::ScopedClock scoped(clock);
  Recorder progress;
  ASSERT_EQ(core->CurRendererRenderFrame(8 * tpf, bitmap.get(), &progress), 1);
  // The frame must take exactly 5000 milliseconds on the counting clock.
  EXPECT_EQ(clock.now, 5000u);
  // Progress keeps coming while time passes: 20 calls over 5000 milliseconds is one per 250 on
  // average.
  EXPECT_GE(progress.calls, 20);

  // A black frame leaves every element opaque black too, the alpha element included.
  TempFolder temp;
  ASSERT_TRUE(core->LoadFromFile(
      temp.write("black.max", R"({"brimvaultScene": 1, "frames": [{"frame": 2, "do": "black"}],
          "renderer": {"elements": [{"type": "alpha"}, {"type": "zDepth"}, {"type": "diffuse"}]},
          "nodes": [{"name": "Ball", "type": "sphere", "radius": 40}]})")
          .c_str(),
      14));
  // With no camera node, the active view decides what is seen.
  ASSERT_EQ(core->OpenCurRenderer(nullptr, &core->GetActiveViewExp(), RENDTYPE_NORMAL, 64, 36), 1);
  IRenderElementMgr* manager = core->GetCurrentRenderer()->GetRenderElementMgr();
  std::vector<BitmapPtr> elements;
  for (int i = 0; i < manager->NumRenderElements(); ++i) {
    PBBitmap* holder = nullptr;
    manager->GetRenderElement(i)->GetPBBitmap(holder);
    elements.push_back(make_bitmap(64, 36));
    holder->bm = elements.back().get();
  }
  BitmapPtr small = make_bitmap(64, 36);
  ASSERT_EQ(core->CurRendererRenderFrame(2 * tpf, small.get()), 1);
  for (const BitmapPtr& element : elements) {
    for (const BMM_Color_fl& c : pixels(*element)) ASSERT_EQ(c, BMM_Color_fl(0, 0, 0, 1));
  }
  // Drops the scene while the bitmaps lent to its elements are still alive, so its holders are not
  // cleared by hand here.
  core->FileReset(TRUE);

  // A frame injected once fails the first time only, even after the scene is loaded again.
  const std::wstring once = temp.write(
      "once.max", R"({"brimvaultScene": 1, "frames": [{"frame": 1, "do": "fail", "once": )" +
                      nlohmann::json((temp.path() / "failed-once").string()).dump() + R"(}]})");
  // The scene is reset and loaded afresh in each round, so it cannot remember the failure itself.
  // The path given as "once" lies in the temp folder, which outlasts the rounds; the first render
  // fails and the next two succeed.
  for (const int expected : {0, 1, 1}) {
    ASSERT_TRUE(core->LoadFromFile(once.c_str(), 14));
    ASSERT_EQ(core->OpenCurRenderer(nullptr, &core->GetActiveViewExp(), RENDTYPE_NORMAL, 8, 6), 1);
    BitmapPtr tiny = make_bitmap(8, 6);
    EXPECT_EQ(core->CurRendererRenderFrame(tpf, tiny.get()), expected);
    core->FileReset(TRUE);
  }
}

TEST_F(HostRender, RefusalsAbortsAndViews) {
  Interface14* core = GetCOREInterface14();
  ASSERT_TRUE(core->LoadFromFile(example("view-only.max").c_str(), 14));
  BitmapPtr bitmap = make_bitmap(64, 36);
  EXPECT_EQ(core->CurRendererRenderFrame(0, bitmap.get()), 0);  // not open
  // Neither a camera nor a view is given, so there is nothing to look through and opening is
  // refused.
  EXPECT_EQ(core->OpenCurRenderer(nullptr, nullptr, RENDTYPE_NORMAL, 64, 36), 0);
  ASSERT_EQ(core->OpenCurRenderer(nullptr, core->GetViewExpByIndex(1), RENDTYPE_NORMAL, 64, 36), 1);
  EXPECT_TRUE(application().renderer_open());
  // A missing bitmap fails this one call and leaves the renderer open, as the renders below need.
  EXPECT_EQ(core->CurRendererRenderFrame(0, nullptr), 0);
  Recorder stop_early;
  stop_early.abort_after = 3;
  EXPECT_EQ(core->CurRendererRenderFrame(0, bitmap.get(), &stop_early), 0);
  // The abort ended only the frame before; the same open renderer completes the next one.
  ASSERT_EQ(core->CurRendererRenderFrame(0, bitmap.get()), 1);
  int covered = 0;
  // Each comparison adds 1 or 0, which counts the fully covered pixels.
  for (const BMM_Color_fl& c : pixels(*bitmap)) covered += c.a == 1.0f;
  EXPECT_GT(covered, 0);
  core->CloseCurRenderer();

  TempFolder temp;
  const std::wstring refusing =
      temp.write("refuse.max", R"({"brimvaultScene": 1, "renderer": {"open": "refuse"}})");
  ASSERT_TRUE(core->LoadFromFile(refusing.c_str(), 14));
  EXPECT_EQ(core->OpenCurRenderer(nullptr, &core->GetActiveViewExp(), RENDTYPE_NORMAL, 0, 0), 0);
  const std::wstring throwing = temp.write(
      "close.max",
      R"({"brimvaultScene": 1, "renderer": {"close": "exception", "faultMessage": "x"}})");
  ASSERT_TRUE(core->LoadFromFile(throwing.c_str(), 14));
  ASSERT_EQ(core->OpenCurRenderer(nullptr, &core->GetActiveViewExp(), RENDTYPE_NORMAL, 0, 0), 1);
  EXPECT_THROW(core->CloseCurRenderer(), std::runtime_error);
  EXPECT_TRUE(application().renderer_open());  // a close that faults leaves it open
  // The failed close left the renderer open, and the fixture would run into the same exception
  // when it closes it. Resetting the scene gets rid of that renderer first.
  core->FileReset(TRUE);
  EXPECT_FALSE(application().renderer_open());
}

TEST_F(HostRender, FrameBufferWindowIsRedrawnThroughTheMessageQueue) {
  Interface14* core = open_camera("camera-elements.max");
  // Recording starts before the window is shown, so that the showing is the first event.
  record_frame_buffer_events();
  BitmapPtr bitmap = make_bitmap(640, 360);
  bitmap->Display(nullptr, BMM_CN, FALSE, TRUE);
  // Read after the window is shown, so only redraws from here on count.
  const std::uint64_t before = frame_buffer_redraws();
  ASSERT_EQ(core->CurRendererRenderFrame(0, bitmap.get()), 1);
  // The redraws are delivered as messages, so the queue is emptied on this thread before counting.
  // At least two must have happened.
  platform::WindowMessage message;
  while (platform::peek_message(message)) platform::dispatch_message(message);
  EXPECT_GT(frame_buffer_redraws(), before + 1);
  EXPECT_EQ(bitmap->UnDisplay(), 1);
  // The window is already gone, so the second call returns 0. It adds no event either: the list
  // below holds one showing and one hiding.
  EXPECT_EQ(bitmap->UnDisplay(), 0);
  const auto events = frame_buffer_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].shown);
  EXPECT_EQ(events[0].position, BMM_CN);
  EXPECT_TRUE(events[0].saveButton);
  EXPECT_EQ(events[0].width, 640);
  EXPECT_FALSE(events[1].shown);
}

}  // namespace
}  // namespace brimvault::host
