#include "worker/host/process_stats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace brimvault::worker {

namespace {

std::string proc_file(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The fields of the process's stat line from field 3 (its state) on.
std::optional<std::istringstream> stat_fields(pid_t pid) {
  std::ifstream in(proc_file(pid, "stat"));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name in brackets may hold blanks; the fields after it are plain numbers.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  return std::istringstream(text.substr(close + 2));
}

}  // namespace

std::optional<double> cpu_seconds(pid_t pid) {
  std::optional<std::istringstream> line = stat_fields(pid);
  if (!line) return std::nullopt;
  std::istringstream& fields = *line;
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state is field 3 of the line, utime 14 and stime 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  if (!fields) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::optional<std::uint64_t> peak_memory(pid_t pid) {
  std::ifstream in(proc_file(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) {
      std::istringstream value(line.substr(6));
      std::uint64_t kib = 0;
      if (value >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}

std::optional<unsigned long long> start_time(pid_t pid) {
  std::optional<std::istringstream> fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  std::string field;
  // The start time is field 22.
  for (int number = 3; number <= 22; ++number) *fields >> field;
  if (!*fields || field.empty() || field.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(field);
}

bool reset_peak_memory(pid_t pid) {
  // Writing 5 resets the peak resident size to the current one.
  std::ofstream out(proc_file(pid, "clear_refs"));
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace brimvault::worker
