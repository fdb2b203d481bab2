// The host supervisor: starts the host in a process group of its own that dies with the worker,
// watches it and ends it - politely, or by killing the whole group - and says how it ended. For
// a render job it also writes the fresh startup script and takes the connection and greeting.
// Errors: HostError (std::runtime_error) when a host cannot be started, connect or greet.
#pragma once

#include "worker/host/streams.h"
#include "worker/host/token_gate.h"
#include "worker/wire/framing.h"

#include <boost/asio/io_context.hpp>
#include <boost/process/child.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimvault::worker {

/// A host that could not be started, did not connect, or did not greet properly.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How one host process is started.
struct HostLaunch {
  /// Started as: program, args with each "{script}" the script's path, or program, args...,
  /// "--script", script when none has one (host_command.h).
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path script;
  /// Where its stdout and stderr go, with `token` hidden: a file (0600), emptied first unless
  /// `append`; the worker's stderr when empty.
  std::optional<std::filesystem::path> output;
  bool append = false;
  std::string token;
  /// The host's TMP, where the module writes its log; the worker's own when empty.
  std::optional<std::filesystem::path> tmp;
};

/// One host process. It runs in a process group of its own, so that a hung host goes down with
/// everything it started, and it dies with the worker, so that a worker killed outright leaves
/// no host behind.
class HostProcess {
 public:
  /// Starts the host; its exit is noticed while `io` runs. Throws HostError.
  HostProcess(boost::asio::io_context& io, const HostLaunch& launch);
  /// Kills the host's group and reaps it unless reap() has run.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  /// The host's process id, also its process group.
  pid_t pid() const { return pid_; }
  /// Turns true once the host has exited.
  const bool& exited() const { return *exited_; }
  /// Kills the host's whole process group.
  void kill_group();
  /// Runs `io` until the host has exited, kills what it left in its group, copies the rest of
  /// its output on and returns its wait status; later calls return the same.
  int reap();

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<bool> exited_ = std::make_shared<bool>(false);
  std::unique_ptr<HostStreams> streams_;
  std::optional<boost::process::child> child_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// How the hosts of a render job are started.
struct HostOptions {
  /// The host program, started as: program, args... with the startup script in the place
  /// "{script}" marks, or after "--script" at the end (host_command.h).
  std::filesystem::path program;
  std::vector<std::string> args;
  /// File (0600) that collects the stdout and stderr of every host started, appended to; the
  /// worker's stderr when empty. The token is hidden in both.
  std::optional<std::filesystem::path> output;
  /// The longest wait for a started host to connect and send its build stamp.
  std::chrono::milliseconds connect_timeout{std::chrono::minutes(5)};
  /// How connections to the job's port are let in; the token is each start's own.
  GateOptions gate;
  /// How long a host may take to exit after its connection closed, before it is killed.
  std::chrono::milliseconds exit_grace{std::chrono::seconds(10)};
};

/// One running host with its session connection.
class Host {
 public:
  /// Starts the host with its log and startup script in `folder` (made afresh, 0700) and waits
  /// for its connection and build stamp. `stop` ends the wait early. Throws HostError.
  Host(boost::asio::io_context& io, const HostOptions& options, std::filesystem::path folder,
       const std::function<bool()>& stop);
  /// Kills the host's process group if it is still running.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// The host's process id (also its process group).
  pid_t pid() const { return process_->pid(); }
  /// The token it had to send; what the host says is shown with it hidden.
  const std::string& token() const { return token_; }
  /// The build stamp it sent.
  const std::string& stamp() const { return stamp_; }
  /// The session connection.
  FramedConnection& connection() { return *connection_; }
  /// True once the host process has exited.
  bool exited() const { return process_->exited(); }

  /// Closes the connection, gives the host `exit_grace` (or `within`, when shorter) to exit,
  /// then kills its group; returns how it ended, as for finish().
  std::string stop(std::optional<std::chrono::milliseconds> within = std::nullopt);
  /// Kills the host's whole process group at once and returns how it ended.
  std::string kill();
  /// The last `count` lines of the module's log of this host, the token hidden (empty when
  /// there is none).
  std::vector<std::string> log_tail(std::size_t count) const;

 private:
  std::string reap();

  boost::asio::io_context& io_;
  HostOptions options_;
  std::filesystem::path folder_;
  std::string token_;
  std::unique_ptr<HostProcess> process_;
  std::unique_ptr<FramedConnection> connection_;
  std::string stamp_;
  std::optional<std::string> end_;
};

/// Describes a wait status: "exited with code N" or "was killed by signal N (SIGNAME)".
std::string describe_exit(int status);

}  // namespace brimvault::worker
