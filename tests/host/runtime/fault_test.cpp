// Injected faults are real: without a guard they kill the process with the signal a
// Windows access violation or integer division by zero becomes here.
#include <csignal>

#include "host/runtime/application.h"
#include "host_fixture.h"

namespace brimvault::host {
namespace {

using testing::example;

void render_frame(int frame) {
  Interface14* core = GetCOREInterface14();
  if (!core->LoadFromFile(example("fault-on-frame.max").c_str(), 14)) return;
  core->OpenCurRenderer(core->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_NORMAL, 320, 180);
  BitmapInfo info;
  info.SetWidth(320);
  info.SetHeight(180);
  Bitmap* bitmap = TheManager->Create(&info);
  core->CurRendererRenderFrame(frame * GetTicksPerFrame(), bitmap);
}

TEST(HostInjectedFaultDeathTest, UnguardedFaultsKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int frame;
    int signal;
  } cases[] = {{3, SIGSEGV}, {4, SIGFPE}, {9, SIGSEGV}};
  for (const auto& c : cases) {
    EXPECT_EXIT(render_frame(c.frame), ::testing::KilledBySignal(c.signal), "") << c.frame;
  }
  EXPECT_EXIT(GetCOREInterface8()->LoadFromFile(example("load-fault.max").c_str(), 14),
              ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace brimvault::host
