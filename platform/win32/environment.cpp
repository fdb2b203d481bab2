// The process environment and the common application data folder, from the system.

#include "platform/environment.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include "platform/codepage.h"

namespace brimvault::platform {

// Fetches environment variables, the shared data folder and the command line as wide text, so that
// characters outside the active code page survive. Each function has its own answer for failure:
// no value, an empty path, or the arguments that main received.
std::optional<std::wstring> get_environment(std::wstring_view name) {
  if (name.empty() || name.find(L'=') != std::wstring_view::npos ||
      name.find(L'\0') != std::wstring_view::npos) {
    return std::nullopt;
  }
  const std::wstring key(name);
  std::wstring value(64, L'\0');
  for (;;) {
    // A variable set to the empty text also answers 0, but leaves the last error alone.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // On success the length leaves out the NUL; when the buffer is too small it includes it. A
    // value of 64 characters first answers 65, the buffer grows to 65, and the next round answers
    // 64. Looping also covers a value that grows between calls.
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

std::wstring common_app_data_folder() {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(
          SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return {};
  }
  return folder;
}

}  // namespace brimvault::platform

namespace brimvault::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    std::string utf8;
    wide_to_utf8(wide[i], utf8);
    arguments.push_back(std::move(utf8));
  }
  // The pointers and the strings they point to are one block, so a single free releases them all.
  LocalFree(wide);
  return arguments;
}

}  // namespace brimvault::platform
