// The simulated application behind the core interface: the loaded scene with its render settings,
// the current renderer, the default-action service and the viewport window.
// Errors: a scene file that cannot be read or parsed is not loaded (false; one refused or malformed
// says why on stderr); faults the scene injects pass to the caller.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime/scene.h"
#include "host/sdk/max.h"
#include "platform/message_queue.h"

namespace brimvault::host {

class RaycastRenderer;

/// The one application object; every version of the core interface is this object.
class Application : public Interface14, public DefaultActionSys {
 public:
  Application();
  ~Application() override;

  TimeValue GetTime() override;
  void SetTime(TimeValue t, BOOL redraw = TRUE) override;
  int GetRendWidth() override;
  void SetRendWidth(int width) override;
  int GetRendHeight() override;
  void SetRendHeight(int height) override;
  float GetRendImageAspect() override;
  void SetRendImageAspect(float aspect) override;
  BitmapInfo& GetRendFileBI() override;
  BOOL GetRendSaveFile() override;
  void SetRendSaveFile(BOOL save) override;
  BOOL GetSkipRenderedFrames() override;
  void SetSkipRenderedFrames(BOOL skip) override;
  void SetupRendParams(RendParams& params, ViewParams* view, RendType type) override;
  INode* GetRootNode() override;
  INode* GetINodeByName(const MCHAR* name) override;
  ViewExp& GetActiveViewExp() override;
  int GetNumViewports() override;
  ViewExp* GetViewExpByIndex(int index) override;
  Renderer* GetCurrentRenderer(bool createRendererIfItDoesntExist = true) override;
  int OpenCurRenderer(INode* cameraNode, ViewExp* view, RendType type, int width,
                      int height) override;
  int CurRendererRenderFrame(TimeValue t, Bitmap* bitmap, RendProgressCallback* progress,
                             float frameDuration, ViewParams* view, Box2* region) override;
  void CloseCurRenderer() override;
  DefaultActionSys* GetDefaultActionSys() override { return this; }
  void FileReset(BOOL noPrompt = FALSE) override;
  bool IsMaxFile(const MCHAR* fileName) override;
  bool LoadFromFile(const MCHAR* fileName, unsigned long flags) override;
  BOOL GetRendUseActiveView() override;
  void SetRendUseActiveView(BOOL useActive) override;
  int GetRendViewIndex() override;
  void SetRendViewIndex(int index) override;

  bool GetAction(DWORD type, DWORD& action) override;
  void SetAction(DWORD type, DWORD action, const MCHAR* title, const MCHAR* message) override;
  int GetMessageCount(DWORD type) override;
  const MCHAR* GetMessageText(DWORD type, int index) override;

  /// The scene in force (never null).
  Scene& scene() { return *scene_; }
  /// Whether the writer of `extension` (".tga") also writes the "A_" alpha companion.
  bool split_alpha(const std::wstring& extension) const;
  void set_split_alpha(const std::wstring& extension, bool split);
  /// Whether the current renderer is open.
  bool renderer_open() const { return open_; }
  /// Viewport redraws dispatched so far.
  std::uint64_t viewport_redraws() const { return viewport_redraws_; }
  /// The path of the scene file loaded last, as it was given; empty before any load and after
  /// a reset.
  const std::wstring& file_name() const { return file_name_; }

 private:
  void replace_scene(std::unique_ptr<Scene> scene);

  std::unique_ptr<Scene> scene_;
  std::unique_ptr<RaycastRenderer> renderer_;
  bool open_ = false;
  INode* open_camera_ = nullptr;
  ViewExp* open_view_ = nullptr;
  RendType open_type_ = RENDTYPE_NORMAL;
  int open_width_ = 0;
  int open_height_ = 0;
  std::map<DWORD, DWORD> actions_;
  std::map<DWORD, std::vector<std::wstring>> messages_;
  platform::WindowHandle viewport_window_ = 0;
  std::uint64_t viewport_redraws_ = 0;
  std::wstring file_name_;
};

/// The one application object.
Application& application();

}  // namespace brimvault::host
