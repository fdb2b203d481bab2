// The environment with Windows lookup rules (names compare without case), TMP with its Windows
// meaning of a per-user temp folder, and the common application data folder. Values are read as
// UTF-8, the encoding the file layer uses for native paths.

#include "platform/environment.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Windows gives every user a temp folder of their own; here, without TMPDIR, one is made under
// /tmp and trusted only while it is a real folder of this user's that nobody else may enter.
std::optional<std::string> private_temp_folder() {
  const std::string path = "/tmp/brimvault-" + std::to_string(::getuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::optional<std::wstring> get_environment(std::wstring_view name) {
  std::string narrow;
  if (name.empty() || name.find(L'=') != std::wstring_view::npos ||
      name.find(L'\0') != std::wstring_view::npos || !wide_to_utf8(name, narrow)) {
    return std::nullopt;
  }
  std::optional<std::string> value = lookup(narrow);
  if (!value && ::strcasecmp(narrow.c_str(), "TMP") == 0) {
    value = lookup("TMPDIR");
    if (!value) value = private_temp_folder();
  }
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

namespace brimvault::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace brimvault::platform
