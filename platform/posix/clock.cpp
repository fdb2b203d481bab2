// The system clock: tick count and sleeps of this OS, waits through its sockets.

#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace brimvault::platform {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint32_t tick_count() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // GetTickCount wraps every 49.7 days; truncation gives the same wrap.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  void sleep(std::uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  int wait_readable(SocketHandle s, long seconds, long microseconds, bool& readable) override {
    return socket_wait_readable(s, seconds, microseconds, readable);
  }
};

SystemClock g_system_clock;

}  // namespace

Clock& system_clock() {
  return g_system_clock;
}

}  // namespace brimvault::platform
