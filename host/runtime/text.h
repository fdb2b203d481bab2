// Text helpers of the stand-in host: UTF-8 (scene and configuration files) to wide text and
// back. Invalid UTF-8 throws utf8::exception.
#pragma once

#include <string>
#include <string_view>

namespace brimvault::host {

/// Wide text of UTF-8 `text`; throws utf8::exception for invalid UTF-8.
std::wstring widen(std::string_view text);
/// UTF-8 of wide `text`; throws utf8::exception for an invalid code point.
std::string narrow(std::wstring_view text);
/// `text` in lower case (ASCII letters only, as file extensions need).
std::wstring ascii_lower(std::wstring text);

}  // namespace brimvault::host
