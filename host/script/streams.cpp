// Character streams: the Windows-style wide printf, in-memory streams, script source files
// and the host's standard output.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "heap.h"
#include "host/sdk/maxscript/exceptions.h"
#include "host/sdk/maxscript/streams.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "printing.h"

// These are the tags a stream passes to its base constructor. StandardOutput has none of its own
// and carries CharStream_class.
ValueMetaClass CharStream_class(L"CharStream");
ValueMetaClass StringStream_class(L"StringStream");
ValueMetaClass FileStream_class(L"FileStream");

namespace {

// Pads with spaces up to the width and never shortens: text already as wide as the field comes
// back whole.
std::wstring padded(std::wstring text, bool left, std::size_t width) {
  if (text.size() >= width) return text;
  std::wstring pad(width - text.size(), L' ');
  return left ? text + pad : pad + text;
}

// One conversion of a printf format, from '%' up to and including its letter.
struct Conversion {
  std::wstring flags;
  // In width and precision, -1 means not given, which keeps "%.0f" (precision 0) apart from "%f"
  // (the default precision).
  int width = -1;
  int precision = -1;
  std::wstring length;
  wchar_t letter = 0;
};

// Rebuilds a specification from the parsed parts and hands it to swprintf, so %-5I64d becomes
// %-5lld. The caller passes length as "" or "ll", and this also picks the type read from ap, so
// the two must agree. ap is a reference because the caller goes on reading arguments after this
// one.
std::wstring format_number(const Conversion& c, const wchar_t* length, va_list& ap) {
  std::wstring spec = L"%" + c.flags;
  if (c.width >= 0) spec += std::to_wstring(c.width);
  if (c.precision >= 0) spec += L"." + std::to_wstring(c.precision);
  spec += length;
  spec += c.letter;
  wchar_t buffer[512];
  int n = 0;
  switch (c.letter) {
    case L'd':
    case L'i':
      n = std::wcslen(length) ? std::swprintf(buffer, 512, spec.c_str(), va_arg(ap, long long))
                              : std::swprintf(buffer, 512, spec.c_str(), va_arg(ap, int));
      break;
    case L'u':
    case L'x':
    case L'X':
    case L'o':
      n = std::wcslen(length)
              ? std::swprintf(buffer, 512, spec.c_str(), va_arg(ap, unsigned long long))
              : std::swprintf(buffer, 512, spec.c_str(), va_arg(ap, unsigned int));
      break;
    case L'p':
      n = std::swprintf(buffer, 512, spec.c_str(), va_arg(ap, void*));
      break;
    default:  // f F e E g G a A
      n = std::swprintf(buffer, 512, spec.c_str(), va_arg(ap, double));
      break;
  }
  // swprintf returns a negative count when the result does not fit the buffer, and the conversion
  // then adds nothing to the output.
  return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<std::size_t>(n));
}

