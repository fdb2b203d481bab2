// The module's dispatcher on any command lines the worker may send, one per input line, against
// a fresh job state whose replies go to a real loopback peer that drains them. Left out: the
// commands that render (their frames write files wherever the settings say) and the ones that
// run scripts (a script may loop for good, and the script parser has a target of its own).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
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

using brimvault::win32::simple_socket;

// Accepts the session's connection and reads whatever it sends until it closes.
int listen_and_drain() {
  const brimvault::fuzz::LoopbackListener listener = brimvault::fuzz::listen_on_loopback();
  std::thread([fd = listener.fd] {
    const int connection = ::accept(fd, nullptr, nullptr);
    char buffer[65536];
    while (connection >= 0 && ::read(connection, buffer, sizeof buffer) > 0) {
    }
  }).detach();
  return listener.port;
}

simple_socket& session() {
  static simple_socket* socket = [] {
    // No log: a folder that does not exist keeps it closed, so a long run fills no disk.
    ::setenv("TMP", "/nonexistent/brimvault-fuzz", 1);
    auto* made = new simple_socket;
    made->connect("127.0.0.1", listen_and_drain(), 1);
    return made;
  }();
  return *socket;
}

// Named as the dispatcher finds it: the first field of the split line, quotes and all undone.
bool left_out(const std::wstring& line) {
  const std::vector<std::wstring> fields = brimvault::split_command_line(line);
  if (fields.empty()) return false;
  return fields[0] == L"RenderTask" || fields[0] == L"ExecuteMaxScriptFile" ||
         fields[0] == L"ExecuteStringScript";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  simple_socket& socket = session();
  brimvault::JobState state;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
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
    try {
      if (left_out(command)) continue;
      brimvault::Dispatch(state, command, socket);
    } catch (const std::exception&) {
      // What leaves Dispatch the session reports as its error line.
    }
  }
  return 0;
}
