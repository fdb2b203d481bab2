// The system clock: tick count and sleeps of this OS, waits through its sockets.

#include "platform/clock.h"

#include <windows.h>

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

}  // namespace

Clock& system_clock() {
  return g_system_clock;
}

}  // namespace brimvault::platform
