// Whole sessions: the reference worker, the stand-in host and the module, as on a render node.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

const fs::path kCases = BRIMVAULT_E2E_CASES;

class SessionE2E : public ::testing::Test {
 protected:
  // A failed test keeps its folder (transcripts, log, host output) for a look.
  const fixtures::TempFolder temp;
  const fs::path folder = temp.path();
  const fs::path log = folder / "brimvault.log";
};

TEST_F(SessionE2E, ServesCommandsSettingsAndScriptsWithFarmLookups) {
  // The case folder holds the commands, the job info and the transcript they must give.
  // Status 1: the session ran to its end and some commands were answered with errors.
  EXPECT_EQ(Execute(SessionLaunch(CaseSession(kCases / "farm-lookups", folder))), 1)
      << fixtures::read_file(folder / "host.txt");

  const std::string logText = fixtures::read_file(log);
  EXPECT_NE(logText.find("Got command: CONTINUE\r\n"), std::string::npos);
  EXPECT_NE(logText.find("Warning: ignoring CONTINUE statement\r\n"), std::string::npos);
  EXPECT_NE(logText.find("RunBrimvaultDaemon() was executed while the daemon is already "
                         "running.\r\n"),
            std::string::npos);
  EXPECT_NE(logText.find("Returning TRUE\r\n"), std::string::npos);
}

TEST_F(SessionE2E, RefusedTokenAndFailedSessionLeaveTheHostAbleToServeAgain) {
  StandingWorker refusing(folder, "refusing", "right-token", "");
  StandingWorker failing(folder, "failing", "token-two",
                         "ExecuteStringScript,0,\"QuorvaneUtil.FailRender \\\"boom\\\"\"\n");
  StandingWorker serving(folder, "serving", "token-three",
                         "ExecuteStringScript,0,\"\\\"again\\\"\"\n");
  ASSERT_NE(refusing.Port(), 0);
  ASSERT_NE(failing.Port(), 0);
  ASSERT_NE(serving.Port(), 0);
  const fs::path script = folder / "startup.ms";
  fixtures::write_file(script, "r1 = QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(refusing.Port()) +
                                   " \"wrong-token\"\n"
                                   "r2 = QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(failing.Port()) +
                                   " \"token-two\"\n"
                                   "r3 = QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(serving.Port()) + " \"token-three\"\n");
  Execute(HostScriptLaunch(folder, script, false));

  EXPECT_NE(refusing.Finish().find("rejected connection: bad token"), std::string::npos);
  const std::string failed = failing.Finish();
  EXPECT_NE(failed.find("< ERROR: Exception caught in 3ds max: -- Runtime error: boom"),
            std::string::npos)
      << failed;
  const std::string served = serving.Finish();
  EXPECT_TRUE(HasLine(served, "< SUCCESS: again")) << served;

  const std::string logText = fixtures::read_file(log);
  EXPECT_NE(logText.find("Exception: simple_socket::receive: socket was disconnected while "
                         "reading header.\r\n"),
            std::string::npos)
      << logText;
  EXPECT_NE(logText.find("Exception: -- Runtime error: boom"), std::string::npos);
  EXPECT_EQ(logText.find("Already connected."), std::string::npos);
  EXPECT_NE(logText.find("Returning TRUE\r\n"), std::string::npos);
}

}  // namespace
}  // namespace brimvault::e2e
