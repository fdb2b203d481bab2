// Loading plug-in modules under the loader protocol.
#include "plugin_loader.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "host/runtime/text.h"
#include "host/sdk/plugin_exports.h"

namespace brimvault::host::app {

namespace {

// Sixteen characters suffice: the prefix, eight digits and the terminator take eleven.
std::wstring hex(std::uint32_t v) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"0x%08X", v);
  return buffer;
}

}  // namespace

PluginLoader::~PluginLoader() {
  while (!modules_.empty()) {
    std::string why;
    // A failed unload is printed and the entry is removed all the same, otherwise the loop would
    // try the same module for ever.
    if (platform::free_library(modules_.back().handle, why) != platform::kErrorSuccess) {
      std::fprintf(stderr, "brimvault-host: could not unload %s: %s\n",
                   narrow(modules_.back().path).c_str(), why.c_str());
    }
    modules_.pop_back();
  }
}

std::wstring PluginLoader::load(const std::wstring& path) {
  platform::LibraryHandle handle = nullptr;
  std::string why;
  // Returns directly and not through refuse, because there is no loaded module to free yet.
  if (platform::ErrorCode code = platform::load_library(path, handle, why); code != 0) {
    return L"cannot load module " + path + L" (error " + std::to_wstring(code) + L"): " +
           widen(why);
  }
  // Used once the module is loaded: it frees the module and drops any unload error, so that the
  // caller gets the reason for the refusal.
  auto refuse = [&](const std::wstring& message) {
    std::string ignored;
    platform::free_library(handle, ignored);
    return L"refused module " + path + L": " + message;
  };
  platform::ErrorCode error = 0;
  auto version =
      reinterpret_cast<LibVersionFn>(platform::get_proc_address(handle, "LibVersion", error));
  auto description = reinterpret_cast<LibDescriptionFn>(
      platform::get_proc_address(handle, "LibDescription", error));
  auto init = reinterpret_cast<LibInitFn>(platform::get_proc_address(handle, "LibInit", error));
  if (!version || !description || !init) {
    return refuse(L"it does not export LibVersion, LibDescription and LibInit");
  }
  // Checked before the description and LibInit are called, so a module for another host version
  // runs neither.
  if (std::uint32_t v = version(); v != VERSION_3DSMAX) {
    return refuse(L"LibVersion is " + hex(v) + L", this host needs " + hex(VERSION_3DSMAX));
  }
  const wchar_t* text = description();
  init();
  // The description is copied into the entry, with a null one stored as empty text.
  modules_.push_back({path, text ? text : L"", handle});
  return {};
}

std::vector<std::wstring> modules_in_folder(const std::filesystem::path& folder) {
#if defined(_WIN32)
  constexpr const char* kModuleExtension = ".dll";
#else
  constexpr const char* kModuleExtension = ".so";
#endif
  std::vector<std::wstring> paths;
  std::error_code error;
  // With an error code a missing folder gives an empty iteration instead of an exception.
  // Normalising turns bin/../plugins into plugins, so the reported paths are short.
  for (const auto& entry : std::filesystem::directory_iterator(folder.lexically_normal(), error)) {
    std::error_code kind_error;
    // The extension must match exactly: a.so.1 has the extension .1 and is skipped, as is a folder
    // named a.so.
    if (entry.is_regular_file(kind_error) && entry.path().extension() == kModuleExtension) {
      const std::u8string name = entry.path().u8string();
      paths.push_back(widen(std::string(name.begin(), name.end())));
    }
  }
  // Directory iteration has no defined order; sorting makes the load order repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace brimvault::host::app
