/*
 * Exercises the steps around starting a host: making and comparing tokens, building the script
 * text, keeping files in a private folder and clearing away folders of dead workers. PrivateDir is
 * both a subject here and a tool, since the cleanup test uses one as its parent folder, which
 * keeps it away from real worker folders. That test builds folder names from a pid, a process
 * start time and a pid namespace, then compares both the returned list and what is left on disk.
 */
#include "worker/host/startup.h"

#include <gtest/gtest.h>

#include "worker/host/process_stats.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace brimvault::worker {
namespace {

TEST(WorkerStartup, TokensAreFreshHexText) {
  const std::string a = make_token();
  const std::string b = make_token();
  // Each hex digit carries 4 bits, so 32 of them hold 16 bytes.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(WorkerStartup, ComparesTokensExactly) {
  // The last case holds three bytes, 'a', 'b' and NUL. A comparison that stopped at the NUL would
  // take it for "ab", so the lengths have to count too.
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
  // The token a"b\c must come out as a\"b\\c inside the quotes: the quote and the backslash each
  // gain a backslash. A line break is refused with an exception instead of being escaped.
  EXPECT_EQ(startup_script(1, "a\"b\\c"), "QuorvaneUtil.RunBrimvaultDaemon 1 \"a\\\"b\\\\c\"\n");
  EXPECT_EQ(startup_script(1, ""), "QuorvaneUtil.RunBrimvaultDaemon 1 \"\"\n");
  EXPECT_THROW(startup_script(1, "a\nb"), std::invalid_argument);
}

TEST(WorkerStartup, PrivateFilesAreOnlyForTheirUserAndGoAway) {
  // Declared outside the block so that the path is still known after the destructor of dir has
  // removed the folder.
  std::filesystem::path folder;
  {
    const PrivateDir dir;
    folder = dir.path();
    const auto file = dir.write_private_file("startup.ms", "text");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_EQ(text.str(), "text");
    // A name already in the folder is refused, so a second write cannot replace the first.
    EXPECT_THROW(dir.write_private_file("startup.ms", "again"), std::runtime_error);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The pid of a process that has come and gone.
pid_t gone_pid() {
  // The child is reaped before the pid is returned; until then it would stay in the process table
  // as a zombie.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(WorkerStartup, RemovesOnlyTheFoldersOfWorkersThatNoLongerRun) {
  const PrivateDir parent;
  const std::filesystem::path tmp = parent.path();
  const std::string me = std::to_string(::getpid());
  // A pid can be used again, so the start time is what ties a folder name to one particular
  // process.
  const std::string started = std::to_string(start_time(::getpid()).value());
  struct stat own_namespace {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &own_namespace), 0);
  // The inode of this /proc entry tells one pid namespace from another.
  const std::string ns = std::to_string(own_namespace.st_ino);
  const std::string gone =
      "brimvault-worker-" + std::to_string(gone_pid()) + "-" + started + "-" + ns;
  // A worker that runs: this process, its folder made as every worker makes it.
  const PrivateDir live(tmp);
  const std::string live_name = live.path().filename().string();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // name begins with this prefix.
  EXPECT_EQ(live_name.rfind("brimvault-worker-" + me + "-" + started + "-" + ns + "-", 0), 0u)
      << live_name;

  std::vector<std::string> removed = {
      gone + "-Ab12Cd",
      // The pid is in use again, by a process that started at another time.
      "brimvault-worker-" + me + "-" + std::to_string(std::stoull(started) + 1) + "-" + ns +
          "-Ab12Cd",
  };
  std::vector<std::string> kept = {
      live_name,
      // Names that are not a worker's folder of this kind.
      "brimvault-worker-Ab12Cd",
      "brimvault-worker-" + me + "-x-" + ns + "-Ab12Cd",
      "brimvault-worker--5-1-" + ns + "-Ab12Cd",
      // A pid of another pid namespace (a container sharing the folder) says nothing here.
      "brimvault-worker-" + std::to_string(gone_pid()) + "-" + started + "-" +
          std::to_string(own_namespace.st_ino + 1) + "-Ab12Cd",
      gone + "-Ab12Cd-more",
      "brimvault-host-1-1-Ab12Cd",
  };
  for (const std::string& name : removed) {
    // Each folder gets a file inside, so removing it takes a recursive delete.
    std::filesystem::create_directory(tmp / name);
    std::ofstream(tmp / name / "startup.ms") << "the token";
  }
  for (const std::string& name : kept) std::filesystem::create_directories(tmp / name);
  // A file and a link under a dead worker's name are not its folder; the link's target stays.
  std::ofstream(tmp / (gone + "-File00")) << "kept";
  std::filesystem::create_directory_symlink(tmp / live_name, tmp / (gone + "-Link00"));
  kept.push_back(gone + "-File00");
  kept.push_back(gone + "-Link00");
  // Changing a folder's owner needs root, so the case of another user's folder is added only then.
  if (::geteuid() == 0) {
    std::filesystem::create_directory(tmp / (gone + "-Other0"));
    ASSERT_EQ(::chown((tmp / (gone + "-Other0")).c_str(), 65534, 65534), 0);
    kept.push_back(gone + "-Other0");
  }

  std::vector<std::string> gone_now;
  for (const std::filesystem::path& path : remove_abandoned_folders(tmp)) {
    gone_now.push_back(path.filename().string());
  }
  // Directory order is unspecified, so both sides are sorted before they are compared.
  std::sort(gone_now.begin(), gone_now.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(gone_now, removed);
  // Comparing the whole listing shows a folder deleted by mistake as well as one left behind by
  // mistake.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(std::filesystem::is_directory(live.path()));
}

}  // namespace
}  // namespace brimvault::worker
