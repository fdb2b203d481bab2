/*
 * Drives a render host process through a job's frames, one at a time, and records how each frame
 * and the job ended. run() holds the loop: it starts a host when host_ is empty, lets
 * render_frame() make one attempt, then chooses between retry, next frame and giving up. Commands
 * that need an answer go through exchange(), which sends one line and passes the messages it reads
 * to handle_message() until the reply is complete. Whatever ends a host leaves host_ empty, which
 * makes the loop start another if frames remain.
 */
#include "worker/job/runner.h"

#include "worker/host/hidden_token.h"
#include "worker/host/private_files.h"
#include "worker/host/process_stats.h"
#include "worker/job/output_check.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace brimvault::worker {

namespace {

constexpr std::string_view kError = "ERROR: ";
constexpr std::string_view kTrappedFault = "Trapped SEH Exception in ";
constexpr std::string_view kStatusLine = "FUNCTION: STDOUT: MaxBrimvault: ";
// How long a host replaced after trapped faults has to answer EndJob.
constexpr std::chrono::seconds kEndJobWait{10};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The separator is added only once there is text, so leading empty parts leave no trace: "", "a",
// "b" with "; " gives "a; b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// "libfoo.so +000139A0": the innermost entry of a crash report's call stack, whose lines come in
// pairs, "<base>  <module path>" then "  +<offset>  ...".
std::string top_frame(std::string_view report) {
  const std::size_t stack = report.find("\nCall Stack:\n");
  if (stack == std::string_view::npos) return "";
  // 13 is the length of the marker searched for above, both newlines included; the two must change
  // together.
  std::istringstream lines{std::string(report.substr(stack + 13))};
  std::string base;
  std::string module;
  std::string offset;
  lines >> base >> module >> offset;
  // A stack cut short, or a module path with a space in it, puts something else where the offset
  // belongs; the summary then goes without a location.
  if (module.empty() || !offset.starts_with('+')) return "";
  // Without a slash find_last_of() gives npos, and npos + 1 wraps to 0, so a bare module name is
  // kept whole.
  return module.substr(module.find_last_of('/') + 1) + " " + offset;
}

// The first line of a crash report and, when it has one, the top of its call stack.
std::string fault_summary(std::string_view report) {
  const std::string top = top_frame(report);
  return first_line(report) + (top.empty() ? "" : " at " + top);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  // %g drops trailing zeros: 1500 ms reads "1.5 s" and 30000 ms reads "30 s".
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000);
  return text;
}

// The file a frame's status line says is written now, if it names one.
std::optional<std::string> announced_file(std::string_view text) {
  for (const std::string_view prefix :
       {"Writing to output file: ", "Saved image to ", "Writing jpeg output to: "}) {
    if (text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  }
  constexpr std::string_view kRendering = "Rendering frame \"";
  // The prefix itself ends in a quote, so a text of just the prefix would pass ends_with(). The
  // size test rejects it; otherwise the length below would wrap round.
  if (text.starts_with(kRendering) && text.size() > kRendering.size() && text.ends_with('"')) {
    return std::string(text.substr(kRendering.size(), text.size() - kRendering.size() - 1));
  }
  return std::nullopt;
}

// The file named by the module's status line for a frame it skipped because its output exists.
std::optional<std::string> skipped_file(std::string_view text) {
  constexpr std::string_view kSkipping = "Skipping frame \"";
  constexpr std::string_view kExists = "\" because it already exists";
  // The opening quote of the prefix and the closing quote of the suffix could be the same
  // character in a short text. The size test demands room for both, which keeps the subtraction
  // below from wrapping.
  if (!text.starts_with(kSkipping) || !text.ends_with(kExists) ||
      text.size() < kSkipping.size() + kExists.size()) {
    return std::nullopt;
  }
  return std::string(
      text.substr(kSkipping.size(), text.size() - kSkipping.size() - kExists.size()));
}

// The "A_" companion an image writer may leave beside `name`.
std::string companion_of(const std::string& name) {
  // Both separators count, as the module may report Windows paths: "out\a.exr" becomes
  // "out\A_a.exr", and a name without a folder just gets the "A_" in front.
  const std::size_t slash = name.find_last_of("\\/");
  const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, at) + "A_" + name.substr(at);
}

