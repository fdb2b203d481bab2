#include "worker/host/supervisor.h"

#include "worker/host/hidden_token.h"
#include "worker/host/host_command.h"
#include "worker/host/private_files.h"
#include "worker/host/startup.h"
#include "worker/host/token_gate.h"
#include "worker/wire/protocol.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/env.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>

namespace brimvault::worker {

namespace asio = boost::asio;
namespace bp = boost::process;
using asio::ip::tcp;

std::string describe_exit(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return "was killed by signal " + std::to_string(signal) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

HostProcess::HostProcess(asio::io_context& io, const HostLaunch& launch) : io_(io) {
  try {
    streams_ = std::make_unique<HostStreams>(launch.output, launch.append, launch.token);
  } catch (const std::runtime_error& e) {
    throw HostError(e.what());
  }
  // A farm's engine signals every process of a task at once; only the worker decides how its
  // host ends, so the host ignores SIGINT and SIGTERM (ignored signals stay ignored across exec)
  // and goes with the worker's group kill or its death.
  const pid_t worker = ::getpid();
  auto own_group = bp::extend::on_exec_setup([worker](auto&) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A worker that died before the line above would leave this host running.
    if (::getppid() != worker) ::_exit(127);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  });
  std::shared_ptr<bool> exited = exited_;
  auto on_exit = bp::on_exit([exited](int, const std::error_code&) { *exited = true; });
  const std::vector<std::string> args = host_arguments(launch.args, launch.script.string());
  bp::environment env = boost::this_process::environment();
  if (launch.tmp) env["TMP"] = launch.tmp->string();
  try {
    child_.emplace(bp::exe = launch.program.string(), bp::args = args, env, streams_->child_setup(),
                   own_group, io_, on_exit);
  } catch (const bp::process_error& e) {
    throw HostError("cannot start the host " + launch.program.string() + ": " + e.what());
  }
  streams_->started();
  pid_ = child_->id();
}

HostProcess::~HostProcess() {
  if (status_) return;
  if (!*exited_) kill_group();
  reap();
}

void HostProcess::kill_group() {
  ::kill(-pid_, SIGKILL);
}

int HostProcess::reap() {
  if (status_) return *status_;
  // The exit handler runs in the event loop; the child object then holds the status.
  run_until(io_, *exited_, std::nullopt, [] {});
  status_ = child_->native_exit_code();
  // Whatever the host left running in its group goes with it.
  kill_group();
  streams_->finish();
  return *status_;
}

Host::Host(asio::io_context& io, const HostOptions& options, std::filesystem::path folder,
           const std::function<bool()>& stop)
    : io_(io), options_(options), folder_(std::move(folder)) {
  try {
    // Made afresh: a startup script or log left from an earlier start would not be this one's.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_.parent_path());
    create_private_folder(folder_);
  } catch (const std::exception& e) {
    throw HostError(e.what());
  }

  tcp::acceptor acceptor(io_);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw HostError("cannot listen on 127.0.0.1: " + ec.message());
  token_ = make_token();
  const std::filesystem::path script = folder_ / "startup.ms";
  try {
    write_new_private_file(script, startup_script(acceptor.local_endpoint().port(), token_));
  } catch (const std::runtime_error& e) {
    throw HostError(e.what());
  }

  HostLaunch launch;
  launch.program = options_.program;
  launch.args = options_.args;
  launch.script = script;
  // Every host start adds to the one output file of the job.
  launch.output = options_.output;
  launch.append = true;
  launch.token = token_;
  // The module writes its log into TMP: one folder per host start keeps every log readable.
  launch.tmp = folder_;
  process_ = std::make_unique<HostProcess>(io_, launch);
  const bool& exited = process_->exited();

  // Any local process can connect first: the gate holds every caller until one sends the token.
  GateOptions gate_options = options_.gate;
  gate_options.token = token_;
  TokenGate gate(io_, acceptor, std::move(gate_options));
  const Deadline deadline = deadline_after(options_.connect_timeout);
  const auto give_up = [&] { return exited || (stop && stop()); };
  WaitResult waited = WaitResult::done;
  std::optional<tcp::socket> socket = gate.wait(deadline, give_up, waited);
  acceptor.close(ec);
  auto fail = [&](const std::string& why) -> HostError {
    const std::string end = kill();
    return HostError(why + "; the host " + end);
  };
  if (waited == WaitResult::timed_out) throw fail("the host did not connect in time");
  if (waited == WaitResult::interrupted) {
    throw fail(exited ? "the host ended before it connected" : "stopped");
  }
  socket->set_option(tcp::no_delay(true), ec);
  connection_ = std::make_unique<FramedConnection>(io_, std::move(*socket));

  try {
    connection_->send(kGreeting);
    const std::optional<std::string> stamp = connection_->receive(deadline, give_up);
    if (!stamp || !stamp->starts_with(kStampPrefix) || is_session_error(*stamp)) {
      throw fail("the host did not send its build stamp" +
                 (stamp ? ": " + hide_token(*stamp, token_) : std::string()));
    }
    stamp_ = hide_token(*stamp, token_);
  } catch (const FramingError& e) {
    throw fail(std::string("the host's greeting failed: ") + e.what());
  }
}

Host::~Host() {
  if (!end_) kill();
}

std::string Host::reap() {
  if (end_) return *end_;
  end_ = describe_exit(process_->reap());
  if (connection_) connection_->close();
  return *end_;
}

std::string Host::stop(std::optional<std::chrono::milliseconds> within) {
  if (end_) return *end_;
  if (connection_) connection_->shutdown_send();
  const std::chrono::milliseconds grace =
      within ? std::min(*within, options_.exit_grace) : options_.exit_grace;
  const WaitResult waited =
      run_until(io_, process_->exited(), deadline_after(grace), [this] { process_->kill_group(); });
  const std::string how = reap();
  return waited == WaitResult::timed_out ? "did not exit in time and was killed" : how;
}

std::string Host::kill() {
  if (end_) return *end_;
  if (!process_->exited()) process_->kill_group();
  return reap();
}

std::vector<std::string> Host::log_tail(std::size_t count) const {
  std::ifstream in(folder_ / "brimvault.log", std::ios::binary);
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(hide_token(line, token_));
    if (lines.size() > count) lines.pop_front();
  }
  return {lines.begin(), lines.end()};
}

}  // namespace brimvault::worker
