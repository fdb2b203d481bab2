// The module's process-wide objects, made when the host loads the module and unmade, in reverse
// order, when it unloads it.
// Errors: access never fails.
#pragma once

namespace brimvault {

class JobState;
class BrimvaultInterface;

namespace win32 {
class simple_socket;
}

/// The one job state.
JobState& module_job_state();
/// The session socket, connected only while a farm session runs.
win32::simple_socket& module_session_socket();

}  // namespace brimvault
