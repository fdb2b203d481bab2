/*
 * Raises real hardware faults and C++ throws beneath guarded_call, then checks what the filters
 * were shown, which guard resumed and which destructors ran. A filter receives a context pointer
 * from the caller, so a test keeps a Seen or Nesting of its own, lets the filter fill it in and
 * examines it once guarded_call is back. The call gives true when its body ran to the end and
 * false when its filter answered execute_handler, while continue_search hands the fault outwards.
 * Faults meant to end the process run in death-test children.
 */
#include "platform/fault.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <xmmintrin.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cfenv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fault_helpers.h"
#include "platform/process.h"
#include "tests/support/fixtures/os.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::platform {
namespace {

// What a filter was shown, copied out of the signal handler.
struct Seen {
  // The answer record_filter will give, so it has to be set before the guarded call; by default
  // the fault is trapped and guarded_call gives false.
  FilterResult decision = FilterResult::execute_handler;
  int calls = 0;
  std::uint32_t code = 0;
  // Copies, not pointers: the filter is only lent the record and context, and the tests read them
  // after the guard has resumed.
  ExceptionRecord record;
  FaultContext context;
  std::thread::id thread;
};

// Expects `context` to point to a Seen that outlives the guarded call. A later fault overwrites
// the details of an earlier one, while `calls` keeps adding up.
FilterResult record_filter(void* context, std::uint32_t code, const ExceptionPointers& pointers) {
  auto& seen = *static_cast<Seen*>(context);
  ++seen.calls;
  seen.code = code;
  seen.record = *pointers.record;
  seen.context = *pointers.context;
  seen.thread = std::this_thread::get_id();
  return seen.decision;
}

bool in_helpers(const void* address) {
  ModuleEntry module;
  return find_module_containing(address, module) && is_fault_helpers(module.path);
}

// Unmasks the floating-point exceptions `traps` (FE_* flags); 0 masks them all again and
// clears their flags.
void float_traps(int traps) {
#if defined(_WIN32)
  // The SSE unit does the arithmetic; its masks sit 7 bits above its flags.
  constexpr unsigned kFlags = 0x3F;
  const unsigned csr = _mm_getcsr();
  // FE_DIVBYZERO is 4, so the bit to clear is 4 << 7 = 0x200, the divide-by-zero mask. For 0,
  // kFlags << 7 = 0x1F80 sets the six masks, and the six flag bits are cleared.
  _mm_setcsr(traps == 0 ? ((csr | (kFlags << 7)) & ~kFlags)
                        : (csr & ~(static_cast<unsigned>(traps) << 7)));
#else
  if (traps == 0) {
    fedisableexcept(FE_ALL_EXCEPT);
    feclearexcept(FE_ALL_EXCEPT);
  } else {
    feenableexcept(traps);
  }
#endif
}

#if !defined(_WIN32)
// A page of a file mapped past the file's end: touching it is an in-page error.
class BeyondEndOfFile {
 public:
  BeyondEndOfFile() {
    // The file has no bytes, so not even the first int of the 4096-byte mapping is backed by it.
    // mmap accepts a length beyond the end of the file; it is the later access that fails, with
    // SIGBUS.
    const int fd = open((folder_.path() / "empty").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    page_ = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
  }
  ~BeyondEndOfFile() { munmap(page_, 4096); }
  const int* address() const { return static_cast<const int*>(page_); }

 private:
  // Constructed before the constructor's body uses its path, and destroyed only after the
  // destructor has unmapped the page.
  const fixtures::TempFolder folder_;
  void* page_ = nullptr;
};
#endif

struct FaultCase {
  const char* name;
  std::function<void()> body;
  int float_traps;  // enabled around the body, 0 for none
  std::uint32_t code;
  // What record.information must hold, in order: the kind of access and then the address for a
  // memory fault, as in {kAccessRead, 0x10}; empty for arithmetic and instruction faults.
  std::vector<std::uintptr_t> parameters;
  // False for the call through null, where the jump has already been made and the faulting address
  // is 0, which lies in no module.
  bool raised_in_helpers;
};

// Wine reports a quotient overflow as a division by zero.
std::uint32_t quotient_overflow_code() {
  return fixtures::under_wine() ? kExceptionIntDivideByZero : kExceptionIntOverflow;
}

TEST(Fault, RealFaultsBecomeWindowsRecords) {
#if !defined(_WIN32)
  const BeyondEndOfFile beyond;
  const auto mapped = reinterpret_cast<std::uintptr_t>(beyond.address());
#endif
  // INT_MIN / -1 would be 2147483648, one more than an int holds, and x86 raises the same divide
  // error for it as for a zero divisor; the overflow cases check that the two are still told
  // apart. 1e308 * 1e308 would be 1e616, far above the largest double of about 1.8e308, and 0.0 /
  // 0.0 counts as invalid, not as a division by zero.
  const FaultCase cases[] = {
    {"null write",
     [] { fault_write(nullptr); },
     0,
     kExceptionAccessViolation,
     {kAccessWrite, 0},
     true},
    {"bad read",
     [] { fault_read(reinterpret_cast<const int*>(0x10)); },
     0,
     kExceptionAccessViolation,
     {kAccessRead, 0x10},
     true},
    {"call through null",
     [] { fault_call(nullptr); },
     0,
     kExceptionAccessViolation,
     {kAccessExecute, 0},
     false},
    {"integer division by zero",
     [] { fault_divide(1, 0); },
     0,
     kExceptionIntDivideByZero,
     {},
     true},
    {"32-bit quotient overflow",
     [] { fault_divide(INT_MIN, -1); },
     0,
     quotient_overflow_code(),
     {},
     true},
    {"64-bit quotient overflow",
     [] { fault_divide64(LLONG_MIN, -1); },
     0,
     quotient_overflow_code(),
     {},
     true},
    {"division by zero in memory",
     [] {
       static const int zero = 0;
       fault_divide_by_memory(1, &zero);
     },
     0,
     kExceptionIntDivideByZero,
     {},
     true},
    {"division overflow by a divisor in memory",
     [] {
       static const int minus_one = -1;
       fault_divide_by_memory(INT_MIN, &minus_one);
     },
     0,
     quotient_overflow_code(),
     {},
     true},
    {"ud2", [] { fault_illegal_instruction(); }, 0, kExceptionIllegalInstruction, {}, true},
    {"hlt", [] { fault_privileged_instruction(); }, 0, kExceptionPrivInstruction, {}, true},
    {"float division by zero",
     [] { fault_divide_double(1.0, 0.0); },
     FE_DIVBYZERO,
     kExceptionFltDivideByZero,
     {},
     true},
    {"float overflow",
     [] { fault_multiply_double(1e308, 1e308); },
     FE_OVERFLOW,
     kExceptionFltOverflow,
     {},
     true},
    {"float invalid",
     [] { fault_divide_double(0.0, 0.0); },
     FE_INVALID,
     kExceptionFltInvalidOperation,
     {},
     true},
#if !defined(_WIN32)
    {"read past the end of a mapped file",
     [&] { fault_read(beyond.address()); },
     0,
     kExceptionInPageError,
     {kAccessRead, mapped},
     true},
#endif
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    bool returned = true;
    {
      const std::function<void()>& body = c.body;
      const int traps = c.float_traps;
      returned = guarded_call(
          [&] {
            // Unmasked inside the body, so that nothing before it runs with traps on. The body
            // cannot mask them again, because the fault abandons it; that is done after the guard.
            if (traps != 0) float_traps(traps);
            body();
          },
          record_filter, &seen);
    }
    float_traps(0);
    EXPECT_FALSE(returned);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.record.code, c.code);
    EXPECT_EQ(seen.record.flags, kExceptionNoncontinuable);
    ASSERT_EQ(seen.record.number_parameters, c.parameters.size());
    for (std::size_t i = 0; i < c.parameters.size(); ++i) {
      EXPECT_EQ(seen.record.information[i], c.parameters[i]) << "parameter " << i;
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(seen.record.address),
              seen.context.instruction_pointer);
    EXPECT_EQ(in_helpers(seen.record.address), c.raised_in_helpers);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
  }
}

// Recurses until a small stack of 256 KiB is used up. This needs a thread of its own, whose stack
// size can be chosen, and `run` lives on the test's stack, so the results stay out of reach of the
// overflow.
TEST(Fault, StackOverflowIsReportedFromTheAlternateStack) {
  struct Run {
    Seen seen;
    bool returned = true;
  } run;
#if defined(_WIN32)
  // Without STACK_SIZE_PARAM_IS_A_RESERVATION the size would be the initial commit, and the
  // reserve would come from the executable.
  const HANDLE thread = CreateThread(
      nullptr, 256 * 1024,
      [](void* argument) -> DWORD {
        auto& r = *static_cast<Run*>(argument);
        r.returned = guarded_call([] { fault_recurse(0); }, record_filter, &r.seen);
        return 0;
      },
      &run, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto& r = *static_cast<Run*>(argument);
                  r.returned = guarded_call([] { fault_recurse(0); }, record_filter, &r.seen);
                  return nullptr;
                },
                &run),
            0);
  // Joined before `run` is read or goes out of scope, since the worker writes to it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
