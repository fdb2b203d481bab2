/*
 * Runs whole jobs through JobRunner with real child processes, mainly a fake host whose arguments
 * choose which fault happens on which frame. The fixture's options() builds a job with short waits
 * and a simulated stall clock, and run() carries it to its end and then looks for leftover
 * processes. RecordingDisplay turns the runner's calls into text for the tests to search. Folder,
 * clock and display belong to the fixture, so a test with several cases must reset what the
 * previous case left.
 */
#include "worker/job/runner.h"

#include "worker/host/startup.h"
#include "worker/report/summary.h"

#include "tests/support/fixtures/temp_folder.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace brimvault::worker {
namespace {

using namespace std::chrono_literals;

// Keeps what the runner told the display, one line per event.
class RecordingDisplay : public Display {
 public:
  void job_started(std::size_t total) override { add("job " + std::to_string(total)); }
  // The line is recorded before the hook runs, so whatever the hook sets off appears after it in
  // events. The hook runs inside the runner's own call, which lets a test act while the frame is
  // in progress.
  void frame_started(int frame, int attempt) override {
    add("start " + std::to_string(frame) + " attempt " + std::to_string(attempt));
    if (on_frame_started) on_frame_started(frame);
  }
  void frame_progress(int frame, double percent) override {
    // The cast cuts off the fraction, so 50.9 is recorded as 50.
    add("progress " + std::to_string(frame) + " " + std::to_string(static_cast<int>(percent)));
  }
  // Titles are left out on purpose of the record: tests search for several consecutive lines, and
  // a title between them would break the match.
  void frame_title(int, std::string_view) override {}
  void attempt_failed(int frame, int attempt, std::string_view why) override {
    add("failed " + std::to_string(frame) + " attempt " + std::to_string(attempt) + ": " +
        std::string(why));
  }
  void frame_finished(const FrameResult& result) override {
    add("finished " + std::to_string(result.frame) + " " + std::string(status_word(result.status)));
  }
  // Module messages go to the hook alone and do not appear in events.
  void module_message(std::string_view text) override {
    if (on_module_message) on_module_message(text);
  }
  // The text is kept apart in warnings; events gets only a marker that shows when the warning
  // came.
  void warning(std::string_view text) override {
    warnings += std::string(text) + "\n";
    add("warning");
  }
  void notice(std::string_view text) override { add("notice " + std::string(text)); }
  void job_finished() override { add("end"); }

  std::string events;
  std::string warnings;
  // Both hooks are empty unless a test sets them, and an empty std::function must not be called,
  // hence the checks before each call. Assigning a new RecordingDisplay clears the hooks along
  // with the text.
  std::function<void(int)> on_frame_started;
  std::function<void(std::string_view)> on_module_message;

 private:
  void add(const std::string& line) { events += line + "\n"; }
};

// A runner against the fake host, which renders small images into the fixture's folder.
class WorkerJobRunner : public ::testing::Test {
 protected:
  // Builds a job for the given frames; faults are extra arguments for the fake host, such as
  // {"--hang", "2"}. Tests change single fields of the result before they pass it to run().
  RunnerOptions options(std::vector<std::string> faults, std::vector<int> frames) {
    RunnerOptions o;
    o.host.program = WORKER_FAKE_HOST;
    // The output folder on the command line also marks the process: processes_left() finds hosts
    // by it.
    o.host.args = {"--out", out_.string(), "--state", state_.string()};
    o.host.args.insert(o.host.args.end(), faults.begin(), faults.end());
    o.host.output = folder_.path() / "host.txt";
    // Safety nets only; a passing test never gets near them.
    o.host.connect_timeout = 60s;
    o.host.exit_grace = 60s;
    o.settings.scene = "C:\\jobs\\shot.max";
    o.frames = std::move(frames);
    o.work_folder = folder_.path() / "work";
    o.fault_reports = folder_.path() / "fault";
    // Every real wait is short, and the stall clock jumps a minute at each look.
    o.poll = 5ms;
    o.stall_timeout = 10min;
    // With a timeout of 10 minutes and a minute per look, about ten looks without a message count
    // as a stall. At a poll of 5 ms that takes a fraction of a second of real time. The lambda
    // changes the fixture's clock, which keeps advancing from one run to the next; only
    // differences matter.
    o.stall_clock = [this] { return stall_now_ += 1min; };
    return o;
  }

