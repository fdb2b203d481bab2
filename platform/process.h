// What a crash report needs to know about the running process: its executable, its loaded modules,
// which memory can be read, and a file's date.
// Errors: every function here is safe to call from a fault filter: none allocates or throws; a fact
// that cannot be had leaves its buffer empty or answers false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimvault::platform {

/// Room for a module path, terminating NUL included.
inline constexpr std::size_t kModulePathCapacity = 4096;

/// One loaded module: the main program, a shared library, or the vDSO.
struct ModuleEntry {
  std::uintptr_t base = 0;  ///< lowest mapped address of its loadable segments
  std::size_t size = 0;     ///< span from `base` to the end of its highest loadable segment
  char path[kModulePathCapacity] = {};  ///< full path (the executable's for the main program)
};

/// Writes the executable's full path, NUL-terminated and cut to fit, into `out`; returns its
/// length, or 0 when it cannot be read or `capacity` is 0.
std::size_t executable_path(char* out, std::size_t capacity);

/// Calls `visit` for each loaded module in the loader's order until it returns false.
/// `module` is valid only during the call.
void for_each_module(bool (*visit)(const ModuleEntry& module, void* context), void* context);

/// The first module, in the loader's order, whose mapped span holds `address`; false if none.
bool find_module_containing(const void* address, ModuleEntry& module);

/// Copies the readable bytes that start at `address` into `out`, stopping at the first byte
/// that cannot be read; returns how many were copied. Never faults.
std::size_t read_memory(const void* address, void* out, std::size_t size);

/// A calendar date in local time.
struct LocalDate {
  int year = 0;   ///< in full, e.g. 2026
  int month = 0;  ///< 1 to 12
  int day = 0;    ///< 1 to 31
};

/// The last-write date, in local time, of the existing file at the native `path`; false when
/// the file cannot be opened for reading or its time read.
bool file_last_write_date(const char* path, LocalDate& date);

/// Appends `length` bytes at `data` to the existing file at the native `path` with plain writes;
/// false when it cannot be opened or a write fails.
bool append_to_file(const char* path, const char* data, std::size_t length);

}  // namespace brimvault::platform
