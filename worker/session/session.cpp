/*
 * Runs one conversation with a host over a local TCP connection and judges how it went. The
 * constructor listens and builds the startup script; run then starts or announces the host,
 * accepts one connection, checks the token, sends the commands one at a time, half-closes and
 * reads to the end. Incoming messages after the handshake pass through handle, which answers
 * requests and tells the waiting loop whether to go on. Failures are recorded in two flags that
 * are never cleared, and run turns them into the result after the host has been reaped.
 */
#include "worker/session/session.h"

#include "worker/host/hidden_token.h"
#include "worker/wire/protocol.h"

#include <boost/asio/ip/address_v4.hpp>

#include <sys/wait.h>

#include <stdexcept>

namespace brimvault::worker {

namespace asio = boost::asio;
using asio::ip::tcp;

void Transcript::write(char marker, std::string_view raw) {
  // The token is hidden in the whole message before it is split into lines, so the search sees the
  // text unbroken.
  const std::string hidden = hide_token(raw, token_);
  std::string_view text = hidden;
  const char first[] = {marker, ' ', '\0'};
  const char more[] = {marker, '+', ' ', '\0'};
  // "a\nb" received comes out as "< a" and "<+ b", so a line inside a message cannot pass for a
  // new one. An empty message still gets its one line.
  const char* prefix = first;
  for (;;) {
    const std::size_t end = text.find('\n');
    out_ << prefix << text.substr(0, end) << '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    prefix = more;
  }
  out_.flush();
}

WorkerSession::WorkerSession(SessionOptions options, std::ostream& transcript)
    : options_(std::move(options)), transcript_(transcript), acceptor_(io_) {
  token_ = options_.token ? *options_.token : make_token();
  // Set before anything is written, so no transcript line can show the token.
  transcript_.hide(token_);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options_.port.value_or(0));
  // One error code runs through the four steps: after a failure the rest are skipped and the first
  // reason is reported.
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // A fixed port must be usable again right after the previous run.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" +
                             std::to_string(options_.port.value_or(0)) + ": " + ec.message());
  }
  // Read back from the socket because port 0 lets the system choose at bind. The script carries
  // this number, so it can be made only now.
  port_ = acceptor_.local_endpoint().port();
  script_text_ = startup_script(port_, token_);
}

WorkerSession::~WorkerSession() = default;

// Records the failure but stops nothing; the caller still has to return false or session_over.
void WorkerSession::note_failure(std::string_view why) {
  transcript_.write('-', why);
  session_failed_ = true;
}

// Leaves the session running: a failed command alone does not keep later ones from being sent.
void WorkerSession::note_command_failure(std::string_view command) {
  transcript_.write('-', "command failed: " + std::string(command));
  command_failed_ = true;
}

SessionResult WorkerSession::run(std::istream& commands, std::ostream& announce) {
  try {
    const std::filesystem::path script =
        private_dir_.write_private_file("startup.ms", script_text_);
    if (options_.launch) {
      start_host(script);
    } else {
      announce << "port " << port_ << "\ntoken " << token_ << "\nscript " << script.string()
               << std::endl;
    }
    // Each step notes its own failure before returning false, so the chain just stops and drain's
    // result needs no check.
    if (accept_host() && handshake() && send_commands(commands)) drain();
  } catch (const std::exception& e) {
    note_failure(e.what());
  }
  // Closed before the wait for the host, so that a host still reading sees the end of the stream
  // instead of waiting until it is killed.
  if (connection_) connection_->close();
  reap_host();
  // A failed session outranks failed commands, and this comes after reap_host because a bad exit
  // also counts as a session failure.
  if (session_failed_) {
    transcript_.write('-', "session failed");
    return SessionResult::session_failed;
  }
  if (command_failed_) {
    transcript_.write('-', "session ended; commands failed");
    return SessionResult::command_failed;
  }
  transcript_.write('-', "session succeeded");
  return SessionResult::succeeded;
}

