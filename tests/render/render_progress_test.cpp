// The render progress callback: which titles and progress reports reach the worker, throttled
// on an injected clock, and many render threads reporting at once.
#include "render/render_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "job_fixture.h"
#include "platform/clock.h"

namespace brimvault {
namespace {

using testing::JobFixture;

// Time moves only when a test says so.
class ManualClock : public platform::Clock {
 public:
  std::uint32_t tick_count() override { return now.load(); }
  void sleep(std::uint32_t milliseconds) override { now += milliseconds; }
  // Waiting on a socket needs real time: the messages go to the peer over a real connection even
  // while the test's clock stands still.
  int wait_readable(platform::SocketHandle s, long seconds, long microseconds,
                    bool& readable) override {
    return platform::system_clock().wait_readable(s, seconds, microseconds, readable);
  }
  // Atomic because the threads of the last callback test move the time on while others read it.
  std::atomic<std::uint32_t> now{0};
};

class RenderProgressTest : public JobFixture {
 protected:
  RenderProgressTest() : scoped(clock) {
    // Far from the process-wide last report of any earlier test.
    clock.now = nextStart;
    nextStart += 1000000;
  }

  // Returns what arrived before the marker, in order and with the prefixes kept, so that a test
  // can compare the full traffic.
  std::vector<std::wstring> sent() {
    session.send("--end of replies--");
    return peer.read_until("--end of replies--");
  }