  // Runs the job to its end on an io_context of its own. The process check comes after
  // runner.run() but while the runner still exists, so it tests what the job itself cleaned up and
  // not what a destructor might do.
  JobResult run(RunnerOptions o) {
    boost::asio::io_context io;
    JobRunner runner(io, std::move(o), display_);
    JobResult result = runner.run();
    EXPECT_EQ(processes_left_after_the_kill(), 0) << "a host process outlived the job";
    return result;
  }

  // The group kill reaches every member at once, but each dies in its own time: something the
  // host started may still run for a moment after the host itself has been reaped.
  int processes_left_after_the_kill() const {
    // Uses the real clock, not the simulated one, because the kernel needs real time to end the
    // processes. After five seconds the count is returned as it stands, and the caller's check
    // fails if it is not 0.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    int left = processes_left();
    while (left > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
      left = processes_left();
    }
    return left;
  }

  // Processes whose command line names this fixture's folder: the hosts and their children.
  int processes_left() const {
    // Scans /proc for command lines that contain the output folder. An entry that is no process,
    // or a process that ends during the scan, has no readable cmdline and gives an empty string,
    // so it is not counted. Because the folder is private to this fixture, hosts of tests running
    // at the same time are not counted either.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      // The arguments in cmdline are separated by NUL bytes, so the file is read whole as bytes;
      // std::string::find searches past them.
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ifstream stat_in(entry.path() / "stat");
      std::string stat;
      std::getline(stat_in, stat);
      // In the stat file the state letter follows the command name in brackets, as in "123 (host)
      // Z 1". A zombie has already ended and only waits to be reaped, so it does not count as left
      // over.
      const bool zombie = stat.find(") Z ") != std::string::npos;
      if (!zombie && cmdline.find(out_.string()) != std::string::npos) ++count;
    }
    return count;
  }

  // Gives the statuses in the order of result.frames, so that one comparison covers both the
  // number of frames and their order.
  static std::vector<FrameStatus> statuses(const JobResult& result) {
    std::vector<FrameStatus> out;
    for (const FrameResult& frame : result.frames) out.push_back(frame.status);
    return out;
  }

  static std::vector<int> attempts(const JobResult& result) {
    std::vector<int> out;
    for (const FrameResult& frame : result.frames) out.push_back(frame.attempts);
    return out;
  }

  // Also called directly by the stop test, to create both folders again after it has deleted them.
  void SetUp() override {
    std::filesystem::create_directories(out_);
    std::filesystem::create_directories(state_);
  }

  // Must stay ahead of out_ and state_: members are initialised in the order of declaration, and
  // both paths are built from this one.
  PrivateDir folder_;
  std::filesystem::path out_ = folder_.path() / "out";
  std::filesystem::path state_ = folder_.path() / "state";
  std::chrono::steady_clock::time_point stall_now_{};
  RecordingDisplay display_;
};

constexpr FrameStatus kDone = FrameStatus::done;
constexpr FrameStatus kFailed = FrameStatus::failed;
constexpr FrameStatus kNotRendered = FrameStatus::not_rendered;
constexpr FrameStatus kInterrupted = FrameStatus::interrupted;

// A whole image in the fake host's format.
void write_whole_image(const std::filesystem::path& file) {
  // The header announces 32 by 24 pixels of three bytes each, and exactly 2304 bytes follow. The
  // stream is a temporary, so the file is closed and complete when this statement ends.
  std::ofstream(file, std::ios::binary) << "P6\n32 24\n255\n" << std::string(32 * 24 * 3, 'z');
}

