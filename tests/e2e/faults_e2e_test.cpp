// A node keeps serving whatever a careless or hostile worker, a scene or a script does: each
// fault played through the stand-in host, the module and the worker (or a peer in the worker's
// place), and followed by a session that connects and answers correctly.
#include <gtest/gtest.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/loopback_peer.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;
using fixtures::LoopbackPeer;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Connects to `port` and hangs up at once, so that a test still waiting in accept for a host
// that has ended gets a connection that ends, and fails instead of waiting for good.
void knock(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(s);
}

// The host on a startup script that serves two sessions in turn, both with `peer`, and prints
// what each RunBrimvaultDaemon call returned.
class TwoSessionHost {
 public:
  TwoSessionHost(const fs::path& folder, LoopbackPeer& peer) : peer_(peer) {
    const std::string port = std::to_string(peer.port());
    const fs::path script = folder / "startup.ms";
    fixtures::write_file(script, "first = QuorvaneUtil.RunBrimvaultDaemon " + port +
                                     " \"first-token\"\n"
                                     "format \"first session: %\\n\" first\n"
                                     "second = QuorvaneUtil.RunBrimvaultDaemon " +
                                     port +
                                     " \"second-token\"\n"
                                     "format \"second session: %\\n\" second\n");
    thread_ = std::thread([this, launch = host_script_launch(folder, script, false)] {
      status_ = execute(launch);
      knock(peer_.port());
    });
  }
  ~TwoSessionHost() { finish(); }
  TwoSessionHost(const TwoSessionHost&) = delete;
  TwoSessionHost& operator=(const TwoSessionHost&) = delete;

