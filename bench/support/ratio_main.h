// Goals as ratios of two measurements taken side by side: the two sides of a comparison run
// alternately (A B A B ...) in one process, and the table shows the median and the spread.
// Errors: a side that throws fails its comparison, named on stderr; the program then returns 1.
#pragma once

#include <functional>
#include <span>
#include <string>

namespace brimvault::bench {

/// One side of a comparison: what it is, and one run of its work.
struct Side {
  std::string name;
  std::function<void()> run;
};

/// A goal: the median time of `measured` over that of `baseline`, at most `goal`, or at least
/// it when `at_least` is set; a goal of 0 is none (a figure to report). The baseline's name says
/// what it is: the limit or the alternative. A baseline without a run is the limit set by the
/// measured side's own CPU time: that time spread over every processor the process may use.
struct Comparison {
  std::string name;
  Side measured;
  Side baseline;
  double goal;
  bool at_least = false;
  /// Alternating rounds; each round times both sides once, a side's runs batched so that one
  /// timing lasts about `seconds_per_timing` (at least one run).
  int rounds = 7;
  double seconds_per_timing = 0.1;
};

/// Runs every comparison whose name contains `filter` (all when empty): one warm-up run of each
/// side, then the rounds. Prints per comparison a "ratio" line:
/// "ratio<TAB>name<TAB>measured ms<TAB>baseline name<TAB>baseline ms<TAB>added ms<TAB>ratio
/// <TAB>spread<TAB>goal<TAB>met|MISSED<TAB>CPU ms", the times the medians per run, the ratio the
/// median of the rounds' ratios, the spread their lowest and highest, the CPU the measured
/// side's per run (this process and the children it waited for). A side that throws fails the
/// comparison, reported on stderr. Returns 0, or 1 when a comparison failed.
int run_comparisons(int argc, char** argv, std::span<const Comparison> comparisons);

}  // namespace brimvault::bench
