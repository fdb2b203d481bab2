/*
 * Runs script text and script files in the host's script engine, first through direct calls and
 * then through two dispatcher commands. The direct tests look at the returned value or at the text
 * of the thrown error; the command tests compare replies, where STARTED comes before the outcome.
 * The engine's globals are shared by the tests in the process, so the test that sets one also
 * removes it.
 */
#include "job/script_execution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/sdk/max.h"
#include "job/dispatcher.h"
#include "job_fixture.h"
#include "support/text.h"
#include "tests/support/fixtures/temp_folder.h"

namespace brimvault::testing {
namespace {

using Replies = std::vector<std::wstring>;

const wchar_t* const kLocals = L"__brimvaultMXSlocals__";

std::wstring text_of(Value* value) {
  return value->to_string();
}

// A folder of script files for one test.
class ScriptTest : public JobFixture {
 protected:
  std::string write_script(const std::string& name, const std::string& text) {
    const auto path = folder_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // Only std::runtime_error is turned into text; another exception leaves the helper and fails the
  // test. When nothing is thrown the result is "no error", so a failed comparison is easy to read.
  static std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }

  // Members are initialised in the order of declaration, so temp_ must stand before folder_, which
  // takes its path from it.
  const fixtures::TempFolder temp_;
  const std::filesystem::path folder_ = temp_.path();
};

TEST_F(ScriptTest, RunsTextAsOneBlockWithTheLocalsBound) {
  // The value of the block is that of its last expression: x = 4 followed by x * 2 gives 8. The
  // last row shows that the locals are bound and empty.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\"abc\"", L"abc"},
      {L"1 + 2", L"3"},
      {L"x = 4\nx * 2", L"8"},
      {L"__brimvaultMXSlocals__.count", L"0"},
  };
  for (const auto& [text, result] : cases) {
    EXPECT_EQ(text_of(RunScriptString(text)), result) << std::string(text.begin(), text.end());
  }
  EXPECT_EQ(globals->get(Name::intern(kLocals)), nullptr);
}

TEST_F(ScriptTest, PutsAnEarlierLocalsGlobalBackAlsoAfterAnError) {
  globals->set(Name::intern(kLocals), new String(L"earlier"));
  // The run hides the earlier global behind its own locals, hence the count of 0, and must put the
  // old value back even when the script throws.
  EXPECT_EQ(text_of(RunScriptString(L"__brimvaultMXSlocals__.count")), L"0");
  EXPECT_EQ(text_of(globals->get(Name::intern(kLocals))), L"earlier");
  EXPECT_THROW(RunScriptString(L"throw \"boom\""), std::runtime_error);
  EXPECT_EQ(text_of(globals->get(Name::intern(kLocals))), L"earlier");
  globals->remove(Name::intern(kLocals));
}

TEST_F(ScriptTest, TurnsScriptErrorsIntoTheEnginesDescription) {
  EXPECT_EQ(error_of([] { RunScriptString(L"1 +"); }).rfind("-- Syntax error:", 0), 0u);
  EXPECT_EQ(error_of([] { RunScriptString(L"throw \"boom\""); }).rfind("-- Runtime error: boom", 0),
            0u);
}

TEST_F(ScriptTest, RunsFilesAndRefusesMissingOnes) {
  EXPECT_EQ(text_of(RunScriptFile(to_wstring(write_script("ok.ms", "a = 2\na + 3\n")))), L"5");
  // A path that is a folder is refused with the same message as one that names nothing.
  for (const std::string& missing : {folder_.string(), (folder_ / "none.ms").string()}) {
    EXPECT_EQ(error_of([&] { RunScriptFile(to_wstring(missing)); }),
              "mxs::file_in() - Tried to execute a maxscript file which doesn't exist: \"" +
                  missing + "\"");
  }
}

TEST_F(ScriptTest, ValueFramesRefuseMoreSlotsThanTheyHave) {
  ScriptValueFrame frame(1);
  // Takes the only slot, so the next link must throw and not write past the frame.
  frame.link();
  EXPECT_EQ(error_of([&] { frame.link(); }), "mxs.frame.link: Index out of bounds [1]");
}

TEST_F(ScriptTest, ExecuteStringScriptRepliesWithTheResult) {
  // Escaped quotes reach the script as quotes, and the outer quotes in the second row keep the
  // comma inside one argument. A result that is not a string is an error, such as the 3 from 1+2.
  const std::pair<std::wstring, Replies> cases[] = {
      {L"ExecuteStringScript,4,\\\"abc\\\"", {L"STARTED", L"SUCCESS: abc"}},
      {L"ExecuteStringScript,4,\"\\\"a,b\\\"\"", {L"STARTED", L"SUCCESS: a,b"}},
      {L"ExecuteStringScript,4,1+2", {L"STARTED", L"ERROR: Script did not return a string: 3"}},
      {L"ExecuteStringScript,4", {L"STARTED", L"ERROR: Script did not return a string: OK"}},
      {L"ExecuteStringScript,4,\"\\\"abc\\\" -- the answer\"", {L"STARTED", L"SUCCESS: abc"}},
  };
  const TimeValue before = GetCOREInterface()->GetTime();
  for (const auto& [line, replies] : cases) {
    EXPECT_EQ(run(line), replies) << std::string(line.begin(), line.end());
  }
  // The command records frame 4 in the job but leaves the host's time as it was.
  EXPECT_EQ(state.currentFrame, 4);
  EXPECT_EQ(GetCOREInterface()->GetTime(), before);
  EXPECT_NE(new_log().find("Executing script... \r\n... Done Executing script \r\n"),
            std::string::npos);
}

TEST_F(ScriptTest, ExecuteMaxScriptFileRepliesByTheResultKind) {
  const std::pair<std::string, Replies> cases[] = {
      {"true,false", {L"STARTED", L"SUCCESS"}},
      {"ok,false", {L"STARTED", L"SUCCESS"}},
      {"false,false",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Script did not return success. Returned value was false."}},
      {"5,false",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Script did not return success. Returned value was: 5."}},
      {"\"text\",TRUE", {L"STARTED", L"SUCCESS: text"}},
      {"5,true",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Requested a return string, but the script did not return a "
        L"string. Value received was: '5'."}},
  };
  int n = 0;
  for (const auto& [script, replies] : cases) {
    // Splits the row at its first comma: "5,true" gives a script that returns 5 and a request for
    // a string result. A script in this table must therefore hold no comma.
    const std::string value = script.substr(0, script.find(','));
    const std::string flag = script.substr(script.find(',') + 1);
    const std::string path = write_script("s" + std::to_string(n++) + ".ms", value + "\n");
    EXPECT_EQ(run(to_wstring("ExecuteMaxScriptFile," + path + ",false,0," + flag)), replies)
        << script;
  }
}

TEST_F(ScriptTest, ExecuteMaxScriptFileSetsTheFrameWhenAsked) {
  const std::string path = write_script("t.ms", "true\n");
  EXPECT_EQ(run(to_wstring("ExecuteMaxScriptFile," + path + ",True,3,false")),
            (Replies{L"STARTED", L"SUCCESS"}));
  EXPECT_EQ(state.currentFrame, 3);
  // The host counts time in ticks, so frame 3 is three times the ticks of one frame.
  EXPECT_EQ(GetCOREInterface()->GetTime(), 3 * GetTicksPerFrame());
  const std::string expected =
      "Set Time to 3\r\nGetTime(): " + std::to_string(3 * GetTicksPerFrame()) +
      "\r\nExecuting script " + path + "\r\nDone Executing script " + path + "\r\n";
  EXPECT_NE(new_log().find(expected), std::string::npos) << new_log();
}

TEST_F(ScriptTest, ExecuteMaxScriptFileLeavesAMissingFileToTheSession) {
  // Dispatch lets this exception out to its caller and does not turn it into an ERROR reply, as
  // happens for a failed StartJob.
  EXPECT_THROW(Dispatch(state, L"ExecuteMaxScriptFile,/no/such.ms,false,0,false", session),
               std::runtime_error);
}

}  // namespace
}  // namespace brimvault::testing
