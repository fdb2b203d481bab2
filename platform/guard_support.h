// What the guards of each system share: the address spans of the C and C++ runtime's modules,
// inside which a trapped fault must not resume, and the offer of a C++ exception to a filter (see
// fault.h). Not part of the platform's surface.
// Errors: as fault.h: nothing here throws.
#pragma once

#include <cstdint>

#include "platform/fault.h"

namespace brimvault::platform {

/// Each system's test of a module's path: true for a module of the runtime.
bool is_runtime_module(const char* path);

/// Records the spans of the runtime's modules loaded now. Called once, when the fault handlers
/// are installed: a handler cannot ask the loader, whose lock the fault may hold.
void record_runtime_modules();

/// What set_runtime_fault_reporter last set; null for none.
RuntimeFaultReporter runtime_fault_reporter();

/// Offers the C++ exception being handled to `filter`, as Windows offers one: raised by the guard
/// itself, since the throw site is gone by now, with the stack walk starting at the guard's
/// frame (hence inlined into the guard's catch block). True when the filter takes it.
[[gnu::always_inline]] inline bool filter_takes_cpp_exception(Filter filter, void* context) {
  ExceptionRecord record;
  record.code = kExceptionCppThrow;
  record.flags = kExceptionNoncontinuable;
  record.address = reinterpret_cast<const void*>(&guarded_call);
  FaultContext here;
  here.instruction_pointer = reinterpret_cast<std::uintptr_t>(record.address);
  here.stack_pointer = reinterpret_cast<std::uintptr_t>(&here);
  here.frame_pointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const ExceptionPointers pointers{&record, &here};
  return filter(context, record.code, pointers) == FilterResult::execute_handler;
}

}  // namespace brimvault::platform