TEST_F(WorkerJobRunner, RendersEveryFrameAndReportsItsFilesAndFigures) {
  const JobResult result = run(options({}, {1, 2, 3}));
  EXPECT_EQ(statuses(result), (std::vector{kDone, kDone, kDone}));
  EXPECT_EQ(attempts(result), (std::vector{1, 1, 1}));
  // One host serves the whole job; a new one is needed only after a fault.
  EXPECT_EQ(result.host_starts, 1);
  EXPECT_EQ(exit_code(result), 0);
  for (const FrameResult& frame : result.frames) {
    ASSERT_EQ(frame.files.size(), 1u);
    EXPECT_EQ(frame.files[0], (out_ / ("beauty" + std::to_string(frame.frame) + ".ppm")).string());
    EXPECT_TRUE(frame.cpu_seconds);
    ASSERT_TRUE(frame.peak_memory);
    EXPECT_GT(*frame.peak_memory, 0u);
  }
  // Searching for the four lines as one string proves their order and that nothing was recorded
  // between them.
  EXPECT_NE(
      display_.events.find("start 2 attempt 1\nprogress 2 50\nprogress 2 100\nfinished 2 done"),
      std::string::npos)
      << display_.events;
  const nlohmann::json report = nlohmann::json::parse(json_report(result));
  EXPECT_EQ(report["totals"]["done"], 3);
  EXPECT_EQ(report["totals"]["exitCode"], 0);
  EXPECT_EQ(report["frames"][1]["frame"], 2);
  EXPECT_EQ(report["frames"][1]["status"], "done");
  // The file was named by its local path, so its name and its path in the report are the same.
  EXPECT_EQ(report["frames"][1]["files"][0]["name"], result.frames[1].files[0]);
  EXPECT_EQ(report["frames"][1]["files"][0]["path"], result.frames[1].files[0]);
  EXPECT_TRUE(report["frames"][1]["peakMemoryBytes"].is_number());
}

TEST_F(WorkerJobRunner, RetriesAFailingFrameThenRecordsItAsFailedAndGoesOn) {
  struct Case {
    int retries;
    bool stop_on_error;
    std::vector<FrameStatus> statuses;
    std::vector<int> attempts;
    int exit;
  };
  // Retries come on top of the first attempt, and "2:2" makes the first two attempts at frame 2
  // fail. Two retries allow a third attempt, which succeeds; one retry ends after two failures.
  // With stop_on_error the job then ends, so frame 3 keeps 0 attempts and counts as not rendered.
  const Case cases[] = {
      {2, false, {kDone, kDone, kDone}, {1, 3, 1}, 0},
      {1, false, {kDone, kFailed, kDone}, {1, 2, 1}, 1},
      {1, true, {kDone, kFailed, kNotRendered}, {1, 2, 0}, 1},
  };
  for (const Case& c : cases) {
    // An empty state folder for each case keeps anything the previous case's hosts stored there
    // from changing this one.
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    RunnerOptions o = options({"--fail", "2:2"}, {1, 2, 3});
    o.retries = c.retries;
    o.stop_on_error = c.stop_on_error;
    const JobResult result = run(std::move(o));
    EXPECT_EQ(statuses(result), c.statuses) << c.retries;
    EXPECT_EQ(attempts(result), c.attempts) << c.retries;
    EXPECT_EQ(exit_code(result), c.exit);
    EXPECT_EQ(result.host_starts, 1) << "a failed frame needs no new host";
    if (c.statuses[1] == kFailed) {
      EXPECT_EQ(result.frames[1].error, "injected render fault");
      EXPECT_TRUE(result.frames[1].files.empty());
    }
  }
}

