// Character streams of the script engine: the output streams scripts print to and the sources the
// parser reads.
// Errors: failures raise script errors.
#pragma once

#include <cstdint>
#include <string>

#include "host/sdk/maxscript/value.h"

extern ValueMetaClass CharStream_class;
extern ValueMetaClass StringStream_class;
extern ValueMetaClass FileStream_class;

/// A stream of wide characters that can be written and, for sources, read.
class CharStream : public Value {
 public:
  /// Writes `text` unchanged.
  virtual void puts(const MCHAR* text) = 0;
  /// Writes a printf-style text with Windows wide-format meaning: %s takes a wide string.
  /// Supports %s %d %i %u %x %X %c %f %g %e and %%, with flags, width and precision.
  void printf(const MCHAR* format, ...);
  /// The next character, or WEOF at the end; streams that cannot be read return WEOF.
  virtual wint_t get_char() { return WEOF; }
  /// Closes the stream; later writes are dropped, later reads see the end.
  virtual void close() {}
  void sprin1(CharStream* out) override;
  const MCHAR* to_string() override;

 protected:
  explicit CharStream(ValueMetaClass* c) : Value(c) {}
  /// A stream that lives for the whole process (the host's standard output).
  CharStream(ValueMetaClass* c, Permanent p) : Value(c, p) {}
};

/// An in-memory stream: writes append, reads start from the beginning.
class StringStream : public CharStream {
 public:
  StringStream();
  /// A stream that starts with `init` (null gives an empty one).
  explicit StringStream(const MCHAR* init);
  void puts(const MCHAR* text) override;
  wint_t get_char() override;
  /// Everything written so far.
  const MCHAR* to_string() override { return buffer_.c_str(); }
  void sprin1(CharStream* out) override;

 private:
  std::wstring buffer_;
  std::size_t read_position_ = 0;
};

/// A text file read as a script source.
class FileStream : public CharStream {
 public:
  FileStream();
  /// Opens the Windows-form path `file_name` for reading (mode "r"); `code_page` 0xFFFFFFFF
  /// detects the encoding (UTF-8 or UTF-16 byte-order mark, else UTF-8 when valid, else the
  /// active code page). Returns this stream, or null when the file cannot be opened or the
  /// mode is not "r".
  FileStream* open(const MCHAR* file_name, const MCHAR* mode, std::uint32_t code_page);
  void puts(const MCHAR* text) override;
  wint_t get_char() override;
  void close() override;
  void sprin1(CharStream* out) override;

 private:
  std::wstring file_name_;
  std::wstring content_;
  std::size_t read_position_ = 0;
  bool open_ = false;
};
