/*
 * Checks how environment lookups answer for variables that are set, empty or absent, and which
 * folder is chosen for application data shared by all users. Each test first puts the process
 * environment into a known state through a scope object, then queries it, and the old values
 * return when the scope ends. The environment belongs to the whole process, so these tests must
 * not run alongside threads that read or change it.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/fixtures/os.h"

namespace bp = brimvault::platform;

namespace {

// Sets the given variables (nullopt unsets) and puts the old values back afterwards.
class EnvironmentScope {
 public:
  using Values = std::map<std::string, std::optional<std::string>>;
  explicit EnvironmentScope(const Values& values) {
    for (const auto& [name, value] : values) {
      // Points into the environment itself, so the value is copied into saved_ before set() can
      // overwrite or release it.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~EnvironmentScope() {
    // Variables that did not exist were saved as nullopt, so they are removed again rather than
    // left empty.
    for (const auto& [name, value] : saved_) set(name, value);
  }
  // A copy would restore the old values a second time, possibly over a later change.
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      brimvault::fixtures::set_env(name, *value);
    } else {
      brimvault::fixtures::unset_env(name);
    }
  }
  Values saved_;
};

#if !defined(_WIN32)
// The stand-in puts temp files where Windows would: TMPDIR stands in for an unset TMP.
TEST(EnvironmentTest, TmpFallsBackToTmpdirOnlyWhenUnset) {
  using Value = std::optional<std::string>;
  const struct {
    Value tmp;
    Value tmpdir;
    std::optional<std::wstring> expected;
  } cases[] = {
      {"/t/tmp", "/t/tmpdir", L"/t/tmp"},
      {"", "/t/tmpdir", L""},  // set but empty counts as set
      {std::nullopt, "/t/tmpdir", L"/t/tmpdir"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so every case starts from the original environment.
    EnvironmentScope scope({{"TMP", c.tmp}, {"TMPDIR", c.tmpdir}});
    EXPECT_EQ(bp::get_environment(L"TMP"), c.expected);
  }
}
#endif

#ifndef _WIN32
TEST(EnvironmentTest, WithoutTmpOrTmpdirTmpIsAPrivateFolderOfTheUser) {
  EnvironmentScope scope({{"TMP", std::nullopt}, {"TMPDIR", std::nullopt}});
  const std::string folder = "/tmp/brimvault-" + std::to_string(::getuid());
  // Widening character by character is enough because the path is plain ASCII.
  const std::wstring wide(folder.begin(), folder.end());
  EXPECT_EQ(bp::get_environment(L"TMP"), wide);
  struct stat info {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory
  // check. The lookup comes first because the folder must exist once it has returned.
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::getuid());
  // The mask removes the file type bits; what remains must give the owner full access and nobody
  // else any.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}
#endif

TEST(EnvironmentTest, NamesCompareWithoutCaseAndValuesAreUtf8) {
  EnvironmentScope scope({{"TMP", std::nullopt},
                          {"TMPDIR", std::nullopt},
                          {"USERPROFILE", "/home/caf\xC3\xA9"},
                          {"BRIMVAULT_ODD", "a=b"}});
  EXPECT_EQ(bp::get_environment(L"USERPROFILE"), L"/home/caf\u00E9");
  EXPECT_EQ(bp::get_environment(L"UserProfile"), L"/home/caf\u00E9");
  EXPECT_EQ(bp::get_environment(L"BRIMVAULT_ODD"), L"a=b");
  EXPECT_EQ(bp::get_environment(L""), std::nullopt);
  // The environment holds the text "BRIMVAULT_ODD=a=b". A lookup that merely matched the name and
  // a following '=' against it would accept this name and return "b".
  EXPECT_EQ(bp::get_environment(L"BRIMVAULT_ODD=a"), std::nullopt);
}

TEST(EnvironmentTest, CommonAppDataFolder) {
#if defined(_WIN32)
  // The location differs between systems, so only its existence is checked.
  const std::wstring folder = bp::common_app_data_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
#else
  {
    // The inner block ends this scope before the next one begins, so the override is gone when the
    // default is tested.
    EnvironmentScope scope(EnvironmentScope::Values{{"BRIMVAULT_PROGRAMDATA", "/srv/programdata"}});
    EXPECT_EQ(bp::common_app_data_folder(), L"/srv/programdata");
  }
  EnvironmentScope scope(EnvironmentScope::Values{{"BRIMVAULT_PROGRAMDATA", std::nullopt}});
  EXPECT_EQ(bp::common_app_data_folder(), L"/var/tmp");
#endif
}

}  // namespace
