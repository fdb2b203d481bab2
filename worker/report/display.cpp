#include "worker/report/display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

namespace brimvault::worker {

namespace {

std::string clock_text(double seconds) {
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
  for (const std::string& file : result.files) text += (text.empty() ? "" : ", ") + file;
  return text;
}

// What both displays keep: counts, the current frame and the times.
class DisplayBase : public Display {
 public:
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
    percent_ = 0;
    title_.clear();
  }

 protected:
  double elapsed() const { return std::chrono::duration<double>(clock_() - start_).count(); }
  // What is left, from the pace so far; nothing before the first frame moved.
  std::optional<double> remaining() const {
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
    line("job started: " + std::to_string(total) + " frames");
  }
  void frame_started(int frame, int attempt) override {
    DisplayBase::frame_started(frame, attempt);
    next_step_ = 10;
    line("frame " + std::to_string(frame) + " started" +
         (attempt > 1 ? " (attempt " + std::to_string(attempt) + ")" : ""));
  }
  void frame_progress(int frame, double percent) override {
    DisplayBase::frame_progress(frame, percent);
    if (percent_ < next_step_) return;
    const int step = static_cast<int>(percent_ / 10) * 10;
    next_step_ = step + 10;
    line("frame " + std::to_string(frame) + " " + std::to_string(step) + " %");
  }
  void attempt_failed(int frame, int attempt, std::string_view why) override {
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
      show_always(frame + " " + std::string(status_word(result.status)) + " after " +
                  std::to_string(result.attempts) +
                  (result.attempts == 1 ? " attempt: " : " attempts: ") + result.error);
    }
  }
  void module_message(std::string_view text) override {
    if (verbosity_ == Verbosity::verbose) line("module: " + std::string(text));
  }
  void warning(std::string_view text) override { show_always("WARNING: " + std::string(text)); }
  void notice(std::string_view text) override { show_always(std::string(text)); }
  void job_finished() override { line("job finished in " + seconds_text(elapsed())); }

 private:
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

// A bar redrawn in place; events that matter are printed above it.
class TerminalDisplay : public DisplayBase {
 public:
  using DisplayBase::DisplayBase;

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
    if (drawn_) out_ << "\r\x1b[K";
    out_.flush();
    drawn_ = false;
  }

 private:
  void above(const std::string& text) {
    out_ << "\r\x1b[K" << text << '\n';
    drawn_ = false;
    draw();
  }
  void draw() {
    if (verbosity_ == Verbosity::quiet) return;
    constexpr int kWidth = 20;
    const double share = total_ == 0 ? 0.0
                                     : (static_cast<double>(finished_) + percent_ / 100.0) /
                                           static_cast<double>(total_);
    const int filled = std::clamp(static_cast<int>(share * kWidth), 0, kWidth);
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    bar += std::to_string(finished_) + "/" + std::to_string(total_) + " frames";
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f%%", percent_);
    bar += " | frame " + std::to_string(frame_) + " " + percent;
    if (attempt_ > 1) bar += " (attempt " + std::to_string(attempt_) + ")";
    if (!title_.empty()) bar += " " + title_.substr(0, 40);
    bar += " | " + clock_text(elapsed());
    if (const std::optional<double> left = remaining()) bar += ", ~" + clock_text(*left) + " left";
    out_ << "\r\x1b[K" << bar;
    out_.flush();
    drawn_ = true;
  }

  int attempt_ = 1;
  bool drawn_ = false;
};

}  // namespace

std::unique_ptr<Display> make_display(std::ostream& out, bool terminal, Verbosity verbosity,
                                      WallClock clock) {
  if (terminal) return std::make_unique<TerminalDisplay>(out, verbosity, std::move(clock));
  return std::make_unique<LogDisplay>(out, verbosity, std::move(clock));
}

}  // namespace brimvault::worker
