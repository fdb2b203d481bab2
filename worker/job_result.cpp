/*
 * Turns a job's result into the words shown for its frames and the exit code of the process.
 */
#include "worker/job_result.h"

namespace brimvault::worker {

std::string_view status_word(FrameStatus status) {
  switch (status) {
    case FrameStatus::done:
      return "done";
    case FrameStatus::failed:
      return "failed";
    case FrameStatus::interrupted:
      return "interrupted";
    case FrameStatus::not_rendered:
      break;
  }
  return "not rendered";
}

int exit_code(const JobResult& result) {
  // Checked before the frames, so a job stopped by SIGTERM (15) returns 143 whatever its frames
  // say.
  if (result.end == JobEnd::signalled) return 128 + result.signal;
  if (result.end == JobEnd::host_gave_up) return 3;
  for (const FrameResult& frame : result.frames) {
    if (frame.status != FrameStatus::done) return 1;
  }
  return 0;
}

}  // namespace brimvault::worker
