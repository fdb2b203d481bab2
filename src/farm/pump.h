// Servicing the host's window messages while the main thread waits on the farm.
// Errors: never throws by itself; a window procedure's exception passes through.
#pragma once

namespace brimvault {

/// Removes, translates and dispatches every message waiting in the calling thread's queue;
/// returns as soon as the queue is empty, never waiting for one.
void pump_window_messages();

}  // namespace brimvault
