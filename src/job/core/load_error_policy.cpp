/*
 * Turns the job's ignore flags into the host's default actions, reads those actions back as status
 * lines, and copies the job's gamma into the host. One table drives both the setting and the
 * reporting, so a row added there takes part in both. The values in force live in the host, so a
 * changed flag or gamma setting has no effect until the matching Apply function runs again.
 */
#include "job/core/load_error_policy.h"

#include "farm/farm_requests.h"
#include "host/sdk/max.h"
#include "job/core/job_state.h"
#include "support/log.h"

namespace brimvault {
namespace {

struct LoadProblemType {
  DWORD type;
  // A pointer to member lets one loop read a different JobState flag for each row.
  bool JobState::*ignore;
  // Used when the flag is false: missing XREFs log and abort, the other three types only log.
  DWORD action_when_not_ignored;
  const char* ignored_line;
  const char* not_ignored_line;
  const wchar_t* report_prefix;
};

// The host is told, and asked, in this order.
constexpr LoadProblemType kLoadProblemTypes[] = {
    {TYPE_MISSING_EXTERNAL_FILES, &JobState::ignoreMissingExternalFiles, DEFAULTACTION_LOG_MSG,
     "Ignoring missing external file errors", "Not ignoring missing external file errors",
     L"  TYPE_MISSING_EXTERNAL_FILES = "},
    {TYPE_MISSING_UVWS, &JobState::ignoreMissingUVWs, DEFAULTACTION_LOG_MSG,
     "Ignoring missing UVW cooridinate errors", "Not ignoring missing UVW cooridinate errors",
     L"  TYPE_MISSING_UVWS = "},
    {TYPE_MISSING_DLL_FILES, &JobState::ignoreMissingDLLs, DEFAULTACTION_LOG_MSG,
     "Ignoring missing DLL errors", "Not ignoring missing DLL errors",
     L"  TYPE_MISSING_DLL_FILES = "},
    {TYPE_MISSING_XREF_FILES, &JobState::ignoreMissingXREFs, DEFAULTACTION_LOG_ABORT,
     "Ignoring missing XREF errors", "Not ignoring missing XREF errors",
     L"  TYPE_MISSING_XREF_FILES = "},
};

}  // namespace

void ApplyLoadErrorPolicy(JobState& state) {
  DefaultActionSys* actions = GetCOREInterface()->GetDefaultActionSys();
  for (const LoadProblemType& problem : kLoadProblemTypes) {
    const bool ignore = state.*problem.ignore;
    actions->SetAction(problem.type,
                       ignore ? DEFAULTACTION_IGNORE : problem.action_when_not_ignored, nullptr,
                       nullptr);
    brimvault_log << (ignore ? problem.ignored_line : problem.not_ignored_line) << std::endl;
  }
}

// Asks the host instead of reading the flags, so the lines show a change made since the policy was
// applied.
void ReportLoadErrorPolicy(JobState&, win32::simple_socket& session) {
  DefaultActionSys* actions = GetCOREInterface()->GetDefaultActionSys();
  log_and_send_stdout(L"Checking default actions", session);
  // One variable for all four reads: a type the host does not know reports the one before.
  DWORD action = 0;
  for (const LoadProblemType& problem : kLoadProblemTypes) {
    actions->GetAction(problem.type, action);
    // Every action other than ignore is shown as FAIL, even DEFAULTACTION_LOG_MSG, which only
    // logs.
    log_and_send_stdout(std::wstring(problem.report_prefix) +
                            (action == DEFAULTACTION_IGNORE ? L"IGNORE" : L"FAIL"),
                        session);
  }
}

void ApplyGamma(JobState& state) {
  if (!state.gammaCorrection) return;
  gammaMgr.Enable(1);
  gammaMgr.SetFileInGamma(state.gammaIn);
  gammaMgr.SetFileOutGamma(state.gammaOut);
}

}  // namespace brimvault
