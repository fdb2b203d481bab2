// The command dispatcher: splits each command line from the farm worker, logs it, runs the
// command and sends the command's own replies on the session socket.
// Errors: what a command owns becomes an "ERROR: " reply; tokenizer, script and socket errors
// and a bad OverrideSaveFile value leave Dispatch for the session to report.
#pragma once

#include <string>

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// Runs one command line against `state`, replying on `session`; an empty line or an unknown
/// command word gets the unexpected-command reply; a line holding a NUL character is not run
/// and gets a reply naming its command word and the NUL's position (1-based).
void Dispatch(JobState& state, const std::wstring& commandLine, win32::simple_socket& session);

/// As above, for a caller that has the line's narrow text for the log at hand already.
void Dispatch(JobState& state, const std::wstring& commandLine, const std::string& narrow_line,
              win32::simple_socket& session);

}  // namespace brimvault
