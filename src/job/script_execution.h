// Runs MAXScript files and script texts through the host's script engine and hands back the
// result, keeping the engine's values in protected frames while native code holds them.
// Errors: std::runtime_error for a missing file and for every script error, carrying the
// engine's own description; the file test's own errors pass through.
#pragma once

#include <cstddef>
#include <string>

#include "host/sdk/maxscript/maxscript.h"

namespace brimvault {

/// Protected value slots plus an allocation frame, for the life of a scope.
class ScriptValueFrame {
 public:
  /// Opens `capacity` null slots and an allocation frame on the calling thread.
  explicit ScriptValueFrame(std::size_t capacity);
  /// Closes the allocation frame, then releases the slots.
  ~ScriptValueFrame();
  ScriptValueFrame(const ScriptValueFrame&) = delete;
  ScriptValueFrame& operator=(const ScriptValueFrame&) = delete;

  /// The next unused slot, set to null; throws std::runtime_error
  /// "mxs.frame.link: Index out of bounds [N]" when all N are in use.
  Value*& link();

 private:
  ScopedValueTempArray slots_;
  std::size_t linked_ = 0;
};

/// Compiles `stream` as source kind `sourceKind` (kSourceFile or kSourceText), runs it and
/// returns its heap-resident result (undefined for none); a script error becomes
/// std::runtime_error with the engine's description in the active code page.
Value* CompileAndRun(CharStream& stream, int sourceKind);

/// Runs the script file at the Windows-form `path`; throws std::runtime_error when it is
/// missing, a folder or unreadable, or on a script error.
Value* RunScriptFile(const std::wstring& path);

/// Runs `text` as one parenthesised block, with the global "__brimvaultMXSlocals__" bound
/// to an empty array meanwhile; throws std::runtime_error on a script error.
Value* RunScriptString(const std::wstring& text);

}  // namespace brimvault
