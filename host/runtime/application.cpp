/*
 * Holds the process-wide application object behind the global interface getters: one scene with
 * its render settings, the current renderer, and the messages of the last load. A load parses the
 * file into a fresh scene and swaps it in only on success, so a refused file leaves the former
 * scene in place. Rendering needs a successful open first, which stores camera, view, type and
 * size; each frame call combines these with the scene's settings into a job for the renderer.
 * Swapping the scene ends the open state and drops the renderer, so the caller must open again.
 */
#include "host/runtime/application.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>

#include "host/runtime/frame_buffer.h"
#include "host/runtime/renderer.h"
#include "host/runtime/scene_file.h"
#include "host/runtime/text.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace brimvault::host {

namespace {

// Texts the default-action service records for each kind of load problem.
std::wstring problem_text(DWORD type, const std::wstring& name) {
  switch (type) {
    case TYPE_MISSING_EXTERNAL_FILES:
      return L"Missing external file: " + name;
    case TYPE_MISSING_DLL_FILES:
      return L"Missing plug-in DLL: " + name;
    case TYPE_MISSING_XREF_FILES:
      return L"Missing XRef file: " + name;
    default:
      return L"Missing map coordinates on: " + name;
  }
}

// 256 shifted left by 20 bits is 268435456 bytes, the number a refusal prints.
constexpr std::uint64_t kMaxSceneFileBytes = std::uint64_t{256} << 20;

void report_refusal(const MCHAR* fileName, const std::string& reason) {
  std::fprintf(stderr, "brimvault-host: scene file %s: %s\n", narrow(fileName).c_str(),
               reason.c_str());
  std::fflush(stderr);
}

// Plain files only: a FIFO would block the load for good and a device such as /dev/zero would
// be read until memory runs out. A file that cannot be opened is no scene, without a word.
bool read_file(const MCHAR* fileName, std::string& contents) {
  if (!fileName) return false;
  const platform::ErrorCode code =
      platform::read_whole_file(fileName, kMaxSceneFileBytes, contents);
  if (code == platform::kErrorSuccess) return true;
  if (code == platform::kErrorBadFileType) {
    report_refusal(fileName, "not a regular file");
  } else if (code == platform::kErrorFileTooLarge) {
    report_refusal(fileName, "larger than " + std::to_string(kMaxSceneFileBytes) + " bytes");
  }
  return false;
}

// A delay is slept in steps so that progress keeps coming while it lasts.
constexpr std::uint32_t kDelayStep = 250;

}  // namespace

Scene::Scene() : root(std::make_unique<Node>()) {
  // There is one view from the start, because GetActiveViewExp returns a reference and indexes the
  // list without a check.
  views.push_back(std::make_unique<View>());
  output.SetWidth(static_cast<WORD>(width));
  output.SetHeight(static_cast<WORD>(height));
}

Application::Application() : scene_(std::make_unique<Scene>()) {
  // GetAction and SetAction turn away a type without an entry, so it is this list that makes the
  // four types settable.
  for (const DWORD type : {TYPE_MISSING_EXTERNAL_FILES, TYPE_MISSING_DLL_FILES,
                           TYPE_MISSING_XREF_FILES, TYPE_MISSING_UVWS}) {
    actions_[type] = DEFAULTACTION_LOG_MSG;
  }
}

// The viewport window is left to the end of the process: the message queue's registry may
// already be gone when the application object is destroyed.
Application::~Application() = default;

void Application::replace_scene(std::unique_ptr<Scene> scene) {
  // A new scene drops the renderer without running its close.
  open_ = false;
  open_camera_ = nullptr;
  open_view_ = nullptr;
  // The renderer was built on the old scene, and the camera and view pointers may lead into it, so
  // they are dropped before the assignment below destroys that scene.
  renderer_.reset();
  scene_ = std::move(scene);
}

TimeValue Application::GetTime() {
  return scene_->time;
}

void Application::SetTime(TimeValue t, BOOL redraw) {
  scene_->time = t;
  if (!redraw) return;
  // The window is made on the first redraw and reused afterwards. The counter rises when the
  // window receives the paint message, not when it is posted here.
  if (viewport_window_ == 0) {
    viewport_window_ = platform::create_window([this](const platform::WindowMessage& message) {
      if (message.message == kPaintMessage) ++viewport_redraws_;
    });
  }
  platform::post_message({viewport_window_, kPaintMessage, 0, 0});
}

