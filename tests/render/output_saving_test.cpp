// Output saving: local rendering's moves with their retries, waits and alternate names on an
// injected clock, the companion file, and what writtenFiles records.
#include "render/output_saving.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/runtime/application.h"
#include "job_fixture.h"
#include "paths/path_helpers.h"
#include "platform/clock.h"

namespace brimvault {
namespace {

namespace fs = std::filesystem;
using testing::JobFixture;

// Sleeps take no time; each is recorded, and a test may act between attempts.
class RecordingClock : public platform::Clock {
 public:
  std::uint32_t tick_count() override { return now; }
  // The wait is recorded and the time moved on before onSleep runs, so the callback gets a count
  // that starts at 1 and can change the disk before the next attempt.
  void sleep(std::uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    now += milliseconds;
    if (onSleep) onSleep(sleeps.size());
  }
  // Socket waits still go to the system clock, because the session's messages travel over a real
  // connection that the recorded time knows nothing of.
  int wait_readable(platform::SocketHandle s, long seconds, long microseconds,
                    bool& readable) override {
    return platform::system_clock().wait_readable(s, seconds, microseconds, readable);
  }
  std::uint32_t now = 0;
  std::vector<std::uint32_t> sleeps;
  std::function<void(std::size_t)> onSleep;
};

std::wstring wide(const fs::path& path) {
  return path.wstring();
}

// Sets up local rendering with alternate names allowed, a temp folder and an output folder of the
// test's own, and a small bitmap to save. A test then names the target in `info`, calls
// WriteOutput and checks the disk, the status lines and the recorded waits.
class OutputSavingTest : public JobFixture {
 protected:
  OutputSavingTest() : scoped(clock), folder(fs::path(testing::log_folder()) / unique_name()) {
    fs::create_directories(folder / "tmp");
    fs::create_directories(folder / "out");
    state.localRendering = true;
    state.allowAltOutput = true;
    state.tempFolder = wide(folder / "tmp");
    info.SetWidth(8);
    info.SetHeight(4);
    info.SetType(BMM_TRUE_64);
    info.SetFlags(MAP_HAS_ALPHA);
    bitmap = TheManager->Create(&info);
    // One colour everywhere, so a saved image can be checked value by value without regard to row
    // order.
    const BMM_Color_fl grey(0.5f, 0.5f, 0.5f, 1.0f);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) bitmap->PutPixels(x, y, 1, &grey);
    }
  }
  ~OutputSavingTest() override {
    bitmap->DeleteThis();
    // The switch sits on the application object that outlives the test, so it is put back here
    // even when the test that set it fails.
    host::application().set_split_alpha(L".tga", false);
  }

  static std::string unique_name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The status lines sent so far, without their prefix.
  std::vector<std::wstring> status_lines() {
    // The marker follows the status lines through the same session and tells read_until where to
    // stop.
    session.send("--end--");
    std::vector<std::wstring> lines;
    for (const std::wstring& m : peer.read_until("--end--")) {
      // The prefix is cut by its length alone, without a look at the text, so the messages read
      // here are expected to be status lines.
      lines.push_back(m.substr(std::wstring(L"FUNCTION: STDOUT: MaxBrimvault: ").size()));
    }
    return lines;
  }

  // Saving under `name` runs into a folder standing where the file should go: access denied.
  void block(const fs::path& name) { fs::create_directories(name); }

  RecordingClock clock;
  // Declared after `clock`, so it is built later and destroyed earlier than the clock it is given.
  platform::ScopedClock scoped;
  fs::path folder;
  BitmapInfo info;
  Bitmap* bitmap = nullptr;
};

TEST_F(OutputSavingTest, LocalRenderingMovesTheImageAndItsCompanion) {
  // With this switch on, saving one .tga leaves two files, the image and a companion whose name
  // starts with "A_". Both must be moved and recorded.
  host::application().set_split_alpha(L".tga", true);
  const fs::path target = folder / "out" / "beauty0007.tga";
  info.SetName(wide(target).c_str());
  WriteOutput(state, *bitmap, info, session);

  const fs::path companion = folder / "out" / "A_beauty0007.tga";
  const std::vector<std::wstring> lines = status_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"Saved image to " + wide(target));
  // Just the start and the end of the companion's line are checked, which leaves open the form in
  // which its folder is written.
  EXPECT_TRUE(lines[1].starts_with(L"Saved image to ")) << lines[1].size();
  EXPECT_TRUE(lines[1].ends_with(L"A_beauty0007.tga"));
  ASSERT_EQ(state.writtenFiles.size(), 2u);
  EXPECT_EQ(state.writtenFiles[0], wide(target));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(companion));
  // Both files were moved and not merely copied, and the empty sleep list shows that the first
  // attempt was enough.
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
  EXPECT_TRUE(clock.sleeps.empty());
  auto image = OIIO::ImageInput::open(target.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->spec().width, 8);
}

TEST_F(OutputSavingTest, ATempFolderThatIsTheOutputFolderKeepsTheImage) {
  // Source and destination of the move are now the same file. A move that cleared the destination
  // first, or deleted the source afterwards, would destroy the image.
  state.tempFolder = wide(folder / "out");
  const fs::path target = folder / "out" / "beauty0008.png";
  info.SetName(wide(target).c_str());
  WriteOutput(state, *bitmap, info, session);

  const std::vector<std::wstring> lines = status_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], L"Saved image to " + wide(target));
  ASSERT_EQ(state.writtenFiles.size(), 1u);
  EXPECT_EQ(state.writtenFiles[0], wide(target));
  EXPECT_TRUE(clock.sleeps.empty());
  // Opening the file shows that an image is still there, not just a name.
  auto image = OIIO::ImageInput::open(target.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->spec().width, 8);
}