// "'a.exr', 'b.png'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// Why `frame` may not keep its files: one of them is an earlier frame's too.
std::optional<std::string> shared_file(const JobResult& result, const FrameResult& frame) {
  // The whole result is searched, so a later frame that resume() kept as done or skipped counts
  // too. The frame is told from the others by address, which is why it must be an element of
  // result.frames. Names are compared as exact text.
  for (const FrameResult& other : result.frames) {
    if (&other == &frame ||
        (other.status != FrameStatus::done && other.status != FrameStatus::skipped)) {
      continue;
    }
    for (const std::string& file : frame.files) {
      if (std::find(other.files.begin(), other.files.end(), file) != other.files.end()) {
        return "it wrote '" + file + "', which is frame " + std::to_string(other.frame) +
               "'s file too: two frames of a job must not write the same file";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

JobRunner::JobRunner(boost::asio::io_context& io, RunnerOptions options, Display& display)
    : io_(io), options_(std::move(options)), display_(display) {
  if (!options_.host.gate.on_stranger) {
    // The callback holds this, and options_.host is handed to the hosts started later, so the
    // runner must stay where it is while one of them lives. A callback set by the caller is left
    // alone.
    options_.host.gate.on_stranger = [this](const std::string& why) { display_.warning(why); };
  }
}

JobRunner::~JobRunner() = default;

void JobRunner::request_stop(int signal) {
  // Zero means that no stop was asked for. Only the first signal is recorded and sets the
  // deadline; any later one, whatever its number, just cuts the grace short.
  if (stop_signal_ != 0) {
    if (!stop_at_once_) display_.notice("stopping at once");
    stop_at_once_ = true;
    return;
  }
  stop_signal_ = signal;
  stop_deadline_ = options_.stall_clock() + options_.grace;
  // The name comes back without its "SIG", and null for a number it does not know, in which case
  // the notice shows the number.
  const char* name = ::sigabbrev_np(signal);
  const std::string again =
      signal == SIGINT ? "press Ctrl-C again to stop at once" : "a second signal stops at once";
  display_.notice("stopping on " + (name ? "SIG" + std::string(name) : std::to_string(signal)) +
                  ": the frame in progress has up to " + seconds_text(options_.grace) +
                  " to finish, then the host is stopped; " + again);
}

bool JobRunner::grace_over() const {
  // The deadline means something only after request_stop(), so callers check for a stop first. It
  // was set on stall_clock and has to be compared with that same clock.
  return stop_at_once_ || options_.stall_clock() >= stop_deadline_;
}

JobResult JobRunner::run() {
  const auto start = std::chrono::steady_clock::now();
  JobResult result;
  // Stays true in every journal written from the loop and is cleared only at the end, so a reader
  // can tell a job still going from a finished one.
  result.running = true;
  for (int frame : options_.frames) {
    FrameResult entry;
    entry.frame = frame;
    result.frames.push_back(entry);
  }
  // Has to come before job_started(), which is told only the number of frames left to render.
  resume(result);
  const auto journal = [&] {
    if (!options_.journal) return;
    // The totals are otherwise filled in when the job ends, so they are brought up to date for
    // each journal.
    result.host_starts = host_starts_;
    result.wall_seconds = seconds_since(start);
    options_.journal(result);
  };
  journal();
  display_.job_started(static_cast<std::size_t>(
      std::count_if(result.frames.begin(), result.frames.end(),
                    [](const FrameResult& frame) { return !frame.resumed; })));
  if (options_.host.output) {
    // The job starts the hosts' output file afresh; every host start adds to it.
    try {
      open_output(*options_.host.output, false);
    } catch (const std::runtime_error& e) {
      display_.warning(e.what());
    }
  }
  std::size_t next = 0;
  // next moves on only when a frame has its final outcome. A continue without ++next is a retry of
  // the same frame, or another try at starting a host for it.
  while (next < result.frames.size() && !stopping()) {
    if (result.frames[next].resumed) {
      ++next;
      continue;
    }
    if (!host_) {
      // With 2 retries the third failure in a row makes the count 3, and 3 > 2 gives up: the
      // retries come on top of the first start.
      if (start_failures_in_a_row_ > options_.retries) {
        result.end = JobEnd::host_gave_up;
        result.reason =
            "the host could not be kept running: " + std::to_string(start_failures_in_a_row_) +
            " failures in a row";
        break;
      }
      if (!start_session(result)) {
        if (scene_failed_) {
          // No remaining frame can render without the scene, so they all fail with the same error.
          // Frames kept from an earlier run keep their result.
          for (std::size_t i = next; i < result.frames.size(); ++i) {
            if (result.frames[i].resumed) continue;
            result.frames[i].status = FrameStatus::failed;
            result.frames[i].error = scene_error_;
          }
          result.end = JobEnd::scene_not_loaded;
          result.reason = "the scene could not be loaded: " + scene_error_;
          break;
        }
        continue;
      }
      // start_session() also succeeds when a stop arrives while the scene loads. Leaving here
      // keeps the frame as not rendered and lets end_session() close the host in order.
      if (stopping()) break;
    }
    FrameResult& frame = result.frames[next];
    // A frame whose files would be, or were, another frame's fails at once: trying it again
    // would only write over the same files again.
    const auto fail_at_once = [&](const std::string& why) {
      frame.status = FrameStatus::failed;
      frame.error = why;
      frame.files.clear();
      frame.previews.clear();
      display_.frame_finished(frame);
      journal();
      ++next;
      // The lambda cannot leave the loop itself, so each caller tests stop_on_error again after
      // it.
      if (options_.stop_on_error) {
        result.end = JobEnd::stopped_early;
        result.reason = "frame " + std::to_string(frame.frame) + " failed";
      }
    };
    // Tested before the first attempt only, and before anything is sent, so that the earlier
    // frame's files are still whole when this one is refused.
    if (options_.settings.no_padding && frame.attempts == 0) {
      // Without frame numbers every frame writes the names the first one wrote.
      const auto written =
          std::find_if(result.frames.begin(), result.frames.end(), [](const FrameResult& f) {
            return (f.status == FrameStatus::done || f.status == FrameStatus::skipped) &&
                   !f.files.empty();
          });
      if (written != result.frames.end()) {
        fail_at_once("not rendered: it would write over the files of frame " +
                     std::to_string(written->frame) + " (" + quoted_list(written->files) +
                     "), as --no-padding gives every frame the same file names");
        if (options_.stop_on_error) break;
        continue;
      }
    }
    // Counts per frame: compared with the frame's attempts, it tells whether every one of them
    // cost a host.
    if (frame.attempts == 0) host_losses_of_frame_ = 0;
    // Whether a host would follow this attempt if it lost its host: a retry, or the next frame.
    const bool last_attempt = frame.attempts + 1 > options_.retries;
    // True if losing the host again would make this the frame that ends the job: all its attempts
    // so far lost their host, and the frames lost before it are one short of the limit.
    const bool gives_up =
        host_losses_of_frame_ == frame.attempts && frames_lost_in_a_row_ + 1 >= kFramesLostToGiveUp;
    const bool more_frames = next + 1 < result.frames.size() && !options_.stop_on_error;
    // The second argument changes only the wording of the warning in lose_host(), which promises a
    // fresh host when one will follow.
    render_frame(frame, !last_attempt || (more_frames && !gives_up));
    // Done whatever the attempt's outcome, since the faults belong to the host and not to the
    // frame. The attempt may already have lost its host, hence the test of host_.
    if (host_ && trapped_faults_ >= options_.restart_after_faults) end_session(true);
    // A frame that finished within the grace falls through and is recorded like any other; the
    // loop condition then ends the job.
    if (stopping() && frame.status != FrameStatus::done && frame.status != FrameStatus::skipped) {
      // No further attempt once the job is stopping; the frame keeps its reason.
      frame.status = FrameStatus::interrupted;
      if (frame.error.empty()) frame.error = "the job was stopped";
      display_.frame_finished(frame);
      journal();
      break;
    }
    if (frame.status == FrameStatus::done || frame.status == FrameStatus::skipped) {
      // The module's file names are known only after the render, so this clash cannot be found
      // earlier.
      if (const std::optional<std::string> shared = shared_file(result, frame)) {
        fail_at_once(*shared);
        if (options_.stop_on_error) break;
        continue;
      }
      display_.frame_finished(frame);
      journal();
      ++next;
      continue;
    }
    // render_frame() sets failed itself only where a retry cannot help. Other failures leave just
    // an error text, and the frame is tried again while attempts remain.
    if (frame.status != FrameStatus::failed && frame.attempts <= options_.retries) {
      display_.attempt_failed(frame.frame, frame.attempts, frame.error);
      continue;
    }
    frame.status = FrameStatus::failed;
    display_.frame_finished(frame);
    journal();
    ++next;
    // A frame that only kills its host fails alone; a second in a row means no host lives.
    if (host_losses_of_frame_ == frame.attempts) {
      if (++frames_lost_in_a_row_ >= kFramesLostToGiveUp) {
        result.end = JobEnd::host_gave_up;
        result.reason = "the host died on every attempt of " +
                        std::to_string(frames_lost_in_a_row_) + " frames in a row";
        break;
      }
    } else {
      frames_lost_in_a_row_ = 0;
    }
    if (options_.stop_on_error) {
      result.end = JobEnd::stopped_early;
      result.reason = "frame " + std::to_string(frame.frame) + " failed";
      break;
    }
  }
  // Comes before the test for a stop, so that a signal arriving while the host is closed still
  // makes the job count as signalled. That test also overrides an end set in the loop.
  end_session(false);
  if (stopping()) {
    result.end = JobEnd::signalled;
    result.signal = stop_signal_;
    result.reason = "stopped by signal " + std::to_string(stop_signal_);
  }
  result.host_starts = host_starts_;
  result.wall_seconds = seconds_since(start);
  result.running = false;
  display_.job_finished();
  return result;
}

void JobRunner::resume(JobResult& result) {
  if (!options_.resume) return;
  const std::string report = options_.resume->string();
  if (!options_.earlier) {
    display_.notice("resuming from " + report + ": no report there yet; every frame is rendered");
    return;
  }
  int kept = 0;
  // Goes by this job's frames: one that only the report knows is ignored, and the first entry with
  // the same number is used.
  for (FrameResult& entry : result.frames) {
    const auto earlier =
        std::find_if(options_.earlier->begin(), options_.earlier->end(),
                     [&](const FrameResult& frame) { return frame.frame == entry.frame; });
    if (earlier == options_.earlier->end()) continue;
    std::optional<std::string> why;
    if (earlier->files.empty()) why = "the report lists no files for it";
    for (const std::string& file : earlier->files) {
      // The first problem found is the reason given, and later files are not examined once there
      // is one. A single bad file is enough to render the frame again.
      if (!why) why = check_output(file);
    }
    if (why) {
      display_.warning("frame " + std::to_string(entry.frame) + " is done in " + report +
                       " but is rendered again: " + *why);
      continue;
    }
    // Copied whole, so the attempts, times and file names of the earlier run appear in this job's
    // report. The flag is set afterwards because the copy overwrites it.
    entry = *earlier;
    entry.resumed = true;
    ++kept;
  }
  display_.notice("resuming from " + report + ": " + std::to_string(kept) + " of " +
                  std::to_string(result.frames.size()) +
                  " frames were done and are kept; the rest is rendered");
}

// Starts a host and brings it to the point where it can render: load settings, StartJob with its
// answer, then render settings. On false host_ is empty, and either scene_failed_ is set, the
// failure is counted, or the job is stopping.
bool JobRunner::start_session(JobResult& result) {
  ++host_starts_;
  result.host_starts = host_starts_;
  // Numbered by start, so each host of the job gets a folder name of its own.
  const std::filesystem::path folder =
      options_.work_folder / ("host-" + std::to_string(host_starts_));
  try {
    host_ = std::make_unique<Host>(io_, options_.host, folder, [this] { return stopping(); });
    // The count belongs to one host, and a fresh one starts without faults.
    trapped_faults_ = 0;
  } catch (const HostError& e) {
    if (!stopping()) display_.warning(std::string("host start failed: ") + e.what());
    ++start_failures_in_a_row_;
    return false;
  }
  try {
    // Sent without waiting for replies. Whatever the module says about them is read during the
    // StartJob exchange, where a refused setting becomes a warning.
    for (const std::string& line : load_commands(options_.settings)) host_->connection().send(line);
  } catch (const FramingError&) {
    // Counted before lose_host() is called, since the promise of a fresh host there must use the
    // same count that run() will compare with the retries.
    ++start_failures_in_a_row_;
    lose_host("while the job was set up", Exchange{}, false,
              start_failures_in_a_row_ <= options_.retries);
    return false;
  }
  const Exchange started = exchange(start_job_command(options_.settings), 0);
  // Not counted as a failed start: the job is stopping and run() leaves its loop.
  if (started.outcome == Outcome::abandoned) {
    host_->kill();
    host_.reset();
    return false;
  }
  if (started.outcome != Outcome::done) {
    ++start_failures_in_a_row_;
    lose_host("while the scene loaded", started, started.outcome == Outcome::stalled,
              start_failures_in_a_row_ <= options_.retries);
    return false;
  }
  // Tested before failed, so that an error reported while the job is being stopped is not taken
  // for a bad scene. The host stays alive for EndJob.
  if (started.stopped) return true;
  // The module answered, so the host works and the scene is at fault. The flag makes run() end the
  // job instead of trying another host.
  if (started.failed) {
    scene_failed_ = true;
    scene_error_ = first_line(joined(started.errors, "; "));
    display_.warning("StartJob failed: " + joined(started.errors, "\n"));
    host_->stop();
    host_.reset();
    return false;
  }
  try {
    for (const std::string& line : render_commands(options_.settings)) {
      host_->connection().send(line);
    }
  } catch (const FramingError&) {
    ++start_failures_in_a_row_;
    lose_host("while the job was set up", Exchange{}, false,
              start_failures_in_a_row_ <= options_.retries);
    return false;
  }
  // Reset only here, after the last setup command. A host that starts but dies while loading
  // therefore still adds to the row.
  start_failures_in_a_row_ = 0;
  return true;
}

// Makes one attempt and leaves the verdict in frame. Status done, skipped, failed or interrupted
// is final; an unchanged status with an error text leaves it to run() to retry. The caller must
// have a host running.
void JobRunner::render_frame(FrameResult& frame, bool host_follows) {
  ++frame.attempts;
  display_.frame_started(frame.frame, frame.attempts);
  const pid_t pid = host_->pid();
  reset_peak_memory(pid);
  // One host renders many frames, so its CPU time is taken before and after: 40 s then 52 s adds
  // 12 s to the frame. If either reading is missing, nothing is added.
  const std::optional<double> cpu_before = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  // What an earlier attempt reported is no longer the frame's.
  frame.files.clear();
  frame.previews.clear();
  bool accounted = false;
  // Reads the figures from the live process, so it has to run before the host is killed or let go.
  auto account = [&](bool with_wall = true) {
    if (accounted) return;
    accounted = true;
    const std::optional<double> cpu_after = cpu_seconds(pid);
    if (cpu_before && cpu_after)
      frame.cpu_seconds = frame.cpu_seconds.value_or(0) + *cpu_after - *cpu_before;
    if (const std::optional<std::uint64_t> peak = peak_memory(pid)) {
      frame.peak_memory = std::max(frame.peak_memory.value_or(0), *peak);
    }
    if (with_wall) frame.wall_seconds += seconds_since(start);
  };
  const std::string where = "frame " + std::to_string(frame.frame);
  auto lost = [&](const Exchange& ex) {
    // Read the host's figures before it goes.
    account(false);
    if (ex.outcome == Outcome::stalled) {
      char silence[32];
      std::snprintf(silence, sizeof silence, "%.1f", ex.silence.count());
      frame.error = std::string("no message from the module for ") + silence + " s; host killed";
    } else if (!ex.session_error.empty()) {
      frame.error = "the session ended: " + first_line(ex.session_error);
    } else {
      frame.error = "the host died";
    }
    // Raised for every way of losing a host, a stall included; run() compares it with the
    // attempts.
    ++host_losses_of_frame_;
    lose_host(where, ex, ex.outcome == Outcome::stalled, host_follows);
    // The attempt lasted until its host was gone.
    frame.wall_seconds += seconds_since(start);
    if (ex.stopped) frame.status = FrameStatus::interrupted;
  };

  // The figures come first, as abandon_frame() kills the host they are read from.
  auto abandoned = [&] {
    account();
    frame.status = FrameStatus::interrupted;
    frame.error = abandon_frame();
  };

  // handle_message() fills this list during the render. Names from an earlier frame would mislead
  // write_problem() and, worse, let abandon_frame() consider files that are not this frame's.
  announced_files_.clear();
  const Exchange rendered = exchange(render_task_command(frame.frame), frame.frame);
  if (rendered.outcome == Outcome::abandoned) return abandoned();
  if (rendered.outcome != Outcome::done) return lost(rendered);
  // Noted before looking at the result, because a trapped fault counts against the host whether or
  // not the command failed.
  note_trapped_faults(where, rendered);
  if (rendered.failed) {
    account();
    std::vector<std::string> reasons;
    for (const std::string& error : rendered.errors) {
      // The general save error says less than the ones beside it and is dropped in their company.
      // Alone it is kept, or the frame would fail without a reason.
      if (error != "Failed to save file." || rendered.errors.size() == 1) {
        reasons.push_back(first_line(error));
      }
    }
    frame.error = joined(reasons, "; ");
    // The module's reason names no file: say which one could not be written, and why.
    const bool writing = std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) {
      return r.starts_with("Error in bm->") || r.starts_with("Failed to save");
    });
    if (writing) {
      if (const std::optional<std::string> why = write_problem()) frame.error += " - " + *why;
    }
    return;
  }
  if (rendered.skipped) {
    // The module skips on the name alone; a file cut short by a killed render is no frame. A
    // retry would only skip it again.
    account();
    frame.files = {*rendered.skipped};
    if (const std::optional<std::string> why = check_output(*rendered.skipped)) {
      frame.status = FrameStatus::failed;
      frame.error = "the module skipped the frame, as its file exists, but " + *why;
      return;
    }
    frame.status = FrameStatus::skipped;
    frame.error.clear();
    // A frame that got through shows that a host can live, so the row of lost frames is broken.
    // Done frames do the same below.
    frames_lost_in_a_row_ = 0;
    return;
  }
  const Exchange listed = exchange(output_files_command(frame.frame), frame.frame);
  if (listed.outcome == Outcome::abandoned) return abandoned();
  account();
  if (listed.outcome != Outcome::done) return lost(listed);
  note_trapped_faults(where, listed);
  if (listed.failed) {
    frame.error = "the module could not list the frame's files: " + joined(listed.errors, "; ");
    return;
  }
  std::vector<std::string> files;
  // The reply carries one file per line; blank lines are no files.
  std::istringstream lines(listed.success);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) files.push_back(line);
  }
  // Stored before the files are checked, so a frame that fails the check still shows what the
  // module reported. The next attempt clears them.
  frame.files = files;
  if (files.empty()) {
    frame.error = "the module reported no files for the frame";
    return;
  }
  // The first bad file fails the attempt. The status is left alone, so the frame can be rendered
  // again.
  for (const std::string& file : files) {
    if (const std::optional<std::string> why = check_output(file)) {
      frame.error = *why;
      return;
    }
  }
  if (!rendered.preview.empty() && options_.settings.preview_folder) {
    // Written under the temporary folder first, then moved into the preview folder.
    frame.previews.push_back(with_trailing_separator(*options_.settings.preview_folder) +
                             rendered.preview);
  }
  frame.status = FrameStatus::done;
  frame.error.clear();
  frames_lost_in_a_row_ = 0;
}

