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

/// "Trapped SEH Exception in " + guardName + "(): " + the name of `code`.
std::string guard_text_for(const char* guardName, std::uint32_t code);

/// The error text of a non-empty guard text: the guard text, a line feed and the crash report.
std::string guard_failure_text(const JobState& state, const std::string& guardText);

/// Clears `guardText`, runs `call` under the crash filter and returns its result; when a fault
/// is trapped, sets `guardText` for `guardName` and returns `trapResult`. RenderTask guards its
/// frame as guarded_host_call<std::uint16_t>(state, "RenderFrame", 1, guardText, ...).
template <typename Result, typename Call>
Result guarded_host_call(JobState& state, const char* guardName, Result trapResult,
                         std::string& guardText, Call&& call) {
  guardText.clear();
  Result result = trapResult;
  const CrashGuardResult guard = run_under_crash_filter(state, [&] { result = call(); });
  if (!guard.trapped) return result;
  guardText = guard_text_for(guardName, guard.code);
  return trapResult;
}

/// As above for a call without a result.
template <typename Call>
void guarded_host_call(JobState& state, const char* guardName, std::string& guardText,
                       Call&& call) {
  guardText.clear();
  const CrashGuardResult guard = run_under_crash_filter(state, [&] { call(); });
  if (guard.trapped) guardText = guard_text_for(guardName, guard.code);
}

/// The host's scene load under the LoadFromFile guard; false when the load failed or faulted.
bool guarded_load_from_file(JobState& state, const std::wstring& fileName, unsigned long flags,
                            std::string& guardText);

/// The host's open-current-renderer under the OpenCurRenderer guard; 0 when refused or faulted.
int guarded_open_cur_renderer(JobState& state, INode* cameraNode, ViewExp* view, RendType type,
                              int width, int height, std::string& guardText);

/// The host's close-current-renderer under the CloseCurRenderer guard.
void guarded_close_cur_renderer(JobState& state, std::string& guardText);

/// The open renderer's render-frame call under the CurRendererRenderFrame guard; 0 when it
/// failed or faulted.
int guarded_cur_renderer_render_frame(JobState& state, TimeValue t, Bitmap* bitmap,
                                      RendProgressCallback* progress, float frameDuration,
                                      ViewParams* view, Box2* region, std::string& guardText);

}  // namespace brimvault
