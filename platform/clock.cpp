// The clock in force: the system clock of the OS files unless a test installed another.

#include "platform/clock.h"

#include <atomic>

namespace brimvault::platform {

namespace {

// Read from the renderer's threads too, so the pointer is atomic; null means the system clock.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& clock() {
  Clock* installed = g_clock.load();
  return installed != nullptr ? *installed : system_clock();
}

Clock* set_clock(Clock* replacement) {
  Clock* previous = g_clock.exchange(replacement);
  return previous != nullptr ? previous : &system_clock();
}

}  // namespace brimvault::platform
