// The process environment and the machine's well-known folders.
// Errors: a value or folder that cannot be had is nullopt or empty; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvault::platform {

/// The variable's value (set but empty counts as set), or nullopt. On POSIX, TMP has its
/// Windows meaning, a per-user temp folder: TMP, else TMPDIR, else /tmp/brimvault-<uid>, made
/// 0700 when missing and given only while it is a folder (not a link) that the user owns and
/// nobody else may enter.
std::optional<std::wstring> get_environment(std::wstring_view name);

/// SHGetFolderPathW(CSIDL_COMMON_APPDATA): on POSIX BRIMVAULT_PROGRAMDATA when set, else
/// /var/tmp. Empty when it cannot be obtained.
std::wstring common_app_data_folder();

/// The program's arguments as UTF-8: on POSIX `argv` as it stands; on Windows the process's
/// wide command line (GetCommandLineW), since `argv` is in the ANSI code page and loses what
/// it lacks.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace brimvault::platform
