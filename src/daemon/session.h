// The daemon session: connect to the farm worker, prove the token, answer its greeting with the
// build stamp, then serve its commands until it hangs up.
// Errors: run_session throws on every way out but the end of the loop; RunBrimvaultDaemon turns
// what escapes into a log line, an error line to the worker and a false result.
#pragma once

#include <string>

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// True while RunBrimvaultDaemon runs on the main thread; guards against re-entry.
extern bool daemon_running;

/// Serves one farm session on `session`; true when the worker closed the connection, false when
/// a session already runs or the session failed (then the socket is left closed).
bool RunBrimvaultDaemon(JobState& state, win32::simple_socket& session, int portNumber,
                        const std::wstring& token);

/// Makes a fault trapped inside the C or C++ runtime, which ends the process, leave its crash
/// report in the log and its error line on `session` first. RunBrimvaultDaemon calls it.
void report_runtime_faults_on(const win32::simple_socket& session);

/// Logs the exception being handled and, while `session` is connected, sends its one error
/// line, cut to what a frame carries; call it only inside a catch block. A failed send is
/// logged, not thrown.
void report_session_exception(win32::simple_socket& session);

/// run_session under the crash filter's guard: true when it returned, false when a fault was
/// trapped, with `guard_text` naming it ("SEH Exception trapped in 3ds max: " + its name) and the
/// crash report in state.lastCrashReport; thrown exceptions pass through.
bool run_session_guarded(JobState& state, win32::simple_socket& session, int portNumber,
                         const std::wstring& token, std::string& guard_text);

/// Connects, handshakes and runs the command loop; returns when the connection has closed and
/// throws std::runtime_error "Incorrect handshake with Quorvane plugin." or any escaping error.
void run_session(JobState& state, win32::simple_socket& session, int portNumber,
                 const std::wstring& token);

}  // namespace brimvault
