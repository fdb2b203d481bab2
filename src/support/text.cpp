/*
 * Converts text between wide, code-page and UTF-8 forms and formats pointers and padded numbers.
 * The code-page conversions first ask the platform for the size, then convert into a buffer of
 * that size, and take a result of zero or less from either call as failure. The UTF-8 forms check
 * and convert through utfcpp; narrow input is widened from the active code page first, so it
 * reaches UTF-8 in two steps. Nothing is kept between calls.
 */
#include "support/text.h"

#include <utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "platform/codepage.h"

namespace brimvault {
namespace {

// Short texts convert in a fixed buffer; longer ones get a heap buffer.
constexpr int kFixedBufferLength = 32;

// data() hands out the heap array when the constructor made one and the fixed array otherwise: a
// length of 32 still fits the fixed array, 33 goes to the heap.
template <typename Out>
class ConversionBuffer {
 public:
  explicit ConversionBuffer(int length) : length_(length) {
    if (length > kFixedBufferLength) {
      heap_ = std::make_unique<Out[]>(static_cast<std::size_t>(length));
    }
  }
  Out* data() { return heap_ ? heap_.get() : fixed_.data(); }
  int length() const { return length_; }

 private:
  int length_;
  std::array<Out, kFixedBufferLength> fixed_{};
  std::unique_ptr<Out[]> heap_;
};

// Reads the platform's last error, so no other platform call may come between the failed
// conversion and this one.
[[noreturn]] void throw_conversion_error(const char* function) {
  throw std::runtime_error(std::string(function) +
                           " Error code: " + to_string(platform::last_error()));
}

constexpr wchar_t kToWstringFallback[] = L"<error:to_wstring>";
constexpr char kToStringFallback[] = "<error:to_string>";

}  // namespace

std::wstring convert_multibyte_to_wide_string(const char* text, std::uint32_t code_page,
                                              const wchar_t* fallback) {
  if (text == nullptr) return {};
  const auto fail = [&]() -> std::wstring {
    if (fallback != nullptr) return fallback;
    throw_conversion_error("convert_multibyte_to_wide_string");
  };
  // The source length -1 means the text runs to its NUL, which is counted too: "abc" needs 4 and
  // the buffer gets 5. The string built at the end stops at that NUL.
  const int needed = platform::multibyte_to_wide(code_page, 0, text, -1, nullptr, 0);
  if (needed <= 0) return fail();
  ConversionBuffer<wchar_t> buffer(needed + 1);
  if (platform::multibyte_to_wide(code_page, 0, text, -1, buffer.data(), buffer.length()) <= 0) {
    return fail();
  }
  return std::wstring(buffer.data());
}

std::string convert_wide_string_to_multibyte(const wchar_t* text, std::uint32_t code_page,
                                             const char* fallback) {
  if (text == nullptr) return {};
  const auto fail = [&]() -> std::string {
    if (fallback != nullptr) return fallback;
    throw_conversion_error("convert_wide_string_to_multibyte");
  };
  const int needed =
      platform::wide_to_multibyte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return fail();
  ConversionBuffer<char> buffer(needed + 1);
  if (platform::wide_to_multibyte(code_page, 0, text, -1, buffer.data(), buffer.length(), nullptr,
                                  nullptr) <= 0) {
    return fail();
  }
  return std::string(buffer.data());
}

std::wstring to_wstring(const char* text) {
  return convert_multibyte_to_wide_string(text, platform::active_code_page(), kToWstringFallback);
}

std::wstring to_wstring(const std::string& text) {
  return to_wstring(text.c_str());
}

std::string to_string(const wchar_t* text) {
  return convert_wide_string_to_multibyte(text, platform::active_code_page(), kToStringFallback);
}

std::string to_string(const std::wstring& text) {
  return to_string(text.c_str());
}

std::string to_utf8(const wchar_t* begin, const wchar_t* end) {
  std::string out;
  if constexpr (sizeof(wchar_t) == 2) {
    utf8::utf16to8(begin, end, std::back_inserter(out));
  } else {
    // wchar_t holds whole code points here; a surrogate in it is as invalid as a lone one in
    // UTF-16, so it fails the same way.
    for (const wchar_t* p = begin; p != end; ++p) {
      const auto unit = static_cast<std::uint32_t>(*p);
      // Checked before utf32to8 runs, which would reject a surrogate as invalid_code_point and not
      // as the invalid_utf16 callers expect.
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        throw utf8::invalid_utf16(static_cast<std::uint16_t>(unit));
      }
    }
    utf8::utf32to8(begin, end, std::back_inserter(out));
  }
  return out;
}

std::string to_utf8(const std::wstring& text) {
  // Passes the full length, so a NUL inside the text is converted as well, unlike in the code-page
  // forms.
  return to_utf8(text.data(), text.data() + text.size());
}

std::string to_utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  return to_utf8(std::wstring(text));
}

std::string to_utf8(const char* text) {
  if (text == nullptr) return {};
  // A failed widening does not throw here: the result is then the UTF-8 of to_wstring's fallback
  // text.
  return to_utf8(to_wstring(text));
}

std::string to_utf8(const std::string& text) {
  return to_utf8(to_wstring(text));
}

std::wstring from_utf8(const std::string& bytes) {
  std::wstring out;
  if constexpr (sizeof(wchar_t) == 2) {
    utf8::utf8to16(bytes.begin(), bytes.end(), std::back_inserter(out));
  } else {
    utf8::utf8to32(bytes.begin(), bytes.end(), std::back_inserter(out));
  }
  return out;
}

std::string hex_pointer(const void* pointer) {
  // With 64-bit pointers this is 17 bytes, sixteen digits and the NUL; 0x1234 gives
  // "0000000000001234".
  char text[2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

std::wstring zero_padded(int value, unsigned width) {
  // Widened before the sign is dropped, because the magnitude of the smallest int does not fit an
  // int.
  const long long magnitude = std::llabs(static_cast<long long>(value));
  std::wstring digits = to_wstring(magnitude);
  const bool negative = value < 0;
  // The minus sign takes one place: -5 at width 3 pads "5" to two digits and gives "-05". Width 0
  // is kept apart because the unsigned subtraction would wrap.
  const std::size_t target = negative ? (width > 0 ? width - 1 : 0) : width;
  if (digits.size() < target) digits.insert(0, target - digits.size(), L'0');
  return negative ? L"-" + digits : digits;
}

}  // namespace brimvault
