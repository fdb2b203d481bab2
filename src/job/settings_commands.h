// The settings commands: they set up the job state and answer only when something is wrong.
// Errors: wrong counts and bad numbers become "ERROR: " replies or log lines as each command
// has it; an OverrideSaveFile value other than 0 or 1 throws boost::bad_lexical_cast.
#pragma once

#include <string_view>

#include "job/command_support.h"

namespace brimvault {

class JobState;

/// A settings command: changes `state` from the command's fields, replying on `session` only
/// for errors.
using SettingsHandler = void (*)(JobState& state, const CommandFields& fields,
                                 win32::simple_socket& session);

/// The handler of the settings command `word` (exact, case-sensitive), or null when `word`
/// names no settings command.
SettingsHandler FindSettingsCommand(std::wstring_view word);

}  // namespace brimvault