int Application::GetRendWidth() {
  return scene_->width;
}
void Application::SetRendWidth(int width) {
  scene_->width = width;
}
int Application::GetRendHeight() {
  return scene_->height;
}
void Application::SetRendHeight(int height) {
  scene_->height = height;
}
float Application::GetRendImageAspect() {
  return scene_->aspect;
}
void Application::SetRendImageAspect(float aspect) {
  scene_->aspect = aspect;
}
BitmapInfo& Application::GetRendFileBI() {
  return scene_->output;
}
BOOL Application::GetRendSaveFile() {
  return scene_->saveFile ? TRUE : FALSE;
}
void Application::SetRendSaveFile(BOOL save) {
  // Any nonzero BOOL counts as true and reads back as TRUE: setting 2 returns 1.
  scene_->saveFile = save != FALSE;
}
BOOL Application::GetSkipRenderedFrames() {
  return scene_->skipExisting ? TRUE : FALSE;
}
void Application::SetSkipRenderedFrames(BOOL skip) {
  scene_->skipExisting = skip != FALSE;
}

// Fills in only the fields below from the scene; the view argument is not used, and other fields
// keep the caller's values.
void Application::SetupRendParams(RendParams& params, ViewParams*, RendType type) {
  params.rendType = type;
  params.width = scene_->width;
  params.height = scene_->height;
  params.devAspect = scene_->aspect;
  params.saveFile = GetRendSaveFile();
}

INode* Application::GetRootNode() {
  return scene_->root.get();
}

namespace {
// Searches depth first: a child, then its descendants, then the next sibling. With duplicates, an
// X below the first child is found before an X that is the second child. The starting node itself
// is not compared, so the root cannot be found by name.
Node* find_by_name(Node& node, const std::wstring& name) {
  for (auto& child : node.children) {
    if (child->name == name) return child.get();
    if (Node* found = find_by_name(*child, name)) return found;
  }
  return nullptr;
}
}  // namespace

INode* Application::GetINodeByName(const MCHAR* name) {
  return name ? find_by_name(*scene_->root, name) : nullptr;
}

ViewExp& Application::GetActiveViewExp() {
  return *scene_->views[static_cast<std::size_t>(scene_->activeView)];
}

int Application::GetNumViewports() {
  return static_cast<int>(scene_->views.size());
}

ViewExp* Application::GetViewExpByIndex(int index) {
  if (index < 0 || index >= GetNumViewports()) return nullptr;
  return scene_->views[static_cast<std::size_t>(index)].get();
}

Renderer* Application::GetCurrentRenderer(bool createRendererIfItDoesntExist) {
  // Made on demand, so after a scene change this answers null until a caller asks for creation or
  // opens the renderer.
  if (!renderer_ && createRendererIfItDoesntExist) {
    renderer_ = std::make_unique<RaycastRenderer>(*scene_);
  }
  return renderer_.get();
}

int Application::OpenCurRenderer(INode* cameraNode, ViewExp* view, RendType type, int width,
                                 int height) {
  // Comes before the fault and the refusals, so a renderer exists even after an open that failed.
  GetCurrentRenderer(true);
  // Raised before any open state is written, so a fault leaves the previous state as it was.
  raise_fault(scene_->openFault, scene_->faultMessage);
  if (scene_->openRefuses || (!cameraNode && !view)) return 0;
  // These two checks are what allow CurRendererRenderFrame to use static_cast on the stored
  // pointers.
  if (cameraNode && !dynamic_cast<Node*>(cameraNode)) return 0;
  if (view && !dynamic_cast<View*>(view)) return 0;
  open_ = true;
  open_camera_ = cameraNode;
  open_view_ = view;
  open_type_ = type;
  // A width or height of zero or less stands for the scene's own.
  open_width_ = width > 0 ? width : scene_->width;
  open_height_ = height > 0 ? height : scene_->height;
  return 1;
}

