// Jobs end to end: StartJob and EndJob of the example scenes through the reference worker, the
// stand-in host and the module, faults trapped under the session guard, and the debugging
// functions from a host script.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::e2e {
namespace {

namespace fs = std::filesystem;

// Both folders come in as macros that have to be defined when this file is compiled; nothing here
// falls back to another place.
const fs::path kCases = BRIMVAULT_E2E_CASES;
const std::string kScenes = BRIMVAULT_EXAMPLE_SCENES;

// Returns a string, not a path, because the result is spliced into script text and into the exact
// host output the debug test expects.
std::string scene(const char* name) {
  return kScenes + "/" + name;
}

// True when every line of `lines` appears in `log`, as whole lines, in this order.
bool log_has_in_order(const std::string& log, const std::vector<std::string>& lines) {
  // The newline put in front lets the first line of the log match the same pattern as every later
  // one. The pattern also asks for "\r\n" at the end, so text that is merely part of a longer line
  // does not count.
  const std::string text = "\n" + log;
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find("\n" + line + "\r\n", at);
    if (found == std::string::npos) return false;
    // Moves to the last character of the matched line, not past its "\r\n", because that "\n" is
    // also the start of the next line's pattern. With the log "ab\r\ncd\r\n", "ab" is found at 0,
    // the search goes on from 2, and "cd" is found at 4. A line listed twice must therefore stand
    // in the log twice.
    at = found + line.size();
  }
  return true;
}

// GoogleTest builds a new fixture for each test, so each one has an empty folder of its own, and
// the host.txt and brimvault.log it reads there come from its own run.
class JobsE2E : public ::testing::Test {
 protected:
  // Runs the session of the case folder `name`, whose transcript is the case's to check;
  // returns the worker's exit status.
  int run_case(const std::string& name) {
    return execute(session_launch(case_session(kCases / name, folder)));
  }

  // Must stay above `folder`: members are initialised in the order they are declared, and `folder`
  // is taken from this one.
  const fixtures::TempFolder temp;
  const fs::path folder = temp.path();
};

TEST_F(JobsE2E, StartJobAndEndJobOfEachExampleScene) {
  // The case ends with status 1, yet the log goes on from a failed load to "Sending success": an
  // error reply does not keep later work in the session from being done.
  EXPECT_EQ(run_case("example-scenes"), 1) << fixtures::read_file(folder / "host.txt");
  const std::string log = fixtures::read_file(folder / "brimvault.log");
  EXPECT_TRUE(log_has_in_order(
      log,
      {"Rendering viewport with camera: Camera01",
       "Viewport is not a camera, so its current view will be rendered", "Viewport 1 is locked",
       "Sending error", "LoadFromFile() returned failure", "Sending success"}))
      << log;
}

TEST_F(JobsE2E, LoadErrorActionsAndGammaReachTheHostBeforeAndAfterTheLoad) {
  EXPECT_EQ(run_case("load-error-actions"), 0) << fixtures::read_file(folder / "host.txt");
  const std::string log = fixtures::read_file(folder / "brimvault.log");
  // Kept in one array because the same four lines are expected twice, in this order and spelled
  // exactly as the log spells them.
  const std::string policy[] = {"Not ignoring missing external file errors",
                                "Not ignoring missing UVW cooridinate errors",
                                "Not ignoring missing DLL errors", "Ignoring missing XREF errors"};
  // The search never goes back, so the second group of policy lines has to be found after
  // "Successfully loaded the max file". If the settings were made just once, before the load, the
  // check would fail.
  EXPECT_TRUE(log_has_in_order(
      log, {"StartJob begin", "setting up gamma settings", "setting up default actions", policy[0],
            policy[1], policy[2], policy[3], "Checking max file validity...",
            "Trying to load max file...", "Successfully loaded the max file",
            "setting up gamma settings again, just to ensure they're set",
            "setting up default actions again, just to ensure they're set", policy[0], policy[1],
            policy[2], policy[3], "Sending success"}))
      << log;
}

