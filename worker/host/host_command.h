// The host's command line as a template: the arguments given for the host, with the startup
// script's place marked, so that one worker starts the stand-in host or 3ds Max itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// Marks the startup script's place in a host argument.
inline constexpr std::string_view kScriptPlace = "{script}";

/// The host's arguments for the startup script `script`: each `{script}` in `args` becomes the
/// script's path; when no argument has one, "--script" and the path follow them (the stand-in
/// host's own form).
std::vector<std::string> host_arguments(const std::vector<std::string>& args,
                                        const std::string& script);

}  // namespace brimvault::worker
