// The system clock and the replaceable clock in force.

#include "platform/clock.h"

#include <windows.h>

#include <atomic>

namespace brimvault::platform {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint32_t tick_count() override { return GetTickCount(); }
  void sleep(std::uint32_t milliseconds) override { Sleep(milliseconds); }
  int wait_readable(SocketHandle s, long seconds, long microseconds, bool& readable) override {
    return socket_wait_readable(s, seconds, microseconds, readable);
  }
};

SystemClock g_system_clock;
// Read from the renderer's threads too, so the pointer is atomic.
std::atomic<Clock*> g_clock{&g_system_clock};

}  // namespace

Clock& clock() {
  return *g_clock.load();
}

Clock& system_clock() {
  return g_system_clock;
}

Clock* set_clock(Clock* replacement) {
  return g_clock.exchange(replacement != nullptr ? replacement : &g_system_clock);
}

}  // namespace brimvault::platform