// Expands the format in one pass. Each round of the loop must end with p on the last character it
// consumed, because the loop's own ++p then moves to the next one.
std::wstring format_wide(const wchar_t* format, va_list& ap) {
  std::wstring out;
  for (const wchar_t* p = format; *p; ++p) {
    if (*p != L'%') {
      out += *p;
      continue;
    }
    const wchar_t* start = p++;
    // wcschr also matches the terminating null, so the scans for flags and length letters test *p
    // first to stop at the end of the format.
    Conversion c;
    while (*p && std::wcschr(L"-+ #0", *p)) c.flags += *p++;
    if (*p == L'*') {
      c.width = va_arg(ap, int);
      ++p;
    } else if (std::iswdigit(*p)) {
      c.width = 0;
      while (std::iswdigit(*p)) c.width = c.width * 10 + (*p++ - L'0');
    }
    if (*p == L'.') {
      ++p;
      // A point with no digits after it means precision 0, not the default.
      c.precision = 0;
      if (*p == L'*') {
        c.precision = va_arg(ap, int);
        ++p;
      } else {
        while (std::iswdigit(*p)) c.precision = c.precision * 10 + (*p++ - L'0');
      }
    }
    // I64 is the Windows spelling of a 64-bit length and is stored as ll, so the number cases
    // below need to know only one form.
    if (std::wcsncmp(p, L"I64", 3) == 0) {
      c.length = L"ll";
      p += 3;
    } else {
      while (*p && std::wcschr(L"hlLzjt", *p)) c.length += *p++;
    }
    c.letter = *p;
    bool left = c.flags.find(L'-') != std::wstring::npos;
    std::size_t width = c.width > 0 ? static_cast<std::size_t>(c.width) : 0;
    switch (c.letter) {
      case L'%':
        out += L'%';
        break;
      case L's':
      case L'S': {
        // Windows wide printf: %s and %ls are wide, %S and %hs narrow.
        bool narrow = c.length == L"h" || (c.letter == L'S' && c.length != L"l");
        std::wstring text;
        if (narrow) {
          const char* s = va_arg(ap, const char*);
          text = s ? std::wstring(s, s + std::strlen(s)) : L"(null)";
        } else {
          const wchar_t* s = va_arg(ap, const wchar_t*);
          text = s ? s : L"(null)";
        }
        // Precision cuts the text before the width pads it: "%5.2s" with "abc" gives three spaces
        // and "ab". The argument is read up to its terminator first, so it must be null-terminated
        // even when a precision is given.
        if (c.precision >= 0 && text.size() > static_cast<std::size_t>(c.precision)) {
          text.resize(static_cast<std::size_t>(c.precision));
        }
        out += padded(text, left, width);
        break;
      }
      case L'c':
        out += padded(std::wstring(1, static_cast<wchar_t>(va_arg(ap, int))), left, width);
        break;
      case L'd':
      case L'i':
      case L'u':
      case L'x':
      case L'X':
      case L'o':
      case L'p':
      case L'f':
      case L'F':
      case L'e':
      case L'E':
      case L'g':
      case L'G':
      case L'a':
      case L'A':
        // An h length is dropped because a short argument is promoted to int when passed through
        // the ellipsis, so reading an int matches what was pushed.
        out += format_number(c,
                             c.length == L"ll" || c.length == L"l" || c.length == L"z" ||
                                     c.length == L"j" || c.length == L"t"
                                 ? L"ll"
                                 : L"",
                             ap);
        break;
      default:
        // Not a conversion: keep the text as written.
        out.append(start, c.letter ? p + 1 : p);
        // The format ended inside the conversion and p is on the terminator. Stepping back lets
        // the loop's ++p land on it again instead of running past the end.
        if (!c.letter) --p;
        break;
    }
  }
  return out;
}

// The host's standard output, written as UTF-8.
class StandardOutput : public CharStream {
 public:
  // Permanent keeps reference counting from ever freeing the stream.
  StandardOutput() : CharStream(&CharStream_class, Permanent{}) {}
  void puts(const MCHAR* text) override {
    if (!text) return;
    // A character that cannot be encoded is written as U+FFFD rather than dropped.
    std::string bytes;
    brimvault::platform::wide_to_utf8(text, bytes);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
};

}  // namespace

void CharStream::printf(const MCHAR* format, ...) {
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  // The whole text is formatted first and passed on in a single puts call, so a derived stream
  // gets printf by overriding puts alone.
  std::wstring text = format_wide(format, ap);
  va_end(ap);
  puts(text.c_str());
}

void CharStream::sprin1(CharStream* out) {
  out->puts(L"<CharStream>");
}

const MCHAR* CharStream::to_string() {
  throw ConversionError(this, String_class.name());
}

StringStream::StringStream() : CharStream(&StringStream_class) {}
StringStream::StringStream(const MCHAR* init)
    : CharStream(&StringStream_class), buffer_(init ? init : L"") {}

// Appends at the end and leaves the read position alone, so text written after get_char returned
// WEOF can still be read.
void StringStream::puts(const MCHAR* text) {
  if (text) buffer_ += text;
}

wint_t StringStream::get_char() {
  if (read_position_ >= buffer_.size()) return WEOF;
  return static_cast<wint_t>(buffer_[read_position_++]);
}

// Shows the whole buffer, including characters already taken by get_char.
void StringStream::sprin1(CharStream* out) {
  out->puts((L"StringStream:" + brimvault::host::script::quoted(buffer_)).c_str());
}

FileStream::FileStream() : CharStream(&FileStream_class) {}

namespace {

// UTF-16LE with each unpaired surrogate read as U+FFFD; an odd last byte is dropped.
std::wstring decode_utf16le(const std::string& bytes) {
  std::wstring text;
  std::size_t count = bytes.size() / 2;
  // Joins two bytes, low byte first. The casts to unsigned char stop a byte of 0x80 or more from
  // being sign-extended into the high bits.
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[2 * i]) |
           (static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  };
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // A 16-bit wchar_t keeps the pair as it is; a 32-bit one holds the character.
      if constexpr (sizeof(wchar_t) == 2) {
        text += static_cast<wchar_t>(c);
        c = unit(i + 1);
      } else {
        // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      }
      // The low half is used up here; without this step the next round would read it as unpaired
      // and add U+FFFD.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text += static_cast<wchar_t>(c);
  }
  return text;
}

