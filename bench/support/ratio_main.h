// The main of a benchmark program whose goals are ratios: it runs the benchmarks as Google
// Benchmark does, then prints one line per ratio of two of them, measured in the same run.
// Errors: the program returns 1 when a benchmark failed to run, and prints no ratio for a pair that
// did not run.
#pragma once

#include <span>

namespace brimvault::bench {

/// A goal: the real time of `measured` over that of `baseline`, at most `goal`, or at least it
/// when `atLeast` is set.
struct Ratio {
  const char* name;
  const char* measured;
  const char* baseline;
  double goal;
  bool atLeast = false;
};

/// Runs the benchmarks selected on the command line, then prints a line
/// "ratio<TAB>name<TAB>measured ms<TAB>baseline ms<TAB>ratio<TAB>goal<TAB>met|MISSED" for each
/// ratio whose two benchmarks ran. Returns 0, or 1 when a benchmark failed to run.
int run_with_ratios(int argc, char** argv, std::span<const Ratio> ratios);

}  // namespace brimvault::bench
