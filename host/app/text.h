// UTF-8 at the host program's edges: command line, standard streams, file names. Invalid
// input is replaced, never thrown.
#pragma once

#include <string>

namespace brimvault::host::app {

/// Wide text as UTF-8; characters that cannot be encoded become U+FFFD.
std::string to_utf8(const std::wstring& text);
/// UTF-8 as wide text; invalid sequences become U+FFFD.
std::wstring from_utf8(const std::string& text);

}  // namespace brimvault::host::app