  /// Hangs up and waits for the host to end; returns its exit status.
  int finish() {
    peer_.close();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  LoopbackPeer& peer_;
  std::thread thread_;
  int status_ = -1;
};

// Takes the module's next connection and answers its token with the greeting.
void greet(LoopbackPeer& peer, const std::string& token) {
  peer.accept();
  EXPECT_EQ(peer.read(), token);
  peer.write("QuorvaneStartup");
  EXPECT_TRUE(peer.read().starts_with("Brimvault "));
}

// An error line cut to what one frame carries, with the marker that says where.
void expect_cut(const std::string& line, const std::string& start) {
  constexpr std::size_t kFramePayload = 100000 - 4;
  EXPECT_TRUE(line.starts_with(start)) << line.substr(0, 200);
  EXPECT_LE(line.size(), kFramePayload);
  const std::size_t marker = line.rfind(" ... (cut at ");
  ASSERT_NE(marker, std::string::npos) << line.substr(line.size() - 200);
  EXPECT_EQ(line.substr(marker), " ... (cut at " + std::to_string(marker) + " bytes)");
}

struct HostileCase {
  const char* name;
  // What the worker does in the first session, after the handshake.
  std::function<void(LoopbackPeer&)> act;
  // What the first RunBrimvaultDaemon call returned, as the script prints it.
  const char* firstSession;
  // What the module's log says about it.
  const char* logged;
};

const HostileCase kHostileCases[] = {
    {"GoesAwayWhileAScriptWaitsForItsAnswer",
     [](LoopbackPeer& peer) {
       peer.write(R"(ExecuteStringScript,0,"QuorvaneUtil.GetJobInfoEntry \"Name\"")");
       EXPECT_EQ(peer.read(), "STARTED");
       EXPECT_EQ(peer.read(), "FUNCTION: GETJOBINFOENTRY Name");
       peer.reset();
     },
     "false", "recv: socket error trying to receive data: WSAError code 10054"},
    {"RunsAScriptThatThrowsMoreThanAFrameCarries",
     [](LoopbackPeer& peer) {
       // 320 KB: ten digits doubled fifteen times.
       peer.write(
           R"(ExecuteStringScript,0,"s = \"0123456789\"; for i = 1 to 15 do s += s; throw s")");
       EXPECT_EQ(peer.read(), "STARTED");
       expect_cut(peer.read(), "ERROR: Exception caught in 3ds max: -- Runtime error: 0123456789");
       EXPECT_TRUE(peer.at_end());
     },
     "false", "Exception: -- Runtime error: 0123456789"},
    {"NamesAMissingScriptFileLongerThanAnErrorLineMayBe",
     [](LoopbackPeer& peer) {
       peer.write("ExecuteMaxScriptFile," + std::string(99950, 'n') + ".ms,false,0,false");
       EXPECT_EQ(peer.read(), "STARTED");
       expect_cut(peer.read(), "ERROR: Exception caught in 3ds max: file_exists: ");
       EXPECT_TRUE(peer.at_end());
     },
     "false", "Exception: file_exists: "},
    {"SendsANulInsideACommandLine",
     [](LoopbackPeer& peer) {
       constexpr char kLine[] = "StartJob,ok.max\0/other.max,Camera01";
       peer.write(std::string(kLine, sizeof kLine - 1));
       EXPECT_EQ(peer.read(),
                 "ERROR: Command \"StartJob\" holds a NUL character at position 16; it was not "
                 "run.");
       peer.write(R"(ExecuteStringScript,0,"\"still serving\"")");
       EXPECT_EQ(peer.read(), "STARTED");
       EXPECT_EQ(peer.read(), "SUCCESS: still serving");
     },
     "true", "Command refused, it holds a NUL: StartJob,ok.max"},
};

// Test names say what each case is; the rest of a case is no use in a name.
void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileWorkerE2E : public ::testing::TestWithParam<HostileCase> {
 protected:
  const fixtures::TempFolder temp;
  LoopbackPeer peer;
};

TEST_P(HostileWorkerE2E, TheNextSessionConnectsAndServes) {
  const HostileCase& c = GetParam();
  TwoSessionHost host(temp.path(), peer);
  greet(peer, "first-token");
  c.act(peer);
  peer.close();
  greet(peer, "second-token");
  peer.write(R"(ExecuteStringScript,0,"\"served\"")");
  EXPECT_EQ(peer.read(), "STARTED");
  EXPECT_EQ(peer.read(), "SUCCESS: served");
  EXPECT_EQ(host.finish(), 0);
  const std::string output = fixtures::read_file(temp.path() / "host.txt");
  EXPECT_TRUE(contains(
      output, std::string("first session: ") + c.firstSession + "\nsecond session: true\n"))
      << output;
  const std::string log = fixtures::read_file(temp.path() / "brimvault.log");
  EXPECT_TRUE(contains(log, c.logged)) << log.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileWorkerE2E, ::testing::ValuesIn(kHostileCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Nodes nested `depth` deep, one inside the other.
std::string nested_nodes(int depth) {
  std::string text = R"({"brimvaultScene": 1, "nodes": [)";
  for (int i = 0; i < depth; ++i) text += R"({"type": "dummy", "children": [)";
  for (int i = 0; i < depth; ++i) text += "]}";
  return text + "]}";
}

struct SceneCase {
  const char* name;
  // Makes the scene in the session's folder; returns its name as StartJob gets it.
  std::function<std::string(const fs::path&)> make;
  // The module's reason line, before the quoted name.
  const char* reply;
  // Why the host refused, on its error output.
  const char* reason;
};

std::function<std::string(const fs::path&)> written(std::string name, std::string text) {
  return [name, text](const fs::path& folder) {
    fixtures::write_file(folder / name, text);
    return name;
  };
}

const SceneCase kSceneCases[] = {
    {"NodesNested30000Deep", written("deep.max", nested_nodes(30000)), "Failed to load max file",
     "scene: file: nodes nested deeper than 1000"},
    {"AFifoWithoutAWriter",
     [](const fs::path& folder) {
       EXPECT_EQ(::mkfifo((folder / "pipe.max").c_str(), 0600), 0);
       return std::string("pipe.max");
     },
     "Invalid max file", "not a regular file"},
    {"ADeviceThatNeverEnds", [](const fs::path&) { return std::string("/dev/zero"); },
     "Invalid max file", "not a regular file"},
    {"AWidthThatWouldWrapToOne",
     written("wide.max", R"({"brimvaultScene": 1, "render": {"width": 4294967297}})"),
     "Failed to load max file", "scene: render.width: expected an integer from 1 to 65535"},
    {"TicksPerFrameThatOverflowTheFrameTime",
     written("ticks.max", R"({"brimvaultScene": 1, "ticksPerFrame": 2147483647})"),
     "Failed to load max file", "scene: file.ticksPerFrame: expected an integer from 1 to 4800"},
    {"ANegativeDelay",
     written(
         "delay.max",
         R"({"brimvaultScene": 1, "frames": [{"frame": 1, "do": "delay", "milliseconds": -5}]})"),
     "Failed to load max file", "scene: frames.milliseconds: expected an integer from 0 to"},
};

void PrintTo(const SceneCase& c, std::ostream* out) {
  *out << c.name;
}

class SceneFaultsE2E : public ::testing::TestWithParam<SceneCase> {
 protected:
  const fixtures::TempFolder temp;
};

// Through the worker: the scene is refused with the module's reason, the host's error output
// says why, and the same host loads the next scene and serves.
TEST_P(SceneFaultsE2E, TheHostSaysWhyAndServesTheNextJob) {
  const SceneCase& c = GetParam();
  const fs::path folder = temp.path();
  const std::string bad = c.make(folder);
  fixtures::write_file(folder / "good.max", R"({"brimvaultScene": 1})");
  fixtures::write_file(folder / "commands.txt", "StartJob," + bad +
                                                    ",\n"
                                                    "StartJob,good.max,\n"
                                                    "ExecuteStringScript,0,\"\\\"served\\\"\"\n"
                                                    "EndJob\n");
  WorkerSession session;
  session.tmp = folder;
  session.folder = folder;
  session.commands = folder / "commands.txt";
  session.transcript = folder / "transcript.txt";
  // Status 1: the session ran to its end with one command failed.
  EXPECT_EQ(execute(session_launch(session)), 1);
  const std::string transcript = fixtures::read_file(session.transcript);
  EXPECT_EQ(received(transcript),
            (std::vector<std::string>{"ERROR: " + std::string(c.reply) + ": \"" + bad + "\"",
                                      "SUCCESS Scene loaded successfully",
                                      "SUCCESS Scene loaded successfully", "STARTED",
                                      "SUCCESS: served", "SUCCESS"}))
      << transcript;
  const std::string output = fixtures::read_file(folder / "host.txt");
  EXPECT_TRUE(contains(output, "brimvault-host: scene file " + bad + ": " + c.reason)) << output;
}

INSTANTIATE_TEST_SUITE_P(Faults, SceneFaultsE2E, ::testing::ValuesIn(kSceneCases),
                         [](const auto& test) { return std::string(test.param.name); });

// What the module and the host write never holds the worker's token, in a session that traps a
// fault, asks the farm and ends on an error. What the worker itself writes is checked with the
// worker.
TEST(TokenE2E, TheModuleAndTheHostWriteNoToken) {
  const fixtures::TempFolder temp;
  const fs::path folder = temp.path();
  const std::string token = "5eed7a1c0ffee0ddba11fa11ab1e4bad";
  fixtures::write_file(folder / "fault.max",
                       R"({"brimvaultScene": 1, "render": {"width": 16, "height": 12},
                           "frames": [{"frame": 1, "do": "accessViolation"}]})");
  fixtures::write_file(folder / "commands.txt",
                       "StartJob,fault.max,\n"
                       "RenderTask,1\n"
                       "ExecuteStringScript,0,\"QuorvaneUtil.GetJobInfoEntry \\\"Name\\\"\"\n"
                       "ExecuteStringScript,0,\"throw \\\"boom\\\"\"\n");
  WorkerSession session;
  session.tmp = folder;
  session.folder = folder;
  session.commands = folder / "commands.txt";
  session.transcript = folder / "transcript.txt";
  session.trapsFaults = true;
  session.token = token;
  // Status 3: the script's error ended the session.
  EXPECT_EQ(execute(session_launch(session)), 3);
  const std::string transcript = fixtures::read_file(session.transcript);
  EXPECT_TRUE(contains(transcript,
                       "< ERROR: Trapped SEH Exception in CurRendererRenderFrame(): "
                       "Access Violation\n<+ Process:  "))
      << transcript;
  EXPECT_TRUE(contains(transcript, "< ERROR: Exception caught in 3ds max: -- Runtime error: boom"))
      << transcript;
  const std::string log = fixtures::read_file(folder / "brimvault.log");
  EXPECT_TRUE(contains(log, "Got command: RenderTask,1")) << log;
  EXPECT_FALSE(contains(log, token));
  EXPECT_FALSE(contains(fixtures::read_file(folder / "host.txt"), token));
}

// `brimvault-worker render` with the real host and module.
class RenderFaultsE2E : public ::testing::Test {
 protected:
  // Renders the scene of `frames` injections with `options`; returns the worker's status.
  int render(const std::string& frames, const std::vector<std::string>& options) {
    fixtures::write_file(scene, R"({
      "brimvaultScene": 1,
      "render": {"width": )" + std::to_string(width) +
                                    R"(, "height": )" + std::to_string(height) +
                                    R"(, "output": "C:\\out\\beauty.exr", "skipExisting": )" +
                                    (skipExisting ? "true" : "false") + R"(},
      "nodes": [
        {"name": "Ball", "type": "sphere", "radius": 10, "color": [0.8, 0.2, 0.1]},
        {"name": "Key", "type": "light", "position": [50, -50, 80]},
        {"name": "Camera01", "type": "camera", "position": [0, -60, 20]}
      ],
      "frames": )" + frames + "}");
    std::vector<std::string> args = {"render",        scene.string(),
                                     "--camera",      "Camera01",
                                     "--host",        host,
                                     "--json",        reportFile.string(),
                                     "--host-output", (folder.path() / "host.txt").string()};
    args.insert(args.end(), options.begin(), options.end());
    Launch launch = worker_launch(args);
    launch.tmp = folder.path();
    launch.environment = {{"BRIMVAULT_DRIVES", "C=" + folder.path().string()}};
    launch.output = folder.path() / "stdout.txt";
    launch.errors = folder.path() / "stderr.txt";
    launch.trapsFaults = true;
    return execute(launch);
  }

  nlohmann::json read_report() const {
    return nlohmann::json::parse(fixtures::read_file(reportFile), nullptr, false);
  }

  std::string read_log() const { return fixtures::read_file(folder.path() / "stdout.txt"); }

  // Whether frames `a` and `b` were written with the same pixels.
  bool same_image(int a, int b) const {
    auto path = [&](int frame) {
      return (folder.path() / "out" / ("beauty000" + std::to_string(frame) + ".exr")).string();
    };
    OIIO::ImageBuf first(path(a));
    OIIO::ImageBuf second(path(b));
    if (!first.read() || !second.read()) return false;
    return OIIO::ImageBufAlgo::compare(first, second, 0, 0).maxerror == 0.0;
  }

  static std::vector<std::pair<std::string, int>> frames(const nlohmann::json& report) {
    std::vector<std::pair<std::string, int>> frames;
    for (const nlohmann::json& frame : report["frames"]) {
      frames.emplace_back(frame["status"].get<std::string>(), frame["attempts"].get<int>());
    }
    return frames;
  }

  // A host program that runs `before` in bash, with the worker's port in $port, then becomes the
  // real host.
  void wrap_host(const std::string& before) {
    const fs::path wrapper = folder.path() / "wrapped-host";
    fixtures::write_file(wrapper,
                         "#!/bin/bash\n"
                         "port=$(sed -n 's/.*RunBrimvaultDaemon \\([0-9]*\\) .*/\\1/p' "
                         "\"${@: -1}\")\n" +
                             before + "\nexec '" + host_program() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    host = wrapper.string();
  }

  int width = 32;
  int height = 24;
  bool skipExisting = false;
  fixtures::TempFolder folder;
  fs::path scene = folder.path() / "shot.max";
  fs::path reportFile = folder.path() / "report.json";
  std::string host = host_program();
};

TEST_F(RenderFaultsE2E, AFaultInTheCRuntimeEndsTheHostAndAFreshOneRendersTheFrame) {
  // The fault strikes the first render of frame 2 only, as an intermittent one would.
  EXPECT_EQ(render(R"([{"frame": 2, "do": "accessViolationInRuntime", "once": "C:\\struck"}])",
                   {"--frames", "1-3"}),
            0)
      << fixtures::read_file(folder.path() / "stderr.txt") << read_log();
  const nlohmann::json report = read_report();
  EXPECT_EQ(frames(report),
            (std::vector<std::pair<std::string, int>>{{"done", 1}, {"done", 2}, {"done", 1}}));
  EXPECT_EQ(report["totals"]["hostStarts"], 2);
  const std::string log = read_log();
  // One line: how the host ended, the fault and the top of its stack, and the report's file.
  const std::string file = (folder.path() / "report-fault1.txt").string();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(" WARNING: frame 2: the host exited with code 86; the module ended the "
                      "session: SEH exception: SEH Exception trapped in 3ds max: Access Violation "
                      "\\(in the C or C\\+\\+ runtime, where resuming could hang: the host "
                      "ends\\) at \\S+\\.so[.0-9]* \\+[0-9A-F]{8}; full report: " +
                      file + "\n")))
      << log;
  const std::string kept = fixtures::read_file(file);
  EXPECT_TRUE(contains(kept, "\nCall Stack:\n")) << kept;
  EXPECT_TRUE(contains(kept, "\nlast lines of the module's log:\n")) << kept;
  EXPECT_FALSE(contains(log, "Call Stack:")) << log;
  EXPECT_TRUE(same_image(1, 2));
}

