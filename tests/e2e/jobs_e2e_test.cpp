// Jobs end to end: StartJob and EndJob of the example scenes through the reference worker, the
// stand-in host and the module, faults trapped under the session guard, and the debugging
// functions from a host script.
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

// The host traps the faults these tests raise; under the sanitizers it must get them first.
const std::string kSanitizerOptions =
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
    "allow_user_segv_handler=1:detect_leaks=0 "
    "UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 ";

const std::string kScenes = BRIMVAULT_EXAMPLE_SCENES;

std::string Scene(const char* name) {
  return kScenes + "/" + name;
}

// The messages the worker received after the build stamp, with their further lines joined back.
std::vector<std::string> Received(const std::string& transcript) {
  std::vector<std::string> messages;
  std::istringstream lines(transcript);
  bool stampSeen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("< Brimvault ", 0) == 0 && !stampSeen) {
      stampSeen = true;
    } else if (stampSeen && line.rfind("< ", 0) == 0) {
      messages.push_back(line.substr(2));
    } else if (stampSeen && line.rfind("<+ ", 0) == 0 && !messages.empty()) {
      messages.back() += "\n" + line.substr(3);
    }
  }
  return messages;
}

// True when every line of `lines` appears in `log`, as whole lines, in this order.
bool LogHasInOrder(const std::string& log, const std::vector<std::string>& lines) {
  const std::string text = "\n" + log;
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find("\n" + line + "\r\n", at);
    if (found == std::string::npos) return false;
    at = found + line.size();
  }
  return true;
}

class JobsE2E : public ::testing::Test {
 protected:
  JobsE2E() : folder(MakeFolder()), transcriptFile(folder / "transcript.txt") {}
  ~JobsE2E() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Runs a whole session of `commands` with a launched host; returns the worker's exit status.
  int RunSession(const std::string& commands) {
    WriteFile(folder / "commands.txt", commands);
    const std::string command =
        kSanitizerOptions + "TMP=" + ShellQuoted(folder) + " " + ShellQuoted(BRIMVAULT_WORKER) +
        " session --timeout 60 --host " + ShellQuoted(BRIMVAULT_HOST) + " --commands " +
        ShellQuoted(folder / "commands.txt") + " --transcript " + ShellQuoted(transcriptFile) +
        " --host-output " + ShellQuoted(folder / "host.txt") + " > /dev/null";
    return WEXITSTATUS(std::system(command.c_str()));
  }

  fs::path folder;
  fs::path transcriptFile;
};

TEST_F(JobsE2E, StartJobAndEndJobOfEachExampleScene) {
  const std::string commands = "StartJob," + Scene("demo.max") +
                               ",\n"
                               "EndJob\n"
                               "StartJob," +
                               Scene("view-only.max") +
                               ",\n"
                               "EndJob\n"
                               "StartJob," +
                               Scene("locked-viewport.max") +
                               ",NoSuchCamera\n"
                               "EndJob\n"
                               "StartJob," +
                               Scene("missing-camera.max") +
                               ",Camera01\n"
                               "StartJob," +
                               Scene("missing-xrefs.max") +
                               ",\n"
                               "StartJob," +
                               Scene("not-a-scene.max") +
                               ",\n"
                               "StartJob," +
                               Scene("load-fault.max") +
                               ",\n"
                               "StartJob," +
                               Scene("failed-load.max") +
                               ",\n"
                               "StartJob," +
                               Scene("demo.max") +
                               ",Camera01\n"
                               "StartJob," +
                               Scene("view-only.max") +
                               ",\n"
                               "EndJob\n"
                               "EndJob\n";
  EXPECT_EQ(RunSession(commands), 1) << ReadFile(folder / "host.txt");
  const std::string transcript = ReadFile(transcriptFile);
  SCOPED_TRACE(transcript);

  const std::string loaded = "SUCCESS Scene loaded successfully";
  std::vector<std::string> received = Received(transcript);
  ASSERT_EQ(received.size(), 22u);
  const std::string fault = received[12];
  received[12] = fault.substr(0, fault.find('\n'));
  const std::vector<std::string> expected = {
      loaded,
      "SUCCESS",
      loaded,
      "SUCCESS",
      loaded,
      "SUCCESS",
      "ERROR: Scene does not contain render camera \"Camera01\"",
      loaded,
      "ERROR: Missing XRef file: C:\\assets\\set_dressing.max",
      loaded,
      "ERROR: Invalid max file: \"" + Scene("not-a-scene.max") + "\"",
      loaded,
      "ERROR: Trapped SEH Exception in LoadFromFile(): Access Violation",
      loaded,
      "ERROR: Failed to load max file: \"" + Scene("failed-load.max") + "\"",
      loaded,
      loaded,
      "ERROR: StartJob called when job was already running.",
      loaded,
      "SUCCESS",
      "ERROR: EndJob called when consistency check flag jobRunning was not set",
  };
  EXPECT_EQ(std::vector<std::string>(received.begin(), received.end() - 1), expected);
  EXPECT_EQ(received.back(), "SUCCESS");
  EXPECT_EQ(fault.find("\nProcess:  "), received[12].size()) << fault;
  EXPECT_NE(fault.find("\nModule:  "), std::string::npos);
  EXPECT_NE(fault.find("\nException Code:  C0000005\nWrite Address:  00000000\n"),
            std::string::npos);
  EXPECT_NE(fault.find("\nCall Stack:\n"), std::string::npos);

  const std::string log = ReadFile(folder / "brimvault.log");
  EXPECT_TRUE(LogHasInOrder(log, {"Rendering viewport with camera: Camera01",
                                  "Viewport is not a camera, so its current view will be rendered",
                                  "Viewport 1 is locked", "Sending error",
                                  "LoadFromFile() returned failure", "Sending success"}))
      << log;
}

