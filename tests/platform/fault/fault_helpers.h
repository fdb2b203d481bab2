// Functions that really fault, kept in a shared library of their own so that a crash report names a
// module other than the test program. Each is out of line and reads its operands through pointers
// or arguments, so the compiler cannot fold or drop the fault.
// Errors: each function raises its fault; none returns normally.
#pragma once

#include <filesystem>

#if defined(_WIN32) && defined(FAULT_HELPERS_BUILD)
#define FAULT_HELPER extern "C" __declspec(dllexport)
#elif defined(_WIN32)
// Imported, so that a function's address is its code in the library, not a jump beside the caller.
#define FAULT_HELPER extern "C" __declspec(dllimport)
#else
#define FAULT_HELPER extern "C" __attribute__((visibility("default")))
#endif

/// Writes 1 through `target`.
FAULT_HELPER void fault_write(int* target);
/// Reads through `source`.
FAULT_HELPER int fault_read(const int* source);
/// Writes through `target` two calls deep, so the stack has frames of this module.
FAULT_HELPER void fault_write_nested(int* target);
/// Integer division, unchecked.
FAULT_HELPER int fault_divide(int dividend, int divisor);
/// 64-bit integer division, unchecked.
FAULT_HELPER long long fault_divide64(long long dividend, long long divisor);
/// Integer division by a divisor read from memory, unchecked.
FAULT_HELPER int fault_divide_by_memory(int dividend, const int* divisor);
/// Floating-point division, unchecked.
FAULT_HELPER double fault_divide_double(double dividend, double divisor);
/// Floating-point multiplication, unchecked.
FAULT_HELPER double fault_multiply_double(double a, double b);
/// Executes ud2.
FAULT_HELPER void fault_illegal_instruction();
/// Executes hlt, which user code may not.
FAULT_HELPER void fault_privileged_instruction();
/// Sets the frame pointer to 8 and writes through it.
FAULT_HELPER void fault_with_bad_frame_pointer();
/// Recurses until the stack runs out.
FAULT_HELPER int fault_recurse(int depth);
/// Calls `target`, which may be null.
FAULT_HELPER void fault_call(void (*target)());
/// Throws std::runtime_error with `message`.
FAULT_HELPER void fault_throw(const char* message);

#if defined(FAULT_HELPERS_PATH)
/// True when `path` names this library.
inline bool is_fault_helpers(const std::filesystem::path& path) {
#if defined(_WIN32)
  // Cross-built: the build machine's path means nothing to the system that runs the tests.
  return path.filename() == std::filesystem::path(FAULT_HELPERS_PATH).filename();
#else
  return std::filesystem::equivalent(path, FAULT_HELPERS_PATH);
#endif
}
#endif