std::string JobRunner::abandon_frame() {
  const std::string how = host_->kill();
  host_.reset();
  // The host is gone, so nothing writes any more: an image that does not decode now is half
  // written and goes; a whole one, even from an earlier run, stays.
  std::vector<std::string> removed;
  std::vector<std::string> names;
  for (const std::string& file : announced_files_) {
    // The companion is tried as well because the module may not announce it. Names are kept once
    // each, as the same file can be announced more than once.
    for (const std::string& name : {file, companion_of(file)}) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    const std::optional<std::filesystem::path> path = local_path(name);
    std::error_code ec;
    // check_output() returns a reason when a file is bad, so an empty result means the image is
    // whole and must stay. Names without a local path and anything but regular files are passed
    // over.
    if (!path || !std::filesystem::is_regular_file(*path, ec) || !check_output(name)) continue;
    // Only a file that was really removed is listed; a failed removal goes into ec and does not
    // throw.
    if (std::filesystem::remove(*path, ec)) removed.push_back(name);
  }
  std::string text = "the job was stopped and the frame did not finish within the grace of " +
                     seconds_text(options_.grace) + "; the host " + how;
  if (stop_at_once_) {
    text = "the job was stopped at once, before the frame finished; the host " + how;
  }
  text += removed.empty() ? "; it left no partial files"
                          : "; removed its partial files: " + joined(removed, ", ");
  return text;
}