#endif
  EXPECT_FALSE(run.returned);
  EXPECT_EQ(run.seen.code, kExceptionStackOverflow);
  EXPECT_EQ(run.seen.record.information[0], kAccessWrite);
}

// Filters of nested guards, in the order they were asked.
struct Nesting {
  std::vector<std::string> asked;
  FilterResult inner = FilterResult::continue_search;
};

// Notes its name before answering, so `asked` shows a filter that passed as well as one that
// trapped. It can allocate here because the tests' faults do not arise within the allocator.
FilterResult inner_filter(void* context, std::uint32_t, const ExceptionPointers&) {
  auto& nesting = *static_cast<Nesting*>(context);
  nesting.asked.emplace_back("inner");
  return nesting.inner;
}

FilterResult outer_filter(void* context, std::uint32_t, const ExceptionPointers&) {
  static_cast<Nesting*>(context)->asked.emplace_back("outer");
  return FilterResult::execute_handler;
}

// Faults and throws go through the same pair of guards, since both must be offered from the inside
// out. When the inner guard traps, its call gives false and the outer body runs on to its end,
// hence true for the outer call.
TEST(Fault, NestedGuardsAskTheInnermostFirst) {
  struct Case {
    const char* name;
    void (*raise)();
    FilterResult inner;
    std::vector<std::string> asked;
    bool inner_returned;
    bool outer_returned;
  };
  const Case cases[] = {
      {"fault, inner traps",
       [] { fault_write(nullptr); },
       FilterResult::execute_handler,
       {"inner"},
       false,
       true},
      {"fault, inner passes",
       [] { fault_write(nullptr); },
       FilterResult::continue_search,
       {"inner", "outer"},
       true,
       false},
      {"throw, inner traps",
       [] { fault_throw("x"); },
       FilterResult::execute_handler,
       {"inner"},
       false,
       true},
      {"throw, inner passes",
       [] { fault_throw("x"); },
       FilterResult::continue_search,
       {"inner", "outer"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nesting nesting;
    nesting.inner = c.inner;
    // Stays true when the outer guard resumes, since the inner call never returns then.
    bool inner_returned = true;
    const bool outer_returned = guarded_call(
        [&] { inner_returned = guarded_call([&] { c.raise(); }, inner_filter, &nesting); },
        outer_filter, &nesting);
    EXPECT_EQ(nesting.asked, c.asked);
    EXPECT_EQ(inner_returned, c.inner_returned);
    EXPECT_EQ(outer_returned, c.outer_returned);
  }
}

// An exception type that knows its own address, to show the rethrown object is the thrown one.
struct Marked : std::runtime_error {
  Marked() : std::runtime_error("marked"), self(this) {}
  // An implicit copy would carry over the original's pointer, so in a copied object `self` no
  // longer equals the object's own address.
  const Marked* self;
};

TEST(Fault, ThrownExceptionIsOfferedThenRethrownUnchanged) {
  Seen seen;
  seen.decision = FilterResult::continue_search;
  bool caught_itself = false;
  try {
    guarded_call([] { throw Marked(); }, record_filter, &seen);
  } catch (const Marked& e) {
    caught_itself = e.self == &e;
  }
  EXPECT_TRUE(caught_itself);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.code, kExceptionCppThrow);
  EXPECT_EQ(seen.record.number_parameters, 0u);
  // A throw has no faulting instruction, yet the filter must still be given a context with a frame
  // in it.
  EXPECT_NE(seen.context.frame_pointer, 0u);

  Seen trapping;
  EXPECT_FALSE(guarded_call([] { throw Marked(); }, record_filter, &trapping));
  EXPECT_EQ(trapping.code, kExceptionCppThrow);
}

// Records the order in which scoped objects were destroyed; it owns nothing, since the frames a
// fault skips never free what they hold.
struct Unwound {
  std::vector<std::string>& order;
  const char* name;
  ~Unwound() { order.push_back(name); }
};

// A fault beneath an unwinding point, trapped by a guard outside it, runs the destructors of
// the frames between the two; one trapped inside, or one that is no fault, does not unwind.
TEST(Fault, AnUnwindingPointUnwindsToTheGuardThatTrappedTheFault) {
  // The fault beneath `deepest` is offered to the inner guard, which passes, and then to the outer
  // one, which traps. Control resumes at the innermost unwinding_call and unwinds from there,
  // running three destructors from the inside out on its way to the outer guard.
  Nesting nesting;
  std::vector<std::string> order;
  bool inner_returned = true;
  const bool outer_returned = guarded_call(
      [&] {
        Unwound guarded{order, "between the guards"};
        inner_returned = guarded_call(
            [&] {
              Unwound inner{order, "inside the passing guard"};
              unwinding_call([&] {
                Unwound beneath{order, "beneath the point"};
                unwinding_call([&] {
                  Unwound deepest{order, "beneath the inner point"};
                  fault_write(nullptr);
                });
              });
            },
            inner_filter, &nesting);
      },
      outer_filter, &nesting);
  EXPECT_FALSE(outer_returned);
  EXPECT_TRUE(inner_returned);
  EXPECT_EQ(nesting.asked, (std::vector<std::string>{"inner", "outer"}));
  // The innermost point is where the fault resumed: its own frame and beneath are skipped.
  EXPECT_EQ(order, (std::vector<std::string>{"beneath the point", "inside the passing guard",
                                             "between the guards"}));

  // A guard beneath the point resumes without unwinding anything above itself.
  order.clear();
  // This time the guard that traps lies beneath the point, so execution goes on within the lambda:
  // `above` is still alive while `order` is checked, and is destroyed at the normal end of its
  // scope.
  Nesting trapping;
  trapping.inner = FilterResult::execute_handler;
  unwinding_call([&] {
    Unwound above{order, "above the guard"};
    EXPECT_FALSE(guarded_call([] { fault_write(nullptr); }, inner_filter, &trapping));
    EXPECT_TRUE(order.empty());
  });
  EXPECT_EQ(order, std::vector<std::string>{"above the guard"});

  // A C++ exception passes the point unchanged, to be offered to the guard as ever.
  Seen seen;
  EXPECT_FALSE(guarded_call([] { unwinding_call([] { throw Marked(); }); }, record_filter, &seen));
  EXPECT_EQ(seen.code, kExceptionCppThrow);
  bool caught = false;
  try {
    unwinding_call([] { throw Marked(); });
  } catch (const Marked& e) {
    caught = e.self == &e;
  }
  EXPECT_TRUE(caught);

  // The guards work as before once the points are gone.
  Seen after;
  EXPECT_FALSE(guarded_call([] { fault_write(nullptr); }, record_filter, &after));
  EXPECT_EQ(after.code, kExceptionAccessViolation);
}

TEST(Fault, BodyThatReturnsIsNotFiltered) {
  Seen seen;
  int ran = 0;
  EXPECT_TRUE(guarded_call([&] { ++ran; }, record_filter, &seen));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(seen.calls, 0);
}

// The main thread's guard stays active through the worker's whole life, since the join is inside
// its body. The worker's fault must still go to the worker's own guard alone.
TEST(Fault, FaultOnAnotherThreadStaysOnThatThread) {
  Seen main_seen;
  Seen worker_seen;
  bool worker_returned = true;
  std::thread::id worker_id;
  const bool main_returned = guarded_call(
      [&] {
        std::thread worker([&] {
          worker_id = std::this_thread::get_id();
          worker_returned = guarded_call([] { fault_write(nullptr); }, record_filter, &worker_seen);
        });
        worker.join();
      },
      record_filter, &main_seen);
  EXPECT_TRUE(main_returned);
  EXPECT_EQ(main_seen.calls, 0);
  EXPECT_FALSE(worker_returned);
  EXPECT_EQ(worker_seen.code, kExceptionAccessViolation);
  EXPECT_EQ(worker_seen.thread, worker_id);
}

TEST(Fault, ThreadsFaultingAtOnceEachTrapTheirOwn) {
  // Under CTest this is the first guard of its process, so the threads also race to install.
  constexpr int kThreads = 8;
  Seen seen[kThreads];
  // Each thread writes only the slots of its own number, so no lock is needed. A plain array,
  // because elements of std::vector<bool> can share a byte and could not be written at the same
  // time.
  bool returned[kThreads];
  std::thread::id ids[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = std::this_thread::get_id();
      // The dividend 0 of the first thread serves as well as the others: integer 0 / 0 raises the
      // same divide error.
      returned[i] = guarded_call([i] { fault_divide(i, 0); }, record_filter, &seen[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(returned[i]);
    EXPECT_EQ(seen[i].calls, 1);
    EXPECT_EQ(seen[i].code, kExceptionIntDivideByZero);
    EXPECT_EQ(seen[i].thread, ids[i]);
  }
}

FilterResult pass_filter(void*, std::uint32_t, const ExceptionPointers&) {
  return FilterResult::continue_search;
}

// Nothing but the exit status: no core file, no error dialog or debugger.
void no_core_dump() {
#if defined(_WIN32)
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#else
  // Lowers the hard limit too, which cannot be raised again without privilege, so this suits only
  // a process that is about to end.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
#endif
}

// How a process ends that a fault ended: by the signal, or on Windows with the exception code.
#if defined(_WIN32)
auto ended_by(std::uint32_t code, int) {
  return testing::ExitedWithCode(static_cast<int>(code));
}
#else
auto ended_by(std::uint32_t, int signal) {
  return testing::KilledBySignal(signal);
}
#endif

// guarded_call itself puts the handlers in, so an empty body is enough. The null context does no
// harm, as pass_filter does not use it.
void install_guards() {
  guarded_call([] {}, pass_filter, nullptr);
}

// The first and third faults come when the handlers are installed but no guard is active; the
// second is offered to a guard that passes. The process must end as it would without guards. The
// threadsafe style starts the test program afresh for each child.
TEST(FaultDeathTest, FaultNoGuardTrapsEndsTheProcessAsBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        no_core_dump();
        install_guards();
        fault_write(nullptr);
      },
      ended_by(kExceptionAccessViolation, SIGSEGV), "");
  EXPECT_EXIT(
      {
        no_core_dump();
        guarded_call([] { fault_write(nullptr); }, pass_filter, nullptr);
      },
      ended_by(kExceptionAccessViolation, SIGSEGV), "");
  EXPECT_EXIT(
      {
        no_core_dump();
        install_guards();
        fault_divide(1, 0);
      },
      ended_by(kExceptionIntDivideByZero, SIGFPE), "");
}

#if !defined(_WIN32)
// The old handler is set before install_guards, so that the guards find it in place and have to
// hand the untrapped fault on to it. It leaves with 42, a status that neither the signal's default
// action nor a normal end would give.
TEST(FaultDeathTest, UntrappedFaultReachesTheHandlerThatWasThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction previous {};
        previous.sa_handler = [](int) { _exit(42); };
        sigemptyset(&previous.sa_mask);
        sigaction(SIGSEGV, &previous, nullptr);
        install_guards();
        fault_write(nullptr);
      },
      testing::ExitedWithCode(42), "");
}
#endif