TEST_F(WorkerJobRunner, AHostThatDiesIsReportedRestartedAndTheFrameRetried) {
  // Each fault strikes once, on frame 3, and is paired with the start of its warning; the path of
  // the report file is added below. In the --seh case the exit code is 0, so the module's message
  // is what tells the fault from a normal end.
  const std::pair<std::string, std::string> cases[] = {
      {"--crash", "frame 3: the host was killed by signal 9 (SIGKILL); full report: "},
      {"--exit-on", "frame 3: the host exited with code 4; full report: "},
      {"--seh",
       "frame 3: the host exited with code 0; the module ended the session: SEH exception: SEH "
       "Exception trapped in 3ds max: Access Violation; full report: "},
      {"--trapped",
       "frame 3: the module trapped a fault; restarting the host: Trapped SEH Exception in "
       "RenderFrame(): Access Violation; full report: "},
  };
  for (const auto& [fault, report] : cases) {
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    // A new display drops the warnings of the previous case, which could otherwise satisfy the
    // search below.
    display_ = RecordingDisplay();
    RunnerOptions o = options({fault, "3"}, {1, 2, 3, 4});
    // A session that ends on a fault replaces its host whatever the limit; a trapped fault
    // does so at once with a limit of 1.
    if (fault == "--trapped") o.restart_after_faults = 1;
    const JobResult result = run(std::move(o));
    EXPECT_EQ(statuses(result), (std::vector{kDone, kDone, kDone, kDone})) << fault;
    // The repeated attempt belongs to frame 3 alone: frames 1 and 2 finished before the fault and
    // are not rendered again by the second host.
    EXPECT_EQ(attempts(result), (std::vector{1, 1, 2, 1})) << fault;
    EXPECT_EQ(result.host_starts, 2) << fault;
    EXPECT_EQ(exit_code(result), 0);
    // One line per fault, which names the file that holds the rest.
    const std::string file = (folder_.path() / "fault1.txt").string();
    EXPECT_NE(display_.warnings.find(report + file + "\n"), std::string::npos) << display_.warnings;
    const std::string kept = fixtures::read_file(file);
    if (fault == "--trapped") {
      // Compared in full: the report of a trapped fault is the module's own text, without the log
      // lines that are expected for a host that ended.
      EXPECT_EQ(kept, "Trapped SEH Exception in RenderFrame(): Access Violation\nreport\n");
    } else {
      // The module's log of the host that died shows what it was doing.
      EXPECT_NE(kept.find("last lines of the module's log:\n"), std::string::npos) << kept;
      // The fault's name without its two dashes is what the log shows, so "--crash" is looked for
      // as "frame 3: crash".
      EXPECT_NE(kept.find("  Got command: RenderTask,3\n  frame 3: " + fault.substr(2)),
                std::string::npos)
          << kept;
    }
    if (fault == "--seh") {
      // The module's own reason has to come first in the file, ahead of the log lines checked
      // above.
      EXPECT_TRUE(
          kept.starts_with("the module ended the session: SEH exception: SEH Exception "
                           "trapped in 3ds max: Access Violation\ncrash report: fake host"))
          << kept;
    }
  }
}

// With full_reports the warning still names the file, and the report text follows it on the next
// lines. The limit is left at its default, which the message shows as 3.
TEST_F(WorkerJobRunner, FullReportsShowEachFaultUnderItsLine) {
  RunnerOptions o = options({"--trapped", "2"}, {1, 2});
  o.full_reports = true;
  run(std::move(o));
  EXPECT_NE(display_.warnings.find("frame 2: the module trapped a fault (1 of 3 before the host is "
                                   "restarted): Trapped SEH Exception in RenderFrame(): Access "
                                   "Violation; full report: " +
                                   (folder_.path() / "fault1.txt").string() +
                                   "\nTrapped SEH Exception in RenderFrame(): Access "
                                   "Violation\nreport\n"),
            std::string::npos)
      << display_.warnings;
}

