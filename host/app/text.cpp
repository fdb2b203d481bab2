// UTF-8 conversions for the host program.
#include "text.h"

#include <utf8.h>
#include <iterator>

namespace brimvault::host::app {

std::string to_utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    auto code = static_cast<char32_t>(c);
    // utf8::append throws on surrogates and on values past the Unicode range, so they are replaced
    // first.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    utf8::append(code, std::back_inserter(out));
  }
  return out;
}

std::wstring from_utf8(const std::string& text) {
  std::string valid;
  // Repaired before decoding, because utf8to32 throws on an invalid sequence.
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  std::u32string wide = utf8::utf8to32(valid);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace brimvault::host::app
