/*
 * Exercises message posting within and between threads. A window receives its messages through the
 * queue of the thread that created it, and its procedure runs when that thread peeks and
 * dispatches. Tests that count deliveries therefore post first, joining any helper thread, and
 * drain the queue with pump() afterwards. The other checks cover refused posts: destroyed windows,
 * finished threads, and a queue at its limit.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/fixtures/os.h"

namespace bp = brimvault::platform;

namespace {

// WM_USER: Windows refuses to post most system messages, so the tests post their own.
constexpr std::uint32_t kUser = 0x0400;

// Drains the calling thread's queue; returns how many messages it dispatched.
int pump() {
  // Messages that a procedure posts during dispatch are counted too, because the loop ends only
  // when a peek finds nothing.
  int count = 0;
  bp::WindowMessage message;
  while (bp::peek_message(message)) {
    bp::translate_message(message);
    bp::dispatch_message(message);
    ++count;
  }
  return count;
}

TEST(MessageQueueTest, PostsFromOtherThreadsReachTheOwnersQueueInOrder) {
  std::vector<std::uint32_t> seen;
  const bp::WindowHandle window =
      bp::create_window([&](const bp::WindowMessage& m) { seen.push_back(m.message); });
  const bp::ThreadId owner = bp::current_thread_id();
  const std::uint64_t before = bp::dispatched_count();

  std::thread poster([&] {
    EXPECT_NE(bp::current_thread_id(), owner);
    for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(bp::post_message({window, kUser + i, 0, 0}));
    EXPECT_TRUE(bp::post_thread_message(owner, {window, kUser + 99, 0, 0}));
    // The poster's own queue stays empty.
    bp::WindowMessage message;
    EXPECT_FALSE(bp::peek_message(message));
  });
  // The join puts all four posts in the queue before pump() looks; pump() stops at an empty queue
  // and does not wait for more.
  poster.join();

  EXPECT_EQ(pump(), 4);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{kUser + 1, kUser + 2, kUser + 3}))
      << "thread messages go to no window";
  // The thread message reaches no procedure but still passes through dispatch_message, so the
  // count rises by 4 while seen holds 3 entries.
  EXPECT_EQ(bp::dispatched_count(), before + 4);
  bp::destroy_window(window);
}

TEST(MessageQueueTest, UnknownTargetsAreRefused) {
  const bp::WindowHandle window = bp::create_window([](const bp::WindowMessage&) {});
  bp::destroy_window(window);
  EXPECT_FALSE(bp::post_message({window, kUser + 1, 0, 0}));
  // Wine takes thread 0 as the caller's own.
  if (!brimvault::fixtures::under_wine()) {
    EXPECT_FALSE(bp::post_thread_message(0, {0, kUser + 1, 0, 0}));
  }

  bp::ThreadId finished = 0;
  std::thread([&] { finished = bp::current_thread_id(); }).join();
  EXPECT_FALSE(bp::post_thread_message(finished, {0, kUser + 1, 0, 0}));
}

TEST(MessageQueueTest, AFullQueueRefusesPostsUntilItIsPumped) {
  if (brimvault::fixtures::under_wine()) GTEST_SKIP() << "Wine sets no limit on a queue";
  int seen = 0;
  const bp::WindowHandle window = bp::create_window([&](const bp::WindowMessage&) { ++seen; });
  std::thread poster([&] {
    for (std::size_t i = 0; i < bp::kPostedMessageLimit; ++i) {
      ASSERT_TRUE(bp::post_message({window, kUser, 0, 0})) << i;
    }
    EXPECT_FALSE(bp::post_message({window, kUser, 0, 0}));
  });
  poster.join();
  bp::WindowMessage message;
  // Takes one message out without dispatching it, which frees a single slot for the next post. The
  // pump then finds the limit minus one old messages plus the new one, so both totals equal the
  // limit.
  ASSERT_TRUE(bp::peek_message(message));
  EXPECT_TRUE(bp::post_message({window, kUser, 0, 0}));
  EXPECT_EQ(pump(), static_cast<int>(bp::kPostedMessageLimit));
  EXPECT_EQ(seen, static_cast<int>(bp::kPostedMessageLimit));
  bp::destroy_window(window);
}

TEST(MessageQueueTest, WindowsDieWithTheirThread) {
  bp::WindowHandle window = 0;
  std::thread([&] { window = bp::create_window([](const bp::WindowMessage&) {}); }).join();
  EXPECT_FALSE(bp::post_message({window, kUser + 1, 0, 0}));
}

TEST(MessageQueueTest, AProcedureMayPostWhileItRuns) {
  int calls = 0;
  bp::WindowHandle window = 0;
  // The lambda holds window by reference, so it reads the handle assigned here once pump() runs
  // the procedure.
  window = bp::create_window([&](const bp::WindowMessage& m) {
    ++calls;
    if (m.message == kUser + 1) bp::post_message({window, kUser + 2, 0, 0});
  });
  ASSERT_TRUE(bp::post_message({window, kUser + 1, 0, 0}));
  EXPECT_EQ(pump(), 2);
  EXPECT_EQ(calls, 2);
  bp::destroy_window(window);
}

}  // namespace
