#include "worker/host/startup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace brimvault::worker {
namespace {

TEST(WorkerStartup, TokensAreFreshHexText) {
  const std::string a = make_token();
  const std::string b = make_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(WorkerStartup, ComparesTokensExactly) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"abc", "abc", true},   {"", "", true},
      {"abd", "abc", false},  {"ab", "abc", false},
      {"abcd", "abc", false}, {"", "abc", false},
      {"abc", "", false},     {std::string("ab\0", 3), "ab", false},
  };
  for (const auto& [received, expected, equal] : cases) {
    EXPECT_EQ(tokens_equal(received, expected), equal) << received << " vs " << expected;
  }
}

TEST(WorkerStartup, ScriptCallsTheDaemonWithPortThenQuotedToken) {
  EXPECT_EQ(startup_script(40123, "00ff"), "QuorvaneUtil.RunBrimvaultDaemon 40123 \"00ff\"\n");
  EXPECT_EQ(startup_script(1, "a\"b\\c"), "QuorvaneUtil.RunBrimvaultDaemon 1 \"a\\\"b\\\\c\"\n");
  EXPECT_EQ(startup_script(1, ""), "QuorvaneUtil.RunBrimvaultDaemon 1 \"\"\n");
  EXPECT_THROW(startup_script(1, "a\nb"), std::invalid_argument);
}

TEST(WorkerStartup, PrivateFilesAreOnlyForTheirUserAndGoAway) {
  std::filesystem::path folder;
  {
    const PrivateDir dir;
    folder = dir.path();
    const auto file = dir.write_private_file("startup.ms", "text");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_EQ(text.str(), "text");
    EXPECT_THROW(dir.write_private_file("startup.ms", "again"), std::runtime_error);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace brimvault::worker
