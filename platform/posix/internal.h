// Helpers the POSIX sources share; not part of the seam.
// Same error model as the seam: Windows codes, nothing throws.
#pragma once

#include <string>
#include <string_view>

#include "platform/error_codes.h"

namespace brimvault::platform::detail {

/// Records `code` as the calling thread's last system error (SetLastError).
void set_last_error(ErrorCode code);

/// Strict UTF-8 of a wide text (surrogate pairs combined): false for lone surrogates and
/// values outside Unicode.
bool wide_to_utf8(std::wstring_view text, std::string& utf8);

/// Wide text of UTF-8 bytes; ill-formed sequences become U+FFFD.
std::wstring utf8_to_wide(std::string_view utf8);

}  // namespace brimvault::platform::detail
