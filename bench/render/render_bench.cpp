// Rendering 1920x1080 frames of the demo scene through the core interface's render call, with
// the CPU of the whole process (every render thread) beside the time, against the limit that
// CPU sets: the same CPU time spread over every processor the process may use.
#include <filesystem>
#include <stdexcept>

#include "bench/support/ratio_main.h"
#include "host/sdk/max.h"

namespace {

class DemoRender {
 public:
  DemoRender() {
    core_ = GetCOREInterface14();
    const std::wstring scene =
        (std::filesystem::path(BRIMVAULT_EXAMPLE_SCENES) / "demo.max").wstring();
    if (!core_->LoadFromFile(scene.c_str(), 14) ||
        !core_->OpenCurRenderer(core_->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_NORMAL, 1920,
                                1080)) {
      throw std::runtime_error("the demo scene did not load or open");
    }
    BitmapInfo info;
    info.SetWidth(1920);
    info.SetHeight(1080);
    info.SetType(BMM_FLOAT_RGBA_32);
    bitmap_ = TheManager->Create(&info);
  }
  ~DemoRender() {
    bitmap_->DeleteThis();
    core_->CloseCurRenderer();
  }

  void frame() {
    if (!core_->CurRendererRenderFrame(t_, bitmap_)) throw std::runtime_error("render failed");
    t_ = (t_ + GetTicksPerFrame()) % (100 * GetTicksPerFrame());
  }

 private:
  Interface14* core_ = nullptr;
  Bitmap* bitmap_ = nullptr;
  TimeValue t_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  DemoRender demo;
  brimvault::bench::Comparison render{"render 1920x1080 demo frame",
                                      {"the render call", [&demo] { demo.frame(); }},
                                      {"its CPU time on every processor", nullptr},
                                      0};
  render.seconds_per_timing = 1.0;
  const brimvault::bench::Comparison comparisons[] = {render};
  return brimvault::bench::run_comparisons(argc, argv, comparisons);
}
