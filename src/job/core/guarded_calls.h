// Guarded host calls: every call into the host that may fault inside a job runs under a guard
// whose filter leaves a crash report in the job state and traps hardware faults, which then
// come back as guard text instead of taking the host process down.
// Errors: a trapped fault becomes guard text and the call's trap result; thrown exceptions
// pass through unchanged (after leaving their report in lastCrashReport).
#pragma once

#include <cstdint>
#include <string>

#include "host/sdk/max.h"
#include "job/core/job_state.h"
#include "support/crash_report.h"

namespace brimvault {

/// Runs `body` under a guard filtered as every guard of the module is: the report of each
/// exception that reaches the filter replaces state.lastCrashReport once the guard has resumed
/// (or before a thrown exception goes on), and only the fifteen hardware codes are trapped.
CrashGuardResult run_under_crash_filter(JobState& state, platform::FunctionRef body);

/// "Trapped SEH Exception in " + guard_name + "(): " + the name of `code`.
std::string guard_text_for(const char* guard_name, std::uint32_t code);

/// The error text of a non-empty guard text: the guard text, a line feed and the crash report.
std::string guard_failure_text(const JobState& state, const std::string& guard_text);

/// Clears `guard_text`, runs `call` under the crash filter and returns its result; when a fault
/// is trapped, sets `guard_text` for `guard_name` and returns `trap_result`. RenderTask guards its
/// frame as guarded_host_call<std::uint16_t>(state, "RenderFrame", 1, guard_text, ...).
template <typename Result, typename Call>
Result guarded_host_call(JobState& state, const char* guard_name, Result trap_result,
                         std::string& guard_text, Call&& call) {
  guard_text.clear();
  Result result = trap_result;
  const CrashGuardResult guard = run_under_crash_filter(state, [&] { result = call(); });
  if (!guard.trapped) return result;
  guard_text = guard_text_for(guard_name, guard.code);
  return trap_result;
}

/// As above for a call without a result.
template <typename Call>
void guarded_host_call(JobState& state, const char* guard_name, std::string& guard_text,
                       Call&& call) {
  guard_text.clear();
  const CrashGuardResult guard = run_under_crash_filter(state, [&] { call(); });
  if (guard.trapped) guard_text = guard_text_for(guard_name, guard.code);
}

/// The host's scene load under the LoadFromFile guard; false when the load failed or faulted.
bool guarded_load_from_file(JobState& state, const std::wstring& fileName, unsigned long flags,
                            std::string& guard_text);

/// The host's open-current-renderer under the OpenCurRenderer guard; 0 when refused or faulted.
int guarded_open_cur_renderer(JobState& state, INode* cameraNode, ViewExp* view, RendType type,
                              int width, int height, std::string& guard_text);

/// The host's close-current-renderer under the CloseCurRenderer guard.
void guarded_close_cur_renderer(JobState& state, std::string& guard_text);

/// The open renderer's render-frame call under the CurRendererRenderFrame guard; 0 when it
/// failed or faulted.
int guarded_cur_renderer_render_frame(JobState& state, TimeValue t, Bitmap* bitmap,
                                      RendProgressCallback* progress, float frameDuration,
                                      ViewParams* view, Box2* region, std::string& guard_text);

}  // namespace brimvault
