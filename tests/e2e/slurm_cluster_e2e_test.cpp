// The job script of docs/farms.md on a Slurm cluster of three nodes, each a network namespace of
// its own on a bridge (tests/e2e/slurm-cluster.sh), with one node lost while its tasks render:
// its tasks are requeued on the others and resume from their journals.
// Needs root; the cluster goes, whatever the outcome, when the test ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "slurm_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e::slurm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCluster = BRIMVAULT_SLURM_CLUSTER;

// Why the cluster cannot run here, or empty.
std::string missing_for_cluster() {
  if (::geteuid() != 0) return "network namespaces and a bridge need root";
  if (::access("/usr/sbin/slurmctld", X_OK) != 0 || ::access("/usr/sbin/munged", X_OK) != 0) {
    return "slurm-wlm and munge are not installed (./dev installs them)";
  }
  if (::access("/usr/bin/nsenter", X_OK) != 0 || shell_output("command -v ip").empty()) {
    return "iproute2 or util-linux is not installed (./dev installs them)";
  }
  if (std::system("unshare --net true 2>/dev/null") != 0) {
    return "network namespaces are unavailable: unshare --net fails here";
  }
  return "";
}

// One array task as `scontrol show job` tells it.
struct Task {
  std::string state;
  std::string node;
  int restarts = 0;
  std::string exit_code;
};

std::map<int, Task> array_tasks(const std::string& array_id) {
  std::map<int, Task> tasks;
  const std::string text = shell_output("scontrol -o show job " + array_id + " 2>&1");
  const std::regex field(R"((ArrayTaskId|JobState|Restarts|ExitCode|NodeList)=(\S*))");
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const std::size_t line_end = text.find('\n', line_start);
    const std::string line = text.substr(line_start, line_end - line_start);
    line_start = line_end == std::string::npos ? text.size() : line_end + 1;
    std::map<std::string, std::string> values;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), field);
         it != std::sregex_iterator(); ++it) {
      values[(*it)[1]] = (*it)[2];
    }
    if (!values.contains("ArrayTaskId")) continue;
    tasks[std::atoi(values["ArrayTaskId"].c_str())] = {values["JobState"], values["NodeList"],
                                                       std::atoi(values["Restarts"].c_str()),
                                                       values["ExitCode"]};
  }
  return tasks;
}

class SlurmCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = missing_for_cluster(); !missing.empty())
      GTEST_SKIP() << missing;
    fs::create_directories(cluster_);
    started_ = true;
    const std::string log = (folder_ / "cluster-start.txt").string();
    ASSERT_EQ(std::system((shell_word(kCluster) + " start " + shell_word(cluster_) + " 3 >" +
                           shell_word(log) + " 2>&1")
                              .c_str()),
              0)
        << fixtures::read_file(log);
    ::setenv("SLURM_CONF", (cluster_ / "slurm.conf").c_str(), 1);
  }

  void TearDown() override {
    if (started_) stop_cluster();
    ::unsetenv("SLURM_CONF");
  }

  // Stops the cluster; returns what of it is left.
  std::string stop_cluster() const {
    std::system((shell_word(kCluster) + " stop " + shell_word(cluster_)).c_str());
    return shell_output(shell_word(kCluster) + " leftovers " + shell_word(cluster_));
  }

  // A short name: Slurm's Unix sockets go in the spool folder, and their paths have at most 108
  // bytes.
  fixtures::TempFolder temp_{"slurm"};
  const fs::path folder_ = temp_.path();
  const fs::path cluster_ = folder_ / "cluster";
  bool started_ = false;
};