int Application::CurRendererRenderFrame(TimeValue t, Bitmap* bitmap, RendProgressCallback* progress,
                                        float, ViewParams* view, Box2* region) {
  if (!open_ || !renderer_ || !bitmap) return 0;
  // The nearest frame, so that motion-blur passes on either side of a frame's time still count
  // as that frame.
  const long long ticks = scene_->ticksPerFrame;
  // Half a frame is added and the quotient rounded down, also below zero, where plain division
  // would round up. At 160 ticks per frame, time 310 gives 390 / 160 = 2; time -90 gives -10, then
  // -((10 + 159) / 160) = -1. The sum is in long long so that it cannot overflow an int. The ticks
  // per frame must not be zero.
  const long long shifted = static_cast<long long>(t) + ticks / 2;
  const int frame =
      static_cast<int>(shifted >= 0 ? shifted / ticks : -((-shifted + ticks - 1) / ticks));
  bool black = false;
  // A frame without an injection never touches a marker folder, as the test below stops at the
  // first condition. When the marker cannot be made, because it exists or for another reason, the
  // frame renders normally.
  const auto found = scene_->injections.find(frame);
  // Making the marker folder is the one step that succeeds only the first time, for any host.
  if (found != scene_->injections.end() &&
      (found->second.once.empty() || platform::create_directory(found->second.once) == 0)) {
    const Injection& injection = found->second;
    // Only the fail kind returns from here. Black and delay go on to the render below, one with a
    // flag for the job and the other merely later.
    switch (injection.kind) {
      case Injection::Kind::fail:
        return 0;
      case Injection::Kind::black:
        black = true;
        break;
      case Injection::Kind::fault:
        raise_fault(injection.fault, injection.message);
        break;
      case Injection::Kind::delay: {
        if (progress) progress->SetTitle(L"Rendering image...");
        // Rounded up so that the remainder gets a step: 600 ms gives 849 / 250 = 3 steps, which
        // sleep 250, 250 and 100 ms. A delay of 0 gives no step.
        const std::uint32_t steps = (injection.milliseconds + kDelayStep - 1) / kDelayStep;
        for (std::uint32_t i = 0; i < steps; ++i) {
          platform::sleep_ms(std::min(kDelayStep, injection.milliseconds - i * kDelayStep));
          if (progress) progress->Progress(static_cast<int>(i + 1), static_cast<int>(steps));
        }
        break;
      }
    }
  }

  RenderJob job;
  job.time = t;
  // The caller's view wins, then the camera given at open, then the opened view. The last branch
  // needs no null check, because an open with neither camera nor view is refused.
  if (view) {
    job.view = *view;
  } else if (open_camera_) {
    job.view = camera_view(*static_cast<Node*>(open_camera_), t);
  } else {
    job.view = static_cast<View*>(open_view_)->params_at(t);
  }
  job.imageWidth = open_width_;
  job.imageHeight = open_height_;
  job.pixelAspect = scene_->aspect;
  job.black = black;
  job.bitmap = bitmap;
  job.progress = progress;
  Box2 area(0, 0, bitmap->Width(), bitmap->Height());
  if (region) {
    if (open_type_ == RENDTYPE_REGIONCROP) {
      // In a crop the bitmap holds just the region, so drawing starts at its own corner and the
      // offsets tell where that corner lies in the full image. A region 200 by 100 at left 100,
      // top 50 gives offsets 100 and 50 and an area from 0, 0 to 200, 100, if the bitmap is that
      // large.
      job.offsetX = region->left;
      job.offsetY = region->top;
      area = Box2(0, 0, std::min(region->w(), bitmap->Width()),
                  std::min(region->h(), bitmap->Height()));
    } else {
      // Here the bitmap stands for the whole image, so the region keeps its position and is cut to
      // the bitmap: a left edge of -10 becomes 0.
      area = Box2(std::max(region->left, 0), std::max(region->top, 0),
                  std::min(region->right, bitmap->Width()),
                  std::min(region->bottom, bitmap->Height()));
    }
  } else if (bitmap->Width() != job.imageWidth || bitmap->Height() != job.imageHeight) {
    // A bitmap of another size gets the whole image at its own size.
    job.imageWidth = bitmap->Width();
    job.imageHeight = bitmap->Height();
  }
  // A region wholly outside ends up inverted after the cut: left 700 and right 800 on a bitmap 640
  // wide give right 640. Raising right to 700 makes the area empty instead of negative.
  area.right = std::max(area.right, area.left);
  area.bottom = std::max(area.bottom, area.top);
  job.area = area;
  for (auto& element : scene_->elements) {
    // An element without a bitmap has nowhere to write and is left out. The job gets plain
    // pointers; the scene keeps ownership.
    if (element->enabled && scene_->elementsActive && element->holder.bm) {
      job.elements.push_back(element.get());
    }
  }
  return renderer_->Render(job);
}

void Application::CloseCurRenderer() {
  if (!open_) return;
  // Raised while the renderer still counts as open, so after a fault here another close is not
  // skipped by the test above. The renderer object itself is kept for the next open.
  raise_fault(scene_->closeFault, scene_->faultMessage);
  open_ = false;
  open_camera_ = nullptr;
  open_view_ = nullptr;
}

void Application::FileReset(BOOL) {
  // The default actions and the viewport window outlast a reset; only the scene, the messages and
  // the file name go.
  replace_scene(std::make_unique<Scene>());
  messages_.clear();
  file_name_.clear();
}

