// Structured-exception guards: a guarded call whose filter sees every hardware fault and every C++
// exception that leaves its body, as Windows' __try/__except does.
// Errors: nothing here throws; a trapped fault is the guard's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace brimvault::platform {

// Exception codes as Windows reports them.
inline constexpr std::uint32_t kExceptionDatatypeMisalignment = 0x80000002;
inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr std::uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kExceptionArrayBoundsExceeded = 0xC000008C;
inline constexpr std::uint32_t kExceptionFltDenormalOperand = 0xC000008D;
inline constexpr std::uint32_t kExceptionFltDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kExceptionFltInexactResult = 0xC000008F;
inline constexpr std::uint32_t kExceptionFltInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kExceptionFltOverflow = 0xC0000091;
inline constexpr std::uint32_t kExceptionFltStackCheck = 0xC0000092;
inline constexpr std::uint32_t kExceptionFltUnderflow = 0xC0000093;
inline constexpr std::uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kExceptionIntOverflow = 0xC0000095;
inline constexpr std::uint32_t kExceptionPrivInstruction = 0xC0000096;
inline constexpr std::uint32_t kExceptionStackOverflow = 0xC00000FD;
/// The code of a thrown C++ exception ("msc" in the low three bytes).
inline constexpr std::uint32_t kExceptionCppThrow = 0xE06D7363;

/// EXCEPTION_NONCONTINUABLE: set on every record this layer makes.
inline constexpr std::uint32_t kExceptionNoncontinuable = 0x1;
inline constexpr std::size_t kExceptionMaximumParameters = 15;

// The first parameter of an access violation or in-page error: the kind of access.
inline constexpr std::uintptr_t kAccessRead = 0;
inline constexpr std::uintptr_t kAccessWrite = 1;
inline constexpr std::uintptr_t kAccessExecute = 8;

/// EXCEPTION_RECORD: what happened and where. For an access violation and an in-page error,
/// information[0] is the access kind and information[1] the data address.
struct ExceptionRecord {
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  const void* address = nullptr;  ///< the faulting instruction (for a throw: see guarded_call)
  std::uint32_t number_parameters = 0;
  std::uintptr_t information[kExceptionMaximumParameters] = {};
};

/// The registers of the faulting context that a crash report needs.
struct FaultContext {
  std::uintptr_t instruction_pointer = 0;
  std::uintptr_t stack_pointer = 0;
  std::uintptr_t frame_pointer = 0;
};

/// EXCEPTION_POINTERS: the record and context a filter is given; valid only during the call.
struct ExceptionPointers {
  const ExceptionRecord* record = nullptr;
  const FaultContext* context = nullptr;
};

/// A filter's decision, with the values of EXCEPTION_EXECUTE_HANDLER / EXCEPTION_CONTINUE_SEARCH.
enum class FilterResult : int { continue_search = 0, execute_handler = 1 };

/// A guard's filter. For a fault it runs inside the signal handler on the faulting thread,
/// before anything unwinds, so it must not allocate, lock or throw; `context` is the pointer
/// given to guarded_call.
using Filter = FilterResult (*)(void* context, std::uint32_t code,
                                const ExceptionPointers& pointers);

/// A non-owning reference to a callable taking no arguments; the callable must outlive it.
class FunctionRef {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_v<F&>)
      FunctionRef(F&& f)  // NOLINT(google-explicit-constructor): passed like a lambda
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object) { (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}

  /// Calls the referenced callable.
  void operator()() const { call_(object_); }

 private:
  void* object_;
  void (*call_)(void*);
};

/// The exit status of a process whose trapped fault lay in the C or C++ runtime.
inline constexpr int kExitFaultInRuntime = 86;

/// Reports a trapped fault that cannot be resumed; runs in the signal handler, so it must not
/// allocate, lock or throw.
using RuntimeFaultReporter = void (*)(std::uint32_t code, const ExceptionPointers& pointers);

/// Sets the reporter of faults trapped inside the C or C++ runtime (null: none) and returns
/// the previous one.
RuntimeFaultReporter set_runtime_fault_reporter(RuntimeFaultReporter reporter);

/// True when `address` lies in a module of the C or C++ runtime: the C library, the C++
/// library and its support library, the dynamic loader, or an allocator or sanitizer runtime;
/// on Windows also ntdll and the base libraries, which hold the heap's and the process's locks.
/// The modules are those loaded when the first guard was entered.
bool is_runtime_address(const void* address);

/// Runs `body` under a guard. Every hardware fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL raised by
/// the faulting instruction, and a stack overflow) and every C++ exception that leaves `body`
/// is offered to the filters of the thread's active guards, innermost first. A fault the filter
/// traps resumes here, skipping the destructors of the frames in between, and the call returns
/// false, unless the fault lay in the C or C++ runtime: resuming could leave one of its locks
/// (the allocator's, the loader's) held for good, so the reporter runs and the process ends
/// with status kExitFaultInRuntime; a fault no guard traps ends the process with the signal's
/// default action. A C++ exception is offered as kExceptionCppThrow with the guard itself as its
/// address; when the filter continues the search it is rethrown unchanged, else it is dropped and
/// the call returns false. Returns true when `body` returned.
bool guarded_call(FunctionRef body, Filter filter, void* context);

/// Runs `body` as frames that hold state which must be unwound, destructors and all, when a
/// fault beneath them is trapped by a guard outside: such as a script engine calling native code.
/// The fault then resumes here first, skipping only the frames beneath, and leaves as a C++
/// exception of this layer's own that only the trapping guard stops; that guard's call returns
/// false as for any trapped fault. Code in between sees an exception of no type it knows and
/// must let it pass. A stack overflow is not unwound: there may be no room for the destructors.
/// Faults no guard traps, and C++ exceptions from `body`, pass unchanged.
void unwinding_call(FunctionRef body);

}  // namespace brimvault::platform
