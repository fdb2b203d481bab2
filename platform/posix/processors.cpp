// The processor count from sched_getaffinity, whose mask grows until it holds every CPU the
// kernel knows.

#include "platform/processors.h"

#include <sched.h>

#include <cerrno>

namespace brimvault::platform {

unsigned available_processors() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (mask == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    const int got = sched_getaffinity(0, size, mask);
    const int count = got == 0 ? CPU_COUNT_S(size, mask) : 0;
    const int error = errno;
    CPU_FREE(mask);
    if (got == 0) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (error != EINVAL) return 1;
  }
  return 1;
}

}  // namespace brimvault::platform