// The example scene of faults, as a user runs it first: a line or two per fault on the screen,
// and each full report in the file its line names.
TEST_F(RenderFaultsE2E, TheFaultScenesFramesGiveALinePerFaultAndKeepEachReport) {
  Launch launch =
      worker_launch({"render", BRIMVAULT_EXAMPLE_SCENES "/fault-on-frame.max", "--frames", "1-9",
                     "--host", host_program(), "--json", reportFile.string(), "--host-output",
                     (folder.path() / "host.txt").string()});
  launch.tmp = folder.path();
  launch.environment = {{"BRIMVAULT_DRIVES", "C=" + folder.path().string()}};
  launch.output = folder.path() / "stdout.txt";
  launch.errors = folder.path() / "stderr.txt";
  launch.trapsFaults = true;
  EXPECT_EQ(execute(launch), 1) << fixtures::read_file(folder.path() / "stderr.txt");
  const std::string log = read_log();
  EXPECT_FALSE(contains(log, "Call Stack:")) << log;
  const std::regex named("; full report: (\\S+)$");
  int faults = 0;
  int lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch match;
    if (!std::regex_search(line, match, named)) continue;
    ++faults;
    const std::string kept = fixtures::read_file(match[1].str());
    EXPECT_TRUE(contains(kept, "\nCall Stack:\n")) << match[1] << ":\n" << kept;
    EXPECT_TRUE(contains(line, " at ")) << line;
  }
  // Frames 3 and 4 trap a fault on each of three attempts, frame 9 ends its host three times.
  EXPECT_EQ(faults, 9) << log;
  // A line per frame started and ended, a line or two per fault, the table.
  EXPECT_LE(lines, 80) << log;
}

