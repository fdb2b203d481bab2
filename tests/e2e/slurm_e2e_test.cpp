// brimvault-worker render under a real farm engine: a single-node Slurm cluster (munged,
// slurmctld, slurmd) started by the test from a temp folder, the job array of docs/farms.md whose
// tasks each render a chunk of frames, and every image read back. Every daemon the test started
// is stopped by its pid.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "slurm_support.h"
#include "tests/support/fixtures/temp_folder.h"

extern char** environ;

namespace brimvault::e2e::slurm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding port 0 makes the kernel choose an unused port, which local_endpoint then reports. The
// acceptor closes on return, so that a daemon can bind the number.
int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(0)});
  return acceptor.local_endpoint().port();
}

class SlurmE2E : public ::testing::Test {
 protected:
  // A failed ASSERT in start_cluster only leaves that function, but googletest then skips the test
  // body and still calls TearDown, which stops the daemons already recorded.
  void SetUp() override {
    if (::access("/usr/sbin/slurmctld", X_OK) != 0 || ::access("/usr/sbin/munged", X_OK) != 0) {
      GTEST_SKIP() << "slurm-wlm and munge are not installed (./dev installs them)";
    }
    start_cluster();
  }

  void start_cluster();
  std::string submit(const fs::path& shot, const std::string& options,
                     const std::string& script = "shot12.sh");

  void TearDown() override {
    // Last started, first stopped: slurmd, slurmctld, then munged.
    for (auto pid = daemons_.rbegin(); pid != daemons_.rend(); ++pid) stop(*pid);
    ::unsetenv("SLURM_CONF");
  }

  // Starts a daemon in the foreground as a child of the test, output to `log`.
  pid_t start_daemon(const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After the open, so that stderr joins stdout in `log`; the other way round it would keep the
    // test's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    // Only a started child is recorded: TearDown passes each entry to kill, where -1 would mean
    // every process the test may signal.
    daemons_.push_back(pid);
    return pid;
  }

  // SIGTERM, a bounded wait, then SIGKILL.
  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool gone = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }

  // Works only for children of the test. A child that has exited is reaped by the first call,
  // which gets its pid; later calls get -1, and both count as not running.
  bool running(pid_t pid) const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  // A short name: Slurm's Unix sockets go in the spool folder, and their paths have at most 108
  // bytes.
  fixtures::TempFolder temp_{"slurm"};
  const fs::path folder_ = temp_.path();
  std::vector<pid_t> daemons_;
};

// Starts munged, slurmctld and slurmd; SLURM_CONF names the cluster.
void SlurmE2E::start_cluster() {
  // Two folders because their modes differ: the key's is closed to other users, while the socket's
  // must let clients through to connect.
  const fs::path key_dir = folder_ / "munge-key";
  const fs::path socket_dir = folder_ / "munge-socket";
  fs::create_directories(key_dir);
  fs::create_directories(socket_dir);
  fs::create_directories(folder_ / "state");
  fs::create_directories(folder_ / "spool");
  ::chmod(key_dir.c_str(), 0700);
  ::chmod(socket_dir.c_str(), 0755);
  const fs::path key = key_dir / "munge.key";
  const fs::path socket = socket_dir / "munge.socket";
  ASSERT_EQ(std::system(("mungekey --create --keyfile=" + shell_word(key)).c_str()), 0);
  ::chmod(key.c_str(), 0400);

  // All of its files lie in the test's folder, apart from a munged the machine may already run.
  // --foreground keeps the daemon from forking away, so the recorded pid stays its own.
  const pid_t munged = start_daemon(
      {"/usr/sbin/munged", "--foreground", "--force", "--key-file=" + key.string(),
       "--socket=" + socket.string(), "--pid-file=" + (folder_ / "munged.pid").string(),
       "--log-file=" + (folder_ / "munged.log").string(),
       "--seed-file=" + (folder_ / "munged.seed").string()},
      folder_ / "munged.out");
  ASSERT_GT(munged, 0);
  // Also ends when munged exits, so a bad start is reported at once with its output rather than
  // after ten seconds.
  ASSERT_TRUE(wait_for([&] { return fs::exists(socket) || !running(munged); }, 10s));
  ASSERT_TRUE(running(munged)) << fixtures::read_file(folder_ / "munged.out");

  const fs::path conf = folder_ / "slurm.conf";
  const std::string d = folder_.string();
  // AuthInfo points Slurm at the socket of the munged started above. With no accounting storage, a
  // finished job can be looked up only while slurmctld still holds it, so the tests read it with
  // scontrol right after the queue empties. CR_Core hands out cores, so two CPUs let at most two
  // tasks run at once.
  fixtures::write_file(
      conf,
      "ClusterName=brimvault\n"
      "SlurmctldHost=localhost(127.0.0.1)\n"
      "SlurmUser=root\nSlurmdUser=root\n"
      "SlurmctldPort=" +
          std::to_string(free_port()) +
          "\n"
          "SlurmdPort=" +
          std::to_string(free_port()) +
          "\n"
          "AuthType=auth/munge\nCredType=cred/munge\n"
          "AuthInfo=socket=" +
          socket.string() +
          "\n"
          "StateSaveLocation=" +
          d + "/state\nSlurmdSpoolDir=" + d +
          "/spool\n"
          "SlurmctldPidFile=" +
          d + "/slurmctld.pid\nSlurmdPidFile=" + d +
          "/slurmd.pid\n"
          "SlurmctldLogFile=" +
          d + "/slurmctld.log\nSlurmdLogFile=" + d +
          "/slurmd.log\n"
          "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
          "JobAcctGatherType=jobacct_gather/none\n"
          "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
          "SchedulerType=sched/builtin\nSelectType=select/cons_tres\n"
          "SelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\n"
          "NodeName=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN\n"
          "PartitionName=render Nodes=localhost Default=YES MaxTime=INFINITE State=UP\n");
  ::setenv("SLURM_CONF", conf.c_str(), 1);
  ASSERT_GT(
      start_daemon({"/usr/sbin/slurmctld", "-D", "-f", conf.string()}, folder_ / "slurmctld.out"),
      0);
  ASSERT_GT(start_daemon({"/usr/sbin/slurmd", "-D", "-N", "localhost", "-f", conf.string()},
                         folder_ / "slurmd.out"),
            0);
  ASSERT_TRUE(
      wait_for([] { return shell_output("sinfo -h -o %T 2>/dev/null").starts_with("idle"); }, 30s))
      << fixtures::read_file(folder_ / "slurmctld.log")
      << fixtures::read_file(folder_ / "slurmd.log");
}