TEST_F(OutputSavingTest, ADestinationThatRefusesEveryCopyTriesTenTimesThenFails) {
  const fs::path target = folder / "out" / "beauty0007.png";
  block(target);
  // The alternate names run from _alt_0 to _alt_4. Five tries at the original name and one at each
  // of these make the ten.
  for (int i = 0; i < 5; ++i)
    block(folder / "out" / ("beauty0007_alt_" + std::to_string(i) + ".png"));
  info.SetName(wide(target).c_str());
  try {
    WriteOutput(state, *bitmap, info, session);
    ADD_FAILURE() << "the save succeeded";
  } catch (const std::runtime_error& error) {
    // The error gives the name that was asked for, not the alternate tried last.
    EXPECT_EQ(error.what(), "Failed to save " + target.string() + ": Access is denied.");
  }
  // The wait grows by a second after each try, and the tenth failure is followed by a wait as
  // well. That is 55 seconds on the recorded clock and none in real time.
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000,
                                                      8000, 9000, 10000}));
  const std::vector<std::wstring> lines = status_lines();
  ASSERT_EQ(lines.size(), 20u);
  // The expected lines join the temp folder and the file name with a backslash, whatever
  // separators the folder itself has.
  const std::wstring local = wide(folder / "tmp") + L"\\beauty0007.png";
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(lines[2 * i],
              L"Attempt to move " + local + L" to destination failed: Access is denied.");
    EXPECT_EQ(lines[2 * i + 1], L"Waiting " + std::to_wstring(i + 1) + L" seconds to try again.");
  }
  // The render is not lost: it waits in the temp folder, and nothing is recorded.
  EXPECT_TRUE(fs::is_regular_file(folder / "tmp" / "beauty0007.png"));
  EXPECT_TRUE(state.writtenFiles.empty());
  // Nothing but the blocking folders stands in the output folder: no part of a copy.
  for (const auto& entry : fs::directory_iterator(folder / "out")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(OutputSavingTest, AMoveReplacesALinkAtTheDestinationWithTheWholeImage) {
  const fs::path target = folder / "out" / "beauty0007.png";
  const fs::path victim = folder / "victim.png";
  // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
  // the link is made.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, target);
  info.SetName(wide(target).c_str());
  WriteOutput(state, *bitmap, info, session);

  EXPECT_EQ(status_lines(), std::vector<std::wstring>{L"Saved image to " + wide(target)});
  // The link itself has to give way. Writing through it would leave the link in place and
  // overwrite victim.png, which the next check reads back.
  EXPECT_FALSE(fs::is_symlink(target));
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  auto image = OIIO::ImageInput::open(target.string());
  ASSERT_TRUE(image);
  std::vector<float> pixels(8 * 4 * 4);
  ASSERT_TRUE(image->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data()));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Every fourth value is alpha, which is 1; the colour channels are 0.5. The tolerance covers
    // the rounding of 0.5 to an integer channel in the file.
    EXPECT_NEAR(pixels[i], i % 4 == 3 ? 1.0f : 0.5f, 0.01f) << i;
  }
  // No stray copy beside it.
  for (const auto& entry : fs::directory_iterator(folder / "out")) {
    EXPECT_EQ(entry.path().filename(), "beauty0007.png");
  }
}

TEST_F(OutputSavingTest, WithoutAlternateNamesTheFailureComesAfterFiveTries) {
  state.allowAltOutput = false;
  const fs::path target = folder / "out" / "beauty0007.png";
  block(target);
  info.SetName(wide(target).c_str());
  EXPECT_THROW(WriteOutput(state, *bitmap, info, session), std::runtime_error);
  // Without alternates the tries stop after the five at the original name, again with a wait after
  // the last: 15 seconds in all.
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{1000, 2000, 3000, 4000, 5000}));
  EXPECT_FALSE(fs::exists(folder / "out" / "beauty0007_alt_0.png"));
}

TEST_F(OutputSavingTest, AnAlternateNameThatTakesTheCopyIsTheNameRecorded) {
  const fs::path target = folder / "out" / "beauty0007.png";
  block(target);
  block(folder / "out" / "beauty0007_alt_0.png");
  info.SetName(wide(target).c_str());
  WriteOutput(state, *bitmap, info, session);

  const fs::path saved = folder / "out" / "beauty0007_alt_1.png";
  // Five refused tries at the original name and one at _alt_0 make six waits; the seventh try, at
  // _alt_1, succeeds and needs none.
  EXPECT_EQ(clock.sleeps.size(), 6u);
  // Alternate names are built in Windows form.
  EXPECT_EQ(status_lines().back(), L"Saved image to " + NormalizePath(wide(saved)));
  EXPECT_EQ(state.writtenFiles, std::vector<std::wstring>{NormalizePath(wide(saved))});
  EXPECT_TRUE(fs::is_regular_file(saved));
  // A move to an alternate name clears the temp folder just as one to the original name does.
  EXPECT_FALSE(fs::exists(folder / "tmp" / "beauty0007.png"));
}

TEST_F(OutputSavingTest, ADestinationThatRecoversTakesTheOriginalName) {
  const fs::path target = folder / "out" / "beauty0007.png";
  block(target);
  clock.onSleep = [&](std::size_t count) {
    // The blocking folder goes during the second wait, so the third try finds the name free. It is
    // empty, so a plain remove is enough.
    if (count == 2) fs::remove(target);
  };
  info.SetName(wide(target).c_str());
  WriteOutput(state, *bitmap, info, session);
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{1000, 2000}));
  EXPECT_EQ(state.writtenFiles, std::vector<std::wstring>{wide(target)});
}

}  // namespace
}  // namespace brimvault
