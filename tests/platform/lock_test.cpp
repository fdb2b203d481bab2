#include "platform/lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace bp = brimvault::platform;

namespace {

TEST(CriticalSectionTest, OwnerReentersAndOthersWaitTheirTurn) {
  bp::CriticalSection section;
  long total = 0;
  // Each increment enters twice, as a guarded call that calls another guarded call would.
  const auto add = [&] {
    for (int i = 0; i < 20000; ++i) {
      std::lock_guard outer(section);
      std::lock_guard inner(section);
      const long seen = total;
      total = seen + 1;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(add);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(total, 80000);
}

}  // namespace
