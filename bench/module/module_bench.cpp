// The module's own cost, measured side by side in one run:
// - a RenderTask of a 1920x1080 frame of the demo scene through a session, against the same
//   render and write done directly through the host in this process;
// - a command round trip through the module, against a plain framed echo on loopback, both
//   from the same client.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/process.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/support/ratio_main.h"
#include "host/sdk/max.h"
#include "worker/host/startup.h"
#include "worker/wire/framing.h"

namespace {

namespace asio = boost::asio;
namespace bp = boost::process;
namespace fs = std::filesystem;
using asio::ip::tcp;
using brimvault::worker::FramedConnection;

const fs::path kScenes = BRIMVAULT_EXAMPLE_SCENES;
constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;

// A folder for the outputs, mapped as the demo scene's drive C.
const fs::path& output_drive() {
  static const fs::path drive = [] {
    fs::path path = fs::temp_directory_path() / ("brimvault-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    ::setenv("BRIMVAULT_DRIVES", ("C=" + path.string()).c_str(), 1);
    ::setenv("TMP", path.string().c_str(), 1);
    return path;
  }();
  return drive;
}

std::string receive(FramedConnection& connection) {
  const std::optional<std::string> message =
      connection.receive(brimvault::worker::deadline_after(std::chrono::seconds(120)));
  if (!message) throw std::runtime_error("the host closed the session");
  return *message;
}

// One farm session with a host program, set up once for the whole run.
class HostSession {
 public:
  HostSession() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    output_drive();
    const std::string token = brimvault::worker::make_token();
    const fs::path script = folder_.write_private_file(
        "startup.ms", brimvault::worker::startup_script(acceptor_.local_endpoint().port(), token));
    host_.emplace(bp::exe = BRIMVAULT_HOST, bp::args = {"--script", script.string()},
                  bp::std_in<bp::null, (bp::std_out & bp::std_err)> bp::null);
    connection_.emplace(io_, acceptor_.accept());
    if (receive(*connection_) != token) throw std::runtime_error("bad token");
    connection_->send("QuorvaneStartup");
    receive(*connection_);
  }
  ~HostSession() {
    connection_->close();
    host_->wait();
  }

  FramedConnection& connection() { return *connection_; }

  // Sends `command` and reads messages until one equals `last`.
  void run(const std::string& command, const std::string& last) {
    connection_->send(command);
    while (receive(*connection_) != last) {
    }
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  brimvault::worker::PrivateDir folder_;
  std::optional<bp::child> host_;
  std::optional<FramedConnection> connection_;
};

HostSession& host_session() {
  static HostSession session;
  return session;
}

// A plain framed echo on loopback: every message comes straight back.
class EchoServer {
 public:
  EchoServer() : acceptor_(serverIo_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    const auto port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      FramedConnection server(serverIo_, acceptor_.accept());
      while (const std::optional<std::string> message = server.receive(std::nullopt)) {
        server.send(*message);
      }
    });
    tcp::socket socket(clientIo_);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket.set_option(tcp::no_delay(true));
    client_.emplace(clientIo_, std::move(socket));
  }
  ~EchoServer() {
    client_->close();
    thread_.join();
  }
  FramedConnection& client() { return *client_; }

 private:
  asio::io_context serverIo_;
  asio::io_context clientIo_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::optional<FramedConnection> client_;
};

void BM_CommandRoundTrip(benchmark::State& state) {
  HostSession& session = host_session();
  // Outside a job RenderTask answers with one line at once: the module's path and nothing more.
  for (auto _ : state) {
    session.run("RenderTask,1", "ERROR: RenderTask: Called without being in a job.");
  }
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_PlainEcho(benchmark::State& state) {
  EchoServer echo;
  const std::string message = "RenderTask,1";
  for (auto _ : state) {
    echo.client().send(message);
    benchmark::DoNotOptimize(receive(echo.client()));
  }
}
BENCHMARK(BM_PlainEcho)->UseRealTime();

void BM_RenderTaskThroughTheModule(benchmark::State& state) {
  HostSession& session = host_session();
  session.run("StartJob," + (kScenes / "demo.max").string() + ",Camera01",
              "SUCCESS Scene loaded successfully");
  int frame = 0;
  for (auto _ : state) {
    session.run("RenderTask," + std::to_string(frame), "SUCCESS");
    frame = (frame + 1) % 100;
  }
  session.run("EndJob", "SUCCESS");
}
BENCHMARK(BM_RenderTaskThroughTheModule)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the module asks of the host for one frame, without the module.
void BM_RenderAndWriteDirectly(benchmark::State& state) {
  Interface14* core = GetCOREInterface14();
  const fs::path output = output_drive() / "direct.exr";
  if (!core->LoadFromFile((kScenes / "demo.max").wstring().c_str(), 14) ||
      !core->OpenCurRenderer(core->GetINodeByName(L"Camera01"), nullptr, RENDTYPE_NORMAL,
                             kFrameWidth, kFrameHeight)) {
    state.SkipWithError("demo scene did not load or open");
    return;
  }
  BitmapInfo info;
  info.SetWidth(kFrameWidth);
  info.SetHeight(kFrameHeight);
  info.SetType(BMM_TRUE_64);
  info.SetFlags(MAP_HAS_ALPHA);
  info.SetName(output.wstring().c_str());
  // The scene's render element, rendered and written as the module does.
  PBBitmap* element = nullptr;
  core->GetCurrentRenderer()->GetRenderElementMgr()->GetRenderElement(0)->GetPBBitmap(element);
  element->bi.Copy(&info);
  element->bi.SetName((output_drive() / "direct-alpha.png").wstring().c_str());
  const auto write = [&](Bitmap* bitmap, BitmapInfo& description) {
    if (bitmap->OpenOutput(&description) != BMMRES_SUCCESS ||
        bitmap->Write(&description) != BMMRES_SUCCESS ||
        bitmap->Close(&description) != BMMRES_SUCCESS) {
      state.SkipWithError("the frame could not be written");
    }
    bitmap->DeleteThis();
  };
  int frame = 0;
  for (auto _ : state) {
    Bitmap* bitmap = TheManager->Create(&info);
    bitmap->PrepareGChannels(&info);
    element->bm = TheManager->Create(&element->bi);
    core->CurRendererRenderFrame(frame * GetTicksPerFrame(), bitmap);
    write(bitmap, info);
    write(element->bm, element->bi);
    element->bm = nullptr;
    frame = (frame + 1) % 100;
  }
  core->CloseCurRenderer();
}
BENCHMARK(BM_RenderAndWriteDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const brimvault::bench::Ratio ratios[] = {
      {"RenderTask 1920x1080 / direct render and write", "BM_RenderTaskThroughTheModule",
       "BM_RenderAndWriteDirectly", 1.05},
      {"command round trip / plain framed echo", "BM_CommandRoundTrip", "BM_PlainEcho", 3.0},
  };
  const int status = brimvault::bench::run_with_ratios(argc, argv, ratios);
  std::error_code ignored;
  fs::remove_all(output_drive(), ignored);
  return status;
}
