// Job start and end: StartJob loads a scene under the job's load-error policy, gamma and path
// configuration, chooses the camera or view to render and notes the current renderer; EndJob
// closes the renderer and the job.
// Errors: every failure throws std::runtime_error with its complete message; what happened
// before the failure keeps its effect.
#pragma once

#include <string>

namespace brimvault {

class JobState;

/// The host's scene load flags for a job: no prompts, the file's units, its folder as the
/// current one.
inline constexpr unsigned long kJobLoadFlags = 14;

/// Starts a job on `fileName`, rendering `cameraName` (empty: the view's own camera, or the
/// view itself); throws std::runtime_error when the job cannot start.
void StartJob(JobState& state, const std::wstring& fileName, const std::wstring& cameraName);

/// Closes the renderer and ends the job; throws std::runtime_error when no job runs or the
/// renderer cannot be closed (the job then keeps running).
void EndJob(JobState& state);

/// StartJob under its guard; a trapped fault leaves guard text and the job not started.
void guarded_start_job(JobState& state, const std::wstring& fileName,
                       const std::wstring& cameraName, std::string& guard_text);

/// EndJob under its guard.
void guarded_end_job(JobState& state, std::string& guard_text);

}  // namespace brimvault
