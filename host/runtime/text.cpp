#include "host/runtime/text.h"

#include "platform/codepage.h"

namespace brimvault::host {

std::wstring widen(std::string_view text) {
  std::wstring wide;
  platform::utf8_to_wide(text, wide);
  return wide;
}

std::string narrow(std::wstring_view text) {
  std::string utf8;
  platform::wide_to_utf8(text, utf8);
  return utf8;
}

std::wstring ascii_lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

}  // namespace brimvault::host
