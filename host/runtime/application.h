// The simulated application behind the core interface: the loaded scene with its render
// settings, the current renderer, the default-action service and the viewport window. Scene
// files are JSON (docs/host.md); a file that cannot be read or parsed is not loaded.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/runtime/faults.h"
#include "host/runtime/scene.h"
#include "host/sdk/max.h"
#include "platform/message_queue.h"

namespace brimvault::host {

/// The marker key of a scene file.
inline constexpr const char* kSceneMarker = "brimvaultScene";

/// The class id of the renderer a scene gets when it names none.
inline constexpr Class_ID kDefaultRendererClassId{0x2d3a5e11, 0x6b0c4f27};

/// A render element of the scene.
class RenderElement : public IRenderElement {
 public:
  Class_ID ClassID() override { return classId; }
  BOOL IsEnabled() const override { return enabled ? TRUE : FALSE; }
  const MCHAR* ElementName() const override { return name.c_str(); }
  void GetPBBitmap(PBBitmap*& bitmap) const override { bitmap = &holder; }

  Class_ID classId = ALPHA_ELEMENT_CLASS_ID;
  bool enabled = true;
  std::wstring name;
  float zMin = 0.0f;    ///< Z depth: the distance shown white
  float zMax = 500.0f;  ///< Z depth: the distance shown black
  mutable PBBitmap holder;
};

/// What a scene asks of one frame's render.
struct Injection {
  enum class Kind { fail, black, delay, fault };
  Kind kind = Kind::fail;
  Fault fault = Fault::none;
  std::wstring message;
  std::uint32_t milliseconds = 0;
};

/// Everything a scene file sets.
struct Scene {
  Scene();

  std::unique_ptr<Node> root;
  std::vector<std::unique_ptr<View>> views;
  int activeView = 0;
  int ticksPerFrame = 160;
  TimeValue time = 0;

  int width = 640;
  int height = 480;
  float aspect = 1.0f;
  BitmapInfo output;
  bool saveFile = false;
  bool skipExisting = false;
  bool useActiveView = true;
  int lockedView = 0;
  std::set<std::wstring> splitAlpha;  ///< extensions, lower case with the dot

  Class_ID rendererClass = kDefaultRendererClassId;
  std::set<int> requirements;
  bool elementsActive = true;
  std::vector<std::unique_ptr<RenderElement>> elements;
  bool openRefuses = false;
  Fault openFault = Fault::none;
  Fault closeFault = Fault::none;
  std::wstring faultMessage = L"injected renderer fault";

  bool setsGamma = false;  ///< the scene carries gamma settings, applied when it loads
  bool gammaEnabled = false;
  float gammaIn = 2.2f;
  float gammaOut = 2.2f;

  Point3 background{0.05f, 0.06f, 0.09f};
  float ambient = 0.12f;
  std::map<int, Injection> injections;
};

/// Load problems a scene file declares.
struct LoadProblems {
  bool fail = false;
  Fault fault = Fault::none;
  std::wstring faultMessage = L"injected load fault";
  std::map<DWORD, std::vector<std::wstring>> missing;  ///< by message type
};

/// Reads a scene document; throws std::invalid_argument ("scene: ...") for a malformed one.
std::unique_ptr<Scene> parse_scene(const std::string& document, LoadProblems& problems);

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
  bool SplitAlpha(const std::wstring& extension) const;
  void SetSplitAlpha(const std::wstring& extension, bool split);
  /// Whether the current renderer is open.
  bool RendererOpen() const { return open_; }
  /// Viewport redraws dispatched so far.
  std::uint64_t ViewportRedraws() const { return viewport_redraws_; }
  /// The path of the scene file loaded last, as it was given; empty before any load and after
  /// a reset.
  const std::wstring& FileName() const { return file_name_; }

 private:
  void ReplaceScene(std::unique_ptr<Scene> scene);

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
