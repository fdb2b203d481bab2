// The frames a worker asks for in a running job, on any numbers: RenderTask and the settings that
// number, time and cut its frames (FrameNumberBase, RemovePadding, RegionRendering,
// CurrentTask), through the module's dispatcher, the stand-in host rendering a small scene whose
// ticks per frame the input's first line gives. Replies go to a loopback peer that drains them;
// the outputs go to a folder of this run, emptied after each input. Commands that name other
// files or run scripts are left out (the dispatcher target covers their parameters).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/loopback_listener.h"
#include "job/command_line.h"
#include "job/core/job_state.h"
#include "job/dispatcher.h"
#include "net/simple_socket.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using brimvault::win32::simple_socket;

struct Run {
  simple_socket* session = nullptr;
  fs::path folder;
};

const Run& run() {
  static const Run made = [] {
    // No log: a folder that does not exist keeps it closed, so a long run fills no disk.
    ::setenv("TMP", "/nonexistent/brimvault-fuzz", 1);
    char pattern[] = "/tmp/brimvault-fuzz-frames-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) brimvault::fuzz::fail("cannot make the output folder");
    Run result;
    result.folder = pattern;
    const brimvault::fuzz::LoopbackListener listener = brimvault::fuzz::listen_on_loopback();
    std::thread([fd = listener.fd] {
      const int connection = ::accept(fd, nullptr, nullptr);
      char buffer[65536];
      while (connection >= 0 && ::read(connection, buffer, sizeof buffer) > 0) {
      }
    }).detach();
    result.session = new simple_socket;
    result.session->connect("127.0.0.1", listener.port, 1);
    return result;
  }();
  return made;
}

bool dispatched(const std::wstring& line) {
  std::vector<std::wstring> fields;
  try {
    fields = brimvault::split_command_line(line);
  } catch (const std::exception&) {
    return false;  // a line that does not split is refused before anything runs
  }
  if (fields.empty()) return false;
  for (const wchar_t* word : {L"RenderTask", L"FrameNumberBase", L"RemovePadding",
                              L"RegionRendering", L"CurrentTask", L"DisableMultipass"}) {
    if (fields[0] == word) return true;
  }
  return false;
}

void dispatch(brimvault::JobState& state, const std::wstring& line) {
  try {
    brimvault::Dispatch(state, line, *run().session);
  } catch (const std::exception&) {
    // What leaves Dispatch the session reports as its error line.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Run& where = run();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::size_t first = rest.find('\n');
  const std::string ticks(rest.substr(0, first));
  rest.remove_prefix(first == std::string_view::npos ? rest.size() : first + 1);
  // A number the scene reader refuses fails StartJob, and every frame then with it.
  if (ticks.empty() || ticks.find_first_not_of("0123456789-") != std::string::npos) return 0;

  const fs::path scene = where.folder / "scene.max";
  std::ofstream(scene) << R"({"brimvaultScene": 1, "ticksPerFrame": )" << ticks << R"(,
      "render": {"width": 8, "height": 6, "output": ")"
                       << (where.folder / "out" / "beauty.exr").string() << R"("},
      "renderer": {"elements": [{"type": "alpha", "name": "Alpha", "output": ")"
                       << (where.folder / "out" / "alpha.png").string() << R"("}]},
      "nodes": [{"name": "Ball", "type": "sphere", "radius": 10},
                {"name": "Cam", "type": "camera", "position": [0, -60, 0]}]})";

  brimvault::JobState state;
  dispatch(state, L"StartJob," + scene.wstring() + L",Cam");
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::wstring command;
    try {
      command = brimvault::from_utf8(line);
    } catch (const std::exception&) {
      continue;  // the session refuses malformed UTF-8 before the dispatcher
    }
    if (dispatched(command)) dispatch(state, command);
  }
  dispatch(state, L"EndJob");
  std::error_code ignored;
  fs::remove_all(where.folder / "out", ignored);
  return 0;
}