std::wstring decode_code_page(const std::string& bytes, std::uint32_t code_page) {
  if (bytes.empty()) return {};
  int size = static_cast<int>(bytes.size());
  // The first call has no buffer and only asks for the length, which the second call then fills. A
  // negative length is clamped to 0 below, since as a size it would be enormous.
  int needed = brimvault::platform::multibyte_to_wide(code_page, 0, bytes.data(), size, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(std::max(needed, 0)), L'\0');
  brimvault::platform::multibyte_to_wide(code_page, 0, bytes.data(), size, text.data(), needed);
  return text;
}

}  // namespace

// Reads and decodes the whole file at once, so get_char works from memory. The earlier content is
// dropped first, so a failed open leaves the stream closed and empty.
FileStream* FileStream::open(const MCHAR* file_name, const MCHAR* mode, std::uint32_t code_page) {
  close();
  if (!file_name || !mode || std::wcscmp(mode, L"r") != 0) return nullptr;
  std::string native;
  if (brimvault::platform::native_path(file_name, native) != 0) return nullptr;
  brimvault::platform::FileAttributes attributes;
  if (brimvault::platform::get_file_attributes(file_name, attributes) != 0 ||
      attributes.is_directory) {
    return nullptr;
  }
  // Binary mode keeps the bytes as stored, which the byte order mark tests and the UTF-16 decoding
  // depend on; carriage returns therefore stay in the text.
  std::ifstream in(native, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The order decides the encoding: a byte order mark wins even over a code page passed in, then
  // comes an explicit code page. With 0xFFFFFFFF the content decides: UTF-8 if it decodes, else
  // the ANSI code page. A lone byte E9 before a space is not valid UTF-8 and takes the last path.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
    // A file that says it is UTF-8 is read as UTF-8 even where it is broken.
    brimvault::platform::utf8_to_wide(std::string_view(bytes).substr(3), content_);
  } else if (bytes.rfind("\xFF\xFE", 0) == 0) {
    content_ = decode_utf16le(bytes.substr(2));
  } else if (code_page != 0xFFFFFFFFu) {
    content_ = decode_code_page(bytes, code_page);
  } else if (!brimvault::platform::utf8_to_wide(bytes, content_)) {
    content_ = decode_code_page(bytes, brimvault::platform::kCodePageAnsi);
  }
  file_name_ = file_name;
  read_position_ = 0;
  open_ = true;
  return this;
}

// Files open only in mode "r", so written text is discarded.
void FileStream::puts(const MCHAR*) {}

wint_t FileStream::get_char() {
  if (!open_ || read_position_ >= content_.size()) return WEOF;
  return static_cast<wint_t>(content_[read_position_++]);
}

// Keeps file_name_, so a closed stream still prints with the name it last opened.
void FileStream::close() {
  open_ = false;
  content_.clear();
  read_position_ = 0;
}

void FileStream::sprin1(CharStream* out) {
  out->puts((L"<File:" + file_name_ + L">").c_str());
}

namespace brimvault::host::script {

std::wstring printed(Value* v) {
  ValuePtr out(new StringStream);
  v->sprin1(static_cast<CharStream*>(out.get()));
  // The text is copied into the returned string before out lets go of the stream that holds it.
  return out->to_string();
}

std::wstring printed_plain(Value* v) {
  ValuePtr out(new StringStream);
  v->print(static_cast<CharStream*>(out.get()));
  return out->to_string();
}

std::wstring float_text(float value) {
  wchar_t buffer[64];
  std::swprintf(buffer, 64, L"%g", static_cast<double>(value));
  std::wstring text = buffer;
  // %g drops trailing zeros, so 1 prints as "1" and gets ".0". An exponent already marks a float,
  // and the n in the test leaves "inf" and "nan" as they are.
  if (text.find_first_of(L".eEn") == std::wstring::npos) text += L".0";
  return text;
}

std::wstring quoted(const std::wstring& text) {
  static constexpr std::pair<wchar_t, const wchar_t*> kEscapes[] = {
      {L'"', L"\\\""}, {L'\\', L"\\\\"}, {L'\n', L"\\n"}, {L'\t', L"\\t"}, {L'\r', L"\\r"}};
  std::wstring out = L"\"";
  // A single pass over the input, so the backslashes added by one escape are not escaped again.
  for (wchar_t c : text) {
    const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                      [c](const auto& e) { return e.first == c; });
    if (escape != std::end(kEscapes)) {
      out += escape->second;
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

CharStream* standard_output_stream() {
  // Made on the first call, shared by later ones and never deleted, so output written while the
  // process exits still has a stream.
  static StandardOutput* out = new StandardOutput;
  return out;
}

}  // namespace brimvault::host::script
