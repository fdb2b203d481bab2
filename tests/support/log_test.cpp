/*
 * Points LogStream at a temp folder through environment variables and checks where the log goes,
 * which bytes reach it and what happens when it cannot be opened. The fixture clears the variables
 * before each test and puts them back afterwards, so a test sets just those it needs, and must do
 * so before it calls open. File contents are read back as raw bytes to show the exact line ends.
 * Where POSIX and Windows choose the folder differently, kTmpAlwaysSet and private_temp carry the
 * difference.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/fixtures/os.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Without TMP the search goes on to the later variables here, so private_temp is not consulted and
// can be empty.
constexpr bool kTmpAlwaysSet = false;
std::string private_temp() {
  return {};
}
#else
constexpr bool kTmpAlwaysSet = true;
// The folder is separate for each user: user id 1000 gives /tmp/brimvault-1000.
std::string private_temp() {
  return "/tmp/brimvault-" + std::to_string(::getuid());
}
#endif

// Binary mode keeps "\r\n" as written, where text mode on Windows would fold it into "\n". A file
// that cannot be opened reads as the empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own folder and an environment without the log's variables.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied into a string before the variable is removed, since the pointer from
      // getenv need not survive the change.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      fixtures::unset_env(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      if (saved_.count(name)) {
        fixtures::set_env(name, saved_[name].c_str());
      } else {
        // A variable that was absent is removed again and not set to empty, because the log treats
        // an empty TMP and a missing one differently.
        fixtures::unset_env(name);
      }
    }
  }

  std::wstring wide_folder() const { return folder_.wstring(); }

  static constexpr const char* kVariables[] = {"TMP", "TMPDIR", "PATH", "USERPROFILE"};
  // Must be declared before folder_, which is initialised from it. Both are built before SetUp
  // runs, so the folder is chosen while the original TMP is still in place.
  const fixtures::TempFolder temp_;
  const fs::path folder_ = temp_.path();
  std::map<std::string, std::string> saved_;
};

TEST_F(LogTest, OpensInTheFirstSetVariableWithOneBackslash) {
  const std::string dir = folder_.string();
  const std::string dir_with_backslash = dir + "\\";
  // Without TMP and TMPDIR, TMP on POSIX is the user's private temp folder.
  const std::string later = kTmpAlwaysSet ? private_temp() : dir;
  // The rows hold pointers into `dir` and `dir_with_backslash`, so those strings must outlive the
  // table.
  const struct {
    const char* tmp;
    const char* path;
    const char* userprofile;
    std::string expected_folder;
  } cases[] = {
      {dir.c_str(), "/elsewhere", "/elsewhere", dir + "\\"},
      {dir_with_backslash.c_str(), nullptr, nullptr, dir + "\\"},
      {nullptr, dir.c_str(), "/elsewhere", later + "\\"},
      {nullptr, nullptr, dir.c_str(), later + "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_folder);
    // Null removes the variable, so nothing set for the previous case leaks into the next.
    const auto set = [](const char* name, const char* value) {
      value ? fixtures::set_env(name, value) : fixtures::unset_env(name);
    };
    set("TMP", c.tmp);
    set("PATH", c.path);
    set("USERPROFILE", c.userprofile);
    LogStream log;
    log.open();
    EXPECT_TRUE(log.is_open());
    // Widens byte by byte, which is right only while the folder's path is ASCII. The path carries
    // a backslash on POSIX too.
    EXPECT_EQ(log.path(),
              std::wstring(c.expected_folder.begin(), c.expected_folder.end()) + L"brimvault.log");
  }
}

TEST_F(LogTest, WritesCrLfLinesFlushedAtEachLineEnd) {
  fixtures::set_env("TMP", folder_.string());
  LogStream log;
  log.open();
  // Each '\n' becomes "\r\n", also one inside a text: the leading newline of the next command line
  // yields the empty line in the expected bytes.
  log << "Got" << ' ' << 7 << std::endl;
  log << "\nGot command: "
      << "RenderTask,7" << std::endl;
  // Read while the stream is still open: every finished line is on disk.
  EXPECT_EQ(read_file(folder_ / "brimvault.log"), "Got 7\r\n\r\nGot command: RenderTask,7\r\n");
}

// A host that sets a global locale with digit grouping must not change the log's numbers.
TEST_F(LogTest, NumbersStayPlainDecimalUnderAGroupingGlobalLocale) {
  // Groups of three digits, so a stream using this locale would write 1234567 as 1.234.567.
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // Installed before the stream is built, because a new stream picks up the global locale. The
  // locale object owns the facet and deletes it.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new Grouping));
  fixtures::set_env("TMP", folder_.string());
  {
    // The inner scope closes the log before the file is read.
    LogStream log;
    log.open();
    log << 1234567 << std::endl;
  }
  std::locale::global(previous);
  EXPECT_EQ(read_file(folder_ / "brimvault.log"), "1234567\r\n");
}

TEST_F(LogTest, EmptyTmpMeansTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  // The log is expected in the current folder, so that is moved to the temp folder for the test
  // and moved back before the temp folder goes away.
  fs::current_path(folder_);
  fixtures::set_env("TMP", "");
  {
    LogStream log;
    log.open();
    EXPECT_EQ(log.path(), L"brimvault.log");
    log << "here" << std::endl;
  }
  fs::current_path(previous);
  EXPECT_EQ(read_file(folder_ / "brimvault.log"), "here\r\n");
}

TEST_F(LogTest, UnusableFolderOrNoVariableLeavesASilentLog) {
  // Two folders joined as in a search list. The value is used as one folder name, which does not
  // exist, so the open fails.
  const std::string several = folder_.string() + ":" + folder_.string();
  const std::optional<std::string> cases[] = {std::nullopt, several,
                                              (folder_ / "missing").string()};
  for (const auto& path : cases) {
    // On POSIX TMP always has a value, the user's private temp folder at the least.
    if (kTmpAlwaysSet && !path) continue;
    const char* variable = kTmpAlwaysSet ? "TMP" : "PATH";
    if (path) {
      fixtures::set_env(variable, path->c_str());
    } else {
      fixtures::unset_env(variable);
    }
    LogStream log;
    log.open();
    EXPECT_FALSE(log.is_open());
    log << "lost" << std::endl;
    // Writing to the unopened log neither throws nor crashes, it only leaves the stream in a
    // failed state.
    EXPECT_FALSE(log.good());
  }
  // Neither the log nor the missing folder may have been created on the way.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(LogTest, OpensOnceAndLinesBeforeTheOpenAreLost) {
  fixtures::set_env("TMP", folder_.string());
  LogStream log;
  // This write fails because nothing is open yet. The open that follows has to clear that state,
  // or "after" would be lost as well.
  log << "before" << std::endl;
  log.open();
  fixtures::set_env("TMP", (folder_ / "other").string());
  // The second open is ignored although TMP has changed, so path and file stay the first ones.
  log.open();
  log << "after" << std::endl;
  EXPECT_EQ(log.path(), wide_folder() + L"\\brimvault.log");
  EXPECT_EQ(read_file(folder_ / "brimvault.log"), "after\r\n");
}

TEST_F(LogTest, ASecondLoadKeepsOnlyItsOwnLines) {
  fixtures::set_env("TMP", folder_.string());
  // The first line is longer than the second, so overwriting without truncating would leave its
  // tail in the file.
  for (const char* line : {"first run, longer line", "second"}) {
    LogStream log;
    log.open();
    log << line << std::endl;
  }
  EXPECT_EQ(read_file(folder_ / "brimvault.log"), "second\r\n");
}

#if !defined(_WIN32)
// Another program of the user's may have planted a link where the log goes: it is refused, and
// what it points at stays as it was.
TEST_F(LogTest, ALinkAtTheLogsPathIsRefusedAndANewLogIsPrivate) {
  fixtures::set_env("TMP", folder_.string());
  const fs::path path = folder_ / "brimvault.log";
  const fs::path target = folder_ / "elsewhere.txt";
  fixtures::write_file(target, "keep");
  fs::create_symlink(target, path);
  {
    LogStream log;
    log.open();
    EXPECT_FALSE(log.is_open());
    log << "lost" << std::endl;
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(path));

  // Removes the link and not its target, so the next open creates a new file, whose permissions
  // are then checked exactly.
  fs::remove(path);
  LogStream log;
  log.open();
  ASSERT_TRUE(log.is_open());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

}  // namespace
}  // namespace brimvault
