// The outcome of a render job, per frame and in all: what the summary table, the JSON file and
// the exit status are made from.
// Errors: none; these are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// Where a frame ended up.
enum class FrameStatus {
  done,          ///< rendered, and every file it reported passed the output check
  skipped,       ///< the scene skips existing frames, and the frame's existing file decodes
  failed,        ///< every attempt failed
  interrupted,   ///< the job was stopped while the frame rendered
  not_rendered,  ///< the job ended before the frame's turn
};

/// The word for a status, as the table and the JSON show it.
std::string_view status_word(FrameStatus status);

/// One frame of the job.
struct FrameResult {
  int frame = 0;
  FrameStatus status = FrameStatus::not_rendered;
  int attempts = 0;
  double wall_seconds = 0;                   ///< all attempts together
  std::optional<double> cpu_seconds;         ///< the host's CPU time, all attempts together
  std::optional<std::uint64_t> peak_memory;  ///< the host's highest peak over the attempts, bytes
  std::vector<std::string> files;            ///< as the module reported them; main output first
  std::vector<std::string> previews;         ///< the preview JPEGs written, in the same form
  std::string error;                         ///< why the last failed attempt failed
  bool resumed = false;                      ///< done by an earlier run, its files checked again

  bool operator==(const FrameResult&) const = default;
};

/// How the job as a whole ended; the order is the order of precedence for the exit status.
enum class JobEnd {
  completed,         ///< every frame had its turn (some may have failed)
  stopped_early,     ///< --stop-on-error
  scene_not_loaded,  ///< the scene could not be loaded: bad input, which no retry mends
  host_gave_up,      ///< the host could not be started or kept alive
  signalled,         ///< SIGINT or SIGTERM
};

/// The whole job.
struct JobResult {
  std::vector<FrameResult> frames;
  JobEnd end = JobEnd::completed;
  int signal = 0;  ///< the signal that stopped the job, for JobEnd::signalled
  std::string reason;
  double wall_seconds = 0;
  int host_starts = 0;
  bool running = false;  ///< a journal of a job still going: no end and no exit status yet
};

/// "1 frame", "2 frames": a count with its noun, plural with an s.
std::string counted(std::size_t count, std::string_view noun);

/// The worker's exit statuses, for `render` and `session` alike.
inline constexpr int kExitSucceeded = 0;     ///< every frame done; every command succeeded
inline constexpr int kExitFailed = 1;        ///< a frame not done; a command failed
inline constexpr int kExitUsage = 2;         ///< bad input, or a report that could not be written
inline constexpr int kExitHostFailed = 3;    ///< the host could not be started or kept alive
inline constexpr int kExitSignalBase = 128;  ///< plus the signal that stopped the job

/// The exit status: kExitSignalBase plus the signal, kExitHostFailed when the host gave up,
/// kExitUsage when the scene did not load, kExitFailed when a frame is neither done nor skipped,
/// kExitSucceeded otherwise.
int exit_code(const JobResult& result);

}  // namespace brimvault::worker