// Looks at the folders and files after the fact. If nothing is found wrong, the module's own
// reason stands without an addition.
std::optional<std::string> JobRunner::write_problem() const {
  // A temporary folder takes every file first.
  if (const std::optional<std::string>& temp = options_.settings.temp_folder) {
    if (const std::optional<std::string> why = folder_problem(*temp)) {
      return "cannot write into --temp-folder " + *why;
    }
  }
  // The file written last is the one that failed.
  for (auto file = announced_files_.rbegin(); file != announced_files_.rend(); ++file) {
    if (const std::optional<std::string> why = output_problem(*file)) return "cannot write " + *why;
  }
  return std::nullopt;
}

void JobRunner::note_trapped_faults(const std::string& where, const Exchange& ex) {
  if (ex.trapped == 0) return;
  // A trapped fault skipped the host's own clean-up; run() replaces the host once they add up.
  trapped_faults_ += ex.trapped;
  const int limit = options_.restart_after_faults;
  std::string text = where + ": the module trapped a fault";
  // With a limit of 3 the first fault reads "(1 of 3 before the host is restarted)". On reaching 3
  // the text announces the restart, which run() carries out after the attempt.
  if (trapped_faults_ < limit) {
    text += " (" + std::to_string(trapped_faults_) + " of " + std::to_string(limit) +
            " before the host is restarted)";
  } else {
    text += "; restarting the host";
    if (limit > 1) text += " after " + std::to_string(trapped_faults_) + " trapped faults";
  }
  for (const std::string& error : ex.errors) {
    if (error.starts_with(kTrappedFault)) text += ": " + fault_summary(error) + keep_report(error);
  }
  if (options_.full_reports) text += "\n" + joined(ex.errors, "\n");
  display_.warning(text);
}

