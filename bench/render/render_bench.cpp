// Rendering one 1920x1080 frame of the demo scene through the core interface's render call.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "host/sdk/max.h"

namespace {

void BM_RenderDemoFrame(benchmark::State& state) {
  Interface14* core = GetCOREInterface14();
  const std::wstring scene =
      (std::filesystem::path(BRIMVAULT_EXAMPLE_SCENES) / "demo.max").wstring();
  if (!core->LoadFromFile(scene.c_str(), 14) ||
      !core->OpenCurRenderer(core->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_NORMAL, 1920,
                             1080)) {
    state.SkipWithError("demo scene did not load or open");
    return;
  }
  BitmapInfo info;
  info.SetWidth(1920);
  info.SetHeight(1080);
  info.SetType(BMM_FLOAT_RGBA_32);
  Bitmap* bitmap = TheManager->Create(&info);
  TimeValue t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core->CurRendererRenderFrame(t, bitmap));
    t = (t + GetTicksPerFrame()) % (100 * GetTicksPerFrame());
  }
  bitmap->DeleteThis();
  core->CloseCurRenderer();
}
BENCHMARK(BM_RenderDemoFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