TEST_F(SlurmCluster, LostNodeLosesNoFrame) {
  // The shot's folder as docs/farms.md has it: the scene and the script side by side.
  const fs::path shot = folder_ / "shot12";
  fs::create_directories(shot);
  // A quarter of a second a frame: a chunk of ten takes a few seconds, long enough to lose a node
  // in the middle of one.
  fixtures::write_file(shot / "shot12.max", scene_text(1, 100, 250));
  const std::string script = doc_script("## Slurm");
  ASSERT_FALSE(script.empty()) << "no job script in the Slurm section of docs/farms.md";
  fixtures::write_file(shot / "shot12.sh", script);
  const std::string bin = fs::path(worker_launch({}).args.front()).parent_path().string();
  const std::string submitted = shell_output(
      "cd " + shell_word(shot) + " && mkdir -p logs reports && export PATH=" + shell_word(bin) +
      ":\"$PATH\" BRIMVAULT_DRIVES=" + shell_word("C=" + shot.string()) +
      " && sbatch --parsable shot12.sh 2>&1");
  const std::string array_id = submitted.substr(0, submitted.find_first_of("\n;"));
  ASSERT_FALSE(array_id.empty());
  ASSERT_EQ(array_id.find_first_not_of("0123456789"), std::string::npos) << submitted;

  // node1 is lost once each of its tasks has rendered a frame or two of its chunk.
  const fs::path out = shot / "out";
  std::vector<int> lost;
  ASSERT_TRUE(wait_for(
      [&] {
        lost.clear();
        for (const auto& [index, task] : array_tasks(array_id)) {
          if (task.node != "node1" || task.state != "RUNNING") continue;
          if (!fs::exists(out / frame_file(index * 10 + 3))) return false;
          lost.push_back(index);
        }
        return lost.size() == 2;
      },
      60s))
      << shell_output("squeue 2>&1");
  ASSERT_EQ(
      std::system((shell_word(kCluster) + " kill-node " + shell_word(cluster_) + " 1").c_str()), 0);
  // What the lost tasks' journals say was done, and those frames' files as they stand.
  std::map<int, std::set<int>> done_before;
  std::map<int, std::pair<ino_t, timespec>> files_before;
  for (const int index : lost) {
    const nlohmann::json report = nlohmann::json::parse(
        fixtures::read_file(shot / "reports" / ("shot12-" + std::to_string(index) + ".json")));
    for (const nlohmann::json& frame : report["frames"]) {
      if (frame["status"] != "done") continue;
      done_before[index].insert(frame["frame"].get<int>());
      struct stat info {};
      ASSERT_EQ(::stat((out / frame_file(frame["frame"])).c_str(), &info), 0);
      files_before[frame["frame"]] = {info.st_ino, info.st_mtim};
    }
    EXPECT_FALSE(done_before[index].empty()) << "task " << index << " had no frame done";
  }

  ASSERT_TRUE(
      wait_for([&] { return shell_output("squeue -h -j " + array_id + " 2>&1").empty(); }, 120s))
      << shell_output("squeue 2>&1") << shell_output("sinfo -N 2>&1");
  const std::map<int, Task> tasks = array_tasks(array_id);
  ASSERT_EQ(tasks.size(), 10u) << shell_output("scontrol show job " + array_id);
  for (const auto& [index, task] : tasks) {
    EXPECT_EQ(task.state, "COMPLETED") << index;
    EXPECT_EQ(task.exit_code, "0:0") << index;
    const bool was_lost = std::find(lost.begin(), lost.end(), index) != lost.end();
    EXPECT_EQ(task.restarts, was_lost ? 1 : 0) << index;
    EXPECT_NE(task.node, "node1") << index << " ran on the lost node";
  }
  for (const std::string& problem : output_problems(out, 1, 100)) ADD_FAILURE() << problem;

  // The requeued tasks kept what was done and rendered only the rest of their chunks.
  for (const int index : lost) {
    const nlohmann::json report = nlohmann::json::parse(
        fixtures::read_file(shot / "reports" / ("shot12-" + std::to_string(index) + ".json")));
    std::set<int> resumed;
    for (const nlohmann::json& frame : report["frames"]) {
      EXPECT_EQ(frame["status"], "done") << frame.dump();
      if (frame["resumed"] == true) resumed.insert(frame["frame"].get<int>());
    }
    EXPECT_EQ(resumed, done_before[index]) << "task " << index;
    EXPECT_EQ(report["totals"]["done"], 10) << "task " << index;
  }
  for (const auto& [frame, before] : files_before) {
    struct stat info {};
    ASSERT_EQ(::stat((out / frame_file(frame)).c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, before.first) << frame_file(frame) << " was written again";
    EXPECT_EQ(info.st_mtim.tv_sec, before.second.tv_sec) << frame_file(frame);
    EXPECT_EQ(info.st_mtim.tv_nsec, before.second.tv_nsec) << frame_file(frame);
  }

  EXPECT_EQ(stop_cluster(), "") << "left of the cluster after it stopped";
}

}  // namespace
}  // namespace brimvault::e2e::slurm
