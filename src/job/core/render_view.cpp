/*
 * Opens the host's renderer on a camera node or a view and closes it again. SetupRenderView resets
 * the multipass fields, lets open_for_camera or open_for_view make the guarded call, and checks
 * the guard text and the result before it sets rendererOpen. The camera node, the view and the
 * renderer class flags must already be in the state. While the renderer is open further calls
 * return at once, so the multipass choice made for the first frame holds until the renderer is
 * closed and opened again.
 */
#include "job/core/render_view.h"

#include <stdexcept>
#include <string>

#include "farm/farm_requests.h"
#include "host/sdk/max.h"
#include "job/core/frame_numbers.h"
#include "job/core/guarded_calls.h"
#include "job/core/job_state.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {
namespace {

using win32::simple_socket;

// A camera class that keeps its multipass settings on a child camera named "Multipass".
constexpr Class_ID kHolderCameraClass{0x399ee5f2, 0x584a71a8};
// A multipass effect the renderer computes in one pass of its own.
constexpr Class_ID kSinglePassEffectClass{0x6cc9546e, 0x0b1961b9};

// The count is 1 and not 0 because a render without multipass still takes one pass.
// multipassEffect keeps its old value, so a non-null effect does not show that multipass is on.
void multipass_off(JobState& state) {
  state.multipassEnabled = false;
  state.multipassPassCount = 1;
}

bool effect_enabled(CameraObject* camera, TimeValue t) {
  // The answer's validity is not used; the host only narrows it.
  Interval valid = NEVER;
  return camera->GetMultiPassEffectEnabled(t, valid) != FALSE;
}

// Evaluates the node at time t and returns null when it yields no object or something other than a
// camera. The super class test is what makes the downcast valid.
CameraObject* camera_at(INode* node, TimeValue t) {
  Object* object = node->EvalWorldState(t).obj;
  if (object == nullptr || object->SuperClassID() != CAMERA_CLASS_ID) return nullptr;
  return static_cast<CameraObject*>(object);
}

// The search goes on after a match, so of several children with this exact name the last one wins:
// among "Multipass", "Target", "Multipass" the third is returned.
INode* last_multipass_child(INode* camera) {
  INode* found = nullptr;
  for (int i = 0; i < camera->NumberOfChildren(); ++i) {
    INode* child = camera->GetChildNode(i);
    if (child != nullptr && std::wstring(child->GetName()) == L"Multipass") found = child;
  }
  return found;
}

void decide_holder_multipass(JobState& state, TimeValue t, simple_socket& session) {
  state.multipassHolderNode = last_multipass_child(state.cameraNode);
  if (state.multipassHolderNode == nullptr) return;
  log_and_send_stdout(
      L"Multipass plugin holder camera node " + std::wstring(state.multipassHolderNode->GetName()),
      session);
  CameraObject* holder = camera_at(state.multipassHolderNode, t);
  // Returning here keeps the single pass set by multipass_off. The null test has to come before
  // effect_enabled, which dereferences the camera.
  if (state.disableMultipass || holder == nullptr || !effect_enabled(holder, t)) return;
  state.multipassEnabled = true;
  state.multipassEffect = holder->GetIMultiPassCameraEffect();
  state.multipassPassCount = state.multipassEffect->GetTotalPasses(t);
}

// Needs a non-null state.cameraObject; open_for_camera throws before this call when the node is no
// camera.
void decide_camera_multipass(JobState& state, TimeValue t) {
  if (state.disableMultipass || !effect_enabled(state.cameraObject, t)) return;
  state.multipassEnabled = true;
  state.multipassEffect = state.cameraObject->GetIMultiPassCameraEffect();
  // This effect counts as one pass for every renderer. Multipass stays on only with
  // rendererClassC; otherwise it is switched off again and the pass count of 1 remains.
  if (state.multipassEffect->ClassID() == kSinglePassEffectClass) {
    state.multipassPassCount = 1;
    if (!state.rendererClassC) state.multipassEnabled = false;
  } else {
    state.multipassPassCount = state.multipassEffect->GetTotalPasses(t);
  }
}

int open_for_camera(JobState& state, int frame, std::string& guard_text, simple_socket& session) {
  const std::wstring node_name = state.cameraNode->GetName();
  log_and_send_stdout(L"Rendering camera node " + node_name, session);
  log_and_send_stdout(L"Checking multipass info for frame " + to_wstring(frame), session);
  // Throws for a frame whose time does not fit, before the renderer has been touched.
  const TimeValue t = frame_time(frame);
  state.cameraObject = camera_at(state.cameraNode, t);
  if (state.cameraObject == nullptr) {
    throw std::runtime_error("Camera node " + to_string(node_name) +
                             " is not a camera node - check that there are not other nodes or "
                             "groups in the scene that have the same name as the camera");
  }
  // Only the branch for rendererClassA assigns this, so a node found for an earlier camera would
  // otherwise stay in the state.
  state.multipassHolderNode = nullptr;
  if (state.rendererClassA && state.cameraObject->ClassID() == kHolderCameraClass) {
    decide_holder_multipass(state, t, session);
  } else {
    decide_camera_multipass(state, t);
  }
  log_and_send_stdout(L"Opening renderer", session);
  Interface* core = GetCOREInterface();
  // The host gets the camera node and a null view here, while open_for_view passes a null camera
  // and the view.
  return guarded_open_cur_renderer(state, state.cameraNode, nullptr,
                                   static_cast<RendType>(state.regionRenderType),
                                   core->GetRendWidth(), core->GetRendHeight(), guard_text);
}

int open_for_view(JobState& state, std::string& guard_text, simple_socket& session) {
  if (state.viewportLocked) {
    log_and_send_stdout(
        L"Rendering LOCKED viewport at index " + to_wstring(state.lockedViewportIndex), session);
  } else {
    log_and_send_stdout(L"Rendering viewport", session);
  }
  brimvault_log << "Rendering view at address " << hex_pointer(state.renderView) << std::endl;
  log_and_send_stdout(L"Opening renderer", session);
  Interface* core = GetCOREInterface();
  return guarded_open_cur_renderer(state, nullptr, state.renderView,
                                   static_cast<RendType>(state.regionRenderType),
                                   core->GetRendWidth(), core->GetRendHeight(), guard_text);
}

}  // namespace

