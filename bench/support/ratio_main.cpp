/*
 * Times the sides of each selected comparison in alternating rounds and prints a tab-separated row
 * of medians, ratio and spread. The entry point filters the list and passes what remains to the
 * comparing step, which turns warm-up times into batch sizes and then collects figures round by
 * round. Wall time comes from a steady clock and CPU time from the kernel's usage counters, both
 * read around a whole batch and divided by its runs.
 */
#include "bench/support/ratio_main.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

namespace brimvault::bench {
namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  double seconds = 0;
  // Children count only once they have been waited for, so a side that spawns programs must wait
  // for them inside its run or their CPU time is missed.
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      seconds += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
  }
  return seconds;
}

int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  // The affinity mask can be narrower than the machine; the floor of 1 keeps the result usable as
  // a divisor.
  return std::max(1, CPU_COUNT(&set));
}

struct Timing {
  double wall = 0;  // seconds per run
  double cpu = 0;
};

Timing time_runs(const Side& side, int runs) {
  const double cpu_start = cpu_seconds();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < runs; ++i) side.run();
  // The wall clock stops before the CPU counters are read, so reading them is not timed.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {wall / runs, (cpu_seconds() - cpu_start) / runs};
}

// Sorts its own copy, so the caller's order stays; values must not be empty. For 1, 2, 4, 9 it
// gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Result {
  double measured = 0;
  double baseline = 0;
  double ratio = 0;
  double lowest = 0;
  double highest = 0;
  double cpu = 0;
};

Result compare(const Comparison& c) {
  const bool derived = !c.baseline.run;
  const int cores = processors();
  // The warm-up run also sizes the batches.
  const Timing first = time_runs(c.measured, 1);
  const Timing first_baseline = derived ? Timing{} : time_runs(c.baseline, 1);
  const auto batch = [&](double seconds) {
    // With a target of 0.1 s, a 0.03 s warm-up gives 3 runs; a target of 0 gives 1. The 1e-9 floor
    // avoids dividing by zero.
    return std::max(1,
                    static_cast<int>(std::lround(c.seconds_per_timing / std::max(seconds, 1e-9))));
  };
  const int measured_runs = batch(first.wall);
  const int baseline_runs = derived ? 0 : batch(first_baseline.wall);
  std::vector<double> measured, baseline, ratios, cpu;
  for (int round = 0; round < c.rounds; ++round) {
    const Timing a = time_runs(c.measured, measured_runs);
    // Without a baseline run, 2 s of CPU on 8 processors sets a limit of 0.25 s, so a wall time of
    // 0.5 s is a ratio of 2.
    const double b = derived ? a.cpu / cores : time_runs(c.baseline, baseline_runs).wall;
    measured.push_back(a.wall);
    baseline.push_back(b);
    ratios.push_back(a.wall / b);
    cpu.push_back(a.cpu);
  }
  const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
  return {median(measured), median(baseline), median(ratios), *lowest, *highest, median(cpu)};
}

}  // namespace

int run_comparisons(int argc, char** argv, std::span<const Comparison> comparisons) {
  std::string_view filter;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--filter=")) filter = arg.substr(std::strlen("--filter="));
  }
  int status = 0;
  for (const Comparison& c : comparisons) {
    if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
    std::fprintf(stderr, "running: %s\n", c.name.c_str());
    Result r;
    try {
      r = compare(c);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "FAILED: %s: %s\n", c.name.c_str(), e.what());
      // Only a throwing side changes the exit status; a missed goal is just printed.
      status = 1;
      continue;
    }
    const bool has_goal = c.goal > 0;
    const bool met = c.at_least ? r.ratio >= c.goal : r.ratio <= c.goal;
    char goal[32] = "none";
    if (has_goal) std::snprintf(goal, sizeof goal, "%s %.2f", c.at_least ? ">=" : "<=", c.goal);
    const std::string baseline = c.baseline.run ? c.baseline.name
                                                : c.baseline.name + " (its CPU over " +
                                                      std::to_string(processors()) + " processors)";
    std::printf("ratio\t%s\t%.3f\t%s\t%.3f\t%+.3f\t%.3f\t%.3f-%.3f\t%s\t%s\t%.3f\n", c.name.c_str(),
                r.measured * 1e3, baseline.c_str(), r.baseline * 1e3,
                (r.measured - r.baseline) * 1e3, r.ratio, r.lowest, r.highest, goal,
                !has_goal ? "-"
                : met     ? "met"
                          : "MISSED",
                r.cpu * 1e3);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace brimvault::bench
