// Rendering: render parameters, the renderer with its render elements and the progress callback the
// renderer reports to.
// Errors: lookups that find nothing return null; nothing here throws.
#pragma once

#include "host/sdk/bitmap.h"
#include "host/sdk/maxtypes.h"
#include "host/sdk/wintypes.h"

/// What a render covers.
enum RendType {
  RENDTYPE_NORMAL = 0,
  RENDTYPE_REGION = 1,
  RENDTYPE_BLOWUP = 2,
  RENDTYPE_SELECT = 3,
  RENDTYPE_REGIONCROP = 4,
};

/// Parameters of a render, filled from the render settings.
struct RendParams {
  RendType rendType = RENDTYPE_NORMAL;
  int width = 640;
  int height = 480;
  float devAspect = 1.0f;
  BOOL saveFile = FALSE;
};

/// Answers of RendProgressCallback::Progress.
inline constexpr int RENDPROG_ABORT = 0;
inline constexpr int RENDPROG_CONTINUE = 1;

/// Receives the renderer's status titles and progress, possibly from its worker threads.
class RendProgressCallback {
 public:
  virtual ~RendProgressCallback() = default;
  /// A status title ("Preparing lights", "Rendering image...").
  virtual void SetTitle(const MCHAR* title) = 0;
  /// `done` units of `total` finished; RENDPROG_ABORT asks the renderer to stop.
  virtual int Progress(int done, int total) = 0;
  virtual void SetCurField(int /*which*/) {}
  virtual void SetSceneStats(int /*lights*/, int /*rayTraced*/, int /*shadowed*/, int /*objects*/,
                             int /*faces*/) {}
  virtual void SetStep(int /*current*/, int /*total*/) {}
};

/// Class ids of the render elements the renderer fills.
inline constexpr Class_ID ALPHA_ELEMENT_CLASS_ID{0x5e2d0a01, 0x1c2f0a01};
inline constexpr Class_ID Z_ELEMENT_CLASS_ID{0x5e2d0a02, 0x1c2f0a02};
inline constexpr Class_ID DIFFUSE_ELEMENT_CLASS_ID{0x5e2d0a03, 0x1c2f0a03};

/// A render element: an extra image the renderer fills during a render.
class IRenderElement {
 public:
  virtual Class_ID ClassID() = 0;
  virtual BOOL IsEnabled() const = 0;
  /// The element's name ("Alpha", "ZDepth" ...).
  virtual const MCHAR* ElementName() const = 0;
  /// The element's bitmap holder: its output description and the bitmap the renderer fills
  /// (the holder belongs to the scene; the bitmap is the caller's).
  virtual void GetPBBitmap(PBBitmap*& bitmap) const = 0;

 protected:
  virtual ~IRenderElement() = default;
};

/// The renderer's render elements.
class IRenderElementMgr {
 public:
  virtual BOOL GetElementsActive() const = 0;
  virtual int NumRenderElements() = 0;
  /// Element `index`, or null outside 0..NumRenderElements()-1.
  virtual IRenderElement* GetRenderElement(int index) = 0;

 protected:
  virtual ~IRenderElementMgr() = default;
};

/// A renderer. Opening, rendering and closing go through the core interface.
class Renderer {
 public:
  enum Requirement {
    kRequirement_NoPasses = 0,
    kRequirement_NoVFB = 1,
    /// The renderer saves its own output; the host must not.
    kRequirement_DontSaveRenderOutput = 2,
    /// The renderer wants 32-bit float bitmaps.
    kRequirement_Wants32bitFPOutput = 3,
  };

  virtual Class_ID ClassID() = 0;
  virtual bool HasRequirement(Requirement requirement) = 0;
  /// The render element manager; never null.
  virtual IRenderElementMgr* GetRenderElementMgr() = 0;

 protected:
  virtual ~Renderer() = default;
};
