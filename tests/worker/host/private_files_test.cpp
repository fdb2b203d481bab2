#include "worker/host/private_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::worker {
namespace {

mode_t mode_of(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// Root sees the mode bits like anyone, so this holds under CI's root too.
TEST(PrivateFiles, OutputFilesArePrivateBeforeTheFirstByteAndDevicesAreLeftAlone) {
  const fixtures::TempFolder folder;
  const struct {
    const char* name;
    bool exists;
    bool append;
    const char* left;
  } cases[] = {
      {"new.txt", false, false, "new"},
      {"old.txt", true, false, "new"},
      {"kept.txt", true, true, "old;new"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = folder.path() / c.name;
    if (c.exists) {
      fixtures::write_file(file, "old;");
      ::chmod(file.c_str(), 0644);
    }
    const UniqueFd fd = open_private_output(file, c.append);
    EXPECT_EQ(mode_of(file), 0600u) << c.name;
    write_all(fd.get(), "new", file);
    EXPECT_EQ(fixtures::read_file(file), c.left) << c.name;
  }
  // A farm may point an output at /dev/null; as root a chmod would change it for everyone.
  const mode_t null_mode = mode_of("/dev/null");
  write_private_output("/dev/null", "dropped");
  EXPECT_EQ(mode_of("/dev/null"), null_mode);
  EXPECT_THROW(write_private_output(folder.path() / "none" / "file", "x"), std::runtime_error);
}

}  // namespace
}  // namespace brimvault::worker
