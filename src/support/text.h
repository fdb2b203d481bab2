// Conversions between wide text, narrow text in the active code page and UTF-8, and the
// locale-independent decimal form of numbers used in messages, file names and on the wire.
// Errors: code-page conversions fall back or throw std::runtime_error; UTF-8 conversions throw
// utfcpp's exceptions.
#pragma once

#include <concepts>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>

namespace brimvault {

/// Converts NUL-terminated `text` in `code_page` to wide text; null gives an empty result.
/// On failure returns `fallback`, or throws std::runtime_error when `fallback` is null.
std::wstring convert_multibyte_to_wide_string(const char* text, std::uint32_t code_page,
                                              const wchar_t* fallback = nullptr);

/// Converts NUL-terminated wide `text` to `code_page`; null gives an empty result. Characters
/// the code page lacks become its default character. On failure returns `fallback`, or throws
/// std::runtime_error when `fallback` is null.
std::string convert_wide_string_to_multibyte(const wchar_t* text, std::uint32_t code_page,
                                             const char* fallback = nullptr);

/// Widens active-code-page text; "<error:to_wstring>" when it cannot be converted.
std::wstring to_wstring(const char* text);
/// Widens active-code-page text up to its first NUL; "<error:to_wstring>" on failure.
std::wstring to_wstring(const std::string& text);

/// Narrows wide text to the active code page; "<error:to_string>" when it cannot be converted.
std::string to_string(const wchar_t* text);
/// Narrows wide text up to its first NUL to the active code page; "<error:to_string>" on failure.
std::string to_string(const std::wstring& text);

/// UTF-8 of wide text; a lone or mismatched surrogate throws utf8::invalid_utf16.
std::string to_utf8(const std::wstring& text);
/// UTF-8 of the wide range [begin, end); throws as the string form.
std::string to_utf8(const wchar_t* begin, const wchar_t* end);
/// UTF-8 of NUL-terminated wide text; null gives an empty result.
std::string to_utf8(const wchar_t* text);
/// UTF-8 of NUL-terminated active-code-page text, widened as to_wstring; null gives empty.
std::string to_utf8(const char* text);
/// UTF-8 of active-code-page text up to its first NUL, widened as to_wstring.
std::string to_utf8(const std::string& text);

/// Wide text of UTF-8 bytes; malformed input throws utfcpp's invalid_utf8, not_enough_room or
/// invalid_code_point.
std::wstring from_utf8(const std::string& bytes);

/// Numbers that the decimal forms accept: integers, floats and booleans, but not characters.
template <typename T>
concept DecimalNumber = (std::integral<T> || std::floating_point<T>)&&!std::is_same_v<T, char> &&
                        !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
                        !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                        !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

/// Decimal text of `value` in the classic locale with default stream formatting (floats get
/// six significant digits, booleans "1" or "0").
template <DecimalNumber T>
std::string to_string(T value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

/// Wide decimal text of `value`, formatted as the narrow form.
template <DecimalNumber T>
std::wstring to_wstring(T value) {
  std::wostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

/// A pointer as the log shows it: sixteen upper-case hexadecimal digits.
std::string hex_pointer(const void* pointer);

/// Wide decimal text of `value` with "0"s in front to reach `width` characters; a minus sign
/// counts towards the width; longer texts come back unchanged.
std::wstring zero_padded(int value, unsigned width);

}  // namespace brimvault