void SetupRenderView(JobState& state, int frame, simple_socket& session) {
  if (state.rendererOpen) return;
  log_and_send_stdout(L"Setting up render parameters", session);
  GetCOREInterface()->SetupRendParams(state.renderParams, nullptr,
                                      static_cast<RendType>(state.regionRenderType));
  // Must come before the camera is examined: the decision helpers return early without writing the
  // fields, so a camera with its effect off would otherwise inherit the multipass state of an
  // earlier opening.
  multipass_off(state);
  std::string guard_text;
  const int opened = state.cameraNode != nullptr
                         ? open_for_camera(state, frame, guard_text, session)
                         : open_for_view(state, guard_text, session);
  // Tested before the result because a trapped fault also returns 0, and the general message below
  // would then hide the crash report.
  if (!guard_text.empty()) throw std::runtime_error(guard_failure_text(state, guard_text));
  if (opened == 0) throw std::runtime_error("Failed to open the max renderer.");
  log_and_send_stdout(state.multipassEnabled ? L"Multipass enabled" : L"Multipass disabled",
                      session);
  log_and_send_stdout(L"Rendering " + to_wstring(state.multipassPassCount) + L" passes", session);
  state.rendererOpen = true;
}

void CloseRenderer(JobState& state) {
  if (!state.rendererOpen) return;
  std::string guard_text;
  guarded_close_cur_renderer(state, guard_text);
  if (!guard_text.empty()) throw std::runtime_error(guard_failure_text(state, guard_text));
  state.rendererOpen = false;
}

}  // namespace brimvault
