// StartJob and EndJob through the dispatcher, on the example scenes loaded by the stand-in host.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/runtime/application.h"
#include "job/core/job_state.h"
#include "job/job_start.h"
#include "job_fixture.h"
#include "support/text.h"

namespace brimvault {
namespace {

using testing::JobFixture;

// Joins the folder macro and a file name into a wide path. Expected error texts use it too, so
// they quote the path in the same spelling that the command carries.
std::wstring scene_path(const char* name) {
  return to_wstring(std::string(BRIMVAULT_EXAMPLE_SCENES) + "/" + name);
}

// Binary mode keeps the bytes as given, without newline translation. The stream is a temporary
// that closes at the end of the statement, so the file is complete when the caller loads it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// True when every line of `lines` appears in `log`, as whole lines, in this order.
bool log_has_in_order(const std::string& log, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    // The first match decides: a hit in the middle of a longer line returns false without looking
    // further on. Index 0 counts as the start of a line.
    const std::size_t found = log.find(line + "\r\n", at);
    if (found == std::string::npos || (found > 0 && log[found - 1] != '\n')) return false;
    // Stops before the line's own line end, so the next search cannot match the same line again.
    // For "A\r\nB\r\n", A leaves `at` at 1, and B is then found at 3, right after the newline at
    // 2.
    at = found + line.size();
  }
  return true;
}

// One start: the scene and camera of the command, the error it may report, and log lines that must
// turn up in this order, with others allowed between them.
struct StartCase {
  const char* scene;
  const wchar_t* camera;
  std::wstring error;  ///< the ERROR line before the final reply; empty when the job starts
  std::vector<std::string> log;
};

class JobStartTest : public JobFixture {};

// The cases share the host but not the job: a new JobState per case keeps the settings and the
// running flag of one start out of the next.
TEST_F(JobStartTest, EachExampleSceneGivesItsRepliesAndLogLines) {
  // These lines mark how far the load got. The rejected scene is expected to log the first, the
  // failed load the second, and a successful load the third.
  const std::string loaded[] = {"Checking max file validity...", "Trying to load max file...",
                                "Successfully loaded the max file"};
  const StartCase cases[] = {
      {"demo.max",
       L"",
       L"",
       {"StartJob begin", "setting up gamma settings", "setting up default actions",
        "Not ignoring missing external file errors", "Not ignoring missing UVW cooridinate errors",
        "Not ignoring missing DLL errors", "Not ignoring missing XREF errors", loaded[0], loaded[1],
        loaded[2], "setting up gamma settings again, just to ensure they're set",
        "setting up default actions again, just to ensure they're set",
        "Not ignoring missing XREF errors", "Rendering viewport with camera: Camera01",
        "Sending success"}},
      {"demo.max", L"Camera01", L"", {loaded[2], "Sending success"}},
      {"view-only.max",
       L"",
       L"",
       {loaded[2], "Viewport is not a camera, so its current view will be rendered"}},
      // A locked viewport ignores the camera name, even one that names no node.
      {"locked-viewport.max",
       L"NoSuchCamera",
       L"",
       {loaded[2], "Viewport 1 is locked", "Rendering viewport with camera: Camera01"}},
      {"missing-camera.max",
       L"Camera01",
       L"ERROR: Scene does not contain render camera \"Camera01\"",
       {loaded[2], "Sending error", "Sending success"}},
      {"missing-xrefs.max",
       L"",
       L"ERROR: Missing XRef file: C:\\assets\\set_dressing.max",
       {loaded[1], "Sending error", "Sending success"}},
      {"not-a-scene.max",
       L"",
       L"ERROR: Invalid max file: \"" + scene_path("not-a-scene.max") + L"\"",
       {loaded[0], "Sending error", "Sending success"}},
      {"failed-load.max",
       L"",
       L"ERROR: Failed to load max file: \"" + scene_path("failed-load.max") + L"\"",
       {loaded[1], "LoadFromFile() returned failure", "Sending error", "Sending success"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.scene);
    JobState job;
    // The log grows over the whole test process, so its size before the command marks where this
    // case's lines begin.
    const std::size_t logStart = testing::log_text().size();
    const auto replies = run(job, L"StartJob," + scene_path(c.scene) + L"," + c.camera);
    std::vector<std::wstring> expected;
    // A failed start still sends the SUCCESS line after its ERROR line, so success gives one reply
    // and failure gives two.
    if (!c.error.empty()) expected.push_back(c.error);
    expected.push_back(L"SUCCESS Scene loaded successfully");
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(job.jobRunning, c.error.empty());
    EXPECT_TRUE(log_has_in_order(testing::log_text().substr(logStart), c.log));
    // Ending a job that is not running replies with an error, so only started jobs are ended.
    if (job.jobRunning) {
      EXPECT_EQ(run(job, L"EndJob"), std::vector<std::wstring>{L"SUCCESS"});
    }
  }
}

// Non-default values go in first so that the reset by StartJob shows: regionLeft must go from 10
// to 0 and the threshold from 0.7 to 0.1.
TEST_F(JobStartTest, ChoosesTheCameraOrViewAndResetsTheJobSettings) {
  state.regionRendering = true;
  state.regionLeft = 10;
  state.blackPixelThreshold = 0.7f;
  state.ignoreMissingDLLs = true;
  state.rendererClassB = true;
  std::size_t logStart = testing::log_text().size();
  // No session is passed to a direct call, so there are no replies to read; a failed start would
  // throw and end the test.
  StartJob(state, scene_path("locked-viewport.max"), L"");
  EXPECT_TRUE(state.viewportLocked);
  EXPECT_EQ(state.lockedViewportIndex, 1);
  // Views are compared by address: the job must hold the very view that the host returns for index
  // 1.
  EXPECT_EQ(state.renderView, host::application().GetViewExpByIndex(1));
  EXPECT_TRUE(log_has_in_order(testing::log_text().substr(logStart),
                               {"Got the locked viewport: " + hex_pointer(state.renderView)}));
  // The name is read through this pointer, so a null has to end the test here.
  ASSERT_NE(state.cameraNode, nullptr);
  EXPECT_EQ(std::wstring(state.cameraNode->GetName()), L"Camera01");
  EXPECT_FALSE(state.regionRendering);
  EXPECT_EQ(state.regionLeft, 0);
  EXPECT_FLOAT_EQ(state.blackPixelThreshold, 0.1f);
  EXPECT_TRUE(state.showFrameBuffer);
  EXPECT_TRUE(state.allowAltOutput);
  EXPECT_TRUE(state.ignoreMissingDLLs);  // the load policy persists across jobs
  EXPECT_FALSE(state.rendererClassB);
  EndJob(state);

  logStart = testing::log_text().size();
  // The state is reused, so the locked flag and the camera node of the first scene must not carry
  // over into this one, whose view is not a camera.
  StartJob(state, scene_path("view-only.max"), L"");
  EXPECT_FALSE(state.viewportLocked);
  EXPECT_EQ(state.renderView, &host::application().GetActiveViewExp());
  EXPECT_TRUE(log_has_in_order(testing::log_text().substr(logStart),
                               {"Got the active viewport: " + hex_pointer(state.renderView)}));
  EXPECT_EQ(state.cameraNode, nullptr);
}

// A class id has two halves and both must match. The last row joins the first half of the
// rendererClassC id to the second half of the rendererClassA id, so a check of one half alone
// would set a flag that should stay off.
TEST_F(JobStartTest, NotesTheKnownRendererClass) {
  const std::pair<const char*, bool JobState::*> renderers[] = {
      {R"(["0x52ad1c02", "0x112d2fbc"])", &JobState::rendererClassA},
      {R"(["0x73bab286", "0x77f8fd0c"])", &JobState::rendererClassB},
      {R"(["0x58f67d6c", "0x4fcf3bc3"])", &JobState::rendererClassC},
      {R"(["0x58f67d6c", "0x112d2fbc"])", nullptr},
  };
  for (const auto& [class_id, flag] : renderers) {
    SCOPED_TRACE(class_id);
    const std::string path = testing::log_folder() + "/renderer.max";
    write_text(path,
               std::string(R"({"brimvaultScene": 1, "renderer": {"classId": )") + class_id + "}}");
    JobState job;
    StartJob(job, to_wstring(path), L"");
    // The bools add up as integers, so 1 means that exactly one flag is set and 0 that none is;
    // the check below then tells which one.
    EXPECT_EQ(job.rendererClassA + job.rendererClassB + job.rendererClassC, flag ? 1 : 0);
    if (flag) {
      EXPECT_TRUE(job.*flag);
    }
    EndJob(job);
  }
}

TEST_F(JobStartTest, SecondStartFailsAfterTheResetAndTheFirstJobRunsOn) {
  run(L"StartJob," + scene_path("demo.max") + L",");
  run(L"RegionRendering,0,1,2,3,4,1");
  // Without this, the later check that the region is off would pass even if RegionRendering had
  // done nothing.
  ASSERT_TRUE(state.regionRendering);
  EXPECT_EQ(run(L"StartJob," + scene_path("view-only.max") + L","),
            (std::vector<std::wstring>{L"ERROR: StartJob called when job was already running.",
                                       L"SUCCESS Scene loaded successfully"}));
  EXPECT_TRUE(state.jobRunning);
  // The reset comes before the running check, so the refused start switches off the region of the
  // job that goes on, while that job's camera stays.
  EXPECT_FALSE(state.regionRendering);
  EXPECT_EQ(std::wstring(state.cameraNode->GetName()), L"Camera01");
}

TEST_F(JobStartTest, EndJobTwiceFailsTheSecondTime) {
  run(L"StartJob," + scene_path("demo.max") + L",");
  // Gives EndJob a non-null pointer to clear. It points at the job state and not at an effect, so
  // EndJob must not call through it.
  state.multipassEffect = reinterpret_cast<IMultiPassCameraEffect*>(&state);
  EXPECT_EQ(run(L"EndJob"), std::vector<std::wstring>{L"SUCCESS"});
  EXPECT_FALSE(state.jobRunning);
  EXPECT_EQ(state.multipassEffect, nullptr);
  // The running flag is already cleared, so EndJob reports the error, yet the closing SUCCESS is
  // sent all the same.
  EXPECT_EQ(
      run(L"EndJob"),
      (std::vector<std::wstring>{
          L"ERROR: EndJob called when consistency check flag jobRunning was not set", L"SUCCESS"}));
}

TEST_F(JobStartTest, AFaultInTheLoadBecomesGuardTextWithTheCrashReport) {
  const auto replies = run(L"StartJob," + scene_path("load-fault.max") + L",");
  // Both replies are indexed below, so a wrong count has to stop the test.
  ASSERT_EQ(replies.size(), 2u);
  const std::string error = to_string(replies[0]);
  // rfind with position 0 can match only at the start, which makes it a prefix test. Process
  // details follow in the report, so only its fixed parts are compared.
  EXPECT_EQ(error.rfind("ERROR: Trapped SEH Exception in LoadFromFile(): Access Violation\n"
                        "Process:  ",
                        0),
            0u)
      << error;
  // C0000005 is the Windows code for an access violation, and address 0 means a write through a
  // null pointer.
  EXPECT_NE(error.find("\nException Code:  C0000005\nWrite Address:  00000000\n"),
            std::string::npos)
      << error;
  EXPECT_EQ(replies[1], L"SUCCESS Scene loaded successfully");
  EXPECT_FALSE(state.jobRunning);
}

// One state serves all the cases: a failed start leaves jobRunning false, so the next one is not
// refused as already running.
TEST_F(JobStartTest, EachKindOfExceptionFromTheLoadGivesItsMessage) {
  struct LoadCase {
    const char* fault;
    std::string error;  ///< the ERROR line, before the scene path of the last case
    const char* logLine;
  };
  const LoadCase cases[] = {
      {"exception", "ERROR: Caught an exception in GetCOREInterface()->LoadFromFile(): load broke",
       "catch(std::exception& e) from LoadFromFile()"},
      {"maxException",
       "ERROR: Caught a MAXException in GetCOREInterface()->LoadFromFile(): load broke",
       "catch(MAXException& e) from LoadFromFile()"},
      {"foreignException", "ERROR: 3ds max crashed in GetCOREInterface()->LoadFromFile(): ",
       "catch(...) from LoadFromFile()"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string path = testing::log_folder() + "/load-" + c.fault + ".max";
    write_text(path, std::string(R"({"brimvaultScene": 1, "load": {"fault": ")") + c.fault +
                         R"(", "faultMessage": "load broke"}})");
    // An exception of unknown type has no text to read, so its message ends with the quoted scene
    // path, while the other two end with "load broke".
    const std::string error =
        c.error + (std::string(c.fault) == "foreignException" ? "\"" + path + "\"" : "");
    const std::size_t logStart = testing::log_text().size();
    EXPECT_EQ(run(L"StartJob," + to_wstring(path) + L","),
              (std::vector<std::wstring>{to_wstring(error), L"SUCCESS Scene loaded successfully"}));
    EXPECT_TRUE(log_has_in_order(testing::log_text().substr(logStart),
                                 {"Trying to load max file...", c.logLine, "Sending error"}));
    EXPECT_FALSE(state.jobRunning);
  }
}

TEST_F(JobStartTest, LoadsOrMergesThePathConfigurationBeforeTheScene) {
  const std::string config = testing::log_folder() + "/start.mxp";
  write_text(config, "[Directories]\nScenes=/scenes\n");
  // The switch and the path are set once for both rounds, so they must outlast the reset in
  // StartJob and the call to EndJob.
  state.usePathConfigFile = true;
  state.pathConfigFile = to_wstring(config);
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    state.mergePathConfigFile = merge;
    const std::size_t logStart = testing::log_text().size();
    StartJob(state, scene_path("demo.max"), L"");
    // The order is the point: the configuration line must fall between the default actions and the
    // validity check, so that the paths are in force before the scene is opened.
    EXPECT_TRUE(log_has_in_order(
        testing::log_text().substr(logStart),
        {"setting up default actions",
         (merge ? "Merging alternate path config file " : "Loading alternate path config file ") +
             config,
         "Checking max file validity..."}));
    // A job still running would make StartJob fail in the next round.
    EndJob(state);
  }
}

TEST_F(JobStartTest, ALockedViewportTheSceneDoesNotHaveFailsTheStart) {
  const std::string path = testing::log_folder() + "/no-view.max";
  // Asks for viewport 5 instead of the active view. The start must fail and name that number, not
  // fall back to another view.
  write_text(path, R"({"brimvaultScene": 1, "render": {"useActiveView": false, "lockedView": 5}})");
  EXPECT_EQ(run(L"StartJob," + to_wstring(path) + L","),
            (std::vector<std::wstring>{L"ERROR: Scene has no viewport 5 to render",
                                       L"SUCCESS Scene loaded successfully"}));
  EXPECT_FALSE(state.jobRunning);
}

}  // namespace
}  // namespace brimvault
