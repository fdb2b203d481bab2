// The settings commands: they set up the job state and answer only when something is wrong.
// Errors: wrong counts and bad numbers become "ERROR: " replies or log lines as each command
// has it; an OverrideSaveFile value other than 0 or 1 throws boost::bad_lexical_cast.
#pragma once

#include "job/command_support.h"

namespace brimvault {

/// The settings commands: each changes the job state from its fields, replying only for errors.
std::span<const CommandEntry> settings_commands();

}  // namespace brimvault
