#include "bench/support/ratio_main.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace brimvault::bench {
namespace {

// Keeps each benchmark's mean real time per iteration, in milliseconds, as the runs report.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so that the ratio lines of a log start at the line's start.
  CollectingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed = true;
        continue;
      }
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      millis[run.run_name.function_name] = seconds * 1000.0;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> millis;
  bool failed = false;
};

}  // namespace

int run_with_ratios(int argc, char** argv, std::span<const Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Ratio& ratio : ratios) {
    const auto measured = reporter.millis.find(ratio.measured);
    const auto baseline = reporter.millis.find(ratio.baseline);
    if (measured == reporter.millis.end() || baseline == reporter.millis.end()) continue;
    const double value = measured->second / baseline->second;
    const bool met = ratio.atLeast ? value >= ratio.goal : value <= ratio.goal;
    std::printf("ratio\t%s\t%.4f\t%.4f\t%.3f\t%s %.2f\t%s\n", ratio.name, measured->second,
                baseline->second, value, ratio.atLeast ? ">=" : "<=", ratio.goal,
                met ? "met" : "MISSED");
  }
  std::fflush(stdout);
  return reporter.failed ? 1 : 0;
}

}  // namespace brimvault::bench