TEST_F(WorkerJobRunner, TrappedFaultsReplaceTheHostWhenTheyReachTheLimit) {
  // Frames 2 and 3 trap a fault on their first attempt; the record shows which host got what.
  struct Case {
    // No value leaves the default limit in place.
    std::optional<int> limit;
    int host_starts;
    std::string commands;
    std::vector<std::string> warnings;
  };
  // With a limit of 2, frame 2 traps a fault and is rendered again by the same host. Frame 3 then
  // traps the second one, so that host ends and a new one takes frames 3 and 4. The successful
  // second attempt at frame 2 does not set the count back, or the limit would not be reached.
  const Case cases[] = {
      {1,
       3,
       "StartJob 1 2 EndJob StartJob 2 3 EndJob StartJob 3 4 EndJob",
       {"frame 2: the module trapped a fault; restarting the host: Trapped SEH",
        "frame 3: the module trapped a fault; restarting the host: Trapped SEH"}},
      {2,
       2,
       "StartJob 1 2 2 3 EndJob StartJob 3 4 EndJob",
       {"frame 2: the module trapped a fault (1 of 2 before the host is restarted): Trapped SEH",
        "frame 3: the module trapped a fault; restarting the host after 2 trapped faults: Trapped "
        "SEH"}},
      {std::nullopt,
       1,
       "StartJob 1 2 2 3 3 4 EndJob",
       {"frame 2: the module trapped a fault (1 of 3 before the host is restarted): Trapped SEH",
        "frame 3: the module trapped a fault (2 of 3 before the host is restarted): Trapped SEH"}},
  };
  const std::filesystem::path record = folder_.path() / "record.txt";
  for (const Case& c : cases) {
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    // The hosts of one run add to the same record, so it has to be removed between cases.
    std::filesystem::remove(record);
    display_ = RecordingDisplay();
    RunnerOptions o =
        options({"--trapped", "2", "--trapped", "3", "--record", record.string()}, {1, 2, 3, 4});
    if (c.limit) o.restart_after_faults = *c.limit;
    const JobResult result = run(std::move(o));
    EXPECT_EQ(statuses(result), (std::vector{kDone, kDone, kDone, kDone}));
    EXPECT_EQ(attempts(result), (std::vector{1, 2, 2, 1}));
    std::string commands;
    std::ifstream lines(record);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("[RenderTask][")) {
        // The prefix "[RenderTask][" is 13 characters long and the closing bracket one more, so
        // "[RenderTask][2]" leaves "2".
        commands += line.substr(13, line.size() - 14) + " ";
      } else if (line.starts_with("[StartJob]") || line == "[EndJob]") {
        // Takes the text between the first pair of brackets, so any arguments after [StartJob] are
        // dropped.
        commands += line.substr(1, line.find(']') - 1) + " ";
      }
    }
    // Each command is followed by a space, the last one too, hence the space added to the expected
    // text.
    EXPECT_EQ(commands, c.commands + " ") << c.commands;
    EXPECT_EQ(result.host_starts, c.host_starts);
    for (const std::string& warning : c.warnings) {
      EXPECT_NE(display_.warnings.find(warning), std::string::npos) << display_.warnings;
    }
  }
}

TEST_F(WorkerJobRunner, AHungRenderKillsTheHostsWholeGroupAndIsRetried) {
  // Frame 2 hangs on its first attempt only. Its host is killed, and the second host renders frame
  // 2 again and then frame 3, which makes two host starts.
  const JobResult result = run(options({"--hang", "2"}, {1, 2, 3}));
  EXPECT_EQ(statuses(result), (std::vector{kDone, kDone, kDone}));
  EXPECT_EQ(attempts(result), (std::vector{1, 2, 1}));
  EXPECT_EQ(result.host_starts, 2);
  EXPECT_NE(display_.warnings.find("frame 2: the host hung and was killed by signal 9 (SIGKILL)"),
            std::string::npos)
      << display_.warnings;
  // Ten looks of a minute each reach the timeout of 10 minutes exactly, so the silence is given as
  // 600.0 s.
  EXPECT_NE(display_.events.find("failed 2 attempt 1: no message from the module for 600.0 s; "
                                 "host killed"),
            std::string::npos)
      << display_.events;
}