// Unbuffered and without allocating, as a fault reporter must write.
void write_to_stderr(const char* text) {
#if defined(_WIN32)
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
#else
  [[maybe_unused]] const ssize_t n = write(2, text, std::strlen(text));
#endif
}

#if defined(_WIN32)
const void* system_function(const wchar_t* module, const char* name) {
  return reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(module), name));
}
#endif

TEST(Fault, RuntimeAddressesAreThoseOfTheCAndCppLibraries) {
  install_guards();
#if defined(_WIN32)
  // A library function's address here is the program's jump to it; the function itself is
  // in the runtime's module.
  const void* const length = system_function(L"msvcrt.dll", "strlen");
  const void* const allocate = system_function(L"msvcrt.dll", "malloc");
  const void* const terminate = system_function(L"libstdc++-6.dll", "_ZSt9terminatev");
#else
  // Through volatile pointers, so the calls are not built in.
  std::size_t (*volatile length)(const char*) = &std::strlen;
  void* (*volatile allocate)(std::size_t) = &std::malloc;
  void (*volatile terminate)() = &std::terminate;
#endif
  const struct {
    const char* name;
    const void* address;
    // True for the C and C++ libraries and the system code beneath them. Being a system library is
    // not enough, as ws2_32 shows.
    bool runtime;
  } cases[] = {
    {"strlen", reinterpret_cast<const void*>(length), true},
    {"malloc", reinterpret_cast<const void*>(allocate), true},
    {"std::terminate", reinterpret_cast<const void*>(terminate), true},
#if defined(_WIN32)
    {"pthread_mutex_lock", system_function(L"libwinpthread-1.dll", "pthread_mutex_lock"), true},
    // The loader and the heap, and the base library's heap calls.
    {"RtlAllocateHeap", system_function(L"ntdll.dll", "RtlAllocateHeap"), true},
    {"GetEnvironmentVariableW", system_function(L"kernelbase.dll", "GetEnvironmentVariableW"),
     true},
    {"WSASend", system_function(L"ws2_32.dll", "WSASend"), false},
#endif
    {"this program", reinterpret_cast<const void*>(&record_filter), false},
    {"a library of the program's", reinterpret_cast<const void*>(&fault_write), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.address, nullptr);
    EXPECT_EQ(is_runtime_address(c.address), c.runtime);
  }
}

// strlen is made to read address 8, so the fault arises in the C library's own code. The filter
// would trap it, but such a fault must go to the reporter and end the process with
// kExitFaultInRuntime; resuming reaches _exit(0) and fails the test.
TEST(FaultDeathTest, AFaultTrappedInsideTheCLibraryIsReportedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_runtime_fault_reporter([](std::uint32_t code, const ExceptionPointers& pointers) {
          // One of two fixed texts, picked by code and address. The death test matches the first,
          // so the right exit status alone is not enough.
          write_to_stderr(code == kExceptionAccessViolation &&
                                  is_runtime_address(pointers.record->address)
                              ? "reported the fault in the runtime\n"
                              : "reported something else\n");
        });
        Seen seen;
        std::size_t (*volatile length)(const char*) = &std::strlen;
        guarded_call([&] { length(reinterpret_cast<const char*>(8)); }, record_filter, &seen);
        _exit(0);  // resumed: the fault was not recognised
      },
      testing::ExitedWithCode(kExitFaultInRuntime), "reported the fault in the runtime");
}

}  // namespace
}  // namespace brimvault::platform
