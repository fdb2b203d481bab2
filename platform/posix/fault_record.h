// The Windows exception record of a fault signal, from the signal's information and the x86-64
// context.
// Errors: called in the signal handler: nothing here allocates, locks or throws.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include "platform/fault.h"

namespace brimvault::platform::detail {

/// Fills `record` and `context` for fault signal `signo` (SIGSEGV, SIGBUS, SIGFPE or SIGILL);
/// false for a signal another process sent, which is no fault to offer.
bool translate_fault(int signo, const siginfo_t& info, const ucontext_t& uc,
                     ExceptionRecord& record, FaultContext& context);

}  // namespace brimvault::platform::detail
