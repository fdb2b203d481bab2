// The core interface of the host: scene time, the scene file, nodes and views, render settings, the
// current renderer and the default-action service. One object answers as every version of the
// interface.
// Errors: failures come back as false, 0 or null results; a scene may inject faults and exceptions
// into the load and render calls, which pass to the caller.
#pragma once

#include <cstdint>

#include "host/sdk/bitmap.h"
#include "host/sdk/gamma.h"
#include "host/sdk/geometry.h"
#include "host/sdk/maxtypes.h"
#include "host/sdk/object.h"
#include "host/sdk/path_config.h"
#include "host/sdk/render.h"
#include "host/sdk/view.h"
#include "host/sdk/wintypes.h"

/// Message types of the default-action service: problems met while loading a scene.
inline constexpr DWORD TYPE_MISSING_EXTERNAL_FILES = 1;
inline constexpr DWORD TYPE_MISSING_DLL_FILES = 2;
inline constexpr DWORD TYPE_MISSING_XREF_FILES = 3;
inline constexpr DWORD TYPE_MISSING_UVWS = 4;

/// Actions: ignore drops the problem silently; every other action records a message (the load
/// itself goes on either way).
inline constexpr DWORD DEFAULTACTION_IGNORE = 1;
inline constexpr DWORD DEFAULTACTION_LOG_MSG = 5;
inline constexpr DWORD DEFAULTACTION_LOG_ABORT = 7;

/// What the host does about each kind of load problem, and the messages it recorded.
class DefaultActionSys {
 public:
  /// The action of `type`; false (and `action` untouched) for an unknown type.
  virtual bool GetAction(DWORD type, DWORD& action) = 0;
  /// Sets the action of `type`; `title` and `message` override the prompt's texts (null for
  /// the host's own). Unknown types are ignored.
  virtual void SetAction(DWORD type, DWORD action, const MCHAR* title = nullptr,
                         const MCHAR* message = nullptr) = 0;
  /// Messages recorded for `type` by the last scene load.
  virtual int GetMessageCount(DWORD type) = 0;
  /// Message `index` of `type`, or null outside 0..GetMessageCount(type)-1.
  virtual const MCHAR* GetMessageText(DWORD type, int index) = 0;

 protected:
  virtual ~DefaultActionSys() = default;
};

/// The core interface.
class Interface {
 public:
  /// The current scene time in ticks.
  virtual TimeValue GetTime() = 0;
  /// Sets the scene time; with `redraw` the viewports are redrawn.
  virtual void SetTime(TimeValue t, BOOL redraw = TRUE) = 0;

  /// Render settings.
  virtual int GetRendWidth() = 0;
  virtual void SetRendWidth(int width) = 0;
  virtual int GetRendHeight() = 0;
  virtual void SetRendHeight(int height) = 0;
  virtual float GetRendImageAspect() = 0;
  virtual void SetRendImageAspect(float aspect) = 0;
  /// The output description; its name is the output file.
  virtual BitmapInfo& GetRendFileBI() = 0;
  virtual BOOL GetRendSaveFile() = 0;
  virtual void SetRendSaveFile(BOOL save) = 0;
  virtual BOOL GetSkipRenderedFrames() = 0;
  virtual void SetSkipRenderedFrames(BOOL skip) = 0;
  /// Fills `params` from the render settings for render type `type`; `view` is unused.
  virtual void SetupRendParams(RendParams& params, ViewParams* view,
                               RendType type = RENDTYPE_NORMAL) = 0;

  /// The root of the scene; never null.
  virtual INode* GetRootNode() = 0;
  /// The first node of that name (depth first), or null.
  virtual INode* GetINodeByName(const MCHAR* name) = 0;

  /// The active viewport.
  virtual ViewExp& GetActiveViewExp() = 0;
  virtual int GetNumViewports() = 0;
  /// Viewport `index`, or null outside 0..GetNumViewports()-1.
  virtual ViewExp* GetViewExpByIndex(int index) = 0;

  /// The current renderer; made on demand when asked to, else null until it exists.
  virtual Renderer* GetCurrentRenderer(bool createRendererIfItDoesntExist = true) = 0;
  /// Opens the current renderer for a camera node (or, with none, the view) at width x height
  /// (0 takes the render settings); returns 0 when it refuses.
  virtual int OpenCurRenderer(INode* cameraNode, ViewExp* view, RendType type = RENDTYPE_NORMAL,
                              int width = 0, int height = 0) = 0;
  /// Renders the frame at `t` into `bitmap` and into each enabled render element's bitmap;
  /// `view` overrides the opened camera or view; `region` limits the pixels drawn (for
  /// RENDTYPE_REGIONCROP the bitmap holds only the region). Returns 0 on failure.
  virtual int CurRendererRenderFrame(TimeValue t, Bitmap* bitmap,
                                     RendProgressCallback* progress = nullptr,
                                     float frameDuration = 1.0f, ViewParams* view = nullptr,
                                     Box2* region = nullptr) = 0;
  virtual void CloseCurRenderer() = 0;

  virtual DefaultActionSys* GetDefaultActionSys() = 0;
  /// Resets to an empty scene with default settings (the end of a job); `noPrompt` skips the
  /// save question, which this host never asks.
  virtual void FileReset(BOOL noPrompt = FALSE) = 0;

 protected:
  virtual ~Interface() = default;
};

class Interface8 : public Interface {
 public:
  /// Scene load flags.
  enum LoadFromFileFlags : unsigned long {
    kSuppressPrompts = 1 << 0,
    kUseFileUnits = 1 << 1,
    kSetCurrentFilePath = 1 << 2,
    kRefreshViewports = 1 << 3,
  };
  /// Whether the file is a scene file this host can load.
  virtual bool IsMaxFile(const MCHAR* fileName) = 0;
  /// Loads the scene file in place of the current scene; false when it cannot be loaded.
  virtual bool LoadFromFile(const MCHAR* fileName, unsigned long flags = kRefreshViewports) = 0;
};

class Interface11 : public Interface8 {
 public:
  /// Whether rendering uses the active viewport (otherwise the locked one).
  virtual BOOL GetRendUseActiveView() = 0;
  virtual void SetRendUseActiveView(BOOL useActive) = 0;
};

class Interface14 : public Interface11 {
 public:
  /// The index of the viewport rendering is locked to.
  virtual int GetRendViewIndex() = 0;
  virtual void SetRendViewIndex(int index) = 0;
};

/// The host's core interface, as each version.
Interface* GetCOREInterface();
Interface8* GetCOREInterface8();
Interface11* GetCOREInterface11();
Interface14* GetCOREInterface14();

/// Ticks per frame of the scene (160 by default).
int GetTicksPerFrame();
void SetTicksPerFrame(int ticks);
