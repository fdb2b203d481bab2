// Script errors and their descriptions.
#include "host/sdk/maxscript/exceptions.h"

#include "heap.h"
#include "printing.h"

// Builds the text of script errors. Each derived kind passes a fixed prefix and composes its
// message on construction, so a culprit value is printed at once and not kept. description joins
// the two and adds the source line once set_source has supplied one.
MAXScriptException::MAXScriptException(const MCHAR* prefix, std::wstring message)
    : prefix_(prefix), message_(std::move(message)) {}

void MAXScriptException::sprin1(CharStream* out) const {
  out->puts(description().c_str());
}

// The first line always starts with "-- " and ends in a newline, and try_catch in the evaluator
// cuts its text by that form.
std::wstring MAXScriptException::description() const {
  std::wstring text = L"-- " + std::wstring(prefix_) + message_ + L"\n";
  if (line_ > 0) text += L"-- In line " + std::to_wstring(line_) + L": " + source_line_ + L"\n";
  return text;
}

void MAXScriptException::set_source(int line, const std::wstring& source_line) {
  // The first positive line stays: as the exception passes outwards, enclosing nodes offer their
  // own lines and must not replace the innermost one.
  if (line_ > 0 || line <= 0) return;
  line_ = line;
  source_line_ = source_line;
}

CompileError::CompileError(std::wstring message)
    : MAXScriptException(L"Syntax error: ", std::move(message)) {}

RuntimeError::RuntimeError(const MCHAR* message)
    : MAXScriptException(L"Runtime error: ", message ? message : L"") {}

RuntimeError::RuntimeError(std::wstring message)
    : MAXScriptException(L"Runtime error: ", std::move(message)) {}

RuntimeError::RuntimeError(const MCHAR* message, Value* culprit)
    : MAXScriptException(L"Runtime error: ",
                         std::wstring(message ? message : L"") +
                             (culprit ? brimvault::host::script::printed(culprit) : L"")) {}

TypeError::TypeError(std::wstring message)
    : MAXScriptException(L"Type error: ", std::move(message)) {}

ConversionError::ConversionError(Value* value, const MCHAR* class_name)
    : MAXScriptException(L"Unable to convert: ",
                         brimvault::host::script::printed(value) + L" to type: " + class_name) {}

ArgCountError::ArgCountError(const std::wstring& function, int wanted, int got)
    : MAXScriptException(
          L"Argument count error: ",
          function + L" wanted " + std::to_wstring(wanted) + L", got " + std::to_wstring(got)) {}
