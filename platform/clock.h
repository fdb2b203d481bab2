// The one clock: tick count, sleeps and the socket's readiness wait. Tests install their own so
// that long waits run instantly and can still be asserted.
// Errors: nothing here throws; the readiness wait returns a Winsock code, as socket_wait_readable
// does.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace brimvault::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  /// GetTickCount: milliseconds since an arbitrary start, 32 bits, wrapping.
  virtual std::uint32_t tick_count() = 0;
  /// Sleep for the given milliseconds.
  virtual void sleep(std::uint32_t milliseconds) = 0;
  /// The socket readiness wait; same contract as socket_wait_readable.
  virtual int wait_readable(SocketHandle s, long seconds, long microseconds, bool& readable) = 0;
};

/// The clock in force: the system clock unless a test installed another.
Clock& clock();
/// The real clock, for test clocks that want to delegate.
Clock& system_clock();
/// Installs `replacement` (nullptr restores the system clock); returns the previous one.
Clock* set_clock(Clock* replacement);

/// Shorthands for the clock in force.
inline std::uint32_t tick_count() {
  return clock().tick_count();
}
inline void sleep_ms(std::uint32_t milliseconds) {
  clock().sleep(milliseconds);
}

/// Installs a clock for the life of a scope.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& replacement) : previous_(set_clock(&replacement)) {}
  ~ScopedClock() { set_clock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace brimvault::platform
