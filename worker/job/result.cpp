/*
 * Turns a job's outcome into words and numbers for display: a label for a frame's status, a
 * counted noun, and the process exit status.
 */
#include "worker/job/result.h"

namespace brimvault::worker {

std::string_view status_word(FrameStatus status) {
  switch (status) {
    case FrameStatus::done:
      return "done";
    case FrameStatus::skipped:
      return "skipped";
    case FrameStatus::failed:
      return "failed";
    case FrameStatus::interrupted:
      return "interrupted";
    case FrameStatus::not_rendered:
      break;
  }
  return "not rendered";
}

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

int exit_code(const JobResult& result) {
  // The job's own end outranks its frames: signal 2 gives 128 + 2 = 130 even when frames failed. A
  // stopped_early job gets its status from the frames below.
  if (result.end == JobEnd::signalled) return kExitSignalBase + result.signal;
  if (result.end == JobEnd::host_gave_up) return kExitHostFailed;
  if (result.end == JobEnd::scene_not_loaded) return kExitUsage;
  for (const FrameResult& frame : result.frames) {
    if (frame.status != FrameStatus::done && frame.status != FrameStatus::skipped) {
      return kExitFailed;
    }
  }
  return kExitSucceeded;
}

}  // namespace brimvault::worker
