// Shared plumbing of the end-to-end tests: temp folders, whole-file reads and writes, shell
// quoting, and a worker that stands waiting for a host to connect.
// Errors: a folder or worker that cannot be made throws std::system_error; file reads and writes
// are lenient (a missing file reads as empty) so a failed test still shows what it has.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace brimvault::e2e {

/// Makes a new, uniquely named folder under the system temp folder and returns its path.
std::filesystem::path MakeFolder();

/// Replaces the file at `path` with `text`, byte for byte.
void WriteFile(const std::filesystem::path& path, const std::string& text);

/// Returns the whole file at `path`, or an empty string when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

/// Returns `path` as one POSIX shell word, whatever characters it holds.
std::string ShellQuoted(const std::filesystem::path& path);

/// A worker session started without a host: it announces its port and waits for one to connect.
class StandingWorker {
 public:
  /// Starts the worker with `token` and the `commands` to serve; its files go to `folder`,
  /// named after `name`. Returns once the worker has announced its port or ended.
  StandingWorker(const std::filesystem::path& folder, const std::string& name,
                 const std::string& token, const std::string& commands);
  /// Waits for the worker to end.
  ~StandingWorker();
  StandingWorker(const StandingWorker&) = delete;
  StandingWorker& operator=(const StandingWorker&) = delete;

  /// The port the worker listens on, or 0 when it never announced one.
  int Port() const { return port_; }
  /// Waits for the worker to end; returns its transcript.
  std::string Finish();

 private:
  std::filesystem::path transcript_;
  FILE* output_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace brimvault::e2e