TEST_F(RenderFaultsE2E, AFrameThatKillsItsHostEveryTimeFailsAndTheJobGoesOn) {
  struct Case {
    std::string frames;
    std::vector<std::string> bad;
    int status;
    std::vector<std::pair<std::string, int>> report;
    int hostStarts;
    std::string end;
  };
  const Case cases[] = {
      // A fresh host renders the frame after the one that killed its hosts.
      {"1-3", {"2"}, 1, {{"done", 1}, {"failed", 3}, {"done", 1}}, 4, "completed"},
      // No host follows the last attempt of the last frame.
      {"1-2", {"2"}, 1, {{"done", 1}, {"failed", 3}}, 3, "completed"},
      // Hosts that die on every attempt of two frames in a row are past saving.
      {"1-4",
       {"2", "3"},
       3,
       {{"done", 1}, {"failed", 3}, {"failed", 3}, {"not rendered", 0}},
       6,
       "host gave up"},
  };
  for (const Case& c : cases) {
    std::string injections;
    for (const std::string& frame : c.bad) {
      if (!injections.empty()) injections += ", ";
      injections += R"({"frame": )" + frame + R"(, "do": "accessViolationInRuntime"})";
    }
    EXPECT_EQ(render("[" + injections + "]", {"--frames", c.frames}), c.status)
        << fixtures::read_file(folder.path() / "stderr.txt") << read_log();
    const nlohmann::json report = read_report();
    EXPECT_EQ(frames(report), c.report) << c.frames;
    EXPECT_EQ(report["totals"]["hostStarts"], c.hostStarts) << c.frames;
    EXPECT_EQ(report["totals"]["end"], c.end) << c.frames;
    EXPECT_TRUE(contains(report["frames"][1]["error"].get<std::string>(),
                         "the session ended: SEH exception: SEH Exception trapped in 3ds max: "
                         "Access Violation (in the C or C++ runtime"))
        << report.dump();
    // Every host lost says whether another follows: one does, up to the last.
    const std::string log = read_log();
    std::size_t announced = 0;
    for (std::size_t at = log.find("starting a fresh host"); at != std::string::npos;
         at = log.find("starting a fresh host", at + 1)) {
      ++announced;
    }
    EXPECT_EQ(announced, static_cast<std::size_t>(c.hostStarts - 1)) << log;
    if (c.frames == "1-3") {
      EXPECT_TRUE(same_image(1, 3));
    }
  }
}

