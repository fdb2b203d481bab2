// What the end-to-end tests and the case driver share: the command lines that start the worker
// and the host, built here and nowhere else, and a worker that stands waiting for a host.
// Errors: a program that cannot be started throws std::system_error.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvault::e2e {

/// A program to start without a shell, so no path or token is ever parsed as shell syntax.
struct Launch {
  /// The program, then its arguments.
  std::vector<std::string> args;
  /// Set as TMP: the module opens its log here, the host keeps its files here.
  std::filesystem::path tmp;
  /// Further variables set for the program.
  std::map<std::string, std::string> environment;
  /// The folder to start in; empty: this process's.
  std::filesystem::path folder;
  /// Where stdout goes, and stderr with it when `errorsToOutput`; empty: this process's.
  std::optional<std::filesystem::path> output;
  bool errorsToOutput = false;
  /// Where stderr goes when not to the output; empty: this process's.
  std::optional<std::filesystem::path> errors;
  /// The host traps the faults it is made to raise; under the sanitizers it must get them first,
  /// and what the trapped frames held is lost by design.
  bool trapsFaults = false;
};

/// A session of the worker that launches the host on its startup script.
struct WorkerSession {
  std::filesystem::path tmp;
  /// The folder the worker and the host start in; relative paths in the commands start here.
  std::filesystem::path folder;
  std::filesystem::path commands;
  std::optional<std::filesystem::path> jobInfo;
  /// The worker's transcript; the host's output goes to "host.txt" in `tmp`.
  std::filesystem::path transcript;
  /// Further variables set for the worker and so for the host.
  std::map<std::string, std::string> environment;
  bool trapsFaults = false;
  /// The token the host must send; empty: the worker makes a random one.
  std::string token;
};

/// The worker's command line with `args` after the program: a subcommand and its options.
Launch worker_launch(const std::vector<std::string>& args);

/// The host program's path.
std::string host_program();

/// The worker's command line for `session`; the worker's own output is dropped.
Launch session_launch(const WorkerSession& session);

/// The session of the end-to-end case in the folder `caseFolder`: its commands.txt, and its
/// job.json when it has one, run from that folder, with the transcript "transcript.txt" in `tmp`.
WorkerSession case_session(const std::filesystem::path& caseFolder,
                           const std::filesystem::path& tmp);

/// The host's command line for a startup `script`; its output and errors go to "host.txt" in
/// `tmp`.
Launch host_script_launch(const std::filesystem::path& tmp, const std::filesystem::path& script,
                          bool trapsFaults);

/// Starts `launch` and returns its process id; with `outputPipe` at 0 or above, stdout goes
/// there in place of its output.
pid_t start(const Launch& launch, int outputPipe = -1);

/// The exit status of `pid` once it has ended: 128 + the signal that killed it, -1 when it
/// cannot be waited for.
int wait(pid_t pid);

/// Starts `launch`, waits for it to end and returns its exit status: 128 + the signal that
/// killed it, -1 when it could not be waited for.
int execute(const Launch& launch);

/// The messages a session transcript shows the worker received after the build stamp, each
/// message's further lines joined back with line feeds.
std::vector<std::string> received(const std::string& transcript);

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
  int port() const { return port_; }
  /// Waits for the worker to end; returns its transcript.
  std::string finish();

 private:
  std::filesystem::path transcript_;
  FILE* output_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace brimvault::e2e
