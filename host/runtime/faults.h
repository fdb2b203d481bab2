// Faults a scene can ask the host to raise at a chosen moment (scene load, renderer open, close or
// render). They are real: a null write, an integer division by zero, a thrown exception.
// Errors: the raising is the point: a fault signal, or a thrown exception; an unknown fault name
// throws std::invalid_argument.
#pragma once

#include <string>

namespace brimvault::host {

/// What a scene asks to happen at a fault point.
enum class Fault {
  none,
  access_violation,             ///< a write through a null pointer (SIGSEGV)
  divide_by_zero,               ///< an integer division by zero (SIGFPE)
  exception,                    ///< a std::runtime_error with the scene's message
  max_exception,                ///< the host's MAXException with the scene's message
  foreign_exception,            ///< an exception of no standard type (an int)
  access_violation_in_runtime,  ///< a read through a bad pointer inside the C library (SIGSEGV)
};

/// The fault named by a scene word ("accessViolation" ...); throws std::invalid_argument for
/// an unknown word.
Fault fault_from_name(const std::string& name);

/// Raises `fault` on the calling thread; returns only for Fault::none.
void raise_fault(Fault fault, const std::wstring& message);

}  // namespace brimvault::host