TEST_F(RenderFaultsE2E, SkippedFramesAreCheckedAndReportedSkipped) {
  skipExisting = true;
  const fs::path second = folder.path() / "out" / "beauty0002.exr";
  ASSERT_EQ(render("[]", {"--frames", "1-3"}), 0) << read_log();
  const std::string original = fixtures::read_file(second);
  struct Case {
    std::string name;
    std::string file;  // what frame 2's file holds on the next run
    int status;
    std::string reason;  // frame 2's, when it fails
  };
  const Case cases[] = {
      {"a finished job", original, 0, ""},
      {"a file cut short by a killed render", original.substr(0, original.size() / 2), 1,
       "'C:\\out\\beauty0002.exr' (" + second.string() + ") does not decode"},
      {"an empty file", "", 1, "'C:\\out\\beauty0002.exr' (" + second.string() + ") is empty"},
  };
  for (const Case& c : cases) {
    fixtures::write_file(second, c.file);
    EXPECT_EQ(render("[]", {"--frames", "1-3"}), c.status) << c.name << read_log();
    const nlohmann::json report = read_report();
    const std::string status2 = c.reason.empty() ? "skipped" : "failed";
    // The module only looks whether the file is there: trying again would skip it again.
    EXPECT_EQ(frames(report), (std::vector<std::pair<std::string, int>>{
                                  {"skipped", 1}, {status2, 1}, {"skipped", 1}}))
        << c.name;
    EXPECT_EQ(report["totals"]["skipped"], c.reason.empty() ? 3 : 2) << c.name;
    EXPECT_EQ(report["frames"][0]["files"][0]["name"], "C:\\out\\beauty0001.exr") << c.name;
    if (!c.reason.empty()) {
      EXPECT_TRUE(contains(report["frames"][1]["error"].get<std::string>(), c.reason))
          << report["frames"][1]["error"];
    }
    EXPECT_TRUE(same_image(1, 3));
  }
}