// Writes a report to its own file and returns the words to append to a warning. Any failure
// becomes such words too, so a full disk cannot end the job.
std::string JobRunner::keep_report(std::string_view text) {
  try {
    if (options_.fault_reports.empty()) {
      std::string folder = (std::filesystem::temp_directory_path() / "brimvault-faults-XXXXXX");
      // mkdtemp() replaces the X's in place, hence the writable string.
      if (::mkdtemp(folder.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder in " +
                                 std::filesystem::temp_directory_path().string());
      }
      // Remembered as a prefix, so later reports go to the same folder: "fault" becomes
      // fault1.txt, then fault2.txt.
      options_.fault_reports = std::filesystem::path(folder) / "fault";
    }
    const std::filesystem::path file =
        options_.fault_reports.string() + std::to_string(++reports_kept_) + ".txt";
    const UniqueFd fd = open_output(file, false);
    write_all(fd.get(), std::string(text) + (text.ends_with('\n') ? "" : "\n"), file);
    return "; full report: " + file.string();
  } catch (const std::exception& e) {
    return std::string("; the full report could not be kept: ") + e.what();
  }
}

// Sends one command and reads until its reply is complete, the host is lost, it stalls, or the
// grace runs out. It never ends the host itself: the caller does that according to the outcome.
// The frame number only labels progress and titles on the display.
JobRunner::Exchange JobRunner::exchange(const std::string& line, int frame,
                                        Deadline hard_deadline) {
  Exchange ex;
  // Once the job is stopping, every command has what is left of the grace.
  ex.stopped = stopping();
  // With the grace already used up the command is not even sent.
  if (ex.stopped && grace_over()) {
    ex.outcome = Outcome::abandoned;
    return ex;
  }
  ReplyTracker tracker(classify_command(line));
  try {
    host_->connection().send(line);
  } catch (const FramingError&) {
    ex.outcome = Outcome::host_lost;
    return ex;
  }
  // Silence is measured on stall_clock, while the waits below run on steady_clock; times of the
  // two must not be mixed.
  auto last_message = options_.stall_clock();
  auto stall_now = last_message;
  bool draining = false;
  for (;;) {
    // Wake for the stall timeout itself, not only at the next poll: a fraction of a second
    // must act as one.
    const auto stall_left = std::chrono::ceil<std::chrono::milliseconds>(
        options_.stall_timeout - (stall_now - last_message));
    Deadline deadline = std::chrono::steady_clock::now() +
                        std::clamp(stall_left, std::chrono::milliseconds(0), options_.poll);
    if (hard_deadline && *hard_deadline < *deadline) deadline = hard_deadline;
    std::optional<std::string> message;
    try {
      message = host_->connection().receive(deadline, [&] {
        // Each condition holds only for news not yet acted on. Without the tests of ex.stopped and
        // draining, a stop or an exit already noted would interrupt every further wait and nothing
        // would be read.
        return (!ex.stopped && stopping()) || (ex.stopped && stop_at_once_) ||
               (!draining && host_->exited());
      });
    } catch (const InterruptedError&) {
      if (!ex.stopped && stopping()) {
        // The module has the grace to finish the command, so the frame may still count.
        ex.stopped = true;
      } else if (ex.stopped && grace_over()) {
        ex.outcome = Outcome::abandoned;
        return ex;
      } else {
        // The host is gone; whatever it sent before it went is still to be read.
        draining = true;
      }
      continue;
    } catch (const TimeoutError&) {
      // The process has exited and nothing more arrived in time, so its last words have all been
      // read and the reply is not coming.
      if (draining) {
        ex.outcome = Outcome::host_lost;
        return ex;
      }
      // From here on the grace is the limit, and silence no longer counts as a stall.
      if (ex.stopped) {
        if (grace_over()) {
          ex.outcome = Outcome::abandoned;
          return ex;
        }
        continue;
      }
      // A hard deadline takes the place of the stall timeout. The wait may have ended earlier for
      // the poll, so the time is checked again.
      if (hard_deadline) {
        if (std::chrono::steady_clock::now() >= *hard_deadline) {
          ex.outcome = Outcome::stalled;
          ex.silence = options_.stall_clock() - last_message;
          return ex;
        }
        continue;
      }
      // Refreshed on each timeout, so the time left shrinks from wait to wait until the stall is
      // declared.
      stall_now = options_.stall_clock();
      if (stall_now - last_message >= options_.stall_timeout) {
        ex.outcome = Outcome::stalled;
        ex.silence = stall_now - last_message;
        return ex;
      }
      continue;
    } catch (const FramingError&) {
      ex.outcome = Outcome::host_lost;
      return ex;
    }
    if (!message) {
      ex.outcome = Outcome::host_lost;
      return ex;
    }
    // Any message is a sign of life, not just a reply, so a slow frame that reports progress does
    // not stall.
    last_message = options_.stall_clock();
    stall_now = last_message;
    // The token is hidden before the message goes on, since from here it reaches the display, the
    // warnings and the kept reports.
    if (handle_message(hide_token(*message, host_->token()), frame, tracker, ex)) return ex;
    // A module that keeps talking never lets the wait above time out.
    if (ex.stopped && grace_over()) {
      ex.outcome = Outcome::abandoned;
      return ex;
    }
  }
}

