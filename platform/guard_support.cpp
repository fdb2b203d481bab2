/*
 * Keeps a fixed table of runtime module address ranges and the current fault reporter, so that
 * lookups need neither the loader nor an allocation.
 */
#include "platform/guard_support.h"

#include <atomic>
#include <cstdint>

#include "platform/process.h"

namespace brimvault::platform {

namespace {

struct Span {
  std::uintptr_t begin;
  std::uintptr_t end;
};
constexpr int kMaxRuntimeSpans = 32;
Span g_runtime_spans[kMaxRuntimeSpans];
std::atomic<int> g_runtime_span_count{0};
std::atomic<RuntimeFaultReporter> g_reporter{nullptr};

}  // namespace

void record_runtime_modules() {
  int count = 0;
  for_each_module(
      [](const ModuleEntry& module, void* context) {
        int& n = *static_cast<int*>(context);
        // Matches beyond 32 spans are left out, so their addresses test as outside the runtime.
        if (n < kMaxRuntimeSpans && is_runtime_module(module.path)) {
          g_runtime_spans[n++] = {module.base, module.base + module.size};
        }
        return true;
      },
      &count);
  // Stored last: the release pairs with the acquire load in is_runtime_address, so a reader that
  // sees this count also sees the spans filled.
  g_runtime_span_count.store(count, std::memory_order_release);
}

RuntimeFaultReporter runtime_fault_reporter() {
  return g_reporter.load();
}

RuntimeFaultReporter set_runtime_fault_reporter(RuntimeFaultReporter reporter) {
  return g_reporter.exchange(reporter);
}

bool is_runtime_address(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const int count = g_runtime_span_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    // The end is exclusive: base 0x1000 with size 0x200 matches 0x11FF but not 0x1200.
    if (at >= g_runtime_spans[i].begin && at < g_runtime_spans[i].end) return true;
  }
  return false;
}

}  // namespace brimvault::platform