TEST_F(WorkerJobRunner, TheStallTimeoutKeepsItsFractionAndTheSilenceIsReportedAsItWas) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds step;  // how far the stall clock moves at each look
    std::string error;
  };
  // The error gives the silence the clock measured, not the timeout. With steps of 100 ms, a
  // timeout of 250 ms is first passed at 300 ms and reads 0.3 s; with steps of a minute, 90 s is
  // passed at 120 s. Rounding the timeout to whole seconds would break the first two cases.
  const Case cases[] = {
      {500ms, 100ms, "no message from the module for 0.5 s; host killed"},
      {250ms, 100ms, "no message from the module for 0.3 s; host killed"},
      {90s, 1min, "no message from the module for 120.0 s; host killed"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    RunnerOptions o = options({"--hang", "1"}, {1});
    // Without retries the first stall decides the frame, so its error is the one left in the
    // result.
    o.retries = 0;
    o.stall_timeout = c.timeout;
    o.stall_clock = [this, step = c.step] { return stall_now_ += step; };
    const JobResult result = run(std::move(o));
    EXPECT_EQ(result.frames[0].error, c.error);
    // The attempt's time runs until its host is gone.
    EXPECT_GT(result.frames[0].wall_seconds, 0.0);
  }
  // A timeout shorter than the poll acts at once, not at the next poll.
  std::filesystem::remove_all(state_);
  std::filesystem::create_directories(state_);
  RunnerOptions o = options({"--hang", "1"}, {1});
  o.retries = 0;
  // If the runner slept until the next poll, this test would take an hour. The real clock is used
  // below because the timeout must now pass in real time.
  o.poll = std::chrono::hours(1);
  o.stall_timeout = 20ms;
  o.stall_clock = std::chrono::steady_clock::now;
  EXPECT_EQ(run(std::move(o)).frames[0].status, kFailed);
}

TEST_F(WorkerJobRunner, AFrameWhoseFileIsMissingIsNotDone) {
  // The host names a file that it does not write, so the frame is judged by what is on disk and
  // not by the host's word.
  RunnerOptions o = options({"--missing", "2"}, {1, 2});
  o.retries = 1;
  const JobResult result = run(std::move(o));
  EXPECT_EQ(statuses(result), (std::vector{kDone, kFailed}));
  const std::string missing = (out_ / "never2.ppm").string();
  EXPECT_EQ(result.frames[1].error, "'" + missing + "' is missing");
  // The missing file stays listed on the failed frame, so the report can say which file was
  // expected.
  EXPECT_EQ(result.frames[1].files, std::vector<std::string>{missing});
  EXPECT_EQ(exit_code(result), 1);
  const nlohmann::json report = nlohmann::json::parse(json_report(result));
  EXPECT_EQ(report["frames"][1]["status"], "failed");
  EXPECT_EQ(report["totals"]["failed"], 1);
  std::ostringstream table;
  write_table(table, result);
  EXPECT_NE(table.str().find("    2  failed"), std::string::npos) << table.str();
  EXPECT_NE(table.str().find("1 of 2 frames done"), std::string::npos) << table.str();
}