bool Application::IsMaxFile(const MCHAR* fileName) {
  std::string contents;
  // The module asks this before it loads, so a refusal must say why here already.
  if (!read_file(fileName, contents)) return false;
  // The last argument turns exceptions off: broken JSON gives a discarded value, which is not an
  // object and so falls through to the refusal. Only the marker is tested, so LoadFromFile can
  // still refuse a file accepted here.
  const auto document = nlohmann::json::parse(contents, nullptr, false);
  if (document.is_object() && document.contains(kSceneMarker)) return true;
  report_refusal(fileName, document.is_discarded() ? "not a scene file: not JSON"
                                                   : std::string("not a scene file: no \"") +
                                                         kSceneMarker + "\" marker");
  return false;
}

bool Application::LoadFromFile(const MCHAR* fileName, unsigned long) {
  // Cleared before anything can fail, so a refused load leaves no messages from an earlier file,
  // although the earlier scene stays.
  messages_.clear();
  std::string contents;
  if (!read_file(fileName, contents)) return false;
  LoadProblems problems;
  std::unique_ptr<Scene> scene;
  try {
    scene = parse_scene(contents, problems);
  } catch (const std::exception& error) {
    report_refusal(fileName, error.what());
    return false;
  }
  // The fault and the failure flag are handled before the swap, so neither costs the caller the
  // current scene.
  raise_fault(problems.fault, problems.faultMessage);
  if (problems.fail) return false;
  replace_scene(std::move(scene));
  file_name_ = fileName;
  for (const auto& [type, names] : problems.missing) {
    // The action in force during the load decides; changing it later neither adds nor removes
    // messages.
    if (actions_[type] == DEFAULTACTION_IGNORE) continue;
    for (const std::wstring& name : names) messages_[type].push_back(problem_text(type, name));
  }
  // The gamma manager is global, so a scene that sets nothing leaves the values of an earlier one
  // in force.
  if (scene_->setsGamma) {
    gammaMgr.Enable(scene_->gammaEnabled);
    gammaMgr.SetFileInGamma(scene_->gammaIn);
    gammaMgr.SetFileOutGamma(scene_->gammaOut);
  }
  return true;
}

BOOL Application::GetRendUseActiveView() {
  return scene_->useActiveView ? TRUE : FALSE;
}
void Application::SetRendUseActiveView(BOOL useActive) {
  scene_->useActiveView = useActive != FALSE;
}
int Application::GetRendViewIndex() {
  return scene_->lockedView;
}
void Application::SetRendViewIndex(int index) {
  scene_->lockedView = index;
}

bool Application::GetAction(DWORD type, DWORD& action) {
  const auto found = actions_.find(type);
  if (found == actions_.end()) return false;
  action = found->second;
  return true;
}

void Application::SetAction(DWORD type, DWORD action, const MCHAR*, const MCHAR*) {
  // A type without an entry is ignored, not added.
  if (const auto found = actions_.find(type); found != actions_.end()) found->second = action;
}

int Application::GetMessageCount(DWORD type) {
  const auto found = messages_.find(type);
  return found == messages_.end() ? 0 : static_cast<int>(found->second.size());
}

const MCHAR* Application::GetMessageText(DWORD type, int index) {
  // GetMessageCount gives 0 for an unknown type, so the lookup below cannot add an entry. The
  // returned pointer lasts until the next load or reset clears the messages.
  if (index < 0 || index >= GetMessageCount(type)) return nullptr;
  return messages_[type][static_cast<std::size_t>(index)].c_str();
}

bool Application::split_alpha(const std::wstring& extension) const {
  // Lower case here and in set_split_alpha makes TGA and tga the same entry. The set belongs to
  // the scene and goes with it when another is loaded.
  return scene_->splitAlpha.contains(ascii_lower(extension));
}

void Application::set_split_alpha(const std::wstring& extension, bool split) {
  if (split) {
    scene_->splitAlpha.insert(ascii_lower(extension));
  } else {
    scene_->splitAlpha.erase(ascii_lower(extension));
  }
}

Application& application() {
  // Built on the first call, so other static objects can use it whatever their order of
  // construction.
  static Application app;
  return app;
}

}  // namespace brimvault::host

Interface* GetCOREInterface() {
  // The four getters return this same object under different interface types, so a change made
  // through one shows through the others.
  return &brimvault::host::application();
}
Interface8* GetCOREInterface8() {
  return &brimvault::host::application();
}
Interface11* GetCOREInterface11() {
  return &brimvault::host::application();
}
Interface14* GetCOREInterface14() {
  return &brimvault::host::application();
}

int GetTicksPerFrame() {
  return brimvault::host::application().scene().ticksPerFrame;
}
void SetTicksPerFrame(int ticks) {
  // Stored in the scene, so a load or reset replaces it. It must be nonzero, because the frame
  // number is found by dividing by it.
  brimvault::host::application().scene().ticksPerFrame = ticks;
}
