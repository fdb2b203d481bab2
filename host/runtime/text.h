// Text helpers of the stand-in host: UTF-8 (files, the command line, the standard streams) to
// wide text and back. The platform layer converts, the Windows way: what cannot be converted
// becomes U+FFFD, and nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace brimvault::host {

/// Wide text of UTF-8 `text`; each ill-formed part becomes U+FFFD.
std::wstring widen(std::string_view text);
/// UTF-8 of wide `text`; a lone surrogate or a value outside Unicode becomes U+FFFD.
std::string narrow(std::wstring_view text);
/// `text` in lower case (ASCII letters only, as file extensions need).
std::wstring ascii_lower(std::wstring text);

}  // namespace brimvault::host
