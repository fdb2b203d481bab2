// The JSON report as a journal: written whole at the start of a job and after every frame, each
// time through a temporary file renamed over it, so that a task killed at any moment leaves a
// true report; and read back, so that a retried task renders only what is left.
// Errors: both throw std::runtime_error naming the file and what is wrong with it.
#pragma once

#include "worker/job/result.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// Replaces `file` with `text` so that a reader sees the old file or the new one, never a part:
/// a new file beside it (made with the umask's mode) renamed over it. A link is followed and its
/// target replaced; a device or pipe (/dev/stdout) is written as it stands.
void write_atomically(const std::filesystem::path& file, std::string_view text);

/// The frames the JSON report `file` records done (or skipped, their files already there), each
/// with its status, attempts, times and files.
std::vector<FrameResult> read_done_frames(const std::filesystem::path& file);

}  // namespace brimvault::worker
