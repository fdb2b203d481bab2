#include "platform/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace bp = brimvault::platform;

namespace {

// The count follows the affinity mask, not the machine: a thread held to fewer cores sees
// only those.
TEST(ProcessorsTest, CountTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(bp::available_processors(), static_cast<unsigned>(CPU_COUNT(&all)));

  for (const int wanted : {1, 2}) {
    if (CPU_COUNT(&all) < wanted) continue;
    unsigned seen = 0;
    std::thread held([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      int kept = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && kept < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++kept;
        }
      }
      if (sched_setaffinity(0, sizeof some, &some) == 0) seen = bp::available_processors();
    });
    held.join();
    EXPECT_EQ(seen, static_cast<unsigned>(wanted));
  }
}

}  // namespace
