// Shared helpers of the host tests: a temp folder per test, scene files written there, and paths to
// the example scenes.
// Errors: as the shared fixtures: a folder that cannot be made throws, file reads and writes are
// lenient.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/sdk/max.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::host::testing {

/// A fresh folder for the running test, removed afterwards, with paths as wide text for the SDK.
class TempFolder {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }
  /// A path inside the folder, as wide text for the SDK.
  std::wstring file(const std::string& name) const { return (path() / name).wstring(); }
  /// Writes `text` to a file in the folder and returns its path.
  std::wstring write(const std::string& name, const std::string& text) const {
    return folder_.write(name, text).wstring();
  }

 private:
  fixtures::TempFolder folder_;
};

/// The path of an example scene.
inline std::wstring example(const std::string& name) {
  return (std::filesystem::path(BRIMVAULT_EXAMPLE_SCENES) / name).wstring();
}

}  // namespace brimvault::host::testing
