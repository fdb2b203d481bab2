/*
 * Drives the display through whole jobs with a clock the test moves by hand, and compares what it
 * wrote to a string stream. The second argument of make_display picks the form: false gives
 * stamped log lines, true a bar redrawn in place with escape sequences. The clock has to be moved
 * before the call whose output should show the new time. Log lines are compared with their stamps
 * cut off, so no expected text depends on the date or the time zone.
 */
#include "worker/report/display.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

namespace brimvault::worker {
namespace {

using namespace std::chrono_literals;

// A wall clock that stands still until a test moves it.
struct StillClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1797600000);
  // The function holds a pointer to this object, so a later change of now reaches a display
  // already made; the object must outlive that display and stay where it is.
  WallClock clock() {
    return [this] { return now; };
  }
};

FrameResult done(int frame, double seconds) {
  FrameResult result;
  result.frame = frame;
  result.status = FrameStatus::done;
  result.attempts = 1;
  result.wall_seconds = seconds;
  result.files = {"C:\\out\\a" + std::to_string(frame) + ".exr"};
  return result;
}

// Drops the time stamp in front of every line.
std::string without_stamps(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  // A stamp takes 20 characters. A shorter line would make substr throw, so this also needs a
  // stamp on the second line of a message that spans two.
  for (std::string line; std::getline(lines, line);) out += line.substr(20) + "\n";
  return out;
}

TEST(WorkerDisplay, LogLinesShowProgressInTenPercentStepsAndEveryFrame) {
  StillClock time;
  std::ostringstream out;
  const auto display = make_display(out, false, Verbosity::normal, time.clock());
  display->job_started(2);
  display->frame_started(7, 1);
  // A step prints once, when it is first reached: 0, 4 and 9.9 print nothing, 10 prints 10 %, 12
  // nothing, 35 prints 30 %, 37.5 nothing, 99 prints 90 % and 100 prints 100 %. Steps jumped over,
  // such as 20 %, are not made up.
  for (double percent : {0.0, 4.0, 9.9, 10.0, 12.0, 35.0, 37.5, 99.0, 100.0}) {
    display->frame_progress(7, percent);
  }
  display->module_message("FUNCTION: STDOUT: hidden unless verbose");
  display->frame_finished(done(7, 1.25));
  display->frame_started(8, 1);
  display->attempt_failed(8, 1, "injected render fault");
  display->frame_started(8, 2);
  display->warning("frame 8: the host died\nstarting a fresh host");
  FrameResult failed;
  failed.frame = 8;
  failed.status = FrameStatus::failed;
  failed.attempts = 2;
  failed.error = "the host died";
  display->frame_finished(failed);
  time.now += 90s;
  display->job_finished();
  EXPECT_EQ(out.str().substr(0, 20).size(), 20u);
  EXPECT_EQ(without_stamps(out.str()),
            "job started: 2 frames\n"
            "frame 7 started\n"
            "frame 7 10 %\n"
            "frame 7 30 %\n"
            "frame 7 90 %\n"
            "frame 7 100 %\n"
            "frame 7 done in 1.2 s: C:\\out\\a7.exr\n"
            "frame 8 started\n"
            "frame 8 attempt 1 failed: injected render fault\n"
            "frame 8 started (attempt 2)\n"
            "WARNING: frame 8: the host died\n"
            "starting a fresh host\n"
            "frame 8 failed after 2 attempts: the host died\n"
            "job finished in 90.0 s\n");
}

TEST(WorkerDisplay, QuietKeepsFailuresAndWarningsVerboseAddsTheModule) {
  StillClock time;
  std::ostringstream quiet_out;
  std::ostringstream verbose_out;
  const auto quiet = make_display(quiet_out, false, Verbosity::quiet, time.clock());
  const auto verbose = make_display(verbose_out, false, Verbosity::verbose, time.clock());
  for (Display* display : {quiet.get(), verbose.get()}) {
    display->job_started(1);
    display->frame_started(1, 1);
    display->module_message("FUNCTION: PROGRESS 50");
    display->attempt_failed(1, 1, "why");
    display->warning("careful");
    display->frame_finished(done(1, 0.5));
  }
  EXPECT_EQ(without_stamps(quiet_out.str()), "frame 1 attempt 1 failed: why\nWARNING: careful\n");
  EXPECT_NE(verbose_out.str().find("module: FUNCTION: PROGRESS 50\n"), std::string::npos);
}

