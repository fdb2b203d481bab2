// The address spans of the C and C++ runtime's modules, for the guards of each system: a
// trapped fault inside them must not resume (see fault.h). Not part of the platform's surface.
#pragma once

#include "platform/fault.h"

namespace brimvault::platform {

/// Each system's test of a module's path: true for a module of the runtime.
bool is_runtime_module(const char* path);

/// Records the spans of the runtime's modules loaded now. Called once, when the fault handlers
/// are installed: a handler cannot ask the loader, whose lock the fault may hold.
void record_runtime_modules();

/// What set_runtime_fault_reporter last set; null for none.
RuntimeFaultReporter runtime_fault_reporter();

}  // namespace brimvault::platform
