// The script engine's per-thread state: the current output stream and the fields a nested run saves
// and restores.
// Errors: access never fails; the state is made on first use.
#pragma once

#include <cstdint>

#include "host/sdk/maxscript/streams.h"
#include "host/sdk/maxscript/value.h"

/// One thread's engine state.
struct MAXScript_TLS {
  /// Where print, format and the listener write; set by the host.
  CharStream* current_stdout = nullptr;
  /// Depth of nested function calls, checked against the engine's limit.
  int eval_depth = 0;
  /// The source line being evaluated, for the line of runtime errors.
  int source_line = 0;
  /// The result of the last completed run: the listener records each input's, native code that
  /// runs scripts may record its own; cleared when the heap is collected.
  Value* current_result = nullptr;
};

/// The slot under which each thread keeps its engine state.
extern const std::uint32_t thread_locals_index;

/// Makes the calling thread's engine state if it has none yet (the output stream then is the
/// host's standard output); idempotent.
void init_thread_locals();

/// The calling thread's engine state kept under `index` (thread_locals_index); made on first
/// use.
MAXScript_TLS* get_thread_locals(std::uint32_t index);
