// The check every file a frame reports must pass before the frame counts as done: it exists on
// this node, is not empty and decodes as an image.
// Errors: check_output never throws; it returns the reason a file fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brimvault::worker {

/// The local path of a file name the module reported, mapped as the host maps Windows-form
/// paths (BRIMVAULT_DRIVES); nothing when its drive or server is not mapped.
std::optional<std::filesystem::path> local_path(const std::string& reported);

/// The local path of `reported` as text, or `reported` itself when its drive is not mapped: what
/// the person at this node can open.
std::string shown_path(const std::string& reported);

/// What keeps the file `reported` from being written on this node, naming it in both forms
/// (the module's and the local path): a drive not mapped, a folder missing, a file where a
/// folder should be, no permission. Nothing when no such cause is found.
std::optional<std::string> output_problem(const std::string& reported);

/// The same for a folder files are to be written into.
std::optional<std::string> folder_problem(const std::string& reported);

/// Returns nothing when `reported` is a readable, non-empty image; otherwise why it is not.
std::optional<std::string> check_output(const std::string& reported);

}  // namespace brimvault::worker
