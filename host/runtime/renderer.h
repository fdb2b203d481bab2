// The renderer of the stand-in host: a ray caster of spheres, boxes and planes lit by point lights
// with shadows. It fills the bitmap, the Z channel and the enabled render elements, from several
// worker threads that report progress.
// Errors: a render returns 0 when the progress callback asked to stop; faults the scene injects
// pass to the caller.
#pragma once

#include <vector>

#include "host/runtime/scene.h"

namespace brimvault::host {

/// One frame to render.
struct RenderJob {
  TimeValue time = 0;
  ViewParams view;
  int imageWidth = 0;  ///< the whole image, of which the bitmap may hold a crop
  int imageHeight = 0;
  float pixelAspect = 1.0f;
  int offsetX = 0;  ///< image position of the bitmap's pixel (0, 0)
  int offsetY = 0;
  Box2 area;           ///< bitmap pixels to draw
  bool black = false;  ///< draw opaque black instead of the scene
  Bitmap* bitmap = nullptr;
  std::vector<RenderElement*> elements;  ///< enabled elements whose holders carry a bitmap
  RendProgressCallback* progress = nullptr;
};

/// The current renderer and its render element manager.
class RaycastRenderer : public Renderer, public IRenderElementMgr {
 public:
  explicit RaycastRenderer(Scene& scene) : scene_(scene) {}
  ~RaycastRenderer() override = default;

  Class_ID ClassID() override { return scene_.rendererClass; }
  bool HasRequirement(Requirement requirement) override;
  IRenderElementMgr* GetRenderElementMgr() override { return this; }

  BOOL GetElementsActive() const override { return scene_.elementsActive ? TRUE : FALSE; }
  int NumRenderElements() override { return static_cast<int>(scene_.elements.size()); }
  IRenderElement* GetRenderElement(int index) override;

  /// Renders `job`; 1 when done, 0 when the progress callback asked to stop.
  int Render(const RenderJob& job);

 private:
  Scene& scene_;
};

}  // namespace brimvault::host
