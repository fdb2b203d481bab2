#include "fault_helpers.h"

#include <climits>
#include <stdexcept>

// The sanitizers would report these before the CPU faults; the point is the real fault.
#define RAW_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

RAW_FAULT void fault_write(int* target) {
  *static_cast<volatile int*>(target) = 1;
}

RAW_FAULT int fault_read(const int* source) {
  return *static_cast<const volatile int*>(source);
}

namespace {
RAW_FAULT void write_middle(int* target) {
  fault_write(target);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail jump
}
}  // namespace

RAW_FAULT void fault_write_nested(int* target) {
  write_middle(target);
  asm volatile("" ::: "memory");
}

RAW_FAULT int fault_divide(int dividend, int divisor) {
  const volatile int a = dividend;
  const volatile int b = divisor;
  return a / b;
}

RAW_FAULT long long fault_divide64(long long dividend, long long divisor) {
  const volatile long long a = dividend;
  const volatile long long b = divisor;
  return a / b;
}

RAW_FAULT int fault_divide_by_memory(int dividend, const int* divisor) {
  return dividend / *divisor;
}

RAW_FAULT double fault_divide_double(double dividend, double divisor) {
  const volatile double a = dividend;
  const volatile double b = divisor;
  return a / b;
}

RAW_FAULT double fault_multiply_double(double a, double b) {
  const volatile double x = a;
  const volatile double y = b;
  return x * y;
}

RAW_FAULT void fault_illegal_instruction() {
  asm volatile("ud2");
}

RAW_FAULT void fault_privileged_instruction() {
  asm volatile("hlt");
}

// Naked: the frame pointer is clobbered on purpose and never restored, since the guard
// resumes elsewhere.
__attribute__((naked)) void fault_with_bad_frame_pointer() {
  asm volatile(
      "movq $8, %rbp\n\t"
      "movl $0, 0(%rbp)\n\t"
      "ret");
}

RAW_FAULT int fault_recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  // The test never reaches the limit; it only keeps the compiler from seeing endless recursion.
  if (depth == INT_MAX) return pad[0];
  return fault_recurse(depth + 1) + pad[0];
}

RAW_FAULT void fault_call(void (*target)()) {
  void (*volatile call)() = target;
  call();
  asm volatile("" ::: "memory");
}

void fault_throw(const char* message) {
  throw std::runtime_error(message);
}
