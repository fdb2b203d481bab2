// brimvault-worker render under a real farm engine: a single-node Slurm cluster (munged,
// slurmctld, slurmd) started by the test from a temp folder, a job array whose tasks each render a
// chunk of frames, and every image read back. Every daemon the test started is stopped by its pid.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

extern char** environ;

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` every 50 ms for at most `limit`; returns whether it turned true.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs a shell command and returns its stdout.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// `text` as one word for the shell that runs the client commands and the batch script.
std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string shell_word(const fs::path& path) {
  return shell_word(path.string());
}

int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(0)});
  return acceptor.local_endpoint().port();
}

class SlurmE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/slurmctld", X_OK) != 0 || ::access("/usr/sbin/munged", X_OK) != 0) {
      GTEST_SKIP() << "slurm-wlm and munge are not installed (./dev installs them)";
    }
  }

  void TearDown() override {
    // Last started, first stopped: slurmd, slurmctld, then munged.
    for (auto pid = daemons_.rbegin(); pid != daemons_.rend(); ++pid) stop(*pid);
    ::unsetenv("SLURM_CONF");
  }

  // Starts a daemon in the foreground as a child of the test, output to `log`.
  pid_t start(const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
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

  bool running(pid_t pid) const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  fixtures::TempFolder temp_;
  const fs::path folder_ = temp_.path();
  std::vector<pid_t> daemons_;
};

TEST_F(SlurmE2E, AJobArrayRendersItsChunksOfFramesOnTheNode) {
  const fs::path key_dir = folder_ / "munge-key";
  const fs::path socket_dir = folder_ / "munge-socket";
  fs::create_directories(key_dir);
  fs::create_directories(socket_dir);
  fs::create_directories(folder_ / "state");
  fs::create_directories(folder_ / "spool");
  fs::create_directories(folder_ / "reports");
  ::chmod(key_dir.c_str(), 0700);
  ::chmod(socket_dir.c_str(), 0755);
  const fs::path key = key_dir / "munge.key";
  const fs::path socket = socket_dir / "munge.socket";
  ASSERT_EQ(std::system(("mungekey --create --keyfile=" + shell_word(key)).c_str()), 0);
  ::chmod(key.c_str(), 0400);

  const pid_t munged =
      start({"/usr/sbin/munged", "--foreground", "--force", "--key-file=" + key.string(),
             "--socket=" + socket.string(), "--pid-file=" + (folder_ / "munged.pid").string(),
             "--log-file=" + (folder_ / "munged.log").string(),
             "--seed-file=" + (folder_ / "munged.seed").string()},
            folder_ / "munged.out");
  ASSERT_GT(munged, 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(socket) || !running(munged); }, 10s));
  ASSERT_TRUE(running(munged)) << fixtures::read_file(folder_ / "munged.out");

  const fs::path conf = folder_ / "slurm.conf";
  const std::string d = folder_.string();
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
  ASSERT_GT(start({"/usr/sbin/slurmctld", "-D", "-f", conf.string()}, folder_ / "slurmctld.out"),
            0);
  ASSERT_GT(start({"/usr/sbin/slurmd", "-D", "-N", "localhost", "-f", conf.string()},
                  folder_ / "slurmd.out"),
            0);
  ASSERT_TRUE(
      wait_for([] { return output("sinfo -h -o %T 2>/dev/null").starts_with("idle"); }, 30s))
      << fixtures::read_file(folder_ / "slurmctld.log")
      << fixtures::read_file(folder_ / "slurmd.log");

  // A still scene; eight frames in four chunks of two, as a farm would split them.
  const fs::path scene = folder_ / "shot.max";
  fixtures::write_file(scene, R"({
    "brimvaultScene": 1,
    "render": {"width": 32, "height": 24, "output": "C:\\out\\beauty.png"},
    "nodes": [
      {"name": "Ball", "type": "sphere", "radius": 10, "color": [0.8, 0.2, 0.1]},
      {"name": "Key", "type": "light", "position": [50, -50, 80]},
      {"name": "Camera01", "type": "camera", "position": [0, -80, 30]}
    ]
  })");
  const fs::path job = folder_ / "render.sh";
  fixtures::write_file(job,
                       "#!/bin/bash\n"
                       "first=$((1 + SLURM_ARRAY_TASK_ID * 2))\n"
                       "exec " +
                           shell_word(worker_launch({}).args.front()) + " render " +
                           shell_word(scene) +
                           " --frames \"$first-$((first + 1))\" --camera Camera01 --host " +
                           shell_word(host_program()) + " --json " +
                           shell_word(folder_ / "reports") + "/report-$SLURM_ARRAY_TASK_ID.json\n");
  ::setenv("BRIMVAULT_DRIVES", ("C=" + d).c_str(), 1);
  const std::string submitted =
      output("sbatch --parsable --array=0-3 -D " + shell_word(folder_) + " -o " +
             shell_word(folder_ / "reports") + "/task-%a.log " + shell_word(job) + " 2>&1");
  ::unsetenv("BRIMVAULT_DRIVES");
  const std::string array_id = submitted.substr(0, submitted.find_first_of("\n;"));
  ASSERT_FALSE(array_id.empty());
  ASSERT_EQ(array_id.find_first_not_of("0123456789"), std::string::npos) << submitted;
  ASSERT_TRUE(wait_for([&] { return output("squeue -h -j " + array_id + " 2>&1").empty(); }, 120s))
      << output("squeue 2>&1");

  const std::string jobs = output("scontrol show job " + array_id + " 2>&1");
  std::size_t zero_exits = 0;
  for (std::size_t at = jobs.find(" ExitCode=0:0"); at != std::string::npos;
       at = jobs.find(" ExitCode=0:0", at + 1)) {
    ++zero_exits;
  }
  EXPECT_EQ(zero_exits, 4u) << jobs;
  std::vector<int> frames;
  for (int task = 0; task < 4; ++task) {
    const fs::path report = folder_ / "reports" / ("report-" + std::to_string(task) + ".json");
    ASSERT_TRUE(fs::exists(report))
        << fixtures::read_file(folder_ / "reports" / ("task-" + std::to_string(task) + ".log"));
    const nlohmann::json json = nlohmann::json::parse(fixtures::read_file(report));
    EXPECT_EQ(json["totals"]["done"], 2) << task;
    for (const nlohmann::json& frame : json["frames"]) frames.push_back(frame["frame"]);
  }
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (int frame = 1; frame <= 8; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "beauty%04d.png", frame);
    auto in = OIIO::ImageInput::open((folder_ / "out" / name).string());
    ASSERT_TRUE(in) << name;
    std::vector<float> pixels(32 * 24 * static_cast<std::size_t>(in->spec().nchannels));
    EXPECT_TRUE(in->read_image(0, 0, 0, in->spec().nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
        << name;
  }
}

}  // namespace
}  // namespace brimvault::e2e
