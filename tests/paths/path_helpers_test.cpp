/*
 * Checks Windows path handling on a POSIX system, in two halves. The string functions run through
 * tables of input and expected output and touch no files. The functions that do look at the disk
 * run in FileHelpersTest, which builds a small tree in a temp folder and maps a drive and a share
 * onto it through the BRIMVAULT_DRIVES environment variable. That variable has to be set before
 * the first call and is removed after each test, so no mapping leaks into the next.
 */
#include "paths/path_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/fixtures/temp_folder.h"

namespace brimvault {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  const wchar_t* input;
  const wchar_t* expected;
};

// Runs one function over a table and names the function and the input on a mismatch, so a failing
// row can be found without a trace. It fits functions of one argument only; ReplaceExtension takes
// two and has its own loop.
void check(const char* name, const std::function<std::wstring(const std::wstring&)>& f,
           std::initializer_list<PathCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(f(c.input), c.expected) << name << "(" << fs::path(c.input).string() << ")";
  }
}

TEST(PathHelpersTest, NormalizePath) {
  // Slashes become backslashes and each pair of separators becomes one in a single pass, with an
  // odd one left over kept: five give 2 + 1 = 3. The pair at the very start is exempt, because it
  // marks a server name.
  check("NormalizePath", NormalizePath,
        {
            {L"", L""},
            {L"C:/out//beauty.exr", L"C:\\out\\beauty.exr"},
            {L"C:\\\\\\\\out", L"C:\\\\out"},      // four give two
            {L"C:\\\\\\out", L"C:\\\\out"},        // three give two
            {L"C:\\\\\\\\\\out", L"C:\\\\\\out"},  // five give three
            {L"\\\\server\\share//x", L"\\\\server\\share\\x"},
            {L"//server/share/x", L"\\\\server\\share\\x"},
            {L"\\", L"\\"},
        });
}

TEST(PathHelpersTest, Decomposition) {
  check("ParentPath", ParentPath,
        {
            {L"C:\\out\\beauty.exr", L"C:\\out"},
            {L"C:/out//beauty.exr", L"C:\\out"},
            {L"beauty.exr", L""},
            {L"C:\\out\\", L"C:\\out"},
            {L"C:\\out", L"C:\\"},
            {L"C:\\", L"C:"},
            {L"C:beauty.exr", L"C:"},
            {L"\\\\server\\share\\x", L"\\\\server\\share"},
            {L"\\out", L"\\"},
            {L"", L""},
        });
  // A path that ends in a separator has the name ".", except for a bare root, whose name is the
  // separator itself. A server without a share is returned whole.
  check("FileNamePart", FileNamePart,
        {
            {L"C:/out/beauty.exr", L"beauty.exr"},
            {L"C:\\out\\", L"."},
            {L"C:\\", L"\\"},
            {L"C:", L"C:"},
            {L"C:beauty.exr", L"beauty.exr"},
            {L"\\\\server\\share", L"share"},
            {L"\\\\server", L"\\\\server"},
            {L"beauty.exr", L"beauty.exr"},
            {L"", L""},
        });
  // The cut is at the last dot, so a.b.c gives a.b, and a name that starts with its only dot has
  // an empty stem.
  check("StemPart", StemPart,
        {
            {L"a.b.c", L"a.b"},
            {L".profile", L""},
            {L"C:\\out\\beauty0007.exr", L"beauty0007"},
            {L"C:\\out\\README", L"README"},
            {L"C:\\out\\", L""},
        });
  // Completes the stem: .profile is all extension. Dots in folder names do not count, and the
  // names "." and ".." have no extension.
  check("ExtensionPart", ExtensionPart,
        {
            {L"a.b.c", L".c"},
            {L".profile", L".profile"},
            {L"C:/out/beauty0007.exr", L".exr"},
            {L"C:\\out.d\\README", L""},
            {L"C:\\out\\", L""},
            {L"..", L""},
        });
  // Only a backslash counts as a separator here, so D:/tmp/ still gets one added. An empty path
  // stays empty, since a lone separator would turn it into the root.
  check("WithTrailingSeparator", WithTrailingSeparator,
        {
            {L"D:\\tmp", L"D:\\tmp\\"},
            {L"D:\\tmp\\", L"D:\\tmp\\"},
            {L"D:/tmp/", L"D:/tmp/\\"},
            {L"", L""},
        });
}