// Sorts one message and returns true when the exchange is over, with the result in ex. Requests,
// notices, session errors and refused settings are dealt with first; only what remains reaches the
// tracker, which would otherwise take them for the command's reply.
bool JobRunner::handle_message(const std::string& message, int frame, ReplyTracker& tracker,
                               Exchange& ex) {
  display_.module_message(message);
  if (message.starts_with(kStatusLine)) {
    const std::string_view status = std::string_view(message).substr(kStatusLine.size());
    if (std::optional<std::string> file = announced_file(status)) {
      // The order of arrival matters: write_problem() starts from the last one.
      announced_files_.push_back(std::move(*file));
    }
    if (std::optional<std::string> file = skipped_file(status)) ex.skipped = std::move(*file);
  }
  if (message.starts_with(kFunctionPrefix)) {
    // Answered in the middle of the exchange, which then goes on waiting for the command's own
    // reply.
    if (const std::optional<FarmRequest> request = parse_request(message)) {
      try {
        host_->connection().send(options_.job_info.answer(*request));
      } catch (const FramingError&) {
        ex.outcome = Outcome::host_lost;
        return true;
      }
      return false;
    }
    constexpr std::string_view kProgress = "FUNCTION: PROGRESS ";
    constexpr std::string_view kTitle = "FUNCTION: SETTITLE ";
    constexpr std::string_view kPreview =
        "FUNCTION: STDOUT: MaxBrimvault: Writing jpeg output to: ";
    // A preview line has already been noted above with its full path as an announced file; here
    // only its name is kept for the report.
    if (message.starts_with(kPreview)) {
      // Only the file name: with a temporary folder the preview is written there first.
      const std::string path = message.substr(kPreview.size());
      ex.preview = path.substr(path.find_last_of("\\/") + 1);
    } else if (message.starts_with(kProgress)) {
      const std::string value = message.substr(kProgress.size());
      char* end = nullptr;
      const double percent = std::strtod(value.c_str(), &end);
      // strtod() leaves end at the start when there is no number. Such values, negative ones and
      // NaN, which fails the comparison, are not shown.
      if (end != value.c_str() && percent >= 0) display_.frame_progress(frame, percent);
    } else if (message.starts_with(kTitle)) {
      display_.frame_title(frame, std::string_view(message).substr(kTitle.size()));
    } else if (!is_notification(message)) {
      display_.warning("the module sent a request this worker does not know: " + message);
    }
    return false;
  }
  // This ends the whole session and not just the command, so the host counts as lost even if its
  // process still runs; lose_host() then stops it.
  if (is_session_error(message)) {
    ex.session_error = message.substr(kError.size());
    ex.outcome = Outcome::host_lost;
    return true;
  }
  if (is_silent_command_error(message)) {
    display_.warning("a setting was refused: " + message);
    return false;
  }
  const ReplyTracker::Step step = tracker.feed(message);
  if (message.starts_with(kError)) {
    ex.errors.push_back(message.substr(kError.size()));
    // Counted per error line, so a single command can add several faults.
    if (ex.errors.back().starts_with(kTrappedFault)) ++ex.trapped;
  }
  if (message.starts_with(kSuccessPrefix)) ex.success = message.substr(kSuccessPrefix.size());
  switch (step) {
    case ReplyTracker::Step::more:
      return false;
    case ReplyTracker::Step::final:
      // The tracker decides whether the command failed; error lines alone do not.
      ex.failed = tracker.failed();
      return true;
    // Replies can no longer be matched to commands after this, so the session is given up along
    // with its host.
    case ReplyTracker::Step::unexpected:
      break;
  }
  display_.warning("the module broke the protocol with: " + message);
  ex.outcome = Outcome::host_lost;
  return true;
}

