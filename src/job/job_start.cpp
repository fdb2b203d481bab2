/*
 * Starts and ends a job in the host. StartJob resets the per-job settings, applies gamma and
 * load-error actions, checks and loads the scene, then picks the camera or view and notes the
 * renderer class. It sets jobRunning as its last step, so a load that fails does not mark a job as
 * running. EndJob undoes this by closing the renderer, resetting the scene and clearing the flag.
 * Steps report failure by throwing, and the guarded versions also turn hardware faults into guard
 * text.
 */
#include "job/job_start.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "host/sdk/fnpub/max_exception.h"
#include "host/sdk/max.h"
#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "job/core/load_error_policy.h"
#include "job/core/render_view.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {
namespace {

// Pairs a renderer's class ID with the JobState flag that stands for it, so note_renderer_class
// can set the flag without a branch per class.
struct RendererClass {
  Class_ID class_id;
  bool JobState::*flag;
};

// Tested in this order; the first match wins.
constexpr RendererClass kRendererClasses[] = {
    {Class_ID(0x52ad1c02, 0x112d2fbc), &JobState::rendererClassA},
    {Class_ID(0x73bab286, 0x77f8fd0c), &JobState::rendererClassB},
    {Class_ID(0x58f67d6c, 0x4fcf3bc3), &JobState::rendererClassC},
};

std::string quoted_path(const std::wstring& path) {
  return "\"" + to_string(path) + "\"";
}

// The settings a job takes afresh; everything else persists across jobs.
void reset_job_settings(JobState& state) {
  // Settings reset here must be sent after StartJob, or the reset wipes them. Gamma, the ignore
  // flags and the path configuration are not reset and are read during the start, so they must be
  // sent before it.
  state.restartRendererMode = false;
  state.frameNumberBase = 0;
  // True here although JobState starts with false. allowAltOutput and blackPixelThreshold also get
  // job values, true and 0.1, that differ from their load-time false and 0.0.
  state.showFrameBuffer = true;
  state.removePadding = false;
  state.localRendering = false;
  state.overrideOutputFilename = false;
  state.overrideElementFilenames = false;
  state.overrideSaveFile = false;
  state.saveFile = false;
  state.failOnBlackFrames = false;
  state.blackPixelPercentage = 0;
  state.blackPixelThreshold = 0.1f;
  state.blackFramesCheckRenderElements = false;
  state.useJpegOutput = false;
  state.jpegOutputPath.clear();
  state.allowAltOutput = true;
  state.regionRenderType = 0;
  state.regionRendering = false;
  state.regionLeft = 0;
  state.regionTop = 0;
  state.regionRight = 0;
  state.regionBottom = 0;
  state.regionPadding = 0;
  state.regionOverLeft = 0;
  state.regionOverTop = 0;
  state.regionOverRight = 0;
  state.regionOverBottom = 0;
  // All three are cleared because note_renderer_class only ever sets a flag; a job with another
  // renderer would otherwise end up with two of them true.
  state.rendererClassA = false;
  state.rendererClassB = false;
  state.rendererClassC = false;
}

void apply_path_configuration(JobState& state) {
  if (!state.usePathConfigFile) return;
  IPathConfigMgr* manager = IPathConfigMgr::GetPathConfigMgr();
  if (state.mergePathConfigFile) {
    brimvault_log << "Merging alternate path config file " << to_string(state.pathConfigFile)
                  << std::endl;
    manager->MergePathConfigFile(state.pathConfigFile.c_str());
  } else {
    brimvault_log << "Loading alternate path config file " << to_string(state.pathConfigFile)
                  << std::endl;
    manager->LoadPathConfigFile(state.pathConfigFile.c_str());
  }
}

void load_scene(JobState& state, const std::wstring& fileName) {
  std::string guard_text;
  bool loaded = false;
  try {
    // The guard traps hardware faults only. Thrown exceptions pass through it, which is why the
    // catch blocks below are needed as well.
    loaded = guarded_load_from_file(state, fileName, kJobLoadFlags, guard_text);
  } catch (const std::exception& error) {
    brimvault_log << "catch(std::exception& e) from LoadFromFile()" << std::endl;
    throw std::runtime_error(
        std::string("Caught an exception in GetCOREInterface()->LoadFromFile(): ") + error.what());
  } catch (const MAXException& error) {
    brimvault_log << "catch(MAXException& e) from LoadFromFile()" << std::endl;
    throw std::runtime_error("Caught a MAXException in GetCOREInterface()->LoadFromFile(): " +
                             to_string(error.message));
  } catch (...) {
    // The command handlers catch only std::exception, so anything else thrown by the load has to
    // be converted here to reach the worker as an error reply.
    brimvault_log << "catch(...) from LoadFromFile()" << std::endl;
    throw std::runtime_error("3ds max crashed in GetCOREInterface()->LoadFromFile(): " +
                             quoted_path(fileName));
  }
  // Comes before the test of loaded, which is false after a trapped fault too; the other order
  // would lose the crash report.
  if (!guard_text.empty()) throw std::runtime_error(guard_failure_text(state, guard_text));
  if (!loaded) {
    brimvault_log << "LoadFromFile() returned failure" << std::endl;
    throw std::runtime_error("Failed to load max file: " + quoted_path(fileName));
  }
}

void fail_on_missing_xrefs() {
  DefaultActionSys* actions = GetCOREInterface()->GetDefaultActionSys();
  // Checked apart from the load's own result, so a load that reported success still fails the job
  // when the host has noted a missing XREF.
  if (actions->GetMessageCount(TYPE_MISSING_XREF_FILES) <= 0) return;
  // Only the first message goes into the error, and a null text is replaced by an empty one before
  // the conversion.
  const MCHAR* message = actions->GetMessageText(TYPE_MISSING_XREF_FILES, 0);
  throw std::runtime_error(to_string(message ? message : L""));
}

void choose_render_view(JobState& state, const std::wstring& cameraName) {
  // Cleared first because the node belongs to an earlier scene, and the test further down would
  // take it for this job's camera.
  state.cameraNode = nullptr;
  // A locked viewport takes precedence: cameraName is looked up only when the scene renders its
  // active view, so under a lock the named camera is ignored without an error.
  state.viewportLocked = !state.coreInterface11->GetRendUseActiveView();
  if (!state.viewportLocked) {
    state.renderView = &state.coreInterface->GetActiveViewExp();
    brimvault_log << "Got the active viewport: " << hex_pointer(state.renderView) << std::endl;
    if (!cameraName.empty()) {
      INode* node = state.coreInterface->GetINodeByName(cameraName.c_str());
      if (node == nullptr) {
        throw std::runtime_error("Scene does not contain render camera " + quoted_path(cameraName));
      }
      state.cameraNode = node;
    }
  } else {
    state.lockedViewportIndex = state.coreInterface14->GetRendViewIndex();
    brimvault_log << "Viewport " << state.lockedViewportIndex << " is locked" << std::endl;
    state.renderView = state.coreInterface->GetViewExpByIndex(state.lockedViewportIndex);
    brimvault_log << "Got the locked viewport: " << hex_pointer(state.renderView) << std::endl;
    // A scene may lock rendering to a view it does not have; nothing could be rendered.
    if (state.renderView == nullptr) {
      throw std::runtime_error("Scene has no viewport " + to_string(state.lockedViewportIndex) +
                               " to render");
    }
  }
  // A camera found by name wins over the camera of the viewport.
  if (state.cameraNode != nullptr) return;
  // When the view has no camera either, cameraNode stays null, and SetupRenderView then opens the
  // renderer on renderView itself.
  if (INode* view_camera = state.renderView->GetViewCamera()) {
    state.cameraNode = view_camera;
    brimvault_log << "Rendering viewport with camera: " << to_string(view_camera->GetName())
                  << std::endl;
  } else {
    brimvault_log << "Viewport is not a camera, so its current view will be rendered" << std::endl;
  }
}

void note_renderer_class(JobState& state) {
  Renderer* renderer = state.coreInterface->GetCurrentRenderer(true);
  // With no renderer, or one that matches no row, all three class flags stay false and the job
  // goes on.
  if (renderer == nullptr) return;
  const Class_ID current = renderer->ClassID();
  for (const RendererClass& known : kRendererClasses) {
    if (known.class_id == current) {
      // The member access binds before the pointer-to-member operator, so this sets the state flag
      // that the matching row points to.
      state.*known.flag = true;
      return;
    }
  }
}

}  // namespace