void WorkerSession::start_host(const std::filesystem::path& script) {
  // The render job's supervisor starts it, with the same process group and the same death with
  // the worker. Each run starts the output file afresh.
  HostLaunch launch;
  launch.program = options_.host;
  launch.args = options_.host_args;
  launch.script = script;
  launch.output = options_.host_output;
  launch.token = token_;
  host_ = std::make_unique<HostProcess>(io_, launch);
}

bool WorkerSession::accept_host() {
  tcp::socket socket(io_);
  bool done = false;
  boost::system::error_code error;
  acceptor_.async_accept(socket, [&](const boost::system::error_code& ec) {
    error = ec;
    done = true;
  });
  const WaitResult waited = run_until(
      io_, done, deadline_after(options_.timeout),
      [this] {
        boost::system::error_code ignored;
        // Cancelling makes the pending accept complete with an error.
        acceptor_.cancel(ignored);
      },
      [this] { return host_ && host_->exited(); });
  // One session per run: nobody else gets in once the host is here, or gone.
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (waited == WaitResult::timed_out) {
    note_failure("timed out waiting for the host to connect");
    return false;
  }
  // Possible only for a host started here; without one, host_ is null and the wait ends by
  // connection or time-out.
  if (waited == WaitResult::interrupted) {
    note_failure("host exited before connecting");
    return false;
  }
  if (error) {
    note_failure("accept failed: " + error.message());
    return false;
  }
  connection_ = std::make_unique<FramedConnection>(io_, std::move(socket));
  return true;
}

bool WorkerSession::handshake() {
  std::optional<std::string> first;
  try {
    first = connection_->receive(deadline_after(options_.timeout));
  } catch (const TimeoutError&) {
    note_failure("timed out waiting for the token");
    return false;
  } catch (const FramingError& error) {
    // Garbage in place of the token: a length over the limit, or a frame cut short.
    transcript_.write('-', error.what());
    note_failure("rejected connection: bad token");
    return false;
  }
  if (!first) {
    note_failure("connection closed before the token arrived");
    return false;
  }
  // Never show the token itself: the transcript may be kept or shared.
  transcript_.write('<', "[token]");
  // Nothing is sent to the peer until it has presented the token; the greeting follows a match.
  if (!tokens_equal(*first, token_)) {
    note_failure("rejected connection: bad token");
    return false;
  }
  send(kGreeting);
  // A time-out here is not caught on the spot: it leaves through run, which notes it as the
  // failure.
  std::optional<std::string> stamp = connection_->receive(deadline_after(options_.timeout));
  if (!stamp) {
    note_failure("connection closed before the build stamp arrived");
    return false;
  }
  transcript_.write('<', *stamp);
  if (!stamp->starts_with(kStampPrefix) || is_session_error(*stamp)) {
    note_failure("unexpected build stamp");
    return false;
  }
  return true;
}

bool WorkerSession::send_commands(std::istream& commands) {
  std::string line;
  while (std::getline(commands, line)) {
    // getline leaves the carriage return of a CRLF file on the line, and it would go out as part
    // of the command.
    if (line.ends_with('\r')) line.pop_back();
    if (line.starts_with('#') || line.find_first_not_of(" \t") == std::string::npos) continue;
    const CommandKind kind = classify_command(line);
    try {
      send(line);
    } catch (const SendError& error) {
      // A module that ended the session while the commands went out unread left its last
      // messages, the reason among them, in front of the refused send.
      read_last_words();
      // If the last messages already gave a reason, that one stands and the refused send is not
      // noted on top of it.
      if (!session_failed_) note_failure(error.what());
      return false;
    }
    // Nothing is awaited for a silent command. Should it fail, its error arrives during a later
    // wait or in drain, where handle records it.
    if (kind == CommandKind::silent) continue;
    ReplyTracker tracker(kind);
    if (!await_reply(line, tracker)) return false;
  }
  return true;
}

