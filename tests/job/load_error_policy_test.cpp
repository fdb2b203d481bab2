// The load-error policy and gamma: what reaches the host's default-action service and gamma
// manager, what is reported before a frame, and when StartJob applies them around the load.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/runtime/application.h"
#include "host/sdk/max.h"
#include "job/core/load_error_policy.h"
#include "job/job_start.h"
#include "job_fixture.h"
#include "support/text.h"

namespace brimvault {
namespace {

// The order matters: host_actions returns its values in it, so a row such as {5, 5, 1, 7} reads as
// external files, UVWs, DLLs, XREFs.
constexpr DWORD kTypes[] = {TYPE_MISSING_EXTERNAL_FILES, TYPE_MISSING_UVWS, TYPE_MISSING_DLL_FILES,
                            TYPE_MISSING_XREF_FILES};

std::vector<DWORD> host_actions() {
  std::vector<DWORD> actions;
  for (const DWORD type : kTypes) {
    // No expected row holds a 0, so a type for which the host writes nothing would show up as a
    // mismatch.
    DWORD action = 0;
    host::application().GetAction(type, action);
    actions.push_back(action);
  }
  return actions;
}

std::wstring scene_path(const char* name) {
  return to_wstring(std::string(BRIMVAULT_EXAMPLE_SCENES) + "/" + name);
}

class LoadErrorPolicyTest : public testing::JobFixture {
 protected:
  // The status lines ReportLoadErrorPolicy sends, without their notification prefix.
  std::vector<std::wstring> report() {
    // Reports with the fixture's state even when the policy was applied from another JobState. The
    // XREF case expects IGNORE although this state's flag is false, so the report follows the
    // host's actions and not the job's flags.
    ReportLoadErrorPolicy(state, session);
    // The marker goes out last on the same connection, so reading up to it collects the whole
    // report without knowing its length.
    session.send("--end--");
    std::vector<std::wstring> lines;
    for (const std::wstring& frame : peer.read_until("--end--")) {
      const std::wstring prefix = L"FUNCTION: STDOUT: MaxBrimvault: ";
      EXPECT_EQ(frame.rfind(prefix, 0), 0u) << to_string(frame);
      lines.push_back(frame.substr(prefix.size()));
    }
    return lines;
  }
};

TEST_F(LoadErrorPolicyTest, FlagsBecomeHostActionsLogLinesAndReport) {
  struct PolicyCase {
    bool JobState::*flag;
    std::vector<DWORD> actions;
    const char* logLine;
    std::vector<std::wstring> report;
  };
  // An ignored type gets action 1, otherwise 5, or 7 for XREFs. The null flag is the baseline with
  // nothing ignored, and its log text covers four lines in a row. An empty report means that the
  // report is not compared.
  const PolicyCase cases[] = {
      {nullptr,
       {5, 5, 5, 7},
       "Not ignoring missing external file errors\r\nNot ignoring missing UVW cooridinate "
       "errors\r\nNot ignoring missing DLL errors\r\nNot ignoring missing XREF errors\r\n",
       {L"Checking default actions", L"  TYPE_MISSING_EXTERNAL_FILES = FAIL",
        L"  TYPE_MISSING_UVWS = FAIL", L"  TYPE_MISSING_DLL_FILES = FAIL",
        L"  TYPE_MISSING_XREF_FILES = FAIL"}},
      {&JobState::ignoreMissingXREFs,
       {5, 5, 5, 1},
       "Ignoring missing XREF errors\r\n",
       {L"Checking default actions", L"  TYPE_MISSING_EXTERNAL_FILES = FAIL",
        L"  TYPE_MISSING_UVWS = FAIL", L"  TYPE_MISSING_DLL_FILES = FAIL",
        L"  TYPE_MISSING_XREF_FILES = IGNORE"}},
      {&JobState::ignoreMissingExternalFiles,
       {1, 5, 5, 7},
       "Ignoring missing external file errors",
       {}},
      {&JobState::ignoreMissingUVWs, {5, 1, 5, 7}, "Ignoring missing UVW cooridinate errors", {}},
      {&JobState::ignoreMissingDLLs, {5, 5, 1, 7}, "Ignoring missing DLL errors", {}},
  };
  for (const PolicyCase& c : cases) {
    JobState job;
    if (c.flag) job.*c.flag = true;
    const std::size_t logStart = testing::log_text().size();
    ApplyLoadErrorPolicy(job);
    EXPECT_EQ(host_actions(), c.actions);
    // The search starts at this case's part of the log. It is case-sensitive, so "Ignoring missing
    // DLL errors" does not match inside "Not ignoring missing DLL errors".
    EXPECT_NE(testing::log_text().find(c.logLine, logStart), std::string::npos) << c.logLine;
    if (!c.report.empty()) {
      EXPECT_EQ(report(), c.report);
    }
  }
}

TEST_F(LoadErrorPolicyTest, GammaReachesTheHostOnlyWhenCorrectionIsOn) {
  // The gamma manager outlives a single test, so known values go in first; with correction off,
  // ApplyGamma must leave them at 2.2.
  gammaMgr.Enable(FALSE);
  gammaMgr.SetFileInGamma(2.2f);
  gammaMgr.SetFileOutGamma(2.2f);
  state.gammaIn = 1.8f;
  state.gammaOut = 2.4f;
  ApplyGamma(state);
  EXPECT_FALSE(gammaMgr.IsEnabled());
  EXPECT_FLOAT_EQ(gammaMgr.GetFileInGamma(), 2.2f);

  state.gammaCorrection = true;
  ApplyGamma(state);
  EXPECT_TRUE(gammaMgr.IsEnabled());
  EXPECT_FLOAT_EQ(gammaMgr.GetFileInGamma(), 1.8f);
  EXPECT_FLOAT_EQ(gammaMgr.GetFileOutGamma(), 2.4f);
}

TEST_F(LoadErrorPolicyTest, StartJobAppliesPolicyAndGammaBeforeAndAfterTheLoad) {
  // Before the load: ignored XREFs record no message, so the job starts; a failed load still
  // leaves the job's gamma and path configuration in force.
  state.ignoreMissingXREFs = true;
  // The same scene fails to start when missing XREFs are not ignored.
  StartJob(state, scene_path("missing-xrefs.max"), L"");
  EXPECT_TRUE(state.jobRunning);
  // A job still running would make the next StartJob throw for that reason and not for the failed
  // load.
  EndJob(state);

  const std::string config = testing::log_folder() + "/paths.mxp";
  std::ofstream(config) << "[Directories]\nScenes=/scenes\n";
  state.usePathConfigFile = true;
  state.pathConfigFile = to_wstring(config);
  state.gammaCorrection = true;
  state.gammaIn = 1.5f;
  state.gammaOut = 1.7f;
  EXPECT_THROW(StartJob(state, scene_path("failed-load.max"), L""), std::runtime_error);
  EXPECT_FLOAT_EQ(gammaMgr.GetFileInGamma(), 1.5f);
  EXPECT_EQ(IPathConfigMgr::GetPathConfigMgr()->GetEntry(L"Directories", L"Scenes"), L"/scenes");

  // After the load: the job's settings win over those the scene brings along.
  const std::string scene = testing::log_folder() + "/gamma.max";
  // The scene's gamma differs from the job's in the switch and in both values, so it is clear
  // which of the two was applied last.
  std::ofstream(scene) << R"({"brimvaultScene": 1, "gamma": {"enabled": false, "fileIn": 2.6,
                              "fileOut": 2.8}})";
  state.ignoreMissingXREFs = false;
  state.ignoreMissingDLLs = true;
  StartJob(state, to_wstring(scene), L"");
  EXPECT_TRUE(gammaMgr.IsEnabled());
  EXPECT_FLOAT_EQ(gammaMgr.GetFileInGamma(), 1.5f);
  EXPECT_FLOAT_EQ(gammaMgr.GetFileOutGamma(), 1.7f);
  // The earlier starts set the XREF action to 1; the 7 shows that a start writes all four actions
  // again and does not only add ignored ones.
  EXPECT_EQ(host_actions(), (std::vector<DWORD>{5, 5, 1, 7}));
}

}  // namespace
}  // namespace brimvault
