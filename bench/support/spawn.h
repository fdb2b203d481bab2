// Starting the programs a benchmark times, their output thrown away.
// Errors: a program that cannot be started throws std::runtime_error naming it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brimvault::bench {

/// Starts `arguments` (the program first) with stdout and stderr to /dev/null and returns its
/// pid; waiting for it counts its CPU time as this process's children's.
pid_t spawn(const std::vector<std::string>& arguments);

}  // namespace brimvault::bench
