// The host's entry to the script engine: running script text and files, and defining the built-in
// functions and variables.
// Errors: script faults raise the MAXScriptException kinds.
#pragma once

#include <functional>
#include <string>

#include "callable.h"
#include "heap.h"

namespace brimvault::host::script {

/// A built-in variable: read through `get`; assignment goes to `set`, or raises a runtime
/// error when `set` is empty.
struct SystemGlobal {
  std::function<ValuePtr()> get;
  std::function<void(Value*)> set;
};

/// Makes `body` callable from scripts as the global function `name`.
void define_primitive(const std::wstring& name, PrimitiveBody body);
/// Makes `name` a built-in variable (found after script globals of the same name).
void define_system_global(const std::wstring& name, SystemGlobal global);

/// Compiles and runs `text`; the result is never null.
ValuePtr run_text(const std::wstring& text);
/// Compiles and runs the script file at the Windows-form `path`; raises RuntimeError when it
/// cannot be opened.
ValuePtr run_file(const std::wstring& path);

/// Whether `text` fails to compile only because it ends too early (an open block or string),
/// so that a listener reads another line.
bool is_incomplete(const std::wstring& text);

/// The engine's output stream for the calling thread.
CharStream* current_output();

}  // namespace brimvault::host::script
