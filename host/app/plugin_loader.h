// The host's plug-in loader: loads modules in order under the loader protocol, keeps the ones it
// accepts and unloads them in reverse order.
// Errors: refusals are reported, never thrown.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"

namespace brimvault::host::app {

/// One accepted module.
struct LoadedModule {
  std::wstring path;
  std::wstring description;
  platform::LibraryHandle handle = nullptr;
};

/// The accepted modules, in load order.
class PluginLoader {
 public:
  PluginLoader() = default;
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;
  /// Unloads every module, last loaded first.
  ~PluginLoader();

  /// Loads the module at `path`: checks LibVersion against the host's version word, reads
  /// LibDescription and calls LibInit. Returns an empty text on success, else the refusal
  /// message naming the file (the module is then unloaded again).
  std::wstring load(const std::wstring& path);

  const std::vector<LoadedModule>& modules() const { return modules_; }

 private:
  std::vector<LoadedModule> modules_;
};

/// The module files (names ending in ".so", ".dll" on Windows) directly in `folder`, as paths,
/// sorted by name; empty when the folder does not exist.
std::vector<std::wstring> modules_in_folder(const std::filesystem::path& folder);

}  // namespace brimvault::host::app