TEST_F(RenderFaultsE2E, AHostThatFloodsItsOutputFillsNoDisk) {
  constexpr std::size_t kFlood = 5'000'000;
  constexpr std::size_t kKept = std::size_t{1} << 20;
  const std::string marker = "the end of the flood\n";
  wrap_host("head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0' x\nprintf '" +
            marker.substr(0, marker.size() - 1) + "\\n'");
  EXPECT_EQ(render("[]", {"--frames", "1"}), 0)
      << fixtures::read_file(folder.path() / "stderr.txt") << read_log();
  const std::string output = fixtures::read_file(folder.path() / "host.txt");
  EXPECT_EQ(output.substr(0, kKept), std::string(kKept, 'x'));
  const std::string opening = "\n[brimvault-worker: ";
  const std::string closing = " bytes of the host's output dropped here]\n";
  const std::size_t at = output.find(opening);
  ASSERT_NE(at, std::string::npos) << output.size();
  const std::size_t number = at + opening.size();
  const std::size_t end = output.find(closing, number);
  ASSERT_NE(end, std::string::npos);
  const std::string kept_tail = output.substr(end + closing.size());
  const std::size_t after_marker = kept_tail.size() - kept_tail.find(marker) - marker.size();
  // Everything the host wrote is either there or counted as dropped.
  EXPECT_EQ(std::stoull(output.substr(number, end - number)),
            kFlood + marker.size() + after_marker - 2 * kKept);
  EXPECT_EQ(kept_tail.size(), kKept);
  EXPECT_NE(kept_tail.find(std::string(1000, 'x') + marker), std::string::npos);
}

TEST_F(RenderFaultsE2E, AStrangerOnThePortIsDroppedAndTheJobRenders) {
  // The stranger connects before the host, and keeps its connection open all along.
  const std::pair<std::string, std::string> cases[] = {
      {"printf '\\000\\000\\000\\005wrong' >&3", "it sent a wrong token"},
      {"", ""},
  };
  for (const auto& [sends, note] : cases) {
    wrap_host("exec 3<>/dev/tcp/127.0.0.1/$port\n" + sends);
    // The time-out is only a safety net: the host is let in beside a silent stranger.
    EXPECT_EQ(render("[]", {"--frames", "1-2", "--connect-timeout", "60"}), 0)
        << fixtures::read_file(folder.path() / "stderr.txt") << read_log();
    const nlohmann::json report = read_report();
    EXPECT_EQ(frames(report), (std::vector<std::pair<std::string, int>>{{"done", 1}, {"done", 1}}))
        << sends;
    EXPECT_EQ(report["totals"]["hostStarts"], 1) << sends;
    if (!note.empty()) {
      EXPECT_TRUE(
          contains(read_log(), "WARNING: dropped a connection that was not the host's: " + note))
          << read_log();
    }
    EXPECT_TRUE(same_image(1, 2));
  }
}

