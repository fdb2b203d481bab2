/*
 * Checks that the processor count follows the affinity mask: first under the mask the test starts
 * with, then with the mask narrowed to one and to two processors. Each platform has its own
 * version, since Windows narrows the whole process while the other branch narrows a single thread.
 */
#include "platform/processors.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

#include <thread>

namespace bp = brimvault::platform;

namespace {

#if defined(_WIN32)
// On Windows the mask is the process's.
TEST(ProcessorsTest, CountTheAffinityMask) {
  DWORD_PTR all = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &all, &system));
  const int count = std::popcount(static_cast<unsigned long long>(all));
  EXPECT_EQ(bp::available_processors(), static_cast<unsigned>(count));

  for (const int wanted : {1, 2}) {
    if (count < wanted) continue;
    DWORD_PTR some = 0;
    int kept = 0;
    // Keeps the lowest set bits of the starting mask: from binary 1010, wanting 1 gives 0010 and
    // wanting 2 gives 1010.
    for (int cpu = 0; cpu < 64 && kept < wanted; ++cpu) {
      const DWORD_PTR bit = DWORD_PTR{1} << cpu;
      if ((all & bit) != 0) {
        some |= bit;
        ++kept;
      }
    }
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), some));
    EXPECT_EQ(bp::available_processors(), static_cast<unsigned>(wanted));
  }
  // The mask is process-wide, so later tests would inherit the narrowed one without this.
  SetProcessAffinityMask(GetCurrentProcess(), all);
}
#else
// The count follows the affinity mask, not the machine: a thread held to fewer cores sees
// only those.
TEST(ProcessorsTest, CountTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(bp::available_processors(), static_cast<unsigned>(CPU_COUNT(&all)));

  for (const int wanted : {1, 2}) {
    if (CPU_COUNT(&all) < wanted) continue;
    unsigned seen = 0;
    // A short-lived thread takes the narrowed mask, leaving the test thread's own untouched.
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
      // If the mask cannot be set, seen stays 0 and the expectation below fails.
      if (sched_setaffinity(0, sizeof some, &some) == 0) seen = bp::available_processors();
    });
    held.join();
    EXPECT_EQ(seen, static_cast<unsigned>(wanted));
  }
}
#endif

}  // namespace