TEST_F(JobsE2E, AFaultUnderTheSessionGuardEndsTheSessionAndTheHostServesTheNext) {
  // The second command would answer "never" if it were run. It is there so that the checks below
  // can show that nothing after the fault was carried out.
  StandingWorker faulting(folder, "faulting", "token-one",
                          "ExecuteStringScript,0,\"testHook_AccessViolation()\"\n"
                          "ExecuteStringScript,0,\"\\\"never\\\"\"\n");
  StandingWorker serving(folder, "serving", "token-two",
                         "ExecuteStringScript,0,\"\\\"again\\\"\"\n");
  // The port numbers are written into the startup script, so the test stops here if either worker
  // has none.
  ASSERT_NE(faulting.port(), 0);
  ASSERT_NE(serving.port(), 0);
  const fs::path script = folder / "startup.ms";
  // Both sessions are run by one script in one host, the second after the first has returned. Each
  // print leaves the call's result in host.txt.
  fixtures::write_file(script, "print (QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(faulting.port()) +
                                   " \"token-one\")\nprint (QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(serving.port()) + " \"token-two\")\n");
  EXPECT_EQ(execute(host_script_launch(folder, script, true)), 0);
  // The faulted session answers false and the next one true. That the second line is there at all
  // shows the host outlived the fault.
  EXPECT_EQ(fixtures::read_file(folder / "host.txt"), "false\ntrue\n");

  const std::string faulted = faulting.finish();
  const std::vector<std::string> replies = received(faulted);
  // Two replies to two commands would look complete, but the first is only the notice of the
  // start: the fault answers the first command and the second gets nothing.
  ASSERT_EQ(replies.size(), 2u) << faulted;
  EXPECT_EQ(replies[0], "STARTED");
  const std::string heading =
      "ERROR: SEH exception: SEH Exception trapped in 3ds max: Access Violation\nProcess:  ";
  // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
  // reply begins with the heading. The text after "Process:  " is left out of the comparison.
  EXPECT_EQ(replies[1].rfind(heading, 0), 0u) << replies[1];
  EXPECT_NE(replies[1].find("\nException Code:  C0000005\nWrite Address:  00000000\n"),
            std::string::npos);
  EXPECT_NE(faulted.find("- the host ended the session"), std::string::npos);
  EXPECT_EQ(faulted.find("never"), std::string::npos);

  EXPECT_EQ(received(serving.finish()), (std::vector<std::string>{"STARTED", "SUCCESS: again"}));
  const std::string log = fixtures::read_file(folder / "brimvault.log");
  EXPECT_TRUE(log_has_in_order(log, {"SEH exception caught", "Returning TRUE"})) << log;
}