  ManualClock clock;
  platform::ScopedClock scoped;
  // Static, so it carries on from test to test in one process: the first starts at 1000000 ms, the
  // next at 2000000.
  static inline std::uint32_t nextStart = 1000000;
};

struct Step {
  const wchar_t* title = nullptr;  // SetTitle when set
  int done = 0;                    // else Progress(done, total) after `wait` ms
  int total = 0;
  // Longer than the one-second throttle, so a report goes out unless the case sets a shorter wait.
  std::uint32_t wait = 1500;
};

// `filter` goes into filterStatusTitles, and `sent` is the complete list of messages expected for
// the steps, in order.
struct ProgressCase {
  const char* what;
  bool filter;
  std::vector<Step> steps;
  std::vector<std::wstring> sent;
};

TEST_F(RenderProgressTest, TitlesAndReportsFollowTheRules) {
  // 375 of 1000 gives 37.5 percent. A progress title is held back until a report carries it, while
  // a status title goes out at once and its reports send -1 as the percentage. Nothing done sends
  // -1 alone, 1200 of 1000 is held at 100, and a total of 0 sends nothing, so it is not divided
  // by.
  const ProgressCase cases[] = {
      {"progress title",
       false,
       {{L"Rendering image..."}, {nullptr, 375, 1000}},
       {L"FUNCTION: SETTITLE Rendering image... - 37.5%", L"FUNCTION: PROGRESS 37.5"}},
      {"status title",
       false,
       {{L"Preparing lights"}, {nullptr, 375, 1000}},
       {L"FUNCTION: STDOUT: Preparing lights", L"FUNCTION: SETTITLE Preparing lights - 37.5%",
        L"FUNCTION: PROGRESS -1"}},
      {"nothing done yet",
       false,
       {{L"Rendering image..."}, {nullptr, 0, 1000}},
       {L"FUNCTION: PROGRESS -1"}},
      {"done beyond the total",
       false,
       {{L"Rendering image..."}, {nullptr, 1200, 1000}},
       {L"FUNCTION: SETTITLE Rendering image... - 100.0%", L"FUNCTION: PROGRESS 100"}},
      {"no total", false, {{L"Rendering image..."}, {nullptr, 5, 0}}, {}},
      {"second report within a second",
       false,
       {{L"Rendering image..."}, {nullptr, 100, 1000}, {nullptr, 200, 1000, 500}},
       {L"FUNCTION: SETTITLE Rendering image... - 10.0%", L"FUNCTION: PROGRESS 10"}},
      {"ray server",
       false,
       {{L"Initializing Ray Server"}, {nullptr, 100, 1000}},
       {L"FUNCTION: STDOUT: Initializing Ray Server"}},
      {"line ends cleaned",
       false,
       {{L"Rendering\npass 1\r\n"}, {nullptr, 1, 2}},
       {L"FUNCTION: SETTITLE Rendering pass 1 - 50.0%", L"FUNCTION: PROGRESS 50"}},
      {"preparation titles filtered",
       true,
       {{L"Updating object Box01"}, {L"Compiling shaders"}, {L"Updating objects"}},
       {L"FUNCTION: STDOUT: Compiling shaders", L"FUNCTION: STDOUT: Updating objects"}},
      {"preparation titles unfiltered",
       false,
       {{L"Updating object Box01"}, {L"Compiling shaders"}},
       {L"FUNCTION: STDOUT: Updating object Box01", L"FUNCTION: STDOUT: Compiling shaders"}},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new callback for each case keeps titles from carrying over. The time of the last report
    // does carry over, which is why the first report of a case waits 1500 ms.
    BrimvaultRenderCallback callback(session, L"");
    callback.filterStatusTitles = c.filter;
    for (const Step& step : c.steps) {
      if (step.title != nullptr) {
        callback.SetTitle(step.title);
      } else {
        clock.now += step.wait;
        EXPECT_EQ(callback.Progress(step.done, step.total), RENDPROG_CONTINUE);
      }
    }
    // The whole list is compared, so a message that should have been held back fails the case too.
    EXPECT_EQ(sent(), c.sent);
  }
}

TEST_F(RenderProgressTest, PassesScaleIntoTheWholeFrame) {
  BrimvaultRenderCallback callback(session, L"");
  callback.SetPass(3, 4);
  callback.SetTitle(L"Rendering image...");
  clock.now += 1500;
  callback.Progress(40, 100);
  // Two finished passes and 40 percent of the third make (2 + 0.4) / 4, which is 60 percent of the
  // frame. The title keeps the pass's own 40.0%.
  EXPECT_EQ(sent(), (std::vector<std::wstring>{
                        L"FUNCTION: SETTITLE Pass 3 of 4 - Rendering image... - 40.0%",
                        L"FUNCTION: PROGRESS 60"}));
}

TEST_F(RenderProgressTest, TheThrottleIsSharedByEveryCallbackAndSurvivesAWrap) {
  {
    BrimvaultRenderCallback first(session, L"");
    first.SetTitle(L"Rendering image...");
    clock.now += 1500;
    first.Progress(1, 4);
    // 256 ms before the 32-bit tick count wraps. The jump itself is far longer than a second, so
    // the report of 2 of 4 still goes out.
    clock.now = 0xFFFFFF00u;
    first.Progress(2, 4);
  }
  BrimvaultRenderCallback second(session, L"");
  second.SetTitle(L"Rendering image...");
  // The count is now 44, yet the unsigned difference from 0xFFFFFF00 is 300, so 3 of 4 is held
  // back although this callback has not reported before. A signed or plain "greater than"
  // comparison would go wrong here.
  clock.now += 300;  // wraps past zero: 300 ms after the last report
  second.Progress(3, 4);
  // 300 + 800 makes 1100 ms since the last report sent, so 4 of 4 goes out.
  clock.now += 800;
  second.Progress(4, 4);
  EXPECT_EQ(sent(),
            (std::vector<std::wstring>{
                L"FUNCTION: SETTITLE Rendering image... - 25.0%", L"FUNCTION: PROGRESS 25",
                L"FUNCTION: SETTITLE Rendering image... - 50.0%", L"FUNCTION: PROGRESS 50",
                L"FUNCTION: SETTITLE Rendering image... - 100.0%", L"FUNCTION: PROGRESS 100"}));
}

TEST_F(RenderProgressTest, ASocketErrorIsLoggedAndTheRendererGoesOn) {
  // This socket has no connection, so sending over it fails. The callback must swallow that,
  // because an exception would otherwise run into the renderer that called it.
  win32::simple_socket unconnected;
  BrimvaultRenderCallback callback(unconnected, L"");
  callback.SetTitle(L"Preparing lights");
  clock.now += 1500;
  EXPECT_EQ(callback.Progress(1, 2), RENDPROG_CONTINUE);
  // The search text has to match the logged wording letter for letter.
  EXPECT_NE(new_log().find("caught simple socket excetion when handling progress: "),
            std::string::npos)
      << new_log();
}

// Run under ThreadSanitizer by ./dev tsan: render threads report at once through one callback.
TEST_F(RenderProgressTest, RenderThreadsReportAtOnceWithoutTearingMessages) {
  BrimvaultRenderCallback callback(session, L"");
  callback.SetTitle(L"Rendering image...");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 200; ++i) {
        // Even threads set a progress title and odd ones a status title, so the shared title
        // changes while other threads are building messages from it.
        if (i % 50 == 0) callback.SetTitle(t % 2 == 0 ? L"Rendering image..." : L"Shading");
        // 800 steps of 7 ms move the clock on by 5600 ms, enough for several reports to get past
        // the throttle.
        clock.now += 7;
        callback.Progress(i, 200);
      }
    });
  }
  // Joining first puts the end marker behind everything the threads sent.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::wstring> messages = sent();
  EXPECT_FALSE(messages.empty());
  for (const std::wstring& message : messages) {
    // Which reports get through depends on the timing of the threads, so just the opening of each
    // message is checked. Text from two threads mixed into one would break it.
    const bool known = message.starts_with(L"FUNCTION: SETTITLE ") ||
                       message.starts_with(L"FUNCTION: PROGRESS ") ||
                       message == L"FUNCTION: STDOUT: Shading";
    EXPECT_TRUE(known) << std::string(message.begin(), message.end());
  }
}

TEST(IsProgressTitle, KnowsTheRenderingTitles) {
  // Case does not matter, but the rest of the wording does: "Rendering done" is not a progress
  // title, and a percentage in front needs two spaces before "Rendering", as one is not enough. An
  // empty title is not one either.
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"Rendering image...", true},   {L"RENDERING PASS 2", true},
      {L"Rendering...", true},         {L"rendering", true},
      {L"Quality reached: 80%", true}, {L"42%  Rendering", true},
      {L"Rendering done", false},      {L"42% Rendering", false},
      {L"Preparing lights", false},    {L"", false},
  };
  for (const auto& [title, expected] : cases) {
    // The failure text copies the wide title character by character, which is enough for the plain
    // ASCII titles in this table.
    EXPECT_EQ(IsProgressTitle(title), expected) << std::string(title, title + wcslen(title));
  }
}

}  // namespace
}  // namespace brimvault