void StartJob(JobState& state, const std::wstring& fileName, const std::wstring& cameraName) {
  // Fetched before the other steps because they call the host through these pointers, as EndJob
  // does later.
  state.coreInterface = GetCOREInterface8();
  state.coreInterface11 = GetCOREInterface11();
  state.coreInterface14 = GetCOREInterface14();
  brimvault_log << "StartJob begin" << std::endl;
  reset_job_settings(state);
  if (state.jobRunning) throw std::runtime_error("StartJob called when job was already running.");

  brimvault_log << "setting up gamma settings" << std::endl;
  ApplyGamma(state);
  brimvault_log << "setting up default actions" << std::endl;
  ApplyLoadErrorPolicy(state);
  // Has to precede the load, so that the host has the job's path configuration while it looks for
  // the scene's files.
  apply_path_configuration(state);

  brimvault_log << "Checking max file validity..." << std::endl;
  if (!state.coreInterface->IsMaxFile(fileName.c_str())) {
    throw std::runtime_error("Invalid max file: " + quoted_path(fileName));
  }
  brimvault_log << "Trying to load max file..." << std::endl;
  load_scene(state, fileName);
  fail_on_missing_xrefs();

  brimvault_log << "Successfully loaded the max file" << std::endl;
  brimvault_log << "setting up gamma settings again, just to ensure they're set" << std::endl;
  // The first round governs the load itself; this second one puts the job's values back in case
  // loading the scene changed them.
  ApplyGamma(state);
  brimvault_log << "setting up default actions again, just to ensure they're set" << std::endl;
  ApplyLoadErrorPolicy(state);

  choose_render_view(state, cameraName);
  note_renderer_class(state);
  state.jobRunning = true;
}

void EndJob(JobState& state) {
  if (!state.jobRunning) {
    throw std::runtime_error("EndJob called when consistency check flag jobRunning was not set");
  }
  // The renderer is closed while the scene is still loaded. If closing throws, the reset is
  // skipped and jobRunning stays true, so EndJob can be called again.
  CloseRenderer(state);
  // The argument suppresses the host's save prompt, which would otherwise hold up the reset until
  // somebody answered it.
  state.coreInterface->FileReset(1);
  // The effect came from a camera of the scene just reset, so the pointer must not outlive it.
  state.multipassEffect = nullptr;
  state.jobRunning = false;
}

void guarded_start_job(JobState& state, const std::wstring& fileName,
                       const std::wstring& cameraName, std::string& guard_text) {
  // Exceptions thrown by StartJob pass through the guard, so a caller needs both a catch block and
  // a test of guard_text.
  guarded_host_call(state, "StartJob", guard_text, [&] { StartJob(state, fileName, cameraName); });
}

void guarded_end_job(JobState& state, std::string& guard_text) {
  guarded_host_call(state, "EndJob", guard_text, [&] { EndJob(state); });
}

}  // namespace brimvault
