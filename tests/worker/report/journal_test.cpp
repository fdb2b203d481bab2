/*
 * Checks both directions of the report file in a real temporary folder: the write that swaps in
 * new text whole, and the read that picks out the frames marked done or skipped. The write test
 * looks at what the file system shows afterwards, namely link, mode and folder contents. The read
 * test first takes a good report with both forms of file entry, then overwrites the same file with
 * broken ones, each of which must throw with the file's name and a reason.
 */
#include "worker/report/journal.h"

#include "tests/support/fixtures/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace brimvault::worker {
namespace {

namespace fs = std::filesystem;

TEST(WorkerJournal, ReplacesTheFileWholeFollowingALinkAndTheUmask) {
  fixtures::TempFolder folder;
  const fs::path real = folder.path() / "real.json";
  const fs::path link = folder.path() / "report.json";
  fixtures::write_file(real, "old");
  fs::create_symlink(real, link);
  // The mask is fixed so that the mode below is known: 0666 less 022 gives 0644. It is put back
  // right after the write, as it belongs to the whole process.
  const mode_t old_mask = ::umask(022);
  write_atomically(link, "new");
  ::umask(old_mask);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fixtures::read_file(real), "new");
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Nothing of the temporary is left beside it; a device is written as it stands.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
  write_atomically("/dev/null", "new");
  EXPECT_THROW(write_atomically(folder.path() / "none" / "report.json", "new"), std::runtime_error);
}

TEST(WorkerJournal, ReadsTheDoneFramesAndNamesTheFileOfABadReport) {
  fixtures::TempFolder folder;
  const fs::path file = folder.path() / "report.json";
  fixtures::write_file(file, R"({"frames": [
      {"frame": 1, "status": "done", "attempts": 2, "wallSeconds": 1.5, "cpuSeconds": null,
       "peakMemoryBytes": 1024, "files": ["C:\\out\\a0001.exr", "C:\\out\\b0001.png"]},
      {"frame": 2, "status": "failed", "attempts": 3, "files": []},
      {"frame": 4, "status": "skipped", "attempts": 1, "files": ["C:\\out\\a0004.exr"]},
      {"frame": -3, "status": "done", "attempts": 1,
       "files": [{"name": "C:\\out\\a-003.exr", "path": "/srv/c/out/a-003.exr"}],
       "previews": [{"name": "C:\\previews\\a-003.jpg", "path": null}]}]})");
  // The failed frame 2 is left out and the skipped frame 4 is kept, so three of the four come
  // back, in the order of the file. Frame -3 gives its files as objects, of which the name is
  // taken.
  const std::vector<FrameResult> done = read_done_frames(file);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].frame, 1);
  EXPECT_EQ(done[0].attempts, 2);
  EXPECT_EQ(done[0].wall_seconds, 1.5);
  EXPECT_FALSE(done[0].cpu_seconds);
  EXPECT_EQ(done[0].peak_memory, 1024u);
  EXPECT_EQ(done[0].files, (std::vector<std::string>{"C:\\out\\a0001.exr", "C:\\out\\b0001.png"}));
  EXPECT_EQ(done[1].frame, 4);
  EXPECT_EQ(done[1].status, FrameStatus::skipped);
  EXPECT_EQ(done[2].frame, -3);
  EXPECT_EQ(done[2].status, FrameStatus::done);
  EXPECT_EQ(done[2].files, std::vector<std::string>{"C:\\out\\a-003.exr"});
  EXPECT_EQ(done[2].previews, std::vector<std::string>{"C:\\previews\\a-003.jpg"});

  const std::pair<std::string, std::string> bad[] = {
      {"{", "not JSON"},
      {"[]", "no \"frames\" list"},
      {R"({"frames": [{"status": "done"}]})", "a frame without a number or a status"},
      {R"({"frames": [{"frame": 1, "status": "done", "files": [7]}]})",
       "a file name that is not text"},
      {R"({"frames": [{"frame": 1, "status": "done", "files": [{"name": null}]}]})",
       "a file name that is not text"},
      {R"({"frames": [{"frame": 1, "status": "done", "attempts": "two"}]})", "type must be"},
  };
  for (const auto& [text, why] : bad) {
    fixtures::write_file(file, text);
    try {
      read_done_frames(file);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // rfind from position 0 can match only at the start, so the message has to begin with the
      // path.
      EXPECT_EQ(message.rfind(file.string() + " is not a report of this worker: ", 0), 0u)
          << message;
      EXPECT_NE(message.find(why), std::string::npos) << message;
    }
  }
  EXPECT_THROW(read_done_frames(folder.path() / "none.json"), std::runtime_error);
}

}  // namespace
}  // namespace brimvault::worker
