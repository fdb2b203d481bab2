// The load-error policy and gamma of a job: the four ignore-missing flags become the host's
// default actions, the actions in force are reported before each frame, and the job's gamma
// settings are pushed into the host's gamma manager.
// Errors: none of their own; only a socket failure that the status lines do not swallow throws.
#pragma once

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// Sets the host's default action of the four load-problem types from the ignore-missing flags
/// (ignore, or the host's log or abort action) and logs one line per type.
void ApplyLoadErrorPolicy(JobState& state);

/// Sends the host's current action of each load-problem type as status lines, IGNORE or FAIL.
void ReportLoadErrorPolicy(JobState& state, win32::simple_socket& session);

/// With gamma correction on, enables the host's gamma manager and sets its file-in and
/// file-out gamma; otherwise leaves the host's gamma alone.
void ApplyGamma(JobState& state);

}  // namespace brimvault