// Submits `script` (by default the doc's) from a shot's folder as the doc does, with `options`
// for sbatch before it; returns the job id.
std::string SlurmE2E::submit(const fs::path& shot, const std::string& options,
                             const std::string& script) {
  // render.sh calls brimvault-worker by its bare name, and sbatch by default hands the submitter's
  // environment to the job, so PATH and BRIMVAULT_DRIVES set here reach the node.
  const std::string bin = fs::path(worker_launch({}).args.front()).parent_path().string();
  // The job starts in the folder sbatch was called from. Slurm doesn't create the folder of an
  // output file, so logs has to exist first. `options` stays unquoted: it may hold several words
  // or none.
  const std::string submitted = shell_output(
      "cd " + shell_word(shot) + " && mkdir -p logs reports && export PATH=" + shell_word(bin) +
      ":\"$PATH\" BRIMVAULT_DRIVES=" + shell_word("C=" + shot.string()) + " && sbatch --parsable " +
      options + " " + script + " 2>&1");
  // --parsable prints the id, followed by a semicolon and the cluster name where there is one:
  // "17;brimvault" gives "17". stderr is merged in, so an error message fails the digit check
  // below and is shown.
  const std::string id = submitted.substr(0, submitted.find_first_of("\n;"));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "sbatch: " << submitted;
    return "";
  }
  return id;
}

TEST_F(SlurmE2E, DocsArrayRendersOnTheNode) {
  const fs::path shot = folder_ / "shot12";
  fs::create_directories(shot);
  fixtures::write_file(shot / "shot12.max", scene_text(1, 100, 0));
  const std::string script = doc_script("## Slurm");
  ASSERT_FALSE(script.empty()) << "no job script in the Slurm section of docs/farms.md";
  fixtures::write_file(shot / "shot12.sh", script);
  const std::string array_id = submit(shot, "");
  ASSERT_FALSE(array_id.empty());
  // squeue lists only jobs not yet finished, so no output means every task has ended. Merging
  // stderr keeps a failing squeue from passing for an empty queue.
  ASSERT_TRUE(
      wait_for([&] { return shell_output("squeue -h -j " + array_id + " 2>&1").empty(); }, 120s))
      << shell_output("squeue 2>&1");

  const std::string jobs = shell_output("scontrol show job " + array_id + " 2>&1");
  std::size_t zero_exits = 0;
  // scontrol prints a record for each array task. The leading space keeps DerivedExitCode from
  // being counted too, and 0:0 is exit status 0 with no signal.
  for (std::size_t at = jobs.find(" ExitCode=0:0"); at != std::string::npos;
       at = jobs.find(" ExitCode=0:0", at + 1)) {
    ++zero_exits;
  }
  EXPECT_EQ(zero_exits, 10u) << jobs;
  std::vector<int> frames;
  for (int task = 0; task < 10; ++task) {
    const fs::path report = shot / "reports" / ("shot12-" + std::to_string(task) + ".json");
    ASSERT_TRUE(fs::exists(report)) << shell_output("cat " + shell_word(shot) + "/logs/*");
    const nlohmann::json json = nlohmann::json::parse(fixtures::read_file(report));
    EXPECT_EQ(json["totals"]["done"], 10) << task;
    for (const nlohmann::json& frame : json["frames"]) frames.push_back(frame["frame"]);
  }
  // Sorted, the frames equal 1 to 100 only if each was reported exactly once: 5 twice and 6 absent
  // would give 5, 5, 7.
  std::sort(frames.begin(), frames.end());
  std::vector<int> all(100);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(frames, all);
  for (const std::string& problem : output_problems(shot / "out", 1, 100)) ADD_FAILURE() << problem;
}

