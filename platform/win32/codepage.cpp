// The code-page conversions are the system's own.

#include "platform/codepage.h"

#include <windows.h>

namespace brimvault::platform {

// Hands code-page questions and conversions to the system, and builds two whole-string UTF-8
// conversions on the same calls. Those two measure the output with one call, fill it with a second
// and judge the input with a third, strict one. Malformed input therefore still leaves a result
// with replacement characters, while the answer is false.
std::uint32_t active_code_page() {
  return GetACP();
}

int multibyte_to_wide(std::uint32_t code_page, std::uint32_t flags, const char* text, int length,
                      wchar_t* out, int out_capacity) {
  return MultiByteToWideChar(code_page, flags, text, length, out, out_capacity);
}

int wide_to_multibyte(std::uint32_t code_page, std::uint32_t flags, const wchar_t* text, int length,
                      char* out, int out_capacity, const char* default_char, bool* used_default) {
  BOOL used = FALSE;
  // The system rejects a used-default pointer for UTF-8, so one is passed only if the caller asked
  // for it.
  const int count = WideCharToMultiByte(code_page, flags, text, length, out, out_capacity,
                                        default_char, used_default != nullptr ? &used : nullptr);
  if (count != 0 && used_default != nullptr) *used_default = used != FALSE;
  return count;
}

bool wide_to_utf8(std::wstring_view text, std::string& utf8) {
  utf8.clear();
  // The system call treats a length of 0 as an error, so empty text would otherwise count as
  // malformed.
  if (text.empty()) return true;
  const int length = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(needed));
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), needed, nullptr, nullptr);
  // Only this flag makes a lone surrogate an error: 0xD800 alone has already become EF BF BD in
  // `utf8`, and here yields false.
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0,
                             nullptr, nullptr) != 0;
}

bool utf8_to_wide(std::string_view utf8, std::wstring& wide) {
  wide.clear();
  if (utf8.empty()) return true;
  const int length = static_cast<int>(utf8.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  wide.resize(static_cast<std::size_t>(needed));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0) != 0;
}

}  // namespace brimvault::platform