bool WorkerSession::await_reply(std::string_view line, ReplyTracker& tracker) {
  for (;;) {
    std::optional<std::string> message;
    try {
      // The deadline starts anew with each message, so a command that keeps sending may take
      // longer than the timeout in total.
      message = connection_->receive(deadline_after(options_.timeout));
    } catch (const TimeoutError&) {
      note_failure("timed out waiting for the reply to " + std::string(line));
      return false;
    }
    if (!message) {
      note_failure("connection closed while waiting for the reply to " + std::string(line));
      return false;
    }
    switch (handle(*message, &tracker, true)) {
      case Flow::keep_waiting:
        break;
      case Flow::command_done:
        if (tracker.failed()) note_command_failure(line);
        return true;
      case Flow::session_over:
        return false;
    }
  }
}

void WorkerSession::read_last_words() {
  for (;;) {
    std::optional<std::string> message;
    try {
      message = connection_->receive(deadline_after(options_.timeout));
    } catch (const FramingError&) {
      return;
    }
    // With no tracker and no answers allowed, only notifications and errors of silent commands
    // keep this loop going.
    if (!message || handle(*message, nullptr, false) == Flow::session_over) return;
  }
}

bool WorkerSession::drain() {
  // Half-close: the module ends its loop on the closed stream, after every reply it owed.
  connection_->shutdown_send();
  for (;;) {
    std::optional<std::string> message;
    try {
      message = connection_->receive(deadline_after(options_.timeout));
    } catch (const TimeoutError&) {
      note_failure("timed out waiting for the host to close the connection");
      return false;
    }
    // A closed stream is the expected end here, while in await_reply it is a failure because a
    // reply is still owed.
    if (!message) return true;
    if (handle(*message, nullptr, false) == Flow::session_over) return false;
  }
}

WorkerSession::Flow WorkerSession::handle(const std::string& message, ReplyTracker* tracker,
                                          bool can_answer) {
  transcript_.write('<', message);
  // Requests and notifications can arrive between a command and its reply, so they are sorted out
  // before the tracker sees the message.
  if (message.starts_with(kFunctionPrefix)) {
    if (const std::optional<FarmRequest> request = parse_request(message)) {
      // In drain the sending side is already shut down, so an answer could not go out.
      if (!can_answer) {
        note_failure("request after the last command; it cannot be answered");
        return Flow::session_over;
      }
      send(options_.job_info.answer(*request));
      return Flow::keep_waiting;
    }
    if (is_notification(message)) return Flow::keep_waiting;
    note_failure("unknown request; it was not answered");
    return Flow::session_over;
  }
  if (is_session_error(message)) {
    note_failure("the host ended the session");
    return Flow::session_over;
  }
  if (is_silent_command_error(message)) {
    // The reply reads "ERROR: " + the command word + ":" and the reason.
    note_command_failure(std::string_view(message).substr(7, message.find(':', 7) - 7));
    // The error belongs to an earlier silent command, so the current command's reply is still to
    // come.
    return Flow::keep_waiting;
  }
  if (tracker) {
    switch (tracker->feed(message)) {
      case ReplyTracker::Step::more:
        return Flow::keep_waiting;
      case ReplyTracker::Step::final:
        return Flow::command_done;
      case ReplyTracker::Step::unexpected:
        break;
    }
  }
  note_failure("unexpected reply");
  return Flow::session_over;
}

void WorkerSession::send(std::string_view message) {
  transcript_.write('>', message);
  connection_->send(message);
}

void WorkerSession::reap_host() {
  if (!host_) return;
  // A host that outlasts the timeout has its whole process group killed, so that the reap below
  // has an ended process to collect.
  const WaitResult waited = run_until(io_, host_->exited(), deadline_after(options_.timeout),
                                      [this] { host_->kill_group(); });
  if (waited == WaitResult::timed_out) note_failure("host did not exit in time; killed it");
  const int status = host_->reap();
  // The exit code means something only after a normal exit, hence the order of the tests. A host
  // killed for the time-out is noted twice, for the delay and for how it ended.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    transcript_.write('-', "host exited with code 0");
  } else {
    note_failure("host " + describe_exit(status));
  }
}

}  // namespace brimvault::worker