TEST_F(JobsE2E, LoadErrorActionsAndGammaReachTheHostBeforeAndAfterTheLoad) {
  const std::string commands = "GammaCorrection,1.8,2.2\nIgnoreMissingXREFs\nStartJob," +
                               Scene("missing-xrefs.max") + ",\nEndJob\n";
  EXPECT_EQ(RunSession(commands), 0) << ReadFile(folder / "host.txt");
  const std::string transcript = ReadFile(transcriptFile);
  EXPECT_EQ(Received(transcript),
            (std::vector<std::string>{"SUCCESS Scene loaded successfully", "SUCCESS"}))
      << transcript;
  const std::string log = ReadFile(folder / "brimvault.log");
  const std::string policy[] = {"Not ignoring missing external file errors",
                                "Not ignoring missing UVW cooridinate errors",
                                "Not ignoring missing DLL errors", "Ignoring missing XREF errors"};
  EXPECT_TRUE(LogHasInOrder(
      log, {"StartJob begin", "setting up gamma settings", "setting up default actions", policy[0],
            policy[1], policy[2], policy[3], "Checking max file validity...",
            "Trying to load max file...", "Successfully loaded the max file",
            "setting up gamma settings again, just to ensure they're set",
            "setting up default actions again, just to ensure they're set", policy[0], policy[1],
            policy[2], policy[3], "Sending success"}))
      << log;
}

TEST_F(JobsE2E, AFaultUnderTheSessionGuardEndsTheSessionAndTheHostServesTheNext) {
  StandingWorker faulting(folder, "faulting", "token-one",
                          "ExecuteStringScript,0,\"testHook_AccessViolation()\"\n"
                          "ExecuteStringScript,0,\"\\\"never\\\"\"\n");
  StandingWorker serving(folder, "serving", "token-two",
                         "ExecuteStringScript,0,\"\\\"again\\\"\"\n");
  ASSERT_NE(faulting.Port(), 0);
  ASSERT_NE(serving.Port(), 0);
  const fs::path script = folder / "startup.ms";
  WriteFile(script, "print (QuorvaneUtil.RunBrimvaultDaemon " + std::to_string(faulting.Port()) +
                        " \"token-one\")\nprint (QuorvaneUtil.RunBrimvaultDaemon " +
                        std::to_string(serving.Port()) + " \"token-two\")\n");
  const std::string command = kSanitizerOptions + "TMP=" + ShellQuoted(folder) + " " +
                              ShellQuoted(BRIMVAULT_HOST) + " --script " + ShellQuoted(script) +
                              " > " + ShellQuoted(folder / "host.txt") + " 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
  EXPECT_EQ(ReadFile(folder / "host.txt"), "false\ntrue\n");

  const std::string faulted = faulting.Finish();
  const std::vector<std::string> received = Received(faulted);
  ASSERT_EQ(received.size(), 2u) << faulted;
  EXPECT_EQ(received[0], "STARTED");
  const std::string heading =
      "ERROR: SEH exception: SEH Exception trapped in 3ds max: Access Violation\nProcess:  ";
  EXPECT_EQ(received[1].rfind(heading, 0), 0u) << received[1];
  EXPECT_NE(received[1].find("\nException Code:  C0000005\nWrite Address:  00000000\n"),
            std::string::npos);
  EXPECT_NE(faulted.find("- the host ended the session"), std::string::npos);
  EXPECT_EQ(faulted.find("never"), std::string::npos);

  EXPECT_EQ(Received(serving.Finish()), (std::vector<std::string>{"STARTED", "SUCCESS: again"}));
  const std::string log = ReadFile(folder / "brimvault.log");
  EXPECT_TRUE(LogHasInOrder(log, {"SEH exception caught", "Returning TRUE"})) << log;
}

TEST_F(JobsE2E, DebugFunctionsStartAndEndJobsFromAScript) {
  const fs::path script = folder / "debug.ms";
  WriteFile(script,
            "print (QuorvaneUtil.Debug_EndJob())\n"
            "print (QuorvaneUtil.Debug_StartJob @\"" +
                Scene("demo.max") +
                "\" \"\")\n"
                "print (QuorvaneUtil.Debug_EndJob())\n"
                "try (QuorvaneUtil.Debug_StartJob @\"" +
                Scene("not-a-scene.max") +
                "\" \"\") catch (print (getCurrentException()))\n"
                "try (QuorvaneUtil.Debug_StartJob @\"" +
                Scene("load-fault.max") + "\" \"\") catch (print (getCurrentException()))\n");
  const std::string command = kSanitizerOptions + "TMP=" + ShellQuoted(folder) + " " +
                              ShellQuoted(BRIMVAULT_HOST) + " --script " + ShellQuoted(script) +
                              " > " + ShellQuoted(folder / "host.txt") + " 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
  // A failed start raises its message as a host exception; a failed end prints and answers false.
  EXPECT_EQ(ReadFile(folder / "host.txt"),
            "Exception: EndJob called when consistency check flag jobRunning was not set\n"
            "false\ntrue\ntrue\n"
            "\"Runtime error: Invalid max file: \\\"" +
                Scene("not-a-scene.max") +
                "\\\"\"\n"
                "\"Runtime error: Trapped SEH Exception in LoadFromFile(): Access Violation\"\n");
  EXPECT_TRUE(LogHasInOrder(ReadFile(folder / "brimvault.log"),
                            {"EndJob called when consistency check flag jobRunning was not set",
                             "Rendering viewport with camera: Camera01"}));
}

}  // namespace
}  // namespace brimvault::e2e
