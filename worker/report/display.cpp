/*
 * Shows a render job's events either as stamped log lines or as a bar redrawn in place.
 * make_display picks one of two classes over a common base, which holds the counts, the current
 * frame's progress and the start time. Their overrides update the base first and print afterwards,
 * so the output already reflects the event. On a terminal, messages pass through above(), which
 * erases the bar, prints and draws it again; erase() relies on the width and the flag that the
 * last draw() left.
 */
#include "worker/report/display.h"

#include "worker/job/output_check.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace brimvault::worker {

namespace {

std::string clock_text(double seconds) {
  // Rounding comes before the split, so 59.6 s becomes 00:01:00 and never 00:00:60. Negative
  // times, possible when the wall clock is set back, show as zero. Hours may grow past two digits.
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string files_text(const FrameResult& result) {
  std::string text;
  for (const std::vector<std::string>* list : {&result.files, &result.previews}) {
    for (const std::string& file : *list) text += (text.empty() ? "" : ", ") + shown_path(file);
  }
  return text;
}

// A renderer's title without the percentage it may end with ("Rendering image... - 25.0%"):
// the bar shows the frame's own, and two that disagree help nobody.
std::string without_percent(std::string_view title) {
  std::size_t end = title.find_last_not_of(' ');
  if (end == std::string_view::npos || title[end] != '%') return std::string(title);
  // Walks left from the percent sign over digits and points. For "Rendering image... - 25.0%" it
  // stops before the 2, and the next loop drops the " - " as well, leaving "Rendering image...".
  std::size_t at = end;
  while (at > 0 &&
         (std::isdigit(static_cast<unsigned char>(title[at - 1])) != 0 || title[at - 1] == '.')) {
    --at;
  }
  // A percent sign with no number before it belongs to the title, which is returned whole.
  if (at == end) return std::string(title);
  while (at > 0 && (title[at - 1] == ' ' || title[at - 1] == '-' || title[at - 1] == ':')) --at;
  return std::string(title.substr(0, at));
}

// The characters of UTF-8 `text`: its bytes but those that continue a character.
std::size_t characters(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx, so the mask leaves them out: the two bytes of "é"
  // count once.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `room` characters of `text`, never cutting one of UTF-8's several bytes apart.
std::string fitted(const std::string& text, std::size_t room) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // Reaching the first byte of the character after the last that fits is the place to cut. With
    // room 2, "aéb" is cut at byte 3 and gives "aé".
    if (count++ == room) return text.substr(0, at);
  }
  return text;
}

// What both displays keep: counts, the current frame and the times.
class DisplayBase : public Display {
 public:
  // start_ reads the member clock_, since the parameter has been moved from. That works because
  // clock_ is declared before start_ and so is initialised first.
  DisplayBase(std::ostream& out, Verbosity verbosity, WallClock clock)
      : out_(out), verbosity_(verbosity), clock_(std::move(clock)), start_(clock_()) {}

  void job_started(std::size_t total) override {
    total_ = total;
    start_ = clock_();
  }
  void frame_started(int frame, int) override {
    frame_ = frame;
    percent_ = 0;
    title_.clear();
  }
  void frame_progress(int, double percent) override { percent_ = std::min(percent, 100.0); }
  void frame_title(int, std::string_view title) override { title_ = title; }
  void frame_finished(const FrameResult&) override {
    ++finished_;
    // The finished frame now counts as a whole one; keeping its percentage would count it twice in
    // the share done and the time left.
    percent_ = 0;
    title_.clear();
  }

 protected:
  double elapsed() const { return std::chrono::duration<double>(clock_() - start_).count(); }
  // What is left, from the pace so far; nothing before the first frame moved.
  std::optional<double> remaining() const {
    // The frame in progress counts by its fraction. With 3 of 10 frames finished, the fourth at 50
    // % and 70 s gone, done is 3.5, a frame takes 20 s and the 6.5 left need 130 s. A retry puts
    // the percentage back to 0, so the estimate rises again.
    const double done = static_cast<double>(finished_) + percent_ / 100.0;
    if (done <= 0) return std::nullopt;
    return elapsed() / done * (static_cast<double>(total_) - done);
  }
  std::string stamp() const {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
  }

  std::ostream& out_;
  Verbosity verbosity_;
  WallClock clock_;
  std::chrono::system_clock::time_point start_;
  std::size_t total_ = 0;
  std::size_t finished_ = 0;
  int frame_ = 0;
  double percent_ = 0;
  std::string title_;
};

// Plain lines for a log: one event per line, progress in 10 % steps.
class LogDisplay : public DisplayBase {
 public:
  using DisplayBase::DisplayBase;

