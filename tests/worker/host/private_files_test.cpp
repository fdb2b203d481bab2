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
TEST(PrivateFiles, OutputFilesFollowTheUmaskAndDevicesAreLeftAlone) {
  const fixtures::TempFolder folder;
  const mode_t old_mask = ::umask(027);
  const struct {
    const char* name;
    bool exists;
    bool append;
    const char* left;
    mode_t mode;
  } cases[] = {
      {"new.txt", false, false, "new", 0640},
      {"old.txt", true, false, "new", 0604},
      {"kept.txt", true, true, "old;new", 0604},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = folder.path() / c.name;
    if (c.exists) {
      fixtures::write_file(file, "old;");
      ::chmod(file.c_str(), 0604);
    }
    const UniqueFd fd = open_output(file, c.append);
    EXPECT_EQ(mode_of(file), c.mode) << c.name;
    write_all(fd.get(), "new", file);
    EXPECT_EQ(fixtures::read_file(file), c.left) << c.name;
  }
  ::umask(old_mask);
  // A farm may point an output at /dev/null: it is neither emptied nor changed.
  const mode_t null_mode = mode_of("/dev/null");
  const UniqueFd null = open_output("/dev/null", false);
  write_all(null.get(), "dropped", "/dev/null");
  EXPECT_EQ(mode_of("/dev/null"), null_mode);
  EXPECT_THROW(open_output(folder.path() / "none" / "file", false), std::runtime_error);
}

}  // namespace
}  // namespace brimvault::worker