// A fault trapped in the middle of a script file abandons the frames the script and the module
// had open; the engine drops them, so every later script in the host runs.
TEST_F(JobsE2E, AFaultTrappedInAScriptFileLeavesTheEngineAbleToRunTheNextScripts) {
  fs::create_directories(folder / "out");
  fixtures::write_file(folder / "out" / "beauty0001.exr", "frame 1");
  fixtures::write_file(folder / "out" / "beauty0002.exr", "frame 2");
  // `deeper 150` calls itself down to 0, so 151 calls are open when the division faults. The
  // script's own try/catch must not swallow it: the reply checked below is still the trapped
  // exception.
  fixtures::write_file(
      folder / "fault.ms",
      "local kept = #(\"held\", #(1, 2))\n"
      "fn deeper n = (if n == 0 then testHook_DivideByZero() else deeper (n - 1))\n"
      "try (deeper 150) catch ()\n");
  // `d 120` adds 1 at each of 120 levels and so yields 120, which takes deep recursion to work
  // again after the fault. The loop then puts a space after each file, so the expected text ends
  // in one.
  fixtures::write_file(folder / "list.ms",
                       "fn d n = (if n == 0 then 0 else 1 + d (n - 1))\n"
                       "names = (d 120) as string + \" \"\n"
                       "for f in getFiles @\"" +
                           (folder / "out").string() +
                           "/*.exr\" do names = names + f + \" \"\n"
                           "names\n");
  std::string faulting_commands;
  std::string serving_commands;
  // Three commands are queued, but the session ends at the first fault, which is why two replies
  // are expected below and not six.
  for (int i = 0; i < 3; ++i) {
    faulting_commands +=
        "ExecuteMaxScriptFile," + (folder / "fault.ms").string() + ",false,0,false\n";
  }
  for (int i = 0; i < 3; ++i) {
    serving_commands += "ExecuteMaxScriptFile," + (folder / "list.ms").string() + ",false,0,true\n";
  }
  StandingWorker faulting(folder, "faulting", "token-one", faulting_commands);
  StandingWorker serving(folder, "serving", "token-two", serving_commands);
  ASSERT_NE(faulting.port(), 0);
  ASSERT_NE(serving.port(), 0);
  const fs::path script = folder / "startup.ms";
  fixtures::write_file(script, "print (QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(faulting.port()) +
                                   " \"token-one\")\nprint (QuorvaneUtil.RunBrimvaultDaemon " +
                                   std::to_string(serving.port()) + " \"token-two\")\n");
  EXPECT_EQ(execute(host_script_launch(folder, script, true)), 0);
  EXPECT_EQ(fixtures::read_file(folder / "host.txt"), "false\ntrue\n");

  const std::vector<std::string> faulted = received(faulting.finish());
  ASSERT_EQ(faulted.size(), 2u);
  EXPECT_EQ(faulted[1].rfind("ERROR: SEH exception: SEH Exception trapped in 3ds max: Integer "
                             "Divide By Zero\n",
                             0),
            0u)
      << faulted[1];
  // Built just as list.ms builds it: the number, a space, then each path followed by a space. All
  // three runs must give the same text, so nothing may carry over from one run to the next.
  const std::string out = (folder / "out").string() + "/";
  const std::string listed = "SUCCESS: 120 " + out + "beauty0001.exr " + out + "beauty0002.exr ";
  EXPECT_EQ(received(serving.finish()),
            (std::vector<std::string>{"STARTED", listed, "STARTED", listed, "STARTED", listed}));
}

TEST_F(JobsE2E, DebugFunctionsStartAndEndJobsFromAScript) {
  const fs::path script = folder / "debug.ms";
  // The calls run in an order that matters: an end with no job started, a start and an end that
  // succeed, then two starts that fail. The script catches the last two, so the host still exits
  // with 0.
  fixtures::write_file(script,
                       "print (QuorvaneUtil.Debug_EndJob())\n"
                       "print (QuorvaneUtil.Debug_StartJob @\"" +
                           scene("demo.max") +
                           "\" \"\")\n"
                           "print (QuorvaneUtil.Debug_EndJob())\n"
                           "try (QuorvaneUtil.Debug_StartJob @\"" +
                           scene("not-a-scene.max") +
                           "\" \"\") catch (print (getCurrentException()))\n"
                           "try (QuorvaneUtil.Debug_StartJob @\"" +
                           scene("load-fault.max") +
                           "\" \"\") catch (print (getCurrentException()))\n");
  EXPECT_EQ(execute(host_script_launch(folder, script, true)), 0);
  // A failed start raises its message as a host exception; a failed end prints and answers false.
  EXPECT_EQ(fixtures::read_file(folder / "host.txt"),
            "Exception: EndJob called when consistency check flag jobRunning was not set\n"
            "false\ntrue\ntrue\n"
            "brimvault-host: scene file " +
                scene("not-a-scene.max") +
                ": not a scene file: no \"brimvaultScene\" marker\n"
                "\"Runtime error: Invalid max file: \\\"" +
                scene("not-a-scene.max") +
                "\\\"\"\n"
                "\"Runtime error: Trapped SEH Exception in LoadFromFile(): Access Violation\"\n");
  // Shows that the first, refused end reached the module's log as well as the host's output, and
  // that the start after it went on to choose the camera.
  EXPECT_TRUE(log_has_in_order(fixtures::read_file(folder / "brimvault.log"),
                               {"EndJob called when consistency check flag jobRunning was not set",
                                "Rendering viewport with camera: Camera01"}));
}

}  // namespace
}  // namespace brimvault::e2e
