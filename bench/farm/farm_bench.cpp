// A 24-frame job on a Slurm cluster of three nodes in network namespaces, each node two cores
// (CPUs=2, and slurmd with its tasks pinned to two cores of its own with taskset): as six array
// tasks of four frames over the three nodes against one task of 24 frames on one node, side by
// side in one run. Needs root; without it the program says so and measures nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/support/ratio_main.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCluster = BRIMVAULT_SLURM_CLUSTER;

std::string shell_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// The cluster, its shot folder and its scene, for the whole run.
class Cluster {
 public:
  Cluster() {
    char name[] = "/tmp/brimvault-farm-XXXXXX";
    folder_ = ::mkdtemp(name);
    fs::create_directories(folder_ / "cluster");
    fs::create_directories(folder_ / "shot" / "logs");
    // Frames that take the renderer a while: the work spread, not Slurm's own latency.
    std::ofstream(folder_ / "shot" / "shot.max") << R"({
      "brimvaultScene": 1,
      "render": {"width": 1920, "height": 1440, "output": "C:\\out\\beauty.exr"},
      "nodes": [
        {"name": "Ground", "type": "plane", "color": [0.5, 0.5, 0.45]},
        {"name": "Ball", "type": "sphere", "position": [0, 0, 10], "radius": 10,
         "keys": [{"frame": 0, "position": [-20, 0, 10]}, {"frame": 24, "position": [20, 0, 10]}]},
        {"name": "Key", "type": "light", "position": [50, -50, 80]},
        {"name": "Camera01", "type": "camera", "position": [0, -80, 30], "target": [0, 0, 10]}
      ]
    })";
    // Node K on cores 2K-2 and 2K-1.
    started_ = std::system((kCluster + " start " + (folder_ / "cluster").string() +
                            " 3 0-1 2-3 4-5 >" + (folder_ / "cluster.txt").string() + " 2>&1")
                               .c_str()) == 0;
    ::setenv("SLURM_CONF", (folder_ / "cluster" / "slurm.conf").c_str(), 1);
    ::setenv("BRIMVAULT_DRIVES", ("C=" + (folder_ / "shot").string()).c_str(), 1);
  }
  ~Cluster() {
    std::system((kCluster + " stop " + (folder_ / "cluster").string()).c_str());
    if (started_) fs::remove_all(folder_);
  }

  // Submits `options` and the job script, waits for the queue to empty; false on a failure.
  bool run(const std::string& options) const {
    const fs::path shot = folder_ / "shot";
    const std::string worker = BRIMVAULT_WORKER;
    std::ofstream(shot / "render.sh")
        << "#!/bin/bash\n"
           "first=$((1 + ${SLURM_ARRAY_TASK_ID:-0} * FRAMES))\n"
           "exec " +
               worker +
               " render shot.max --frames \"$first-$((first + FRAMES - 1))\" --camera Camera01"
               " --quiet\n";
    const std::string id =
        shell_output("cd " + shot.string() + " && sbatch --parsable -o logs/%A_%a.log " + options +
                     " render.sh 2>/dev/null");
    if (id.empty()) return false;
    const std::string job = id.substr(0, id.find_first_of("\n;"));
    for (;;) {
      if (shell_output("squeue -h -j " + job + " 2>&1").empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    return shell_output("scontrol show job " + job + " | grep -c ' ExitCode=0:0'") ==
           shell_output("scontrol show job " + job + " | grep -c ' ExitCode='");
  }

  bool started() const { return started_; }

 private:
  fs::path folder_;
  bool started_ = false;
};

Cluster& the_cluster() {
  static Cluster cluster;
  return cluster;
}

void render(const std::string& options) {
  if (!the_cluster().started()) throw std::runtime_error("the cluster did not start");
  if (!the_cluster().run(options)) throw std::runtime_error("a task failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::puts("bench_farm: skipped, the cluster's network namespaces need root");
    return 0;
  }
  brimvault::bench::Comparison c{
      "24 frames 1920x1440, 3 nodes of 2 cores (CPUs=2, pinned with taskset): one task / 6 tasks",
      {"one task of 24 frames on one node", [] { render("-w node1 --export=ALL,FRAMES=24"); }},
      {"a 6-task array of 4 frames each over 3 nodes (the alternative)",
       [] { render("--array=0-5 --export=ALL,FRAMES=4"); }},
      1.5,
      true};
  c.rounds = 3;
  c.seconds_per_timing = 0;
  const brimvault::bench::Comparison comparisons[] = {c};
  return brimvault::bench::run_comparisons(argc, argv, comparisons);
}
