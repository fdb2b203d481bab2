// The script commands: run a MAXScript file or a script text for the worker and answer with
// its result.
// Errors: bad flags and results become "ERROR: " replies; script and socket errors leave the
// command for the session to report.
#pragma once

#include "job/command_support.h"

namespace brimvault {

/// ExecuteMaxScriptFile,file,set_frame,frame,return_string: runs the file, at the frame when
/// asked, and answers with its result.
void execute_max_script_file_command(JobState& state, const CommandFields& fields,
                                     win32::simple_socket& session);
/// ExecuteStringScript,frame,text: runs the text at the frame and answers with its String
/// result.
void execute_string_script_command(JobState& state, const CommandFields& fields,
                                   win32::simple_socket& session);

}  // namespace brimvault
