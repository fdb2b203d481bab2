// Guards on POSIX: fault signals, once translated to Windows exception records (fault_record.h),
// are offered to the thread's guards innermost first; a trapped fault resumes at its guard by
// siglongjmp. Handlers are installed once, chained to what was there, and run on a per-thread
// alternate stack so that a stack overflow can still be reported. The signal path neither
// allocates nor locks.

#include <cxxabi.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/fault.h"
#include "platform/guard_support.h"
#include "platform/posix/fault_record.h"
#include "platform/process.h"

namespace brimvault::platform {

namespace {

// A guard, or with no filter an unwinding point (see unwinding_call).
struct GuardFrame {
  sigjmp_buf jump;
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

// Read in the signal handler: the initial-exec model keeps the access free of the lazy TLS
// allocation that a library's dynamic TLS may need.
[[gnu::tls_model("initial-exec")]] thread_local GuardFrame* t_innermost = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_previous[kSignalCount];
std::once_flag g_install_once;

// Room for the handler, the filters and a crash report, with sanitizer frames.
constexpr std::size_t kAltStackSize = 256 * 1024;
[[noreturn]] void end_in_runtime(std::uint32_t code, const ExceptionPointers& pointers) {
  if (const RuntimeFaultReporter reporter = runtime_fault_reporter()) reporter(code, pointers);
  _exit(kExitFaultInRuntime);
}

// What would have happened without us: the previous handler, or the default action.
void pass_on(int signo, siginfo_t* info, void* uc, bool from_fault) {
  int index = 0;
  while (kSignals[index] != signo) ++index;
  const struct sigaction& previous = g_previous[index];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signo, info, uc);
    return;
  }
  if (previous.sa_handler == SIG_IGN && !from_fault) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signo);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  // A fault repeats when its instruction runs again on return; a sent signal is sent again.
  if (!from_fault) raise(signo);
}

void on_fault(int signo, siginfo_t* info, void* uc) {
  const int saved_errno = errno;
  ExceptionRecord record;
  FaultContext context;
  const bool fault =
      detail::translate_fault(signo, *info, *static_cast<const ucontext_t*>(uc), record, context);
  if (fault) {
    const ExceptionPointers pointers{&record, &context};
    GuardFrame* const innermost = t_innermost;
    GuardFrame* unwind_at = nullptr;
    for (GuardFrame* frame = innermost; frame != nullptr; frame = frame->outer) {
      // A fault inside this filter goes to the guards outside it.
      t_innermost = frame->outer;
      if (frame->filter == nullptr) {
        if (unwind_at == nullptr && record.code != kExceptionStackOverflow) unwind_at = frame;
        continue;
      }
      if (frame->filter(frame->context, record.code, pointers) == FilterResult::execute_handler) {
        if (is_runtime_address(record.address)) end_in_runtime(record.code, pointers);
        if (unwind_at != nullptr) {
          unwind_at->target = frame;
          t_innermost = unwind_at->outer;
          siglongjmp(unwind_at->jump, 1);
        }
        siglongjmp(frame->jump, 1);
      }
    }
    t_innermost = innermost;
  }
  errno = saved_errno;
  pass_on(signo, info, uc, fault);
}

void install_handlers() {
  // Loads the time zone now, so that dating a module file in a filter allocates nothing.
  tzset();
  record_runtime_modules();
  for (int i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &g_previous[i]);
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // NODEFER: a fault inside a filter must reach the outer guards, not kill the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(kSignals[i], &action, nullptr);
  }
}

// The calling thread's alternate signal stack, unless it already had one.
class AltStack {
 public:
  AltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t ours{};
    ours.ss_sp = memory;
    ours.ss_size = kAltStackSize;
    if (sigaltstack(&ours, nullptr) != 0) {
      munmap(memory, kAltStackSize);
      return;
    }
    memory_ = memory;
  }
  ~AltStack() {
    if (memory_ == nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory_, kAltStackSize);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* memory_ = nullptr;
};

void prepare_thread() {
  std::call_once(g_install_once, install_handlers);
  thread_local AltStack alt_stack;
}

}  // namespace

bool is_runtime_module(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  constexpr const char* kPrefixes[] = {"libc.so",     "libc-",       "libstdc++.so", "libgcc_s.so",
                                       "ld-linux",    "ld64.so",     "libm.so",      "libpthread",
                                       "libasan.so",  "libubsan.so", "libtsan.so",   "liblsan.so",
                                       "libjemalloc", "libtcmalloc"};
  for (const char* prefix : kPrefixes) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

bool guarded_call(FunctionRef body, Filter filter, void* context) {
  prepare_thread();
  GuardFrame frame;
  frame.filter = filter;
  frame.context = context;
  frame.outer = t_innermost;
  // The handler has already made the outer guard innermost when it jumps back here.
  if (sigsetjmp(frame.jump, 1) != 0) return false;
  t_innermost = &frame;
  try {
    body();
  } catch (const FaultUnwinding& unwinding) {
    t_innermost = frame.outer;
    if (unwinding.target == &frame) return false;
    throw;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation is no exception of the program's.
    t_innermost = frame.outer;
    throw;
  } catch (...) {
    t_innermost = frame.outer;
    if (filter_takes_cpp_exception(filter, context)) return false;
    throw;
  }
  t_innermost = frame.outer;
  return true;
}

void unwinding_call(FunctionRef body) {
  prepare_thread();
  GuardFrame frame;
  frame.filter = nullptr;
  frame.context = nullptr;
  frame.outer = t_innermost;
  // The handler has made the outer frame innermost when it jumps back here.
  if (sigsetjmp(frame.jump, 1) != 0) throw FaultUnwinding{frame.target};
  t_innermost = &frame;
  try {
    body();
  } catch (...) {
    t_innermost = frame.outer;
    throw;
  }
  t_innermost = frame.outer;
}

}  // namespace brimvault::platform
