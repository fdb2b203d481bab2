// The script engine's errors. Each prints its description, as the listener shows it, into a stream
// with sprin1; none of them derives from std::exception.
// Errors: these are the engine's errors; making and printing one never fails.
#pragma once

#include <string>

#include "host/sdk/maxscript/streams.h"
#include "host/sdk/maxscript/value.h"

/// Base of every script error.
class MAXScriptException {
 public:
  virtual ~MAXScriptException() = default;
  /// Prints the description: "-- " + the kind's prefix + the message, then
  /// "-- In line <n>: <source>" when the line is known, each line ending in a line feed.
  virtual void sprin1(CharStream* out) const;
  /// The description as sprin1 prints it.
  std::wstring description() const;
  /// The message without the kind's prefix ("Runtime error: " ...).
  const std::wstring& message() const { return message_; }
  /// The source line (1-based) where it happened, 0 when unknown.
  int line() const { return line_; }
  /// Records where it happened, once: the innermost position wins.
  void set_source(int line, const std::wstring& source_line);

 protected:
  /// An error whose first line is "-- " + `prefix` + `message`.
  MAXScriptException(const MCHAR* prefix, std::wstring message);

 private:
  const MCHAR* prefix_;
  std::wstring message_;
  int line_ = 0;
  std::wstring source_line_;
};

/// "-- Syntax error: ..." from the parser.
class CompileError : public MAXScriptException {
 public:
  explicit CompileError(std::wstring message);
};

/// "-- Runtime error: ..."; raised by scripts, built-ins and native code alike.
class RuntimeError : public MAXScriptException {
 public:
  /// A runtime error whose message is `message` exactly (null gives an empty message).
  explicit RuntimeError(const MCHAR* message);
  explicit RuntimeError(std::wstring message);
  /// `message` followed by the printed form of `culprit`.
  RuntimeError(const MCHAR* message, Value* culprit);
};

/// "-- Type error: ..." for operations on values of the wrong kind.
class TypeError : public MAXScriptException {
 public:
  explicit TypeError(std::wstring message);
};

/// "-- Unable to convert: <value> to type: <class>".
class ConversionError : public MAXScriptException {
 public:
  ConversionError(Value* value, const MCHAR* class_name);
};

/// "-- Argument count error: <function> wanted <n>, got <m>".
class ArgCountError : public MAXScriptException {
 public:
  ArgCountError(const std::wstring& function, int wanted, int got);
};