TEST(PathHelpersTest, ReplaceExtension) {
  // The suffix takes the place of the last extension and need not start with a dot: beauty0007.exr
  // loses .exr and gains _alt_0.exr. An empty suffix only removes, so a.b.exr becomes a.b. The
  // rows with a root, a bare drive and a share check that joining the folder and the new name adds
  // no separator and loses none.
  const struct {
    const wchar_t* path;
    const wchar_t* suffix;
    const wchar_t* expected;
  } cases[] = {
      {L"C:/out/beauty0007.exr", L"_alt_0.exr", L"C:\\out\\beauty0007_alt_0.exr"},
      {L"beauty0007.exr", L".jpg", L"beauty0007.jpg"},
      {L"C:\\beauty.exr", L".jpg", L"C:\\beauty.jpg"},
      {L"C:beauty.exr", L".jpg", L"C:beauty.jpg"},
      {L"\\\\srv\\share\\f.exr", L".png", L"\\\\srv\\share\\f.png"},
      {L"C:\\out\\a.b.exr", L"", L"C:\\out\\a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceExtension(c.path, c.suffix), c.expected) << fs::path(c.path).string();
  }
}

// A drive X: and a share \\farm\share mapped onto temp folders, unique per test.
class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "x" / "folder");
    fs::create_directories(root_ / "share" / "a");
    std::ofstream(root_ / "x" / "file.txt") << "data";
    // Entries have the form name=folder and are separated by semicolons; a name is a drive letter
    // or a server with its share.
    const std::string drives =
        "X=" + (root_ / "x").string() + ";\\\\farm\\share=" + (root_ / "share").string();
    ::setenv("BRIMVAULT_DRIVES", drives.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("BRIMVAULT_DRIVES"); }

  // A folder the process may not look into; false when permissions do not bind (root).
  bool make_locked_folder() {
    fs::create_directories(root_ / "x" / "locked");
    std::ofstream(root_ / "x" / "locked" / "f.txt") << "data";
    // Permissions are taken away last, because the file inside could not be created afterwards.
    fs::permissions(root_ / "x" / "locked", fs::perms::none);
    return ::geteuid() != 0;
  }

  const fixtures::TempFolder temp_;
  // Initialised from temp_, so it must stay declared after it.
  const fs::path root_ = temp_.path();
};

TEST_F(FileHelpersTest, FileExists) {
  // Folders count as not being files, and a drive, server or share that cannot be found gives
  // false, not an error. Drive letters match in either case.
  const struct {
    const wchar_t* path;
    bool expected;
  } cases[] = {
      {L"X:\\file.txt", true},
      {L"x:/file.txt", true},
      {L"X:\\folder", false},
      {L"X:\\missing.txt", false},
      {L"X:\\missing\\file.txt", false},
      {L"Q:\\file.txt", false},                  // unmapped drive
      {L"\\\\nowhere\\share\\file.txt", false},  // unreachable server
      {L"\\\\farm\\other\\file.txt", false},     // unknown share
      {L"\\\\farm\\share\\a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_exists(c.path), c.expected) << fs::path(c.path).string();
  }
}

TEST_F(FileHelpersTest, AccessDeniedIsAnError) {
  if (!make_locked_folder()) GTEST_SKIP() << "running as root: permissions do not deny access";
  // Caught by hand because both the class and the exact text matter. A denied lookup must not pass
  // for a missing file.
  try {
    file_exists(L"X:\\locked\\f.txt");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "file_exists: Could not get the file attributes of \"X:\\locked\\f.txt\"");
  }
  try {
    DirectoryExists(L"X:\\locked\\sub");
    FAIL() << "no exception";
  } catch (const FileStatusError& e) {
    // DirectoryExists reports the same refusal through its own class, which also carries the error
    // code.
    EXPECT_EQ(e.code().value(), 5);
    EXPECT_STREQ(e.what(), "boost::filesystem::status: Access is denied.: \"X:\\locked\\sub\"");
  }
}

TEST_F(FileHelpersTest, DirectoryExists) {
  // A trailing separator does not change the answer, and unknown drives and servers give false
  // just as a missing folder does.
  const struct {
    const wchar_t* path;
    bool expected;
  } cases[] = {
      {L"X:\\folder", true},          {L"X:\\folder\\", true}, {L"\\\\farm\\share\\a", true},
      {L"X:\\file.txt", false},       {L"X:\\missing", false}, {L"Q:\\folder", false},
      {L"\\\\nowhere\\share", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryExists(c.path), c.expected) << fs::path(c.path).string();
  }
}

TEST_F(FileHelpersTest, CreateDirectoriesMakesWhatIsMissingAndNeverFails) {
  // Only the last level is missing here; the call must build on the existing folder.
  CreateDirectories(L"\\\\farm\\share\\a\\b");
  EXPECT_TRUE(fs::is_directory(root_ / "share" / "a" / "b"));

  // Mixed, doubled and trailing separators must still give three plain levels below the drive.
  CreateDirectories(L"X:/p//q\\r\\");
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "p" / "q" / "r"));

  // None of these calls can create anything: the folder exists, a file stands in the way, the
  // drive or server is unknown, or the path is empty. An exception from any of them would fail the
  // test.
  CreateDirectories(L"X:\\folder");
  CreateDirectories(L"X:\\file.txt\\sub");
  CreateDirectories(L"Q:\\a\\b");
  CreateDirectories(L"\\\\nowhere\\share\\a");
  CreateDirectories(L"");
  // The file in the way must not have been replaced by a folder.
  EXPECT_TRUE(fs::is_regular_file(root_ / "x" / "file.txt"));
}

}  // namespace
}  // namespace brimvault
