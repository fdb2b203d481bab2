// What tests need from the operating system itself, for the same test sources on POSIX and on
// Windows: the environment, a fresh temp folder and a process id.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace brimvault::testing_os {

#if defined(_WIN32)
inline std::wstring wide_of_utf8(const std::string& text) {
  std::wstring wide(text.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    wide.data(), static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return wide;
}
#endif

/// Sets the variable to the UTF-8 `value` (the empty text keeps it set) for this process.
inline void set_env(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  SetEnvironmentVariableW(wide_of_utf8(name).c_str(), wide_of_utf8(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string& name) {
#if defined(_WIN32)
  SetEnvironmentVariableW(wide_of_utf8(name).c_str(), nullptr);
#else
  ::unsetenv(name.c_str());
#endif
}

inline unsigned long process_id() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

/// True when the Windows build runs under Wine, whose answers differ from Windows' in known
/// places (its own message texts, unmapped drives and servers); false on Windows and POSIX.
inline bool under_wine() {
#if defined(_WIN32)
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

/// A new, empty folder under the system's temp folder, named after `prefix`.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
  static unsigned counter = 0;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto folder =
        base / (prefix + "-" + std::to_string(process_id()) + "-" + std::to_string(++counter));
    if (std::filesystem::create_directory(folder)) return folder;
  }
}

}  // namespace brimvault::testing_os
