// The environment with Windows lookup rules (names compare without case) and the common
// application data folder. Values are read as UTF-8, the encoding the file layer uses for
// native paths.

#include "platform/environment.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "platform/codepage.h"

extern char** environ;

namespace brimvault::platform {

namespace {

std::optional<std::string> lookup(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr || static_cast<std::size_t>(equals - *entry) != name.size()) continue;
    if (::strncasecmp(*entry, name.c_str(), name.size()) == 0) return std::string(equals + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::wstring> get_environment(std::wstring_view name) {
  std::string narrow;
  if (name.empty() || name.find(L'=') != std::wstring_view::npos ||
      name.find(L'\0') != std::wstring_view::npos || !wide_to_utf8(name, narrow)) {
    return std::nullopt;
  }
  std::optional<std::string> value = lookup(narrow);
  if (!value && ::strcasecmp(narrow.c_str(), "TMP") == 0) value = lookup("TMPDIR");
  if (!value) return std::nullopt;
  std::wstring wide;
  utf8_to_wide(*value, wide);
  return wide;
}

std::wstring common_app_data_folder() {
  if (const char* value = std::getenv("BRIMVAULT_PROGRAMDATA")) {
    std::wstring wide;
    utf8_to_wide(value, wide);
    return wide;
  }
  return L"/var/tmp";
}

}  // namespace brimvault::platform