TEST(WorkerDisplay, TheBarShowsFramesPercentTitleAndWhatIsLeft) {
  StillClock time;
  std::ostringstream out;
  const auto display = make_display(out, true, Verbosity::normal, time.clock(), [] { return 120; });
  display->job_started(4);
  display->frame_started(1, 1);
  time.now += 10s;
  display->frame_finished(done(1, 10));
  display->frame_started(2, 1);
  display->frame_title(2, "Rendering image... - 50.0%");
  time.now += 5s;
  display->frame_progress(2, 50);
  // 1.5 frames in 15 s: 2.5 frames left take 25 s more.
  const std::string text = out.str();
  // A redraw starts with a carriage return, so the last one begins the bar as it stands. 1.5 of 4
  // frames is 37.5 %, and 37.5 % of 20 cells is 7.5, which fills 7.
  const std::string last = text.substr(text.rfind('\r'));
  // One percentage: the frame's own; the title's is left out.
  EXPECT_EQ(last,
            "\r\x1b[K[#######.............] 1/4 frames | frame 2 50% | 00:00:15, ~00:00:25 left | "
            "Rendering image...");
  EXPECT_NE(text.find("\r\x1b[Kframe 1 done in 10.0 s\n"), std::string::npos);
  display->job_finished();
  EXPECT_TRUE(out.str().ends_with("\r\x1b[K"));
}

TEST(WorkerDisplay, TheBarFitsTheTerminalFollowsItsSizeAndItsClockMovesEverySecond) {
  StillClock time;
  std::ostringstream out;
  int columns = 80;
  const auto display =
      make_display(out, true, Verbosity::normal, time.clock(), [&] { return columns; });
  // What the bar shows now: the text after the last carriage return, its escape left out.
  auto bar = [&] {
    const std::string text = out.str();
    std::string shown;
    for (std::size_t i = text.rfind('\r') + 1; i < text.size(); ++i) {
      if (text[i] != '\x1b') {
        shown += text[i];
        continue;
      }
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i + 1]))) ++i;
      // The loop above stops just before the letter that ends the escape; this step lands on it,
      // and the for loop's own step passes it.
      ++i;
    }
    return shown;
  };
  display->job_started(9);
  display->frame_started(8, 2);
  display->frame_title(8, "Rendering image with a title much too long for any bar - 25.0%");
  display->frame_progress(8, 5);
  // No time has passed, so the time left reads zero. The line is cut at 79, one short of the 80
  // columns, which leaves a single letter of the title.
  EXPECT_EQ(bar(),
            "[..........] 0/9 frames | frame 8 5% (attempt 2) | 00:00:00, ~00:00:00 left | R");
  EXPECT_EQ(bar().size(), 79u);
  // No message comes, and the clock moves all the same.
  time.now += 1s;
  display->tick();
  EXPECT_EQ(bar().substr(0, 49), "[..........] 0/9 frames | frame 8 5% (attempt 2) ");
  // 0.05 frames took 1 s, so the 8.95 left take 179 s, which is 00:02:59.
  EXPECT_NE(bar().find("| 00:00:01, ~00:02:59 left"), std::string::npos) << bar();
  // The window shrinks: the bar of 79 columns now takes two rows, both cleared.
  columns = 40;
  const std::size_t before = out.str().size();
  display->resized();
  // The escapes go up one row and clear from there to the end of the screen, because the wrapped
  // bar leaves the cursor on its second row.
  EXPECT_EQ(out.str().substr(before, 8), "\r\x1b[1A\x1b[J");
  EXPECT_EQ(bar(), "[..........] 0/9 frames | frame 8 5% (a");
  // A line printed above the bar clears it first; the bar comes back below.
  display->warning("careful");
  EXPECT_NE(out.str().find("\r\x1b[KWARNING: careful\n[..."), std::string::npos);
  // Quiet shows no bar, so there is nothing to redraw.
  std::ostringstream quiet_out;
  const auto quiet = make_display(quiet_out, true, Verbosity::quiet, time.clock());
  quiet->frame_started(1, 1);
  quiet->tick();
  quiet->resized();
  EXPECT_EQ(quiet_out.str(), "");
}

}  // namespace
}  // namespace brimvault::worker
