// Whole sessions: the reference worker, the stand-in host and the module, as on a render node.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

int CountLinesStarting(const std::string& text, const std::string& start) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.starts_with(start) ? 1 : 0;
  return count;
}

class SessionE2E : public ::testing::Test {
 protected:
  // A failed test keeps its folder (transcripts, log, host output) for a look.
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder);
  }

  fs::path folder = MakeFolder();
  fs::path log = folder / "brimvault.log";
};

TEST_F(SessionE2E, ServesCommandsSettingsAndScriptsWithFarmLookups) {
  WriteFile(folder / "job.json", R"({
    "jobInfo": {"Name": "demo job"},
    "submitInfo": {"Frames": "1-10", "Files": ["a.max", "b.max"]},
    "auxFiles": ["C:/aux/one.txt"],
    "pathMapping": [{"from": "C:/scenes/", "to": "/mnt/scenes/"}]
  })");
  const fs::path returnsText = folder / "returns_text.ms";
  const fs::path returnsTrue = folder / "returns_true.ms";
  WriteFile(returnsText, "\"from file\"\n");
  WriteFile(returnsTrue, "QuorvaneUtil.CurrentFrame == 3\n");
  const std::string lookups =
      "QuorvaneUtil.SetTitle \\\"e2e\\\"; QuorvaneUtil.SetProgress 25.0; "
      "QuorvaneUtil.LogMessage \\\"hello\\\"; QuorvaneUtil.WarnMessage \\\"careful\\\"; "
      "(QuorvaneUtil.GetJobInfoEntry \\\"Name\\\") + \\\"|\\\" + "
      "((QuorvaneUtil.GetJobInfoEntry \\\"Missing\\\") as string) + \\\"|\\\" + "
      "(QuorvaneUtil.GetSubmitInfoEntry \\\"Frames\\\") + \\\"|\\\" + "
      "((QuorvaneUtil.GetSubmitInfoEntryElementCount \\\"Files\\\") as string) + \\\"|\\\" + "
      "((QuorvaneUtil.GetSubmitInfoEntryElementCount \\\"None\\\") as string) + \\\"|\\\" + "
      "(QuorvaneUtil.GetSubmitInfoEntryElement 1 \\\"Files\\\") + \\\"|\\\" + "
      "(QuorvaneUtil.GetAuxFilename 0) + \\\"|\\\" + "
      "((QuorvaneUtil.GetAuxFilename 5) as string) + \\\"|\\\" + "
      "(QuorvaneUtil.GetPathMappedFilename \\\"C:/scenes/a.max\\\") + \\\"|\\\" + "
      "(QuorvaneUtil.CurrentFrame as string) + \\\"|\\\" + "
      "(QuorvaneUtil.CurrentTask as string) + \\\"|\\\" + QuorvaneUtil.PluginsFolder + \\\"|\\\" + "
      "QuorvaneUtil.JobsDataFolder + \\\"|\\\" + QuorvaneUtil.TempFolder + \\\"|\\\" + "
      "QuorvaneUtil.SceneFileName + QuorvaneUtil.SceneFilePath + \\\"|\\\" + "
      "((QuorvaneUtil.GetOutputFilename 0) as string)";
  const std::string commands =
      "SlaveFolders,C:/data,C:/plugins\n"
      "TempFolder,C:/temp\n"
      "SlaveFolders,C:/data\n"
      "FrameNumberBase,x\n"
      "RenderTask\n"
      "RenderTask,abc\n"
      "RenderTask,12\n"
      "CurrentTask,1,2\n"
      "CurrentTask,x\n"
      "CurrentTask,4\n"
      "renderTask,1\n"
      "CONTINUE\n"
      "ExecuteStringScript,7,\"" +
      lookups +
      "\"\n"
      "ExecuteMaxScriptFile," +
      returnsText.string() +
      ",maybe,0,false\n"
      "ExecuteMaxScriptFile," +
      returnsText.string() +
      ",TRUE,abc,false\n"
      "ExecuteMaxScriptFile," +
      returnsText.string() +
      ",false,0,true\n"
      "ExecuteMaxScriptFile," +
      returnsText.string() +
      ",false,0,false\n"
      "ExecuteMaxScriptFile," +
      returnsTrue.string() +
      ",true,3,false\n"
      "ExecuteMaxScriptFile," +
      returnsTrue.string() +
      ",false,0,maybe\n"
      "ExecuteMaxScriptFile," +
      returnsTrue.string() +
      ",true,3,true\n"
      // A session cannot be started from inside one.
      "ExecuteStringScript,0,\"(QuorvaneUtil.RunBrimvaultDaemon 1 \\\"x\\\") as string\"\n";
  WriteFile(folder / "commands.txt", commands);
  const fs::path transcriptFile = folder / "transcript.txt";
  const std::string command = "TMP=" + ShellQuoted(folder) + " " + ShellQuoted(BRIMVAULT_WORKER) +
                              " session --timeout 60 --host " + ShellQuoted(BRIMVAULT_HOST) +
                              " --commands " + ShellQuoted(folder / "commands.txt") +
                              " --job-info " + ShellQuoted(folder / "job.json") + " --transcript " +
                              ShellQuoted(transcriptFile) + " --host-output " +
                              ShellQuoted(folder / "host.txt") + " > /dev/null";
  // Status 1: the session ran to its end and some commands were answered with errors.
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << ReadFile(folder / "host.txt");
  const std::string transcript = ReadFile(transcriptFile);
  SCOPED_TRACE(transcript);

  const std::vector<std::string> expected = {
      "ERROR: SlaveFolders: Expected 2 parameters, got 1",
      "ERROR: FrameNumberBase: Parameter 1, \"x\", is not a valid value for frame number base.",
      "ERROR: RenderTask: Expected 1 parameter, got 0",
      "ERROR: RenderTask: Parameter 1 , \"abc\", is not a valid frame number.",
      "ERROR: RenderTask: Called without being in a job.",
      "ERROR: CurrentTask: Expected 1 parameter, got 2",
      "ERROR: CurrentTask: Parameter 1 , \"x\", is not a valid task number.",
      "ERROR: Unexpected command \"renderTask\" received.",
      "FUNCTION: SETTITLE e2e",
      "FUNCTION: PROGRESS 25",
      "FUNCTION: STDOUT: hello",
      "FUNCTION: WARN: careful",
      "FUNCTION: GETJOBINFOENTRY Name",
      "FUNCTION: GETSUBMITINFOENTRYELEMENT 1,Files",
      "FUNCTION: GETAUXFILE 5",
      "FUNCTION: GETPATHMAPPEDFILENAME C:/scenes/a.max",
      "SUCCESS: demo job|undefined|1-10|2|0|b.max|C:/aux/one.txt|undefined|/mnt/scenes/a.max|7|4|"
      "C:\\plugins|C:\\data|C:\\temp||undefined",
      "ERROR: ExecuteMaxScriptFile: Parameter 1 specifies whether or not to set the current "
      "frame. It must be 'true' or 'false'. Value received was: 'maybe'.",
      "ERROR: ExecuteMaxScriptFile: Parameter 2 specifies the current frame (it is ignored if "
      "parameter 1 is false). This value must be an integer. Value received was: 'abc'.",
      "SUCCESS: from file",
      "ERROR: ExecuteMaxScriptFile: Script did not return success. Returned value was: from "
      "file.",
      "SUCCESS",
      "ERROR: ExecuteMaxScriptFile: Parameter 3 specifies whether or not to return the value of "
      "the MaxScript execution as a string. It must be 'true' or 'false'. Value received was: "
      "'maybe'.",
      "ERROR: ExecuteMaxScriptFile: Requested a return string, but the script did not return a "
      "string. Value received was: 'true'.",
      "SUCCESS: false",
  };
  for (const std::string& line : expected) {
    EXPECT_TRUE(HasLine(transcript, "< " + line)) << line;
  }
  // The handshake: the token (hidden by the worker), the greeting, the build stamp.
  EXPECT_EQ(transcript.find("< [token]\n> QuorvaneStartup\n< Brimvault "), 0u);
  EXPECT_EQ(transcript.find("Incompatible"), std::string::npos);
  // Settings that succeed, CurrentTask with a number and CONTINUE answer nothing.
  EXPECT_EQ(CountLinesStarting(transcript, "< ERROR: SlaveFolders"), 1);
  EXPECT_EQ(CountLinesStarting(transcript, "< ERROR: CurrentTask"), 2);
  EXPECT_EQ(transcript.find("\"CONTINUE\""), std::string::npos);

  const std::string logText = ReadFile(log);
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
  WriteFile(script, "r1 = QuorvaneUtil.RunBrimvaultDaemon " + std::to_string(refusing.Port()) +
                        " \"wrong-token\"\n"
                        "r2 = QuorvaneUtil.RunBrimvaultDaemon " +
                        std::to_string(failing.Port()) +
                        " \"token-two\"\n"
                        "r3 = QuorvaneUtil.RunBrimvaultDaemon " +
                        std::to_string(serving.Port()) + " \"token-three\"\n");
  const std::string command = "TMP=" + ShellQuoted(folder) + " " + ShellQuoted(BRIMVAULT_HOST) +
                              " --script " + ShellQuoted(script) + " > " +
                              ShellQuoted(folder / "host.txt") + " 2>&1";
  std::system(command.c_str());

  EXPECT_NE(refusing.Finish().find("rejected connection: bad token"), std::string::npos);
  const std::string failed = failing.Finish();
  EXPECT_NE(failed.find("< ERROR: Exception caught in 3ds max: -- Runtime error: boom"),
            std::string::npos)
      << failed;
  const std::string served = serving.Finish();
  EXPECT_TRUE(HasLine(served, "< SUCCESS: again")) << served;

  const std::string logText = ReadFile(log);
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
