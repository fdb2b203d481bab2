// Whole sessions: the reference worker, the stand-in host and the module, as on a render node.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;

bool has_line(const std::string& text, const std::string& line) {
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
  EXPECT_EQ(execute(session_launch(case_session(kCases / "farm-lookups", folder))), 1)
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
  ASSERT_NE(refusing.port(), 0);
  ASSERT_NE(failing.port(), 0);
  ASSERT_NE(serving.port(), 0);
  const fs::path script = folder / "startup.ms";
  fixtures::write_file(script, "r1 = QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(refusing.port()) +
                                   " \"wrong-token\"\n"
                                   "r2 = QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(failing.port()) +
                                   " \"token-two\"\n"
                                   "r3 = QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(serving.port()) + " \"token-three\"\n");
  execute(host_script_launch(folder, script, false));

  EXPECT_NE(refusing.finish().find("rejected connection: bad token"), std::string::npos);
  const std::string failed = failing.finish();
  EXPECT_NE(failed.find("< ERROR: Exception caught in 3ds max: -- Runtime error: boom"),
            std::string::npos)
      << failed;
  const std::string served = serving.finish();
  EXPECT_TRUE(has_line(served, "< SUCCESS: again")) << served;

  const std::string logText = fixtures::read_file(log);
  EXPECT_NE(logText.find("Exception: simple_socket::receive: socket was disconnected while "
                         "reading header.\r\n"),
            std::string::npos)
      << logText;
  EXPECT_NE(logText.find("Exception: -- Runtime error: boom"), std::string::npos);
  EXPECT_EQ(logText.find("Already connected."), std::string::npos);
  EXPECT_NE(logText.find("Returning TRUE\r\n"), std::string::npos);
}

// A host whose startup script fails echoes the failing line, token and all: whatever the worker
// passes on or writes shows "[token]" in its place.
TEST_F(SessionE2E, AFailingStartupScriptShowsTheTokenHidden) {
  const std::string token = "7f3a9c1e5b2d46808e1d2c3b4a596877";
  const fs::path commands = temp.write("commands.txt", "EndJob\n");
  for (const bool toFile : {true, false}) {
    SCOPED_TRACE(toFile ? "to --host-output" : "to the worker's stderr");
    std::vector<std::string> args = {"session", "--timeout", "60", "--host", host_program(),
                                     "--token", token, "--host-arg=--eval",
                                     // The daemon's interface is gone, so its call fails.
                                     "--host-arg=QuorvaneUtil = 5", "--commands", commands.string(),
                                     "--transcript", (folder / "transcript.txt").string()};
    if (toFile) args.insert(args.end(), {"--host-output", (folder / "host.txt").string()});
    Launch launch = worker_launch(args);
    launch.tmp = folder;
    launch.output = folder / "stdout.txt";
    launch.errors = folder / "stderr.txt";
    EXPECT_EQ(execute(launch), 3);
    const std::string shown = fixtures::read_file(folder / (toFile ? "host.txt" : "stderr.txt"));
    EXPECT_NE(shown.find("-- In line 1: QuorvaneUtil.RunBrimvaultDaemon "), std::string::npos)
        << shown;
    EXPECT_NE(shown.find(" \"[token]\"\n"), std::string::npos) << shown;
    for (const char* name : {"host.txt", "stderr.txt", "stdout.txt", "transcript.txt"}) {
      const std::string text = fixtures::read_file(folder / name);
      EXPECT_EQ(text.find(token), std::string::npos) << name << ":\n" << text;
    }
    // Neither holds the token, so both follow the umask, for a farm's daemon to read.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const char* name : {"host.txt", "transcript.txt"}) {
      struct stat info {};
      ASSERT_EQ(::stat((folder / name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask) << name;
    }
  }
}

}  // namespace
}  // namespace brimvault::e2e
