// The module's frame reader on any byte stream: the input arrives through a real loopback
// connection and the module receives frames until a receive fails or the stream ends. What it
// hands out must be the input's frames in order, and it must fail exactly where the input stops
// being whole frames: at a length over the limit, or at an end inside a header or a payload.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/loopback_listener.h"
#include "net/simple_socket.h"
#include "platform/clock.h"

namespace {

using brimvault::fuzz::fail;
using brimvault::win32::simple_socket;

// Time moves only when a wait finds nothing to read, and then the whole wait passes at once:
// the receive times out instead of waiting, and is called again.
class ImpatientClock : public brimvault::platform::Clock {
 public:
  // Near the wrap, so that every deadline wraps past zero.
  std::uint32_t now = 0xFFFFFF00u;
  std::uint32_t tick_count() override { return now; }
  void sleep(std::uint32_t milliseconds) override { now += milliseconds; }
  int wait_readable(brimvault::platform::SocketHandle s, long seconds, long microseconds,
                    bool& readable) override {
    const int code = brimvault::platform::system_clock().wait_readable(s, 0, 0, readable);
    if (code == 0 && !readable) {
      now += static_cast<std::uint32_t>(seconds * 1000 + microseconds / 1000);
      std::this_thread::yield();
    }
    return code;
  }
};

brimvault::fuzz::LoopbackListener g_listener;
ImpatientClock g_clock;

void listen_once() {
  g_listener = brimvault::fuzz::listen_on_loopback();
  brimvault::platform::set_clock(&g_clock);
}

// Writes the whole input, unless the reader has gone, and closes: the reader then sees the end.
void write_all_and_close(int peer, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(peer, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(peer);
}

// Where the input's framing says the next receive ends.
enum class Next { frame, too_long, end };

Next next_in(const std::uint8_t* data, std::size_t size, std::size_t at, std::string& payload) {
  if (size - at < 4) return Next::end;
  const std::uint32_t length = std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
                               std::uint32_t{data[at + 2]} << 8 | data[at + 3];
  if (length > simple_socket::kMaxReceivePayload) return Next::too_long;
  if (size - at - 4 < length) return Next::end;
  payload.assign(reinterpret_cast<const char*>(data + at + 4), length);
  return Next::frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_listener.fd < 0) listen_once();
  simple_socket socket;
  socket.connect("127.0.0.1", g_listener.port, 1);
  const int peer = ::accept4(g_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) fail("cannot accept the loopback connection");
  std::thread writer(write_all_and_close, peer, data, size);

  // Time-outs of every kind in turn: one that passes at once when nothing is there, none at
  // all, and a longer one.
  constexpr int kTimeouts[] = {0, -1, 1000};
  std::size_t at = 0;
  for (std::size_t call = 0;; ++call) {
    std::string expected;
    const Next next = next_in(data, size, at, expected);
    std::string received = "untouched";
    try {
      socket.receive(received, kTimeouts[call % 3]);
    } catch (const brimvault::win32::simple_socket_timeout_error&) {
      if (received != "untouched") fail("a timed-out receive changed its output");
      continue;
    } catch (const brimvault::win32::simple_socket_disconnect_error&) {
      if (next != Next::end) fail("disconnected before the input ended");
      if (socket.connected()) fail("still connected after the end");
      break;
    } catch (const brimvault::win32::simple_socket_error& e) {
      if (next != Next::too_long) fail(e.what());
      break;
    }
    if (next != Next::frame || received != expected) fail("received other than the next frame");
    at += 4 + expected.size();
  }
  socket.close(true);
  writer.join();
  return 0;
}
