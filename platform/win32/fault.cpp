// Guards on Windows. GCC has no __try, so a vectored exception handler offers each hardware
// fault to the thread's guards, innermost first; a trapped fault resumes at its guard: the
// handler points the faulting context at a trampoline that jumps to the guard with
// __builtin_longjmp, which restores the guard's frame without unwinding the frames between,
// as __except does not run their destructors either. A trapped fault inside the C or C++
// runtime or the loader is not resumed: the reporter runs and the process ends.

#include <malloc.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/fault.h"
#include "platform/guard_support.h"
#include "platform/process.h"

namespace brimvault::platform {

namespace {

// A guard, or with no filter an unwinding point (see unwinding_call).
struct GuardFrame {
  void* jump[5];  // __builtin_setjmp's buffer
  Filter filter;
  void* context;
  GuardFrame* outer;
  // Of an unwinding point the fault resumed at: the guard that trapped it.
  GuardFrame* target = nullptr;
};

// Carries a trapped fault from an unwinding point out to the guard that trapped it.
struct FaultUnwinding {
  const GuardFrame* target;
};

// A thread's guards. The handler finds them through a system TLS slot: the compiler's
// thread_local may allocate on a thread's first use, which a fault handler must not.
struct ThreadGuards {
  GuardFrame* innermost = nullptr;
  // The guard a trapped fault resumes at, for the trampoline.
  GuardFrame* resume = nullptr;
  // Set when a trapped stack overflow used up the stack's guard page.
  bool overflowed = false;
};

thread_local ThreadGuards t_guards;
DWORD g_slot = TLS_OUT_OF_INDEXES;

// Room the system keeps for the handler when the stack runs out: the filters and a crash
// report must fit.
constexpr ULONG kStackGuarantee = 64 * 1024;

std::once_flag g_install_once;

// Ends at once with the status, as _exit does on POSIX: ExitProcess (and the runtime's _exit,
// which calls it) would run the modules' detach code under the loader lock, which the fault
// may hold.
[[noreturn]] void end_in_runtime(std::uint32_t code, const ExceptionPointers& pointers) {
  if (const RuntimeFaultReporter reporter = runtime_fault_reporter()) reporter(code, pointers);
  // TerminateProcess of the calling process does not return once it has succeeded.
  for (;;) TerminateProcess(GetCurrentProcess(), kExitFaultInRuntime);
}

// The hardware faults a guard is offered; breakpoints, debugger notices and the compiler's
// own exception code go on to their usual handlers.
bool is_fault(DWORD code) {
  switch (code) {
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
      return true;
    default:
      return false;
  }
}

// The calling thread's guards, or null for a thread that never entered one. Keeps the last
// error, which TlsGetValue clears.
ThreadGuards* guards_of_thread() {
  const DWORD saved = GetLastError();
  auto* guards = static_cast<ThreadGuards*>(TlsGetValue(g_slot));
  SetLastError(saved);
  return guards;
}

[[noreturn]] void resume_at_guard() {
  ThreadGuards& guards = *guards_of_thread();
  GuardFrame* const frame = guards.resume;
  guards.resume = nullptr;
  __builtin_longjmp(frame->jump, 1);
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& native = *info->ExceptionRecord;
  if (!is_fault(native.ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  ThreadGuards* const guards = guards_of_thread();
  if (guards == nullptr || guards->innermost == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  ExceptionRecord record;
  record.code = native.ExceptionCode;
  record.flags = kExceptionNoncontinuable;
  record.address = native.ExceptionAddress;
  // The access kind and data address, where POSIX has them too; what else the system adds
  // (the float status of an SSE fault) no filter here reads.
  const bool access = record.code == kExceptionAccessViolation ||
                      record.code == kExceptionInPageError ||
                      record.code == kExceptionStackOverflow;
  if (access && native.NumberParameters >= 2) {
    record.number_parameters = 2;
    record.information[0] = native.ExceptionInformation[0];
    record.information[1] = native.ExceptionInformation[1];
  }
  CONTEXT& cpu = *info->ContextRecord;
  FaultContext context;
  context.instruction_pointer = cpu.Rip;
  context.stack_pointer = cpu.Rsp;
  context.frame_pointer = cpu.Rbp;
  const ExceptionPointers pointers{&record, &context};

  GuardFrame* const innermost = guards->innermost;
  GuardFrame* unwind_at = nullptr;
  for (GuardFrame* frame = innermost; frame != nullptr; frame = frame->outer) {
    // A fault inside this filter goes to the guards outside it.
    guards->innermost = frame->outer;
    if (frame->filter == nullptr) {
      if (unwind_at == nullptr && record.code != kExceptionStackOverflow) unwind_at = frame;
      continue;
    }
    if (frame->filter(frame->context, record.code, pointers) == FilterResult::execute_handler) {
      if (is_runtime_address(record.address)) end_in_runtime(record.code, pointers);
      if (unwind_at != nullptr) {
        unwind_at->target = frame;
        guards->innermost = unwind_at->outer;
      }
      guards->resume = unwind_at != nullptr ? unwind_at : frame;
      guards->overflowed = record.code == kExceptionStackOverflow;
      // The trampoline starts as if called, below the faulting frame's stack.
      cpu.Rsp = ((cpu.Rsp - 256) & ~std::uintptr_t{15}) - 8;
      cpu.Rip = reinterpret_cast<DWORD64>(&resume_at_guard);
      return EXCEPTION_CONTINUE_EXECUTION;
    }
  }
  guards->innermost = innermost;
  return EXCEPTION_CONTINUE_SEARCH;
}

// The calling thread's guards, ready for the handler.
ThreadGuards& prepare_thread() {
  std::call_once(g_install_once, [] {
    record_runtime_modules();
    g_slot = TlsAlloc();
    AddVectoredExceptionHandler(1, on_exception);
  });
  thread_local bool prepared = false;
  if (!prepared) {
    ULONG size = kStackGuarantee;
    SetThreadStackGuarantee(&size);
    TlsSetValue(g_slot, &t_guards);
    prepared = true;
  }
  return t_guards;
}

// __builtin_setjmp returns twice; keeping it in a function of its own keeps the compiler from
// holding values of the caller in registers across the jump.
[[gnu::noinline]] bool enter_guard(ThreadGuards& guards, GuardFrame& frame, FunctionRef body) {
  if (__builtin_setjmp(frame.jump) != 0) return false;
  guards.innermost = &frame;
  body();
  return true;
}

}  // namespace

// The C runtimes (MinGW's msvcrt, the universal CRT, Visual C++'s), the C++ runtimes and their
// unwinders, the threads library, the loader and heap (ntdll), the base libraries that take the
// process's own locks (environment, heap, console), and an allocator a host may bring.
bool is_runtime_module(const char* path) {
  const char* name = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (*at == '\\' || *at == '/') name = at + 1;
  }
  constexpr const char* kPrefixes[] = {
      "msvcr",        "ucrtbase",       "vcruntime", "msvcp",         "libstdc++",
      "libc++",       "libgcc_s",       "libunwind", "libwinpthread", "ntdll.dll",
      "kernel32.dll", "kernelbase.dll", "tbbmalloc", "clang_rt."};
  for (const char* prefix : kPrefixes) {
    const std::size_t length = std::strlen(prefix);
    std::size_t i = 0;
    while (i < length && name[i] != '\0') {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
      if (c != prefix[i]) break;
      ++i;
    }
    if (i == length) return true;
  }
  return false;
}

bool guarded_call(FunctionRef body, Filter filter, void* context) {
  ThreadGuards& guards = prepare_thread();
  GuardFrame frame;
  frame.filter = filter;
  frame.context = context;
  frame.outer = guards.innermost;
  try {
    // The handler has already made the outer guard innermost when it jumps back.
    if (!enter_guard(guards, frame, body)) {
      // Without its guard page the next overflow would end the process unreported.
      if (guards.overflowed) {
        guards.overflowed = false;
        _resetstkoflw();
      }
      return false;
    }
  } catch (const FaultUnwinding& unwinding) {
    guards.innermost = frame.outer;
    if (unwinding.target == &frame) return false;
    throw;
  } catch (...) {
    guards.innermost = frame.outer;
    if (filter_takes_cpp_exception(filter, context)) return false;
    throw;
  }
  guards.innermost = frame.outer;
  return true;
}

void unwinding_call(FunctionRef body) {
  ThreadGuards& guards = prepare_thread();
  GuardFrame frame;
  frame.filter = nullptr;
  frame.context = nullptr;
  frame.outer = guards.innermost;
  try {
    // The handler has made the outer frame innermost when it jumps back.
    if (!enter_guard(guards, frame, body)) throw FaultUnwinding{frame.target};
  } catch (...) {
    guards.innermost = frame.outer;
    throw;
  }
  guards.innermost = frame.outer;
}

}  // namespace brimvault::platform