// One way Slurm stops a task.
struct StopCase {
  std::string name;
  // For sbatch, before the script.
  std::string options;
  // Run with the job id after it; empty: the task runs into its time limit.
  std::string stop;
  std::string state;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class SlurmStop : public SlurmE2E, public ::testing::WithParamInterface<StopCase> {};

// Two seconds a frame: a stop always lands in the middle of one, which the grace lets finish.
TEST_P(SlurmStop, LeavesOnlyWholeFramesAndATrueReport) {
  const StopCase& c = GetParam();
  const fs::path shot = folder_ / "shot";
  fs::create_directories(shot);
  // 100 frames of 2 s take at least 200 s, longer than the one-minute limit, so no case can end by
  // finishing its frames.
  fixtures::write_file(shot / "shot.max", scene_text(1, 100, 2000));
  // exec puts the worker in place of bash, so `scancel --batch`, which signals the batch script's
  // own process, reaches the worker.
  fixtures::write_file(shot / "render.sh",
                       "#!/bin/bash\n"
                       "#SBATCH --output=logs/render-%j.log\n"
                       "exec brimvault-worker render shot.max --frames 1-100 --camera Camera01 "
                       "--json reports/render.json\n");
  const std::string id = submit(shot, c.options, "render.sh");
  ASSERT_FALSE(id.empty());
  const fs::path out = shot / "out";
  int in_progress = 0;
  if (!c.stop.empty()) {
    // Frame 2's image means frame 3 is next. Half a second later the stop falls about 0.5 s into
    // its 2 s delay, leaving some 1.5 s to finish.
    ASSERT_TRUE(wait_for([&] { return fs::exists(out / frame_file(2)); }, 60s))
        << shell_output("cat " + shell_word(shot) + "/logs/*");
    in_progress = 3;
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(std::system((c.stop + " " + id).c_str()), 0);
  }
  ASSERT_TRUE(wait_for([&] { return shell_output("squeue -h -j " + id + " 2>&1").empty(); }, 150s))
      << shell_output("squeue 2>&1");
  EXPECT_NE(shell_output("scontrol show job " + id).find(" JobState=" + c.state + " "),
            std::string::npos)
      << shell_output("scontrol show job " + id);

  const std::string log = shell_output("cat " + shell_word(shot) + "/logs/*");
  const nlohmann::json report =
      nlohmann::json::parse(fixtures::read_file(shot / "reports" / "render.json"));
  // 128 + 15, the shell's convention for an end by SIGTERM.
  EXPECT_EQ(report["totals"]["exitCode"], 143) << log;
  EXPECT_EQ(report["totals"]["interrupted"], 0) << log;
  // Done is a run of frames from the first; the rest not rendered and without a file.
  int done = 0;
  // Frames 1, 2 and 3 done leave `done` at 3; if 5 were done as well, it would fail against the
  // expected 4.
  for (const nlohmann::json& frame : report["frames"]) {
    const int number = frame["frame"];
    if (frame["status"] == "done") {
      EXPECT_EQ(number, done + 1) << log;
      const nlohmann::json file = {{"name", "C:\\out\\" + frame_file(number)},
                                   {"path", (out / frame_file(number)).string()}};
      EXPECT_EQ(frame["files"], nlohmann::json::array({file}));
      done = number;
    } else {
      EXPECT_EQ(frame["status"], "not rendered") << number << "\n" << log;
    }
  }
  if (in_progress > 0) {
    EXPECT_EQ(done, in_progress) << "the frame in progress when the task was stopped\n" << log;
  }
  EXPECT_GT(done, 0) << log;
  // Only 1 to `done` are expected, so an image of a later frame, even a partial one, is reported
  // as a stray file.
  for (const std::string& problem : output_problems(out, 1, done)) ADD_FAILURE() << problem;
}

// The states differ because plain scancel and the time limit have Slurm end the job, while --batch
// --signal=TERM only delivers a signal and the job then fails by the worker's own non-zero exit.
INSTANTIATE_TEST_SUITE_P(
    Stops, SlurmStop,
    ::testing::Values(StopCase{"Scancel", "", "scancel", "CANCELLED"},
                      StopCase{"ScancelBatchTerm", "", "scancel --batch --signal=TERM", "FAILED"},
                      // A minute is the shortest limit Slurm sets; it is enforced within 30 s.
                      StopCase{"TimeLimit", "--time=1", "", "TIMEOUT"}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return param.param.name; });

}  // namespace
}  // namespace brimvault::e2e::slurm