TEST_F(WorkerJobRunner, AStopGivesTheFrameItsGraceAndRemovesWhatAnAbandonedFrameHalfWrote) {
  const std::string half = (out_ / "beauty2.ppm").string();
  // The end of the reason in both cases where the frame is abandoned: how the host ended, then
  // which file was removed.
  const std::string killed =
      "; the host was killed by signal 9 (SIGKILL); removed its partial "
      "files: " +
      half;
  // The stop is requested when frame 2 starts. In the first case the frame finishes normally and
  // counts as done; in the other two it hangs with a partly written file, and either the end of
  // the grace or a second request ends it.
  const struct {
    const char* name;
    std::vector<std::string> faults;
    bool second_signal;  // once the frame says it writes its files
    FrameStatus second;
    std::string reason;
  } cases[] = {
      {"finishes within the grace", {}, false, kDone, ""},
      {"the grace runs out",
       {"--hang-partial", "2"},
       false,
       kInterrupted,
       "the job was stopped and the frame did not finish within the grace of 3600 s" + killed},
      {"a second signal",
       {"--hang-partial", "2"},
       true,
       kInterrupted,
       "the job was stopped at once, before the frame finished" + killed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output folder is emptied as well, since a beauty2.ppm from the case before would spoil
    // the check for the partial file.
    std::filesystem::remove_all(out_);
    std::filesystem::remove_all(state_);
    SetUp();
    display_ = RecordingDisplay();
    // An image the frame names but did not touch is whole, and stays.
    write_whole_image(out_ / "earlier2.ppm");
    RunnerOptions o = options(c.faults, {1, 2, 3});
    // The messages give the grace in seconds, so 60 minutes reads as 3600 s.
    o.grace = 60min;
    boost::asio::io_context io;
    // Built here and not through run(), because the hooks need the runner to call request_stop()
    // on it. The check for leftover processes is therefore repeated below.
    JobRunner runner(io, std::move(o), display_);
    // Both hooks refer to this round's runner. The new display assigned at the start of the next
    // round drops them before another runner uses it.
    display_.on_frame_started = [&](int frame) {
      if (frame == 2) runner.request_stop(SIGTERM);
    };
    display_.on_module_message = [&](std::string_view text) {
      if (c.second_signal && text.ends_with("earlier2.ppm")) runner.request_stop(SIGTERM);
    };
    const JobResult result = runner.run();
    EXPECT_EQ(processes_left_after_the_kill(), 0);
    // Frame 3 is not started in any of the cases, even when frame 2 finishes within the grace.
    EXPECT_EQ(statuses(result), (std::vector{kDone, c.second, kNotRendered}));
    EXPECT_EQ(result.frames[1].error, c.reason);
    // 143 is 128 plus 15, the number of SIGTERM, the shell's convention for a process ended by a
    // signal. It applies even when the frame in progress was completed.
    EXPECT_EQ(exit_code(result), 143);
    // The file stays only if frame 2 finished; an abandoned frame must not leave a partial image
    // that looks like a result.
    EXPECT_EQ(std::filesystem::exists(half), c.second == kDone);
    EXPECT_TRUE(std::filesystem::exists(out_ / "earlier2.ppm"));
    EXPECT_NE(display_.events.find("notice stopping on SIGTERM: the frame in progress has up to "
                                   "3600 s to finish, then the host is stopped; a second signal "
                                   "stops at once\n"),
              std::string::npos)
        << display_.events;
  }
}

TEST_F(WorkerJobRunner, AFrameThatWroteAnotherFramesFileFailsAtOnceAndListsNoFile) {
  // Frames 2 and 3 both write beauty.ppm. Frame 2 comes first and keeps the file; frame 3 is the
  // one that fails, and the job still goes on to frame 4.
  const JobResult result = run(options({"--unnumbered", "2", "--unnumbered", "3"}, {1, 2, 3, 4}));
  EXPECT_EQ(statuses(result), (std::vector{kDone, kDone, kFailed, kDone}));
  // Trying again would write over the same file again.
  EXPECT_EQ(attempts(result), (std::vector{1, 1, 1, 1}));
  const std::string shared = (out_ / "beauty.ppm").string();
  EXPECT_EQ(result.frames[2].error, "it wrote '" + shared +
                                        "', which is frame 2's file too: two frames of a job "
                                        "must not write the same file");
  EXPECT_EQ(result.frames[1].files, std::vector<std::string>{shared});
  // Listing the file here as well would credit one image to two frames.
  EXPECT_TRUE(result.frames[2].files.empty());
  EXPECT_EQ(exit_code(result), 1);
}

TEST_F(WorkerJobRunner, GivesUpOnAHostThatNeverConnects) {
  RunnerOptions o = options({}, {1, 2});
  // This program exits with code 1 at once and never connects, so the start itself fails before
  // any frame is handed out.
  o.host.program = "/bin/false";
  o.retries = 1;
  const JobResult result = run(std::move(o));
  EXPECT_EQ(result.end, JobEnd::host_gave_up);
  EXPECT_EQ(exit_code(result), 3);
  // One retry allows two starts before the runner gives up.
  EXPECT_EQ(result.host_starts, 2);
  // No frame was attempted, so they count as not rendered, not as failed, and the exit code is 3
  // instead of the 1 used for failed frames.
  EXPECT_EQ(statuses(result), (std::vector{kNotRendered, kNotRendered}));
  EXPECT_NE(display_.warnings.find("host start failed: the host ended before it connected; the "
                                   "host exited with code 1"),
            std::string::npos)
      << display_.warnings;
}

}  // namespace
}  // namespace brimvault::worker