  void job_started(std::size_t total) override {
    DisplayBase::job_started(total);
    line("job started: " + counted(total, "frame"));
  }
  void frame_started(int frame, int attempt) override {
    DisplayBase::frame_started(frame, attempt);
    // Each attempt reports its steps afresh, so a retried frame logs 10 % again.
    next_step_ = 10;
    line("frame " + std::to_string(frame) + " started" +
         (attempt > 1 ? " (attempt " + std::to_string(attempt) + ")" : ""));
  }
  void frame_progress(int frame, double percent) override {
    DisplayBase::frame_progress(frame, percent);
    if (percent_ < next_step_) return;
    // A jump logs only the highest step reached: going from 5 to 37 % prints 30 % and waits for
    // 40. Since the percentage is capped at 100, the step after 100 is never reached.
    const int step = static_cast<int>(percent_ / 10) * 10;
    next_step_ = step + 10;
    line("frame " + std::to_string(frame) + " " + std::to_string(step) + " %");
  }
  void attempt_failed(int frame, int attempt, std::string_view why) override {
    // Failures bypass line(), so they appear in quiet mode too.
    show_always("frame " + std::to_string(frame) + " attempt " + std::to_string(attempt) +
                " failed: " + std::string(why));
  }
  void frame_finished(const FrameResult& result) override {
    DisplayBase::frame_finished(result);
    const std::string frame = "frame " + std::to_string(result.frame);
    if (result.status == FrameStatus::done) {
      line(frame + " done in " + seconds_text(result.wall_seconds) + ": " + files_text(result));
    } else if (result.status == FrameStatus::skipped) {
      line(frame + " skipped, its file exists: " + files_text(result));
    } else {
      const std::string tries =
          result.attempts == 0 ? "" : " after " + counted(result.attempts, "attempt");
      show_always(frame + " " + std::string(status_word(result.status)) + tries + ": " +
                  result.error);
    }
  }
  void module_message(std::string_view text) override {
    if (verbosity_ == Verbosity::verbose) line("module: " + std::string(text));
  }
  void warning(std::string_view text) override { show_always("WARNING: " + std::string(text)); }
  void notice(std::string_view text) override { show_always(std::string(text)); }
  void job_finished() override { line("job finished in " + seconds_text(elapsed())); }

 private:
  // Each line of a text with several gets the same stamp, so a crash report stays readable in a
  // log that is filtered by line. The flush lets a reader follow the log while the job runs.
  void show_always(const std::string& text) {
    std::string_view rest = text;
    const std::string prefix = stamp() + " ";
    for (;;) {
      const std::size_t end = rest.find('\n');
      out_ << prefix << rest.substr(0, end) << '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    out_.flush();
  }
  void line(const std::string& text) {
    if (verbosity_ != Verbosity::quiet) show_always(text);
  }

  double next_step_ = 10;
};

// A bar redrawn in place, never wider than the terminal; events that matter are printed above
// it.
class TerminalDisplay : public DisplayBase {
 public:
  TerminalDisplay(std::ostream& out, Verbosity verbosity, WallClock clock, Columns columns)
      : DisplayBase(out, verbosity, std::move(clock)), columns_(std::move(columns)) {}

  void frame_started(int frame, int attempt) override {
    DisplayBase::frame_started(frame, attempt);
    attempt_ = attempt;
    draw();
  }
  void frame_progress(int frame, double percent) override {
    DisplayBase::frame_progress(frame, percent);
    draw();
  }
  void frame_title(int frame, std::string_view title) override {
    DisplayBase::frame_title(frame, title);
    draw();
  }
  void attempt_failed(int frame, int attempt, std::string_view why) override {
    above("frame " + std::to_string(frame) + " attempt " + std::to_string(attempt) +
          " failed: " + std::string(why));
  }
  void frame_finished(const FrameResult& result) override {
    // The base counts the frame before above() redraws the bar, which then shows the new total.
    DisplayBase::frame_finished(result);
    const std::string frame = "frame " + std::to_string(result.frame);
    if (result.status == FrameStatus::done || result.status == FrameStatus::skipped) {
      if (verbosity_ != Verbosity::quiet) {
        above(frame + " " +
              (result.status == FrameStatus::done ? "done in " + seconds_text(result.wall_seconds)
                                                  : std::string("skipped, its file exists")));
      }
    } else {
      above(frame + " " + std::string(status_word(result.status)) + ": " + result.error);
    }
  }
  void module_message(std::string_view text) override {
    if (verbosity_ == Verbosity::verbose) above("module: " + std::string(text));
  }
  void warning(std::string_view text) override { above("WARNING: " + std::string(text)); }
  void notice(std::string_view text) override { above(std::string(text)); }
  void job_finished() override {
    // Leaves the cursor at the start of an empty row, where the summary printed after the job can
    // begin.
    erase();
    out_.flush();
  }
  void tick() override {
    // Redraws only a bar that is on the screen, so a late tick cannot bring it back after the job
    // has finished.
    if (drawn_) draw();
  }
  void resized() override {
    if (drawn_) draw();
  }

