// What a running host process has used, read from /proc: its CPU time and its peak memory,
// with the peak reset between frames so each frame gets its own.
// Errors: the readers return nothing when the process is gone or /proc cannot be read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace brimvault::worker {

/// User plus system CPU seconds the process `pid` has used so far.
std::optional<double> cpu_seconds(pid_t pid);

/// The process's peak resident memory in bytes since it started or since the last reset.
std::optional<std::uint64_t> peak_memory(pid_t pid);

/// Starts a new peak for peak_memory; returns false when the kernel refused.
bool reset_peak_memory(pid_t pid);

/// When the process `pid` started, in clock ticks after boot: with the pid, it names one process
/// for as long as the machine runs, whatever pids are used again.
std::optional<unsigned long long> start_time(pid_t pid);

}  // namespace brimvault::worker
