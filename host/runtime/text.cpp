/*
 * Converts between UTF-8 and wide text through the platform layer, and ignores case through one
 * per-character fold of A to Z, shared by ascii_lower and the comparison so that both agree on
 * which texts are the same.
 */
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

namespace {

wchar_t fold(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

std::wstring ascii_lower(std::wstring text) {
  for (wchar_t& c : text) c = fold(c);
  return text;
}

bool equal_ignoring_ascii_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace brimvault::host
