// The display of a render job: a live bar on a terminal, plain timestamped lines for a farm's
// log, or nothing but warnings. The job runner tells it what happens; it decides what to show.
// Errors: writes to its stream and never throws on its own.
#pragma once

#include "worker/job/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace brimvault::worker {

/// What the job runner reports as it goes.
class Display {
 public:
  virtual ~Display() = default;
  /// The job begins with `total` frames.
  virtual void job_started(std::size_t total) = 0;
  /// A frame's attempt begins (attempt counts from 1).
  virtual void frame_started(int frame, int attempt) = 0;
  /// The module's progress for the frame, 0 to 100.
  virtual void frame_progress(int frame, double percent) = 0;
  /// The module's title for the frame.
  virtual void frame_title(int frame, std::string_view title) = 0;
  /// A frame's attempt failed and may be retried.
  virtual void attempt_failed(int frame, int attempt, std::string_view why) = 0;
  /// A frame is over, done or not.
  virtual void frame_finished(const FrameResult& result) = 0;
  /// A message the module sent (shown in verbose mode).
  virtual void module_message(std::string_view text) = 0;
  /// Something the person running the job must know: a host that died, a restart. May hold
  /// several lines.
  virtual void warning(std::string_view text) = 0;
  /// Something the job does at the user's word, such as stopping on a signal; one line, shown
  /// even when quiet.
  virtual void notice(std::string_view text) = 0;
  /// The job is over; the display ends any line it was drawing.
  virtual void job_finished() = 0;
  /// A second went by: a live display redraws its clock.
  virtual void tick() {}
  /// The terminal changed its size: a live display redraws to fit.
  virtual void resized() {}
};

/// How much to show.
enum class Verbosity { quiet, normal, verbose };

/// The clock the display reads for elapsed times and time stamps.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// The width of the terminal in columns.
using Columns = std::function<int()>;

/// The columns of the terminal on stdout; 80 when it does not say.
int stdout_columns();

/// A display for `out`: the live bar when `terminal`, cut to `columns`, else plain lines with
/// time stamps.
std::unique_ptr<Display> make_display(std::ostream& out, bool terminal, Verbosity verbosity,
                                      WallClock clock = std::chrono::system_clock::now,
                                      Columns columns = stdout_columns);

}  // namespace brimvault::worker
