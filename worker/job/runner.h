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
#include <optional>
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
  /// How long a job stopped by a signal gives the frame in progress to finish, its files to be
  /// checked, EndJob and the host's exit: a little under Slurm's default KillWait of 30 s.
  std::chrono::milliseconds grace{std::chrono::seconds(25)};
  /// The longest real wait between two looks at the clock and the stop request.
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
  /// The clock the stall timeout and the grace are measured on.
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
  /// The earlier report of --resume, and the frames it records done (nothing when there was no
  /// report there yet): those whose files still check out are kept, not rendered again.
  std::optional<std::filesystem::path> resume;
  std::optional<std::vector<FrameResult>> earlier;
  /// Called with the job so far at its start and after every frame: the journal.
  std::function<void(const JobResult&)> journal;
};

/// Runs one job; call run() once.
class JobRunner {
 public:
  JobRunner(boost::asio::io_context& io, RunnerOptions options, Display& display);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  /// Asks the job to stop because of `signal`; safe to call from an io_context handler. The
  /// first request gives the frame in progress the grace and says so on the display; a second
  /// one cuts the grace short.
  void request_stop(int signal);

  /// Renders the frames and returns what happened.
  JobResult run();

 private:
  // `abandoned`: the job was stopped and the grace ran out before the final reply.
  enum class Outcome { done, host_lost, stalled, abandoned };
  static constexpr int kFramesLostToGiveUp = 2;
  struct Exchange {
    Outcome outcome = Outcome::done;
    bool stopped = false;  // a stop request came before or while the command ran
    bool failed = false;
    std::vector<std::string> errors;     // the "ERROR: " replies, without the prefix
    std::string success;                 // the "SUCCESS: " text of a script command
    std::string session_error;           // the line that ended the session, if one did
    std::optional<std::string> skipped;  // the existing file of a frame the module skipped
    std::string preview;                 // the file name of the preview JPEG written, if one was
    int trapped = 0;                     // the faults the module trapped in the command
    std::chrono::duration<double> silence{};  // how long the module said nothing, when stalled
  };

  // Keeps the frames of the earlier report whose files still check out.
  void resume(JobResult& result);
  bool start_session(JobResult& result);
  Exchange exchange(const std::string& line, int frame, Deadline hard_deadline = std::nullopt);
  bool handle_message(const std::string& message, int frame, ReplyTracker& tracker,
                      Exchange& exchange);
  // `host_follows`: whether another host starts should this attempt lose its host.
  void render_frame(FrameResult& frame, bool host_follows);
  // Counts and shows the faults trapped in a command of the frame `where`.
  void note_trapped_faults(const std::string& where, const Exchange& exchange);
  void lose_host(const std::string& what, const Exchange& exchange, bool kill, bool host_follows);
  // Why the frame's files could not be written, when this node can tell.
  std::optional<std::string> write_problem() const;
  // Writes a crash report to a file of its own; returns the line that names it.
  std::string keep_report(std::string_view text);
  // Kills the host of a frame the grace ran out on and removes what the frame left half
  // written; returns the frame's reason.
  std::string abandon_frame();
  // EndJob and the host's exit; `quickly` bounds the wait for EndJob (by the grace when the
  // job is stopping).
  void end_session(bool quickly);
  bool stopping() const { return stop_signal_ != 0; }
  bool grace_over() const;

  boost::asio::io_context& io_;
  RunnerOptions options_;
  Display& display_;
  std::unique_ptr<Host> host_;
  int host_starts_ = 0;
  // Hosts that could not be started, or lost before the job was set up, since one was.
  int start_failures_in_a_row_ = 0;
  // Frames that lost their host on every attempt, since one did not.
  int frames_lost_in_a_row_ = 0;
  int host_losses_of_frame_ = 0;
  int trapped_faults_ = 0;  // since the host started
  bool scene_failed_ = false;
  std::string scene_error_;
  int stop_signal_ = 0;
  int reports_kept_ = 0;
  bool stop_at_once_ = false;  // a second signal came
  std::chrono::steady_clock::time_point stop_deadline_;
  // The files the module said it writes for the frame in progress, as it named them.
  std::vector<std::string> announced_files_;
};

}  // namespace brimvault::worker
