// The job runner: one render job over as many host sessions as it takes. It sends the settings,
// StartJob, one RenderTask per frame (with retries), asks for and checks each frame's files,
// answers the module's farm requests, restarts a host that died or hung, and ends with EndJob.
// Errors: run() reports every fault in the JobResult and through the display; it does not throw.
#pragma once

#include "worker/host/supervisor.h"
#include "worker/job/result.h"
#include "worker/report/display.h"
#include "worker/wire/job_info.h"
#include "worker/wire/job_settings.h"
#include "worker/wire/protocol.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brimvault::worker {

/// Everything a job needs.
struct RunnerOptions {
  HostOptions host;
  JobSettings settings;
  std::vector<int> frames;
  JobInfo job_info;
  /// Further attempts of a failed frame.
  int retries = 2;
  /// End the job at the first frame that fails all its attempts.
  bool stop_on_error = false;
  /// Faults the module may trap inside commands before its host is replaced: each trapped
  /// fault leaves behind what the abandoned frames held.
  int restart_after_faults = 3;
  /// A command the module owes a reply that sends nothing for this long counts as hung.
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(30)};
  /// How long a stopped job waits for the module to finish its command and EndJob.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(10)};
  /// The longest real wait between two looks at the stall clock and the stop request.
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
  /// The clock the stall timeout is measured on.
  std::function<std::chrono::steady_clock::time_point()> stall_clock =
      std::chrono::steady_clock::now;
  /// Folder for the hosts' startup scripts and logs; one subfolder per host start.
  std::filesystem::path work_folder;
  /// Lines of the module's log kept when a host dies.
  std::size_t log_lines = 20;
  /// The full crash reports go to files named this plus "1.txt", "2.txt" ...; empty: into a
  /// private folder made under the temporary folder at the first fault, and kept.
  std::filesystem::path fault_reports;
  /// Show every crash report and log in full, not only the line that names its file.
  bool full_reports = false;
};

/// Runs one job; call run() once.
class JobRunner {
 public:
  JobRunner(boost::asio::io_context& io, RunnerOptions options, Display& display);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  /// Asks the job to stop because of `signal`; safe to call from an io_context handler.
  void request_stop(int signal) {
    if (stop_signal_ == 0) stop_signal_ = signal;
  }

  /// Renders the frames and returns what happened.
  JobResult run();

 private:
  enum class Outcome { done, host_lost, stalled };
  struct Exchange {
    Outcome outcome = Outcome::done;
    bool stopped = false;  // a stop request came while the command ran
    bool failed = false;
    std::vector<std::string> errors;  // the "ERROR: " replies, without the prefix
    std::string success;              // the "SUCCESS: " text of a script command
    std::string session_error;        // the line that ended the session, if one did
    std::string preview;              // the file name of the preview JPEG written, if one was
    int trapped = 0;                  // the faults the module trapped in the command
    std::chrono::duration<double> silence{};  // how long the module said nothing, when stalled
  };

  bool start_session(JobResult& result);
  Exchange exchange(const std::string& line, int frame, Deadline hard_deadline = std::nullopt);
  bool handle_message(const std::string& message, int frame, ReplyTracker& tracker,
                      Exchange& exchange);
  void render_frame(FrameResult& frame);
  // Counts and shows the faults trapped in a command of the frame `where`.
  void note_trapped_faults(const std::string& where, const Exchange& exchange);
  void lose_host(const std::string& what, const Exchange& exchange, bool kill);
  // Writes a crash report to a file of its own; returns the line that names it.
  std::string keep_report(std::string_view text);
  // EndJob and the host's exit; `quickly` bounds the wait for EndJob by stop_grace.
  void end_session(bool quickly);
  bool stopping() const { return stop_signal_ != 0; }

  boost::asio::io_context& io_;
  RunnerOptions options_;
  Display& display_;
  std::unique_ptr<Host> host_;
  int host_starts_ = 0;
  int host_failures_in_a_row_ = 0;
  int trapped_faults_ = 0;  // since the host started
  bool scene_failed_ = false;
  std::string scene_error_;
  int stop_signal_ = 0;
  int reports_kept_ = 0;
};

}  // namespace brimvault::worker
