#include "host/runtime/text.h"

#include <utf8.h>

namespace brimvault::host {

std::wstring widen(std::string_view text) {
  std::u32string wide;
  utf8::utf8to32(text.begin(), text.end(), std::back_inserter(wide));
  return std::wstring(wide.begin(), wide.end());
}

std::string narrow(std::wstring_view text) {
  std::string out;
  for (const wchar_t c : text) utf8::append(static_cast<char32_t>(c), std::back_inserter(out));
  return out;
}

std::wstring ascii_lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

}  // namespace brimvault::host
