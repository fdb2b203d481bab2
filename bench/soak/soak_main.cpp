// The soak run: one host serves 10,000 small frames and 10,000 script commands in one session,
// then 1,000 sessions whose script ends in a trapped fault, then 300 sessions more. The host's
// resident memory and open descriptors are read at the start, the middle and the end of each
// stretch; the goal is that they stay flat within 1 %.
#include <utility>  // before Asio, whose awaitable header needs std::exchange

#include <boost/asio.hpp>
#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "worker/host/startup.h"
#include "worker/wire/framing.h"

namespace {

namespace asio = boost::asio;
namespace bp = boost::process;
namespace fs = std::filesystem;
using asio::ip::tcp;
using brimvault::worker::FramedConnection;

constexpr int kFrames = 10000;
constexpr int kCommands = 10000;
constexpr int kSessions = 300;
constexpr int kTrappedFaults = 1000;

struct Usage {
  long rssKb = 0;
  long descriptors = 0;
};

Usage usage_of(int pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKb = std::stol(line.substr(6));
  }
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++usage.descriptors;
  }
  return usage;
}

std::string receive(FramedConnection& connection) {
  const std::optional<std::string> message =
      connection.receive(brimvault::worker::deadline_after(std::chrono::seconds(120)));
  if (!message) throw std::runtime_error("the host closed the session");
  return *message;
}

void run(FramedConnection& connection, const std::string& command, const std::string& last) {
  connection.send(command);
  for (std::string reply = receive(connection); reply != last; reply = receive(connection)) {
    if (reply.rfind("ERROR", 0) == 0) throw std::runtime_error(command + ": " + reply);
  }
}

// Runs `step` `count` times, reading the host's use after the first, the middle and the last.
bool stretch(const char* name, int count, int pid, const std::function<void(int)>& step) {
  Usage seen[3];
  for (int i = 0; i < count; ++i) {
    step(i);
    if (i == 0) seen[0] = usage_of(pid);
    if (i == count / 2) seen[1] = usage_of(pid);
  }
  seen[2] = usage_of(pid);
  const double growth = 100.0 * static_cast<double>(seen[2].rssKb - seen[0].rssKb) /
                        static_cast<double>(seen[0].rssKb);
  // One fewer descriptor at the end is a session the host had not yet closed at the start.
  const bool flat = growth <= 1.0 && seen[2].descriptors <= seen[0].descriptors;
  std::printf("%-34s RSS KB %8ld %8ld %8ld  (%+.2f %%)   descriptors %3ld %3ld %3ld   %s\n", name,
              seen[0].rssKb, seen[1].rssKb, seen[2].rssKb, growth, seen[0].descriptors,
              seen[1].descriptors, seen[2].descriptors, flat ? "flat" : "GROWS");
  return flat;
}

}  // namespace

int main() {
  const brimvault::worker::PrivateDir folder;
  const fs::path drive = folder.path() / "drive";
  fs::create_directories(drive);
  ::setenv("BRIMVAULT_DRIVES", ("C=" + drive.string()).c_str(), 1);
  ::setenv("TMP", folder.path().c_str(), 1);

  // The demo scene at 32 x 24 pixels.
  nlohmann::json scene;
  std::ifstream(fs::path(BRIMVAULT_EXAMPLE_SCENES) / "demo.max") >> scene;
  scene["render"]["width"] = 32;
  scene["render"]["height"] = 24;
  const fs::path sceneFile = folder.write_private_file("small.max", scene.dump());

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string token = brimvault::worker::make_token();
  const std::string call =
      brimvault::worker::startup_script(acceptor.local_endpoint().port(), token);
  const fs::path script = folder.write_private_file(
      "startup.ms",
      "for i = 1 to " + std::to_string(kSessions + kTrappedFaults + 1) + " do " + call);
  bp::child host(bp::exe = BRIMVAULT_HOST, bp::args = {"--script", script.string()},
                 bp::std_in<bp::null, (bp::std_out & bp::std_err)> bp::null);

  const auto connect = [&](std::optional<FramedConnection>& connection) {
    connection.emplace(io, acceptor.accept());
    if (receive(*connection) != token) throw std::runtime_error("bad token");
    connection->send("QuorvaneStartup");
    receive(*connection);
  };
  const std::string scriptCommand = "ExecuteStringScript,0,\"\\\"ok\\\"\"";

  bool flat = true;
  {
    std::optional<FramedConnection> session;
    connect(session);
    run(*session, "StartJob," + sceneFile.string() + ",Camera01",
        "SUCCESS Scene loaded successfully");
    flat &= stretch("10,000 frames of 32 x 24, one session", kFrames, host.id(), [&](int i) {
      run(*session, "RenderTask," + std::to_string(i % 100), "SUCCESS");
    });
    run(*session, "EndJob", "SUCCESS");
    flat &= stretch("10,000 script commands", kCommands, host.id(),
                    [&](int) { run(*session, scriptCommand, "SUCCESS: ok"); });
    session->close();
  }
  // Deep in a script function that holds values, the way a real script would be.
  const std::string fault_command =
      "ExecuteStringScript,0,\"fn deeper n = (local held = #(n, n * 2); if n == 0 then "
      "testHook_DivideByZero() else deeper (n - 1)); deeper 50\"";
  flat &= stretch("1,000 scripts trapping a fault", kTrappedFaults, host.id(), [&](int) {
    std::optional<FramedConnection> session;
    connect(session);
    session->send(fault_command);
    if (receive(*session) != "STARTED") throw std::runtime_error("no STARTED");
    const std::string error = receive(*session);
    if (error.rfind("ERROR: SEH exception: SEH Exception trapped in 3ds max: Integer Divide By "
                    "Zero",
                    0) != 0) {
      throw std::runtime_error("the fault was not trapped: " + error);
    }
    // The host ends the session after the fault.
    while (session->receive(brimvault::worker::deadline_after(std::chrono::seconds(120)))) {
    }
  });
  flat &= stretch("300 sessions in one host", kSessions, host.id(), [&](int) {
    std::optional<FramedConnection> session;
    connect(session);
    run(*session, scriptCommand, "SUCCESS: ok");
    session->close();
  });
  host.wait();
  return flat ? 0 : 1;
}