TEST_F(RenderFaultsE2E, TrappedFaultsKeepTheHostUntilTheyReachTheLimit) {
  EXPECT_EQ(render(R"([{"frame": 2, "do": "accessViolation"}, {"frame": 4, "do": "divideByZero"}])",
                   {"--frames", "1-5", "--retries", "0", "--restart-after-faults", "2"}),
            1)
      << fixtures::read_file(folder.path() / "stderr.txt") << read_log();
  const nlohmann::json report = read_report();
  EXPECT_EQ(frames(report),
            (std::vector<std::pair<std::string, int>>{
                {"done", 1}, {"failed", 1}, {"done", 1}, {"failed", 1}, {"done", 1}}));
  // The first host rendered frame 3 after a trapped fault; the second host rendered frame 5.
  EXPECT_EQ(report["totals"]["hostStarts"], 2);
  const std::string log = read_log();
  EXPECT_TRUE(contains(log,
                       "frame 2: the module trapped a fault (1 of 2 before the host is "
                       "restarted): Trapped SEH Exception in CurRendererRenderFrame(): Access "
                       "Violation at "))
      << log;
  EXPECT_TRUE(contains(log,
                       "frame 4: the module trapped a fault; restarting the host after 2 "
                       "trapped faults: Trapped SEH Exception in CurRendererRenderFrame(): "
                       "Integer Divide By Zero at "))
      << log;
  EXPECT_TRUE(same_image(1, 3));
  EXPECT_TRUE(same_image(1, 5));
}

TEST_F(RenderFaultsE2E, OutputNamesHoldingALinkOrAPipeAreReplacedAndWhatTheyNameIsKept) {
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  fixtures::write_file(folder.path() / "precious.txt", "precious data");
  fs::create_symlink(folder.path() / "precious.txt", out / "beauty0001.exr");
  ASSERT_EQ(::mkfifo((out / "beauty0002.exr").c_str(), 0600), 0);
  EXPECT_EQ(render("[]", {"--frames", "1-3", "--retries", "0"}), 0)
      << fixtures::read_file(folder.path() / "stderr.txt") << read_log();
  EXPECT_EQ(frames(read_report()),
            (std::vector<std::pair<std::string, int>>{{"done", 1}, {"done", 1}, {"done", 1}}));
  EXPECT_EQ(fixtures::read_file(folder.path() / "precious.txt"), "precious data");
  for (const char* name : {"beauty0001.exr", "beauty0002.exr"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / name))) << name;
  }
  EXPECT_TRUE(same_image(1, 3));
  EXPECT_TRUE(same_image(2, 3));
}

TEST_F(RenderFaultsE2E, AFullDiskFailsTheFrameWithNothingUnderItsNameAndTheNextJobRenders) {
  const fs::path out = folder.path() / "out";
  fs::create_directories(out);
  fixtures::write_file(out / "beauty0001.exr", "the last good frame");
  // A limit on file sizes stands in for the full disk: the logs stay below it, the images not.
  width = 640;
  height = 480;
  {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = 32 * 1024;
    const auto signal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const int status = render("[]", {"--frames", "1-2", "--retries", "0"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, signal);
    EXPECT_EQ(status, 1) << fixtures::read_file(folder.path() / "stderr.txt") << read_log();
  }
  EXPECT_EQ(frames(read_report()),
            (std::vector<std::pair<std::string, int>>{{"failed", 1}, {"failed", 1}}));
  EXPECT_EQ(fixtures::read_file(out / "beauty0001.exr"), "the last good frame");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"beauty0001.exr"});

  EXPECT_EQ(render("[]", {"--frames", "1-2"}), 0) << read_log();
  EXPECT_TRUE(same_image(1, 2));
}

}  // namespace
}  // namespace brimvault::e2e
