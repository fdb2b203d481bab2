// Shared helpers of the host tests: a temp folder per test, scene files written there, and
// paths to the example scenes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "host/sdk/max.h"

namespace brimvault::host::testing {

/// A fresh folder for the running test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() /
            ("brimvault-host-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  /// A path inside the folder, as wide text for the SDK.
  std::wstring file(const std::string& name) const { return (path_ / name).wstring(); }
  /// Writes `text` to a file in the folder and returns its path.
  std::wstring write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

/// The path of an example scene.
inline std::wstring example(const std::string& name) {
  return (std::filesystem::path(BRIMVAULT_EXAMPLE_SCENES) / name).wstring();
}

}  // namespace brimvault::host::testing
