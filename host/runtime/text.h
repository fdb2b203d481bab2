// Text helpers of the stand-in host: UTF-8 (files, the command line, the standard streams) to wide
// text and back.
// Errors: the platform layer converts, the Windows way: what cannot be converted becomes U+FFFD,
// and nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace brimvault::host {

/// Wide text of UTF-8 `text`; each ill-formed part becomes U+FFFD.
std::wstring widen(std::string_view text);
/// UTF-8 of wide `text`; a lone surrogate or a value outside Unicode becomes U+FFFD.
std::string narrow(std::wstring_view text);
/// `text` with its ASCII letters in lower case, whatever the C locale: how file extensions and
/// script names ignore case. Other letters keep their case, as in Windows' "C" locale.
std::wstring ascii_lower(std::wstring text);
/// Whether `a` and `b` are the same but for the case of ASCII letters (as ascii_lower folds it).
bool equal_ignoring_ascii_case(std::wstring_view a, std::wstring_view b);

}  // namespace brimvault::host
