// The host's general exception, thrown by native code that the host calls (function publishing
// turns it into a script runtime error). It does not derive from std::exception.
// Errors: none of its own: it is what the host's callees throw.
#pragma once

#include <string>

/// A host error with a wide message and an error code.
class MAXException {
 public:
  /// An exception with a copy of `msg` (null gives an empty message) and `code`.
  explicit MAXException(const wchar_t* msg = nullptr, int code = 0)
      : message(msg ? msg : L""), error_code(code) {}
  MAXException(std::wstring msg, int code) : message(std::move(msg)), error_code(code) {}
  virtual ~MAXException() = default;

  std::wstring message;
  int error_code;
};
