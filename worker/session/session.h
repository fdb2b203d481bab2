// One farm session from the worker's side: listen, start the host, check the token, greet,
// send the commands, answer the farm requests, wait for the final replies, reap the host.
// Errors: the constructor throws std::runtime_error when it cannot listen; run() reports every
// fault of the session in the transcript and in its result, and does not throw.
#pragma once

#include "worker/host/startup.h"
#include "worker/host/supervisor.h"
#include "worker/wire/framing.h"
#include "worker/wire/job_info.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// How a session is set up.
struct SessionOptions {
  /// The port to listen on; an ephemeral port when empty.
  std::optional<std::uint16_t> port;
  /// The token the host must send first; a fresh random one when empty.
  std::optional<std::string> token;
  /// The answers to the module's farm requests.
  JobInfo job_info;
  /// Start the host on the startup script; otherwise announce port, token and script.
  bool launch = true;
  /// The host program, started as: host, host_args..., "--script", the startup script.
  std::filesystem::path host;
  /// Arguments put before "--script".
  std::vector<std::string> host_args;
  /// Where the host's stdout and stderr go, the token hidden: a file (0600), emptied first; the
  /// worker's stderr when empty.
  std::optional<std::filesystem::path> host_output;
  /// The longest wait for the connection, for each message and for the host's exit; zero
  /// waits without limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
};

/// Writes transcript lines: "< " received, "> " sent, "- " the worker's own notes; the further
/// lines of a message that holds line feeds are marked with "+" after the direction.
class Transcript {
 public:
  /// Writes to `out`, flushing after every line.
  explicit Transcript(std::ostream& out) : out_(out) {}

  /// From now on writes `token` as "[token]" wherever it appears.
  void hide(std::string token) { token_ = std::move(token); }

  /// Writes one message or note under `marker` ('<', '>' or '-').
  void write(char marker, std::string_view text);

 private:
  std::ostream& out_;
  std::string token_;
};

/// How a session ended, from best to worst.
enum class SessionResult {
  succeeded,       ///< every command succeeded and the host exited with code 0
  command_failed,  ///< the session ran to its end, but a command got an "ERROR: " reply
  session_failed,  ///< bad token, time-out, lost connection, session error, host died or failed
};

/// One session with one host; listens from construction on.
class WorkerSession {
 public:
  /// Listens on 127.0.0.1; throws std::runtime_error when the port cannot be bound and
  /// std::invalid_argument for a token that cannot go into the startup script.
  WorkerSession(SessionOptions options, std::ostream& transcript);
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  /// The port being listened on.
  std::uint16_t port() const { return port_; }

  /// The token the host must present.
  const std::string& token() const { return token_; }

  /// Runs the session with the command lines read from `commands`; without launching, first
  /// writes "port N", "token T" and "script PATH" lines to `announce`. Call it once.
  SessionResult run(std::istream& commands, std::ostream& announce);

 private:
  enum class Flow { keep_waiting, command_done, session_over };

  void start_host(const std::filesystem::path& script);
  bool accept_host();
  bool handshake();
  bool send_commands(std::istream& commands);
  bool await_reply(std::string_view line, ReplyTracker& tracker);
  void read_last_words();
  bool drain();
  Flow handle(const std::string& message, ReplyTracker* tracker, bool can_answer);
  void send(std::string_view message);
  void reap_host();
  void note_failure(std::string_view why);
  void note_command_failure(std::string_view command);

  SessionOptions options_;
  Transcript transcript_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<FramedConnection> connection_;
  std::string token_;
  std::string script_text_;
  std::uint16_t port_ = 0;
  PrivateDir private_dir_;
  std::unique_ptr<HostProcess> host_;
  bool session_failed_ = false;
  bool command_failed_ = false;
};

}  // namespace brimvault::worker
