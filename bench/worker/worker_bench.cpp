// Whole programs side by side in one run:
// - ten frames of the demo scene (320x240, with its Alpha element) as one `brimvault-worker
//   render` process against ten processes of one frame each: what a farm saves by giving a task
//   a chunk;
// - 1,000 frames of 32x24 through `brimvault-worker render` (settings, RenderTask, the files
//   query, output verification, the JSON report) against the same frames rendered and written
//   by the host runtime alone in this process: what a farm pays for the bridge and the worker;
//   and the same 1,000 frames with the JSON report against without it: what the journal costs;
// - the start of the host (spawn to its token on the socket) and of the worker (spawn to exit
//   of --version) against a bare program doing the same.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/direct/direct_render.h"
#include "bench/support/ratio_main.h"
#include "bench/support/spawn.h"
#include "worker/host/startup.h"

namespace {

namespace fs = std::filesystem;
using brimvault::bench::spawn;

const fs::path kScenes = BRIMVAULT_EXAMPLE_SCENES;
constexpr int kChunk = 10;
constexpr int kChainFrames = 1000;

// A folder for the outputs and scenes, mapped as the demo scene's drive C.
const brimvault::worker::PrivateDir& drive() {
  static const brimvault::worker::PrivateDir folder;
  static const bool made = [] {
    fs::create_directories(folder.path() / "brimvault" / "out" / "demo");
    ::setenv("BRIMVAULT_DRIVES", ("C=" + folder.path().string()).c_str(), 1);
    return true;
  }();
  (void)made;
  return folder;
}

fs::path demo_scene(int width, int height) {
  std::ifstream in(kScenes / "demo.max");
  nlohmann::json scene = nlohmann::json::parse(in);
  scene["render"]["width"] = width;
  scene["render"]["height"] = height;
  return drive().write_private_file(
      "demo-" + std::to_string(width) + "x" + std::to_string(height) + ".max", scene.dump());
}

// The scene of the 1,000 small frames, shared by the comparisons that render them.
const fs::path& small_scene() {
  static const fs::path scene = demo_scene(32, 24);
  return scene;
}

void wait_for(pid_t pid, const std::string& what) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(what + " failed");
  }
}

void run(const std::vector<std::string>& arguments) {
  wait_for(spawn(arguments), arguments[0]);
}

std::vector<std::string> render_job(const fs::path& scene, const std::string& frames,
                                    bool json = true) {
  std::vector<std::string> arguments = {BRIMVAULT_WORKER, "render",
                                        scene.string(),   "--frames",
                                        frames,           "--camera",
                                        "Camera01",       "--quiet",
                                        "--host-output",  (drive().path() / "host.txt").string()};
  if (json) {
    arguments.insert(arguments.end(), {"--json", (drive().path() / "report.json").string()});
  }
  return arguments;
}

brimvault::bench::Comparison chunk() {
  const fs::path scene = demo_scene(320, 240);
  brimvault::bench::Comparison c{
      std::to_string(kChunk) + " frames 320x240: a process per frame / one process",
      {std::to_string(kChunk) + " brimvault-worker render processes of one frame",
       [scene] {
         for (int frame = 1; frame <= kChunk; ++frame) {
           run(render_job(scene, std::to_string(frame)));
         }
       }},
      {"one brimvault-worker render of them all (the alternative)",
       [scene] { run(render_job(scene, "1-" + std::to_string(kChunk))); }},
      4.0,
      true};
  c.rounds = 3;
  c.seconds_per_timing = 0;
  return c;
}

brimvault::bench::Comparison chain() {
  static brimvault::bench::DirectRender direct;
  const fs::path scene = small_scene();
  const fs::path folder = drive().path() / "direct";
  fs::create_directories(folder);
  brimvault::bench::Comparison c{
      std::to_string(kChainFrames) + " frames 32x24: the whole chain",
      {"brimvault-worker render, host and module",
       [scene] { run(render_job(scene, "1-" + std::to_string(kChainFrames))); }},
      {"the host runtime alone rendering and writing them in this process (the limit)",
       [scene, folder] {
         for (int frame = 1; frame <= kChainFrames; ++frame) {
           direct.render(scene, 32, 24, frame, folder);
         }
       }},
      1.3};
  c.rounds = 3;
  c.seconds_per_timing = 0;
  return c;
}

// The report rewritten whole after every frame: its cost must not grow with the frames done.
brimvault::bench::Comparison journal() {
  const fs::path scene = small_scene();
  const std::string frames = "1-" + std::to_string(kChainFrames);
  brimvault::bench::Comparison c{
      std::to_string(kChainFrames) + " frames 32x24: the JSON journal",
      {"brimvault-worker render --json", [scene, frames] { run(render_job(scene, frames)); }},
      {"the same render without --json (the limit)",
       [scene, frames] { run(render_job(scene, frames, false)); }},
      1.5};
  c.rounds = 3;
  c.seconds_per_timing = 0;
  return c;
}

// A listening socket on 127.0.0.1, port chosen by the system, for one connection at a time.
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

  // Accepts one connection and reads one framed message from it, then closes it.
  std::string accept_token() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) throw std::runtime_error("accept failed");
    std::string message;
    char buffer[256];
    ssize_t got = 0;
    while ((message.size() < 4 || message.size() < 4 + length_of(message)) &&
           (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (message.size() < 4) throw std::runtime_error("no token came");
    return message.substr(4, length_of(message));
  }

 private:
  static std::size_t length_of(const std::string& frame) {
    std::uint32_t length = 0;
    std::memcpy(&length, frame.data(), 4);
    return ntohl(length);
  }

  int fd_;
  std::uint16_t port_ = 0;
};

// Spawn to token: the program is started, connects and sends its token; the connection then
// closes, which ends the host's session and the host.
void spawn_to_token(Listener& listener, const std::vector<std::string>& arguments,
                    const std::string& token) {
  const pid_t pid = spawn(arguments);
  if (listener.accept_token() != token) throw std::runtime_error("a wrong token came");
  wait_for(pid, arguments[0]);
}

brimvault::bench::Comparison host_start() {
  static Listener listener;
  static const std::string token = brimvault::worker::make_token();
  static const fs::path script = drive().write_private_file(
      "startup.ms", brimvault::worker::startup_script(listener.port(), token));
  brimvault::bench::Comparison c{
      "start: spawn to token",
      {"brimvault-host with the startup script",
       [] {
         spawn_to_token(listener, {BRIMVAULT_HOST, "--script", script.string()}, token);
       }},
      {"a bare program connecting and sending it (the limit)",
       [] {
         spawn_to_token(listener, {BRIMVAULT_START_PROBE, std::to_string(listener.port()), token},
                        token);
       }},
      0};
  c.seconds_per_timing = 0.5;
  return c;
}

brimvault::bench::Comparison worker_start() {
  brimvault::bench::Comparison c{
      "start: spawn to exit",
      {"brimvault-worker --version",
       [] {
         run({BRIMVAULT_WORKER, "--version"});
       }},
      {"a bare program (the limit)", [] { run({BRIMVAULT_START_PROBE}); }},
      0};
  c.seconds_per_timing = 0.5;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const brimvault::bench::Comparison comparisons[] = {host_start(), worker_start(), chunk(),
                                                      chain(), journal()};
  return brimvault::bench::run_comparisons(argc, argv, comparisons);
}
