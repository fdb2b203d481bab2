// The script compiler: turns a character stream into code that eval() runs.
// Errors: syntax errors raise CompileError; errors while running raise the other script errors.
#pragma once

#include "host/sdk/maxscript/streams.h"
#include "host/sdk/maxscript/value.h"

extern ValueMetaClass Parser_class;
extern ValueMetaClass CodeTree_class;

/// Source kinds for compile_all.
inline constexpr int kSourceText = 0;  ///< script text typed or sent as text
inline constexpr int kSourceFile = 2;  ///< a script file

/// The engine's compiler.
class Parser : public Value {
 public:
  /// A parser for the error stream `errout`; this engine reports every fault by raising
  /// CompileError and writes nothing there.
  explicit Parser(CharStream* errout);
  /// Reads `source` to its end and compiles every expression in it into one code value whose
  /// eval() runs them in order and returns the last result (ok for an empty source). Both
  /// source kinds compile alike. Raises CompileError with the line of the fault.
  Value* compile_all(CharStream* source, int source_kind);
  void sprin1(CharStream* out) override;
};
