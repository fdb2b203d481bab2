#include "host/runtime/faults.h"

#include <cstring>
#include <stdexcept>

#include "host/runtime/text.h"
#include "host/sdk/fnpub/max_exception.h"

namespace brimvault::host {

Fault fault_from_name(const std::string& name) {
  if (name == "none") return Fault::none;
  if (name == "accessViolation") return Fault::access_violation;
  if (name == "divideByZero") return Fault::divide_by_zero;
  if (name == "exception") return Fault::exception;
  if (name == "maxException") return Fault::max_exception;
  if (name == "foreignException") return Fault::foreign_exception;
  if (name == "accessViolationInRuntime") return Fault::access_violation_in_runtime;
  throw std::invalid_argument("scene: fault '" + name + "': unknown fault");
}

namespace {

// Volatile so that the compiler emits the faulting instruction instead of folding it away.
int* volatile null_target = nullptr;
volatile int dividend = 1;
volatile int zero_divisor = 0;
volatile int division_result = 0;
// Called through a pointer, so the fault happens inside the C library and not in a copy the
// compiler built in.
std::size_t (*volatile c_library_length)(const char*) = &std::strlen;
const char* volatile unmapped_text = reinterpret_cast<const char*>(8);

}  // namespace

// The faults are the point: the undefined-behaviour checks must let them happen.
__attribute__((no_sanitize("undefined"))) void raise_fault(Fault fault,
                                                           const std::wstring& message) {
  switch (fault) {
    case Fault::none:
      return;
    case Fault::access_violation:
      *null_target = 1;
      break;
    case Fault::divide_by_zero:
      division_result = dividend / zero_divisor;
      break;
    case Fault::exception:
      throw std::runtime_error(narrow(message));
    case Fault::max_exception:
      throw MAXException(message, 0);
    case Fault::foreign_exception:
      throw 42;
    case Fault::access_violation_in_runtime:
      division_result = static_cast<int>(c_library_length(unmapped_text));
      break;
  }
  // Only reached when a fault handler resumed here instead of at its guard.
  throw std::logic_error("injected fault did not stop the thread");
}

}  // namespace brimvault::host