 private:
  // The floor of 20 keeps the division in erase() and the subtraction in draw() valid even if the
  // callback returns 0. Without a callback the width is 80.
  int columns() const { return std::max(columns_ ? columns_() : 80, 20); }
  // Takes the bar off the screen, and the rows it wrapped onto if the terminal got narrower.
  void erase() {
    if (!drawn_) return;
    out_ << '\r';
    // Counts the rows above the cursor at the present width: a bar of 99 characters on a terminal
    // narrowed to 40 columns gives 98 / 40 = 2. A bar of exactly 40 gives 0, as it still fits one
    // row.
    const std::size_t rows = (drawn_width_ - 1) / static_cast<std::size_t>(columns());
    if (rows > 0) out_ << "\x1b[" << rows << 'A';
    // A wrapped bar needs everything down to the end of the screen cleared, a single row only the
    // rest of its line.
    out_ << (rows > 0 ? "\x1b[J" : "\x1b[K");
    drawn_ = false;
  }
  void above(const std::string& text) {
    erase();
    out_ << text << '\n';
    draw();
  }
  void draw() {
    // Quiet mode never sets drawn_, so erase() does nothing either and above() comes down to
    // printing its text.
    if (verbosity_ == Verbosity::quiet) return;
    // The last column stays free: a line that fills it wraps on some terminals.
    const std::size_t room = static_cast<std::size_t>(columns()) - 1;
    const int width = room >= 100 ? 20 : 10;
    const double share = total_ == 0 ? 0.0
                                     : (static_cast<double>(finished_) + percent_ / 100.0) /
                                           static_cast<double>(total_);
    // With 3 of 10 frames finished and the fourth at 50 %, the share is 0.35, which fills 7 of 20
    // cells. The clamp keeps both string lengths from going negative.
    const int filled = std::clamp(static_cast<int>(share * width), 0, width);
    std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    bar += std::to_string(finished_) + "/" + std::to_string(total_) + " frames";
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f%%", percent_);
    bar += " | frame " + std::to_string(frame_) + " " + percent;
    if (attempt_ > 1) bar += " (attempt " + std::to_string(attempt_) + ")";
    bar += " | " + clock_text(elapsed());
    if (const std::optional<double> left = remaining()) bar += ", ~" + clock_text(*left) + " left";
    // The title comes last, so that it is what a narrow terminal cuts.
    const std::string title = without_percent(title_);
    if (!title.empty()) bar += " | " + title;
    bar = fitted(bar, room);
    // The old bar goes first, measured by its own width, since the new one may be shorter and
    // would leave its tail behind.
    erase();
    out_ << bar;
    out_.flush();
    drawn_ = true;
    // At least 1, because erase() subtracts 1 from this unsigned width.
    drawn_width_ = std::max<std::size_t>(characters(bar), 1);
  }

  Columns columns_;
  int attempt_ = 1;
  bool drawn_ = false;
  std::size_t drawn_width_ = 1;
};

}  // namespace

int stdout_columns() {
  winsize size{};
  // The call fails when stdout is a pipe or a file, and some terminals report a width of 0; both
  // fall back to 80.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::unique_ptr<Display> make_display(std::ostream& out, bool terminal, Verbosity verbosity,
                                      WallClock clock, Columns columns) {
  if (terminal) {
    return std::make_unique<TerminalDisplay>(out, verbosity, std::move(clock), std::move(columns));
  }
  // Log lines are not cut to a width, so columns goes unused here.
  return std::make_unique<LogDisplay>(out, verbosity, std::move(clock));
}

}  // namespace brimvault::worker
