/*
 * Checks that the current clock can be replaced and put back, by nested scopes or by set_clock,
 * and that sleep_ms and tick_count go to whichever clock is current. FakeClock moves only when it
 * is told to, so no real time passes.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace bp = brimvault::platform;

namespace {

class FakeClock final : public bp::Clock {
 public:
  explicit FakeClock(std::uint32_t start) : now_(start) {}
  std::uint32_t tick_count() override { return now_; }
  void sleep(std::uint32_t milliseconds) override { now_ += milliseconds; }
  int wait_readable(bp::SocketHandle, long seconds, long microseconds, bool& readable) override {
    now_ += static_cast<std::uint32_t>(seconds * 1000 + microseconds / 1000);
    readable = false;
    return 0;
  }

 private:
  std::uint32_t now_;
};

TEST(ClockTest, ScopedClocksNestAndRestore) {
  // The later comparisons assume that no earlier test left its clock installed.
  ASSERT_EQ(&bp::clock(), &bp::system_clock());
  FakeClock outer(0xFFFFFF00u);
  {
    bp::ScopedClock use_outer(outer);
    EXPECT_EQ(&bp::clock(), &outer);
    bp::sleep_ms(0x200);
    EXPECT_EQ(bp::tick_count(), 0x100u) << "the tick count wraps";
    FakeClock inner(7);
    {
      bp::ScopedClock use_inner(inner);
      bool readable = true;
      EXPECT_EQ(bp::clock().wait_readable(0, 120, 0, readable), 0);
      // 7 + 120 * 1000; the outer clock is not moved.
      EXPECT_EQ(bp::tick_count(), 120007u);
    }
    EXPECT_EQ(&bp::clock(), &outer);
  }
  EXPECT_EQ(&bp::clock(), &bp::system_clock());
}

TEST(ClockTest, SetClockReturnsThePreviousAndNullRestoresTheSystemClock) {
  FakeClock fake(1);
  EXPECT_EQ(bp::set_clock(&fake), &bp::system_clock());
  EXPECT_EQ(bp::set_clock(nullptr), &fake);
  EXPECT_EQ(&bp::clock(), &bp::system_clock());
}

}  // namespace