// Ends a host that can no longer be used and reports why. It needs host_ set and leaves it empty,
// so callers must read the process figures beforehand.
void JobRunner::lose_host(const std::string& what, const Exchange& ex, bool kill,
                          bool host_follows) {
  const std::string how = kill ? host_->kill() : host_->stop();
  std::string text = what + ": the host " + how;
  if (kill) text = what + ": the host hung and " + how;
  // The session's error line carries the crash report, and the log repeats its stack: both go
  // to the report's file, and the line shows where.
  std::string report;
  if (!ex.session_error.empty()) {
    text += "; the module ended the session: " + fault_summary(ex.session_error);
    report = "the module ended the session: " + ex.session_error + "\n";
  }
  // Read after the process has ended and before host_ is let go, which owns the log.
  const std::vector<std::string> tail = host_->log_tail(options_.log_lines);
  if (!tail.empty()) report += "last lines of the module's log:\n  " + joined(tail, "\n  ");
  if (!report.empty()) text += keep_report(report);
  if (options_.full_reports && !report.empty()) text += "\n" + report;
  if (host_follows && !stopping()) text += "\nstarting a fresh host";
  display_.warning(text);
  host_.reset();
}

// Closes the host in order: EndJob, its answer, then the exit. Without a host it does nothing, so
// run() can call it at its end whatever happened before.
void JobRunner::end_session(bool quickly) {
  if (!host_) return;
  // A host replaced after faults gets a fixed limit; otherwise the stall timeout applies.
  const Deadline hard = quickly ? deadline_after(kEndJobWait) : std::nullopt;
  const Exchange ended = exchange("EndJob", 0, hard);
  std::string how;
  if (ended.outcome == Outcome::abandoned) {
    how = host_->kill();
    display_.warning("the job was stopped before the module ended it; the host " + how);
  } else if (ended.outcome != Outcome::done) {
    how = host_->kill();
    display_.warning("EndJob got no answer; the host " + how);
  } else {
    std::optional<std::chrono::milliseconds> within;
    if (stopping()) {
      // The host's exit comes out of what is left of the grace.
      within = std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            stop_deadline_ - options_.stall_clock()));
      if (stop_at_once_) within = std::chrono::milliseconds(0);
    }
    how = host_->stop(within);
    // Compared with the exact words stop() returns for a normal exit. If that wording changes,
    // every normal end of a job brings a warning.
    if (how != "exited with code 0") display_.warning("at the end of the job the host " + how);
  }
  host_.reset();
}

}  // namespace brimvault::worker
