/*
 * Runs host calls that may fault so that a trapped fault comes back as text. Each wrapper hands
 * guarded_host_call a guard name, a trap result and a lambda, which runs through
 * run_under_crash_filter with state.lastCrashReport as the place for the report. Callers test
 * guard_text first and then build the message with guard_failure_text.
 */
#include "job/core/guarded_calls.h"

namespace brimvault {

CrashGuardResult run_under_crash_filter(JobState& state, platform::FunctionRef body) {
  return guarded_call_with_crash_report(body, state.lastCrashReport);
}

std::string guard_text_for(const char* guard_name, std::uint32_t code) {
  return std::string("Trapped SEH Exception in ") + guard_name + "(): " + exception_name(code);
}

// Call this before the next guarded call: lastCrashReport holds one report, and a later exception
// replaces it.
std::string guard_failure_text(const JobState& state, const std::string& guard_text) {
  return guard_text + "\n" + state.lastCrashReport;
}

bool guarded_load_from_file(JobState& state, const std::wstring& fileName, unsigned long flags,
                            std::string& guard_text) {
  // A load that merely fails also gives false, so only a non-empty guard_text tells a fault from
  // it.
  return guarded_host_call(state, "LoadFromFile", false, guard_text, [&] {
    return GetCOREInterface8()->LoadFromFile(fileName.c_str(), flags);
  });
}

int guarded_open_cur_renderer(JobState& state, INode* cameraNode, ViewExp* view, RendType type,
                              int width, int height, std::string& guard_text) {
  return guarded_host_call(state, "OpenCurRenderer", 0, guard_text, [&] {
    return GetCOREInterface()->OpenCurRenderer(cameraNode, view, type, width, height);
  });
}

void guarded_close_cur_renderer(JobState& state, std::string& guard_text) {
  guarded_host_call(state, "CloseCurRenderer", guard_text,
                    [&] { GetCOREInterface()->CloseCurRenderer(); });
}

int guarded_cur_renderer_render_frame(JobState& state, TimeValue t, Bitmap* bitmap,
                                      RendProgressCallback* progress, float frameDuration,
                                      ViewParams* view, Box2* region, std::string& guard_text) {
  return guarded_host_call(state, "CurRendererRenderFrame", 0, guard_text, [&] {
    return GetCOREInterface()->CurRendererRenderFrame(t, bitmap, progress, frameDuration, view,
                                                      region);
  });
}

}  // namespace brimvault
