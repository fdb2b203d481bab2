// The standard streams of a host the worker starts: stdin from /dev/null, stdout and stderr into
// a pipe that a thread of the worker copies on - to the host output file or the worker's stderr -
// with the token hidden. No other descriptor of the worker reaches the host, whether the worker
// opened it or inherited it.
//
// A thread rather than the worker's io_context: the worker sends on the session socket with
// blocking writes, and runs its loop only while it waits, so a host blocked on a full pipe could
// stall both sides. The thread always reads.
// Errors: the constructor throws std::runtime_error when the output file or the pipe cannot be
// opened.
#pragma once

#include "worker/host/private_files.h"

#include <boost/process/extend.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace brimvault::worker {

class HostStreams {
 public:
  /// Streams whose output goes to `output` (the umask's mode; emptied first unless `append`), or to
  /// the worker's stderr when it is empty, with `token` hidden.
  HostStreams(const std::optional<std::filesystem::path>& output, bool append, std::string token);
  /// Finishes, as finish() does.
  ~HostStreams();
  HostStreams(const HostStreams&) = delete;
  HostStreams& operator=(const HostStreams&) = delete;

  /// The Boost.Process initializer that sets the child's streams and marks every other
  /// descriptor close-on-exec.
  auto child_setup() const {
    return boost::process::extend::on_exec_setup([this](auto& exec) {
      if (const int error = prepare_child()) {
        exec.set_error(std::error_code(error, std::system_category()),
                       "cannot set up the host's streams");
      }
    });
  }

  /// Call once the host has started: closes the child's ends here and starts copying.
  void started();
  /// Copies on what the host has written so far, then stops. Call it once the host has exited.
  void finish();

 private:
  // Runs in the child between fork and exec: nothing that allocates. Returns 0 or errno.
  int prepare_child() const noexcept;

  std::string token_;
  UniqueFd input_;         // /dev/null, the child's stdin
  UniqueFd child_output_;  // the pipe's writing end, the child's stdout and stderr
  UniqueFd source_;        // the pipe's reading end
  UniqueFd destination_;   // the output file, or the worker's stderr; none discards
  UniqueFd stop_;          // an eventfd that tells the copying thread to finish
  std::thread relay_;
};

}  // namespace brimvault::worker
