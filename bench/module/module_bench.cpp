// The module's own cost, side by side in one run:
// - a RenderTask of a demo frame with its Alpha element through a session, against the same
//   render and writes done directly through the host in this process, at 320x240 and 1920x1080;
// - a command round trip through the module, one reply and two, against a bare framed echo
//   on loopback, both from the same bare client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/direct/direct_render.h"
#include "bench/support/ratio_main.h"
#include "worker/host/startup.h"

namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;

const fs::path kScenes = BRIMVAULT_EXAMPLE_SCENES;

// A folder for the outputs and scenes, mapped as the demo scene's drive C.
const brimvault::worker::PrivateDir& drive() {
  static const brimvault::worker::PrivateDir folder;
  static const bool made = fs::create_directories(folder.path() / "brimvault" / "out" / "demo");
  (void)made;
  static const bool mapped = [] {
    ::setenv("BRIMVAULT_DRIVES", ("C=" + folder.path().string()).c_str(), 1);
    ::setenv("TMP", folder.path().string().c_str(), 1);
    return true;
  }();
  (void)mapped;
  return folder;
}

// The demo scene at another size, with its element.
fs::path demo_scene(int width, int height) {
  std::ifstream in(kScenes / "demo.max");
  nlohmann::json scene = nlohmann::json::parse(in);
  scene["render"]["width"] = width;
  scene["render"]["height"] = height;
  return drive().write_private_file(
      "demo-" + std::to_string(width) + "x" + std::to_string(height) + ".max", scene.dump());
}

// Blocking framed messages on a socket, as plain as they come: a 4-byte big-endian length,
// then the bytes. The module sends its small messages with Nagle's algorithm on, so every read
// acknowledges at once, as the worker does.
class BareLink {
 public:
  explicit BareLink(int fd) : fd_(fd) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~BareLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  BareLink(const BareLink&) = delete;
  BareLink& operator=(const BareLink&) = delete;

  void send(const std::string& payload) {
    std::string frame(4, '\0');
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(payload.size()));
    std::memcpy(frame.data(), &length, 4);
    frame += payload;
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      throw std::runtime_error("send failed");
    }
  }

  // Empty when the peer closed.
  std::optional<std::string> receive() {
    std::uint32_t length = 0;
    if (!read_exactly(reinterpret_cast<char*>(&length), 4)) return std::nullopt;
    std::string payload(ntohl(length), '\0');
    if (!read_exactly(payload.data(), payload.size())) throw std::runtime_error("torn message");
    return payload;
  }

  void close() { ::shutdown(fd_, SHUT_WR); }

 private:
  bool read_exactly(char* at, std::size_t size) {
    while (size > 0) {
      const ssize_t got = ::recv(fd_, at, size, 0);
      if (got <= 0) return false;
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
};

// A listening socket on 127.0.0.1, port chosen by the system.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size)) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  int accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) throw std::runtime_error("accept failed");
    return fd;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect on loopback");
  }
  return fd;
}

// One farm session with a host program, set up once for the whole run.
class HostSession {
 public:
  HostSession() {
    const std::string token = brimvault::worker::make_token();
    const fs::path script = drive().write_private_file(
        "startup.ms", brimvault::worker::startup_script(listener_.port(), token));
    host_.emplace(bp::exe = BRIMVAULT_HOST, bp::args = {"--script", script.string()},
                  bp::std_in<bp::null, (bp::std_out & bp::std_err)> bp::null);
    link_.emplace(listener_.accept());
    if (next() != token) throw std::runtime_error("bad token");
    link_->send("QuorvaneStartup");
    next();
  }
  ~HostSession() {
    link_->close();
    while (link_->receive()) {
    }
    host_->wait();
  }

  // Sends `command` and reads messages until one equals `last`.
  void run(const std::string& command, const std::string& last) {
    link_->send(command);
    while (next() != last) {
    }
  }

  // Starts a job of `scene` unless it is the job already running; an empty scene ends the job.
  void job_of(const fs::path& scene) {
    if (scene == job_) return;
    if (!job_.empty()) run("EndJob", "SUCCESS");
    job_ = scene;
    if (!scene.empty()) {
      run("StartJob," + scene.string() + ",Camera01", "SUCCESS Scene loaded successfully");
    }
  }

 private:
  std::string next() {
    std::optional<std::string> message = link_->receive();
    if (!message) throw std::runtime_error("the host closed the session");
    return *message;
  }

  Listener listener_;
  std::optional<bp::child> host_;
  std::optional<BareLink> link_;
  fs::path job_;
};

HostSession& session() {
  drive();
  static HostSession session;
  return session;
}

// A bare framed echo on loopback: every message comes straight back, from a thread of this
// process, to a bare client.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] {
      BareLink server(listener_.accept());
      while (const std::optional<std::string> message = server.receive()) server.send(*message);
    });
    client_.emplace(connect_to(listener_.port()));
  }
  ~EchoServer() {
    client_->close();
    thread_.join();
  }
  BareLink& client() { return *client_; }

 private:
  Listener listener_;
  std::thread thread_;
  std::optional<BareLink> client_;
};

EchoServer& echo() {
  static EchoServer server;
  return server;
}

void echo_once() {
  echo().client().send("RenderTask,1");
  if (!echo().client().receive()) throw std::runtime_error("the echo closed");
}

brimvault::bench::Comparison render_task(int width, int height) {
  static brimvault::bench::DirectRender direct;
  const fs::path scene = demo_scene(width, height);
  const fs::path folder = drive().path() / "direct";
  fs::create_directories(folder);
  brimvault::bench::Comparison c{
      "RenderTask " + std::to_string(width) + "x" + std::to_string(height) + " with its element",
      {"RenderTask through the module",
       [scene, frame = 0]() mutable {
         session().job_of(scene);
         session().run("RenderTask," + std::to_string(frame), "SUCCESS");
         frame = (frame + 1) % 100;
       }},
      {"the same render and writes in this process (the alternative)",
       [scene, width, height, folder, frame = 0]() mutable {
         direct.render(scene, width, height, frame, folder);
         frame = (frame + 1) % 100;
       }},
      1.05};
  // The small frame's difference is a few per cent of a noisy 10 ms: more rounds.
  c.rounds = width > 1000 ? 7 : 15;
  c.seconds_per_timing = width > 1000 ? 1.0 : 0.3;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const brimvault::bench::Comparison comparisons[] = {
      render_task(320, 240),
      render_task(1920, 1080),
      // Outside a job RenderTask answers with one line at once: the module's path and no more.
      // A round trip is some microseconds and varies with the machine's load: more rounds.
      {"command round trip, one reply",
       {"RenderTask outside a job",
        [] {
          session().job_of({});
          session().run("RenderTask,1", "ERROR: RenderTask: Called without being in a job.");
        }},
       {"a bare framed echo in C (the limit)", echo_once},
       2.0,
       false,
       15},
      {"command round trip, two messages",
       {"ExecuteStringScript: STARTED, then its result",
        [] { session().run(R"(ExecuteStringScript,1,"\"ok\"")", "SUCCESS: ok"); }},
       {"a bare framed echo in C (the limit)", echo_once},
       3.0,
       false,
       15},
  };
  return brimvault::bench::run_comparisons(argc, argv, comparisons);
}
