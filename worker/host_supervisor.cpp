/*
 * Starts a host process, takes its connection and ends it, keeping a description of how it ended.
 * The constructor listens on a loopback port, writes a startup script from that port and a fresh
 * token, starts the child, and then expects the token, answers with a greeting and expects the
 * build stamp. stop() and kill() both finish in reap(), which fills end_; once that is set,
 * neither they nor the destructor touch the process again. The exit flag is set by a handler, so
 * it changes only while the io context runs.
 */
#include "worker/host_supervisor.h"

#include "worker/protocol.h"
#include "worker/startup.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/env.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/handles.hpp>
#include <boost/process/io.hpp>

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>

namespace brimvault::worker {

namespace asio = boost::asio;
namespace bp = boost::process;
using asio::ip::tcp;

// Takes a raw wait status: 256 gives "exited with code 1" and 9 gives "was killed by signal 9
// (SIGKILL)". The name is left out when the C library has none for the number.
std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return "was killed by signal " + std::to_string(signal) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

Host::Host(asio::io_context& io, const HostOptions& options, std::filesystem::path folder,
           const std::function<bool()>& stop)
    : io_(io), options_(options), folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  // Narrowed before the script is written, because the script's own mode is set only afterwards.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);

  tcp::acceptor acceptor(io_);
  // Port 0 lets the system pick a free port. The script needs the number picked, so bind and
  // listen come before it is written.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) throw HostError("cannot listen on 127.0.0.1: " + ec.message());
  const std::string token = make_token();
  const std::filesystem::path script = folder_ / "startup.ms";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << startup_script(acceptor.local_endpoint().port(), token);
    if (!out) throw HostError("cannot write " + script.string());
  }
  std::filesystem::permissions(
      script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::vector<std::string> args = options_.args;
  args.push_back("--script");
  args.push_back(script.string());
  // Its own process group, so that a hung host goes down with everything it started; and it
  // dies with the worker, so that a worker killed outright leaves no host rendering for nobody.
  auto own_group = bp::extend::on_exec_setup([](auto&) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  });
  // The handler shares ownership of the flag, so it does not depend on this Host still being there
  // when it runs.
  std::shared_ptr<bool> exited = exited_;
  auto on_exit = bp::on_exit([exited](int, const std::error_code&) { *exited = true; });
  // The module writes its log into TMP: one folder per host start keeps every log readable.
  bp::environment env = boost::this_process::environment();
  env["TMP"] = folder_.string();
  try {
    if (options_.output) {
      auto output = (bp::std_out & bp::std_err) > options_.output->string();
      child_.emplace(bp::exe = options_.program.string(), bp::args = args, bp::std_in < bp::null,
                     output, env, bp::limit_handles, own_group, io_, on_exit);
    } else {
      auto output = (bp::std_out & bp::std_err) > stderr;
      child_.emplace(bp::exe = options_.program.string(), bp::args = args, bp::std_in < bp::null,
                     output, env, bp::limit_handles, own_group, io_, on_exit);
    }
  } catch (const bp::process_error& e) {
    throw HostError("cannot start the host " + options_.program.string() + ": " + e.what());
  }
  pid_ = child_->id();

  tcp::socket socket(io_);
  bool accepted = false;
  boost::system::error_code accept_error;
  // The handler writes to locals by reference, so the accept must not outlive this scope; the
  // first callback below cancels it.
  acceptor.async_accept(socket, [&](const boost::system::error_code& e) {
    accept_error = e;
    accepted = true;
  });
  const WaitResult waited = run_until(
      io_, accepted, deadline_after(options_.connect_timeout),
      [&] {
        boost::system::error_code ignored;
        acceptor.cancel(ignored);
      },
      [&] { return *exited_ || (stop && stop()); });
  acceptor.close(ec);
  // ~Host() does not run when the constructor throws, so a failure after the start has to end the
  // host here. kill() also supplies the words for how it ended.
  auto fail = [&](const std::string& why) -> HostError {
    const std::string end = kill();
    return HostError(why + "; the host " + end);
  };
  if (waited == WaitResult::timed_out) throw fail("the host did not connect in time");
  if (waited == WaitResult::interrupted) {
    throw fail(*exited_ ? "the host ended before it connected" : "stopped");
  }
  if (accept_error) throw fail("accept failed: " + accept_error.message());
  socket.set_option(tcp::no_delay(true), ec);
  connection_ = std::make_unique<FramedConnection>(io_, std::move(socket));

  const auto give_up = [&] { return *exited_ || (stop && stop()); };
  try {
    // A new deadline covers token and stamp together: with a connect_timeout of five minutes, a
    // host that connects after four has until minute nine to send both.
    const Deadline deadline = deadline_after(options_.connect_timeout);
    const std::optional<std::string> first = connection_->receive(deadline, give_up);
    if (!first || !tokens_equal(*first, token)) throw fail("the host sent a wrong token");
    connection_->send(kGreeting);
    const std::optional<std::string> stamp = connection_->receive(deadline, give_up);
    if (!stamp || !stamp->starts_with(kStampPrefix) || is_session_error(*stamp)) {
      throw fail("the host did not send its build stamp" + (stamp ? ": " + *stamp : std::string()));
    }
    stamp_ = *stamp;
  } catch (const FramingError& e) {
    throw fail(std::string("the host's greeting failed: ") + e.what());
  }
}

Host::~Host() {
  if (!end_) kill();
}

std::string Host::reap() {
  if (end_) return *end_;
  // The exit handler has run (or the child was killed); the child object reaps it.
  bool done = *exited_;
  if (!done) {
    // There is no deadline: stop() and kill() get here only after the exit was seen or SIGKILL was
    // sent.
    run_until(io_, *exited_, std::nullopt, [] {});
  }
  // The native code is the raw wait status, which still tells a signal from an exit code, as
  // describe_exit() needs.
  end_ = describe_exit(child_->native_exit_code());
  if (connection_) connection_->close();
  // Whatever the host left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  return *end_;
}

// Once exit_grace has run out the callback kills the group, and the result then tells of the
// missed time instead of the signal.
std::string Host::stop() {
  if (end_) return *end_;
  if (connection_) connection_->shutdown_send();
  const WaitResult waited = run_until(io_, *exited_, deadline_after(options_.exit_grace),
                                      [this] { ::kill(-pid_, SIGKILL); });
  const std::string how = reap();
  return waited == WaitResult::timed_out ? "did not exit in time and was killed" : how;
}

std::string Host::kill() {
  if (end_) return *end_;
  if (!*exited_) ::kill(-pid_, SIGKILL);
  return reap();
}

// Slides a window over the file: with a count of 2, lines a, b, c leave b, c. A count of 0 or a
// missing file gives an empty result.
std::vector<std::string> Host::log_tail(std::size_t count) const {
  std::ifstream in(folder_ / "brimvault.log", std::ios::binary);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  return {lines.begin(), lines.end()};
}

}  // namespace brimvault::worker
