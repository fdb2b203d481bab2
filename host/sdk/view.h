// Views: the parameters a view is rendered with and the scene's viewports.
// Errors: lookups that find nothing return null; nothing here throws.
#pragma once

#include "host/sdk/geometry.h"
#include "host/sdk/wintypes.h"

class INode;

/// Projection types.
inline constexpr int PROJ_PERSPECTIVE = 0;
inline constexpr int PROJ_PARALLEL = 1;

/// How to look at the scene: eye, target and up in world space; `fov` (horizontal, radians)
/// for a perspective view, `width` (world units across) for a parallel one.
struct ViewParams {
  Point3 eye{0.0f, -100.0f, 0.0f};
  Point3 target{0.0f, 0.0f, 0.0f};
  Point3 up{0.0f, 0.0f, 1.0f};
  int projType = PROJ_PERSPECTIVE;
  float fov = 0.785398f;
  float width = 100.0f;
};

/// A viewport.
class ViewExp {
 public:
  /// The camera node the viewport looks through, or null for a free view.
  virtual INode* GetViewCamera() = 0;
  /// The viewport's index among the scene's views.
  virtual int GetViewID() = 0;
  virtual BOOL IsPerspView() = 0;

 protected:
  virtual ~ViewExp() = default;
};
