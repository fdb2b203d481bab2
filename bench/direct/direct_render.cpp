/*
 * Keeps one scene and its renderer open between calls, so a run of frames at one size pays for
 * loading once. Each call creates two new bitmaps, renders into both, then hands them to a helper
 * that writes and deletes them. A non-empty scene_ means a renderer is open, which the reload and
 * the destructor rely on.
 */
#include "bench/direct/direct_render.h"

#include <cstdio>
#include <stdexcept>

namespace brimvault::bench {
namespace {

std::wstring numbered(const std::filesystem::path& folder, const char* stem, int frame,
                      const char* extension) {
  char name[64];
  // Pads to at least four digits: beauty, 7 and .exr give beauty0007.exr, while frame 12345 keeps
  // all five.
  std::snprintf(name, sizeof name, "%s%04d%s", stem, frame, extension);
  return (folder / name).wstring();
}

void write(Bitmap* bitmap, BitmapInfo& description) {
  const bool written = bitmap->OpenOutput(&description) == BMMRES_SUCCESS &&
                       bitmap->Write(&description) == BMMRES_SUCCESS &&
                       bitmap->Close(&description) == BMMRES_SUCCESS;
  // Takes ownership: the bitmap is deleted before the throw, so a failed write does not leak it.
  bitmap->DeleteThis();
  if (!written) throw std::runtime_error("the host could not write a frame's file");
}

}  // namespace

void DirectRender::render(const std::filesystem::path& scene, int width, int height, int frame,
                          const std::filesystem::path& folder) {
  Interface14* core = GetCOREInterface14();
  if (scene != scene_ || width != width_ || height != height_) {
    if (!scene_.empty()) core->CloseCurRenderer();
    // Cleared before loading, so after a failure the next call loads again and the destructor
    // closes nothing.
    scene_.clear();
    if (!core->LoadFromFile(scene.wstring().c_str(), 14) ||
        !core->OpenCurRenderer(core->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_NORMAL, width,
                               height)) {
      throw std::runtime_error("the scene did not load or open: " + scene.string());
    }
    scene_ = scene;
    width_ = width;
    height_ = height;
    info_.SetWidth(static_cast<WORD>(width));
    info_.SetHeight(static_cast<WORD>(height));
    info_.SetType(BMM_TRUE_64);
    info_.SetFlags(MAP_HAS_ALPHA);
    core->GetCurrentRenderer()->GetRenderElementMgr()->GetRenderElement(0)->GetPBBitmap(element_);
    element_->bi.Copy(&info_);
  }
  info_.SetName(numbered(folder, "beauty", frame, ".exr").c_str());
  element_->bi.SetName(numbered(folder, "alpha", frame, ".png").c_str());
  Bitmap* bitmap = TheManager->Create(&info_);
  bitmap->PrepareGChannels(&info_);
  element_->bm = TheManager->Create(&element_->bi);
  core->CurRendererRenderFrame(frame * GetTicksPerFrame(), bitmap);
  Bitmap* element = element_->bm;
  // Detached first, because write deletes the bitmap and element_ outlives this call.
  element_->bm = nullptr;
  write(bitmap, info_);
  write(element, element_->bi);
}

DirectRender::~DirectRender() {
  if (!scene_.empty()) GetCOREInterface14()->CloseCurRenderer();
}

}  // namespace brimvault::bench
