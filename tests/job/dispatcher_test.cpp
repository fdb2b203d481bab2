/*
 * Feeds command lines to Dispatch and checks the replies, the job state, the host's time and the
 * log. Most tests go through the fixture's run(), which dispatches one line, sends an end marker
 * and returns the frames that arrived before it, so an empty list means the command stayed silent.
 * Exceptions from Dispatch pass through run() before the marker is sent, and replies already sent
 * then wait for the next run() to collect them.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/sdk/max.h"
#include "job/dispatcher.h"
#include "job_fixture.h"

namespace brimvault::testing {
namespace {

using Replies = std::vector<std::wstring>;

// One line and the exact replies it must draw, in order; an empty list demands silence.
struct ReplyCase {
  std::wstring line;
  Replies replies;
};

// Cuts each wide character down to a char, so text outside ASCII is garbled. That is acceptable
// here because the result only labels failures.
std::string narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

class DispatchTest : public JobFixture {};

TEST_F(DispatchTest, AnswersCountsConversionsAndUnknownWords) {
  // All rows share one state, and the RenderTask,12 row relies on no job having been started by
  // the rows before it. Command words match by exact case, so renderTask is unknown.
  // ExecuteMaxScriptFile sends STARTED before it checks its parameters, so even its errors come
  // second, and a missing parameter is reported as an empty value. It also insists on an integer
  // frame when parameter 1 is false and the frame goes unused.
  const ReplyCase cases[] = {
      {L"RenderTask", {L"ERROR: RenderTask: Expected 1 parameter, got 0"}},
      {L"RenderTask,1,2", {L"ERROR: RenderTask: Expected 1 parameter, got 2"}},
      {L"RenderTask,abc",
       {L"ERROR: RenderTask: Parameter 1 , \"abc\", is not a valid frame number."}},
      {L"RenderTask,12", {L"ERROR: RenderTask: Called without being in a job."}},
      {L"CurrentTask", {L"ERROR: CurrentTask: Expected 1 parameter, got 0"}},
      {L"CurrentTask,7x",
       {L"ERROR: CurrentTask: Parameter 1 , \"7x\", is not a valid task number."}},
      {L"CurrentTask,7", {}},
      {L"StartJob,a.max", {L"ERROR: StartJob: Expected 2 parameters, got 1"}},
      {L"ExecuteStringScript,abc,\"1\"",
       {L"ERROR: ExecuteScript: Parameter 1 , \"abc\", is not a valid frame number."}},
      {L"ExecuteMaxScriptFile,a.ms,TRUE,abc,false",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Parameter 2 specifies the current frame (it is ignored if "
        L"parameter 1 is false). This value must be an integer. Value received was: 'abc'."}},
      {L"ExecuteMaxScriptFile,a.ms,false,abc,false",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Parameter 2 specifies the current frame (it is ignored if "
        L"parameter 1 is false). This value must be an integer. Value received was: 'abc'."}},
      {L"ExecuteMaxScriptFile,a.ms,true,2147483647,false",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Frame 2147483647 does not fit the scene's time: "
        L"2147483647 x 160 ticks per frame is 343597383520, outside -2147483648 to 2147483647."}},
      {L"ExecuteMaxScriptFile",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Parameter 1 specifies whether or not to set the current "
        L"frame. It must be 'true' or 'false'. Value received was: ''."}},
      {L"ExecuteMaxScriptFile,a.ms,False,1,Yes",
       {L"STARTED",
        L"ERROR: ExecuteMaxScriptFile: Parameter 3 specifies whether or not to return the value "
        L"of the MaxScript execution as a string. It must be 'true' or 'false'. Value received "
        L"was: 'Yes'."}},
      {L"renderTask,1", {L"ERROR: Unexpected command \"renderTask\" received."}},
      {L"", {L"ERROR: Unexpected command \"\" received."}},
      {L"RenderTask,\u00e9\u4e2d",
       {L"ERROR: RenderTask: Parameter 1 , \"\u00e9\u4e2d\", is not a "
        L"valid frame number."}},
      {L"CONTINUE,whatever", {}},
      // Settings commands: strict counts and conversions answer, the rest stay silent.
      {L"SlaveFolders,a", {L"ERROR: SlaveFolders: Expected 2 parameters, got 1"}},
      {L"TempFolder", {L"ERROR: TempFolder: Expected 1 parameter, got 0"}},
      {L"FrameNumberBase,1,2", {L"ERROR: FrameNumberBase: Expected 1 parameter, got 2"}},
      {L"FrameNumberBase,1.5",
       {L"ERROR: FrameNumberBase: Parameter 1, \"1.5\", is not a valid value for frame number "
        L"base."}},
      {L"RegionRendering,1,2,3,4,5", {L"ERROR: RegionRendering: Expected 6 parameters, got 5"}},
      {L"RegionRendering,x,0,0,10,10,CROP",
       {L"ERROR: RegionRendering: Parameter 1, \"x\", is not a valid value for Padding."}},
      {L"RegionRendering,0,0,0,10,y,CROP",
       {L"ERROR: RegionRendering: Parameter 5, \"y\", is not a valid value for Bottom."}},
      {L"RegionRendering,0,0,0,10,10,crop",
       {L"ERROR: RegionRendering: Parameter 6, \"crop\", is not CROP, NOCROP, or BLOWUP."}},
      {L"OutputImageReFilename,one,a.exr",
       {L"ERROR: OutputImageReFilename: Parameter 1 , \"one\", is not a valid index."}},
      {L"GammaCorrection,x,2.2",
       {L"ERROR: GammaCorrection: Parameter 1, \"x\", is not a valid gamma value."}},
      {L"GammaCorrection,2.2,",
       {L"ERROR: GammaCorrection: Parameter 2, \"\", is not a valid "
        L"gamma value."}},
      {L"UseJpegOutput", {}},
      {L"FailOnBlackFrames,x,y", {}},
      {L"OutputImageFilename", {}},
      {L"IgnoreRenderElementsByName", {}},
      {L"LocalRendering,extra,fields", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.replies) << narrow(c.line);
  }
}

TEST_F(DispatchTest, RefusesLinesHoldingANulAndCutsRepliesLongerThanAFrame) {
  using namespace std::string_literals;
  // The s suffix keeps the characters after the NUL; a plain literal would end there. Positions
  // count from 1: "StartJob,ok.max" has 15 characters, so its NUL is at 16. In the long row the
  // text before the z's takes 32 bytes, which leaves 99971 - 32 = 99939 of them ahead of the cut
  // note.
  const ReplyCase cases[] = {
      {L"StartJob,ok.max\0/other.max,Camera01"s,
       {L"ERROR: Command \"StartJob\" holds a NUL character at position 16; it was not run."}},
      {L"ExecuteStringScript,-1,\"1\"\0\"throw 2\""s,
       {L"ERROR: Command \"ExecuteStringScript\" holds a NUL character at position 27; it was "
        L"not run."}},
      {L"\0RenderTask,1"s,
       {L"ERROR: Command \"\" holds a NUL character at position 1; it was not run."}},
      {L"Bogus" + std::wstring(150000, L'z'),
       {L"ERROR: Unexpected command \"Bogus" + std::wstring(99971 - 32, L'z') +
        L" ... (cut at 99971 bytes)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.replies) << narrow(c.line.substr(0, 40));
  }
  // StartJob stores the scene name even when no job comes up, so an empty name shows that the part
  // before the NUL was not run either.
  EXPECT_FALSE(state.jobRunning);
  EXPECT_TRUE(state.sceneFileName.empty());
}

TEST_F(DispatchTest, StoresWhatTheJobCommandsCarry) {
  // The replies are ignored here: with no job running this line answers with an error, yet the
  // frame number is stored first.
  run(L"RenderTask,12");
  EXPECT_EQ(state.currentFrame, 12);
  run(L"ExecuteStringScript,-3,\"\"");
  EXPECT_EQ(state.currentFrame, -3);
  run(L"CurrentTask,41");
  EXPECT_EQ(state.currentTask, 41);
  // The path is split at its last separator, with slashes turned into backslashes and the doubled
  // one dropped: "C:/jobs//a.max" gives the folder "C:\jobs" and the name "a.max".
  run(L"StartJob,C:/jobs//a.max,");
  EXPECT_EQ(state.sceneFileName, L"a.max");
  EXPECT_EQ(state.sceneFilePath, L"C:\\jobs");
  EXPECT_FALSE(state.jobRunning);
}

TEST_F(DispatchTest, SetsTheFrameForAScriptFileOnlyWhenAsked) {
  // A missing script file ends the command after the frame has been handled.
  const TimeValue before = GetCOREInterface()->GetTime();
  EXPECT_THROW(Dispatch(state, L"ExecuteMaxScriptFile,/no/such.ms,false,9,false", session),
               std::runtime_error);
  // With "false" the 9 must reach neither the job state nor the host's time.
  EXPECT_EQ(state.currentFrame, 0);
  EXPECT_EQ(GetCOREInterface()->GetTime(), before);
  // The odd spelling shows that true and false are matched without regard to case.
  EXPECT_THROW(Dispatch(state, L"ExecuteMaxScriptFile,/no/such.ms,tRUE,9,false", session),
               std::runtime_error);
  EXPECT_EQ(state.currentFrame, 9);
  EXPECT_EQ(GetCOREInterface()->GetTime(), 9 * GetTicksPerFrame());
  // CONTINUE sends nothing itself; the two frames are the STARTED replies of the calls above, left
  // unread when those threw.
  EXPECT_EQ(run(L"CONTINUE"), (Replies{L"STARTED", L"STARTED"}));
}

TEST_F(DispatchTest, LogsTheLineItsFieldsAndContinue) {
  run(L"CONTINUE,a\\,b");
  // The log holds the raw line with its escape, then one field per line after splitting, so "a\,b"
  // appears again as "a,b", and a blank line closes the entry.
  EXPECT_NE(new_log().find("Command: CONTINUE,a\\,b\r\nCONTINUE\r\na,b\r\n\r\n"
                           "Warning: ignoring CONTINUE statement\r\n"),
            std::string::npos)
      << new_log();
}

TEST_F(DispatchTest, LeavesTokenizerAndSaveFileErrorsToTheSession) {
  EXPECT_THROW(run(L"TempFolder,C:\\temp"), boost::escaped_list_error);
  EXPECT_THROW(Dispatch(state, L"OverrideSaveFile,2", session), boost::bad_lexical_cast);
  // The value 2 cannot be converted to a flag, and the setting must read true after the failed
  // conversion.
  EXPECT_TRUE(state.overrideSaveFile);
}

}  // namespace
}  // namespace brimvault::testing
