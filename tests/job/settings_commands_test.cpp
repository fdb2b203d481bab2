/*
 * Sends setting commands through the dispatcher and checks what they leave in the job state, in
 * the log and, for regions, in the host's render size. Accepted commands, and those that a wrong
 * parameter count turns off, send no reply; refused ones answer with an ERROR line. The table
 * tests take a new JobState per case, while the others use the fixture's state, where each command
 * builds on those before it. No job is started here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/sdk/max.h"
#include "job_fixture.h"

namespace brimvault::testing {
namespace {

// The lines run in order on one state before the check, so a case can show what a second command
// keeps from the first.
struct SettingsCase {
  const char* name;
  std::vector<std::wstring> lines;
  std::function<void(const JobState&)> check;
};

class SettingsTest : public JobFixture {
 protected:
  // These commands are silent when they work or switch themselves off, so a reply, such as an
  // ERROR line, fails here and names the command.
  void run_all(JobState& target, const std::vector<std::wstring>& lines) {
    for (const auto& line : lines) {
      EXPECT_EQ(run(target, line), std::vector<std::wstring>{})
          << std::string(line.begin(), line.end());
    }
  }
  void run_all(const std::vector<std::wstring>& lines) { run_all(state, lines); }
};

TEST_F(SettingsTest, ChangeTheJobStateSilently) {
  const SettingsCase cases[] = {
      {"folders take backslashes",
       {L"TempFolder,C:/temp/job", L"SlaveFolders,C:/data/j1,//srv/plugins"},
       [](const JobState& s) {
         // The folder commands turn slashes into backslashes; the output, JPEG and path
         // configuration names further down keep theirs.
         EXPECT_EQ(s.tempFolder, L"C:\\temp\\job");
         EXPECT_EQ(s.jobsDataFolder, L"C:\\data\\j1");
         EXPECT_EQ(s.pluginsFolder, L"\\\\srv\\plugins");
       }},
      {"frame number base",
       {L"FrameNumberBase,-10"},
       [](const JobState& s) { EXPECT_EQ(s.frameNumberBase, -10); }},
      {"black frames clamp to their ranges",
       {L"FailOnBlackFrames,150,2.5"},
       [](const JobState& s) {
         EXPECT_TRUE(s.failOnBlackFrames);
         // Values out of range are clamped and not refused: 150 becomes 100 and 2.5 becomes 1.0,
         // and the check is still turned on.
         EXPECT_EQ(s.blackPixelPercentage, 100);
         EXPECT_EQ(s.blackPixelThreshold, 1.0f);
       }},
      {"black frames clamp below",
       {L"FailOnBlackFrames,-5,-INF"},
       [](const JobState& s) {
         EXPECT_EQ(s.blackPixelPercentage, 0);
         // Minus infinity is read as a number and clamped like -5, so both values end at 0.
         EXPECT_EQ(s.blackPixelThreshold, 0.0f);
       }},
      {"inf clamps to one",
       {L"FailOnBlackFrames,10,inf"},
       [](const JobState& s) { EXPECT_EQ(s.blackPixelThreshold, 1.0f); }},
      {"nan stays not a number",
       {L"FailOnBlackFrames,10,NaN"},
       [](const JobState& s) {
         EXPECT_TRUE(s.failOnBlackFrames);
         // NaN compares false with both bounds, so clamping does not change it. It is not equal
         // even to itself, so the test needs isnan.
         EXPECT_TRUE(std::isnan(s.blackPixelThreshold));
       }},
      {"a bad percentage keeps the old one and turns the check off",
       {L"FailOnBlackFrames,30,0.2", L"FailOnBlackFrames,x,0.5"},
       [](const JobState& s) {
         // The two parameters are handled one by one: "x" turns the check off and leaves the
         // percentage at 30, while the valid 0.5 still replaces 0.2.
         EXPECT_FALSE(s.failOnBlackFrames);
         EXPECT_EQ(s.blackPixelPercentage, 30);
         EXPECT_EQ(s.blackPixelThreshold, 0.5f);
       }},
      {"a wrong count turns a switch off",
       {L"UseJpegOutput,C:/p.jpg", L"UseJpegOutput,a,b"},
       [](const JobState& s) {
         // Two parameters are one too many, so the switch goes off, but the path from the first
         // command stays. Whether the path counts is told by the switch alone.
         EXPECT_FALSE(s.useJpegOutput);
         EXPECT_EQ(s.jpegOutputPath, L"C:/p.jpg");
       }},
      {"save file override",
       {L"OverrideSaveFile,1"},
       [](const JobState& s) {
         EXPECT_TRUE(s.overrideSaveFile);
         EXPECT_TRUE(s.saveFile);
       }},
      {"save file override without a value",
       {L"OverrideSaveFile,1", L"OverrideSaveFile"},
       [](const JobState& s) {
         // The wrong count clears both fields that the valid command had set, not only the
         // override switch.
         EXPECT_FALSE(s.overrideSaveFile);
         EXPECT_FALSE(s.saveFile);
       }},
      {"output names stay as sent",
       {L"OutputImageFilename,C:/out//b.exr"},
       [](const JobState& s) {
         EXPECT_TRUE(s.overrideOutputFilename);
         EXPECT_EQ(s.outputFilename, L"C:/out//b.exr");
       }},
      {"element names replace by index or append",
       {L"OutputImageReFilename,5,a.exr", L"OutputImageReFilename,0,b.exr",
        L"OutputImageReFilename,-1,c.exr", L"OutputImageReFilename,1,d.exr"},
       [](const JobState& s) {
         EXPECT_TRUE(s.overrideElementFilenames);
         // Index 5 is past the end of the empty list, so a.exr is appended; index 0 replaces it
         // with b.exr; -1 appends c.exr; index 1 replaces that with d.exr.
         EXPECT_EQ(s.elementFilenames, (std::vector<std::wstring>{L"b.exr", L"d.exr"}));
       }},
      {"gamma",
       {L"GammaCorrection,2.2,0.4545"},
       [](const JobState& s) {
         EXPECT_TRUE(s.gammaCorrection);
         EXPECT_EQ(s.gammaIn, 2.2f);
         EXPECT_EQ(s.gammaOut, 0.4545f);
       }},
      {"path configuration",
       {L"PathConfigFile,C:/p.mxp", L"MergePathConfigFile"},
       [](const JobState& s) {
         EXPECT_TRUE(s.usePathConfigFile);
         EXPECT_TRUE(s.mergePathConfigFile);
         EXPECT_EQ(s.pathConfigFile, L"C:/p.mxp");
       }},
      {"ignored element names append with duplicates",
       {L"IgnoreRenderElementsByName,Z,Alpha", L"IgnoreRenderElementsByName,Z"},
       [](const JobState& s) {
         // A second command adds to the list and does not replace it, and a name already present
         // is kept twice.
         EXPECT_EQ(s.ignoredElementNames, (std::vector<std::wstring>{L"Z", L"Alpha", L"Z"}));
       }},
      {"flags",
       {L"BlackFramesCheckRenderElements", L"DisableAltOutput,x", L"LocalRendering",
        L"RestartRendererMode", L"HideFrameBuffer", L"IgnoreMissingExternalFiles",
        L"IgnoreMissingUVWs", L"IgnoreMissingDLLs", L"IgnoreMissingXREFs", L"DisableMultipass",
        L"RemovePadding", L"IgnoreRenderElements"},
       [](const JobState& s) {
         EXPECT_TRUE(s.blackFramesCheckRenderElements);
         // The extra x is ignored: this command does not check its parameter count, unlike the
         // switches that take values.
         EXPECT_FALSE(s.allowAltOutput);
         EXPECT_TRUE(s.localRendering);
         EXPECT_TRUE(s.restartRendererMode);
         EXPECT_FALSE(s.showFrameBuffer);
         EXPECT_TRUE(s.ignoreMissingExternalFiles);
         EXPECT_TRUE(s.ignoreMissingUVWs);
         EXPECT_TRUE(s.ignoreMissingDLLs);
         EXPECT_TRUE(s.ignoreMissingXREFs);
         EXPECT_TRUE(s.disableMultipass);
         EXPECT_TRUE(s.removePadding);
         EXPECT_FALSE(s.renderElementsEnabled);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobState fresh;
    run_all(fresh, c.lines);
    c.check(fresh);
  }
}

TEST_F(SettingsTest, WrongCountsTurnEachSwitchOffAndLogIt) {
  struct SwitchCase {
    std::wstring validLine;
    std::wstring wrongLine;
    // A pointer to member lets one loop read a different switch for each command.
    bool JobState::*field;
    const char* logLine;
  };
  const SwitchCase cases[] = {
      {L"UseJpegOutput,a.jpg", L"UseJpegOutput", &JobState::useJpegOutput,
       "UseJpegOutput: requires 1 parameters, got 0, setting to false\r\n"},
      {L"FailOnBlackFrames,10,0.5", L"FailOnBlackFrames,10", &JobState::failOnBlackFrames,
       "FailOnBlackFrames: requires 2 parameters, got 1, setting to false\r\n"},
      {L"OverrideSaveFile,1", L"OverrideSaveFile,1,1", &JobState::overrideSaveFile,
       "OverrideSaveFile: requires 1 parameters, got 2, setting to false\r\n"},
      {L"OutputImageFilename,a.exr", L"OutputImageFilename,a,b", &JobState::overrideOutputFilename,
       "OutputImageFilename: requires 1 parameters, got 2, setting to false\r\n"},
      {L"OutputImageReFilename,0,a.exr", L"OutputImageReFilename,0",
       &JobState::overrideElementFilenames,
       "OutputImageReFilename: requires 2 parameters, got 1, setting to false\r\n"},
      {L"GammaCorrection,2.2,2.2", L"GammaCorrection,2.2,2.2,2.2", &JobState::gammaCorrection,
       "GammaCorrection: requires 2 parameters, got 3, setting to false\r\n"},
      {L"PathConfigFile,a.mxp", L"PathConfigFile", &JobState::usePathConfigFile,
       "PathConfigFile: requires 1 parameters, got 0, setting to false\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logLine);
    JobState fresh;
    // Turns the switch on first, so that the wrong count is seen to turn it off.
    run_all(fresh, {c.validLine});
    EXPECT_TRUE(fresh.*c.field);
    run_all(fresh, {c.wrongLine});
    EXPECT_FALSE(fresh.*c.field);
    // The log text covers the earlier cases too, but each expected line starts with its own
    // command name, so another case cannot satisfy it.
    EXPECT_NE(new_log().find(c.logLine), std::string::npos);
  }
}

// Both name lists stop at 10,000 entries, far beyond any scene's render elements: a command that
// would pass the bound is refused with the reason and changes nothing; one within it works.
TEST_F(SettingsTest, NameListsRefuseWhatWouldPassTheirBoundAndKeepWhatTheyHad) {
  // One short of the bound, so the append with index -1 fills the list to exactly 10000.
  state.elementFilenames.assign(9999, L"e.exr");
  EXPECT_EQ(run(L"OutputImageReFilename,-1,last.exr"), std::vector<std::wstring>{});
  EXPECT_EQ(state.elementFilenames.back(), L"last.exr");
  // Cleared so that the refused command can be seen not to turn it on.
  state.overrideElementFilenames = false;
  // Index 10000 is one past the last entry and so means an append, which a full list refuses.
  // Index 9999 below replaces an entry, adds nothing to the size and still works.
  EXPECT_EQ(run(L"OutputImageReFilename,10000,more.exr"),
            std::vector<std::wstring>{
                L"ERROR: OutputImageReFilename: the job holds 10000 render element file names, "
                L"the most it keeps; \"more.exr\" was not added."});
  EXPECT_EQ(state.elementFilenames.size(), 10000u);
  EXPECT_EQ(state.elementFilenames.back(), L"last.exr");
  EXPECT_FALSE(state.overrideElementFilenames);
  EXPECT_EQ(run(L"OutputImageReFilename,9999,replaced.exr"), std::vector<std::wstring>{});
  EXPECT_EQ(state.elementFilenames.back(), L"replaced.exr");
  EXPECT_TRUE(state.overrideElementFilenames);

  state.ignoredElementNames.assign(9998, L"Z");
  // 9998 + 3 = 10001, so the command is refused as a whole, although two of the names would fit.
  // The two names sent next reach exactly 10000, and equal names count separately.
  EXPECT_EQ(run(L"IgnoreRenderElementsByName,A,B,C"),
            std::vector<std::wstring>{
                L"ERROR: IgnoreRenderElementsByName: 3 more names would make 10001, more than "
                L"the 10000 the job keeps; none was added."});
  EXPECT_EQ(state.ignoredElementNames.size(), 9998u);
  EXPECT_EQ(run(L"IgnoreRenderElementsByName,A,A"), std::vector<std::wstring>{});
  EXPECT_EQ(state.ignoredElementNames.size(), 10000u);
  EXPECT_EQ(state.ignoredElementNames.back(), L"A");
  EXPECT_EQ(run(L"IgnoreRenderElementsByName,B").size(), 1u);
  EXPECT_EQ(state.ignoredElementNames.back(), L"A");
}

TEST_F(SettingsTest, FlagsTurnOffWhatStartJobTurnsOn) {
  // A new JobState has both flags off, so they are turned on here to make the change visible.
  state.showFrameBuffer = true;
  state.allowAltOutput = true;
  run_all({L"HideFrameBuffer", L"DisableAltOutput"});
  EXPECT_FALSE(state.showFrameBuffer);
  EXPECT_FALSE(state.allowAltOutput);
}

// These are the values before a first StartJob. The frame buffer and the alternate output start
// off here and are switched on by the start.
TEST_F(SettingsTest, StartWithTheLoadTimeValues) {
  EXPECT_FALSE(state.jobRunning);
  EXPECT_EQ(state.gammaIn, 1.0f);
  EXPECT_EQ(state.gammaOut, 1.0f);
  EXPECT_EQ(state.lockedViewportIndex, -1);
  EXPECT_TRUE(state.renderElementsEnabled);
  EXPECT_FALSE(state.showFrameBuffer);
  EXPECT_FALSE(state.allowAltOutput);
  EXPECT_EQ(state.lastCrashReport, "No message");
}

TEST_F(SettingsTest, LogWrongCountsAndBadBlackFrameValues) {
  // Both black frame values are bad and each gets its own log line, so the first does not keep the
  // second from being read. run_all also checks that the client is told nothing.
  run_all({L"UseJpegOutput", L"FailOnBlackFrames,x,y", L"IgnoreRenderElementsByName",
           L"GammaCorrection,2,0.5"});
  const std::string log = new_log();
  // The texts are searched one by one, so their order in the log is not checked; only the three
  // gamma lines must stand together.
  for (const char* line : {"UseJpegOutput: requires 1 parameters, got 0, setting to false\r\n",
                           "FailOnBlackFrames: Parameter 1, \"x\", is not a valid percentage.\r\n",
                           "FailOnBlackFrames: Parameter 2, \"y\", is not a valid threshold.\r\n",
                           "IgnoreRenderElementsByName: did not specify any render elements to "
                           "skip\r\n",
                           "Enabling gamma correction\r\nGamma in: 2\r\nGamma out: 0.5\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(SettingsTest, RegionErrorsKeepTheEarlySwitchAndPadding) {
  EXPECT_EQ(run(L"RegionRendering,7,0,0,10,10"),
            std::vector<std::wstring>{L"ERROR: RegionRendering: Expected 6 parameters, got 5"});
  // The switch goes on before the parameters are counted, so even this refused command leaves it
  // on, while the padding has not been read yet.
  EXPECT_TRUE(state.regionRendering);
  EXPECT_EQ(state.regionPadding, 0);
  // Switched off again to show that the next command turns it on by itself.
  state.regionRendering = false;
  // The right edge "x" cannot be read. By then the padding of 7 is stored, but the layout is not
  // reached, so the render type stays 0.
  EXPECT_EQ(run(L"RegionRendering,7,0,0,x,10,CROP").size(), 1u);
  EXPECT_TRUE(state.regionRendering);
  EXPECT_EQ(state.regionPadding, 7);
  EXPECT_EQ(state.regionRenderType, 0);
  // The layout is worked out before the render type is stored, so a refused layout leaves the type
  // at 0. The same holds for the padding that overflows below.
  EXPECT_EQ(run(L"RegionRendering,0,100,0,100,50,BLOWUP"),
            std::vector<std::wstring>{L"ERROR: RegionRendering: BLOWUP needs right greater than "
                                      L"left, got left 100 and right 100."});
  EXPECT_EQ(state.regionRenderType, 0);
  EXPECT_EQ(run(L"RegionRendering,2147483647,0,0,10,10,CROP"),
            std::vector<std::wstring>{
                L"ERROR: RegionRendering: the region does not fit the render size range."});
  EXPECT_EQ(state.regionRenderType, 0);
}

TEST_F(SettingsTest, RegionRenderingAppliesTheLayoutToStateAndHost) {
  Interface* core = GetCOREInterface();
  // The layout is computed from the host's render size, so the expected numbers need a known one.
  core->SetRendWidth(640);
  core->SetRendHeight(480);
  run_all({L"RegionRendering,10,0,0,100,50,CROP"});
  EXPECT_EQ(state.regionRenderType, 4);
  // 0 - 10 is cut to 0 and the missing 10 goes into regionOverLeft, while the right edge becomes
  // 100 + 10 = 110.
  EXPECT_EQ(state.regionLeft, 0);
  EXPECT_EQ(state.regionOverLeft, 10);
  EXPECT_EQ(state.regionOverTop, 10);
  EXPECT_EQ(state.regionRight, 110);
  EXPECT_EQ(state.regionBottom, 60);
  EXPECT_NE(new_log().find("Left less than 0: -10\r\nLeft: 0, over: 10\r\n"), std::string::npos);

  run_all({L"RegionRendering,0,100,50,300,250,BLOWUP"});
  // A blowup also resizes the host's image: the scale is 640 / (300 - 100) = 3.2, so 640x480
  // becomes 2048x1536.
  EXPECT_EQ(core->GetRendWidth(), 2048);
  EXPECT_EQ(core->GetRendHeight(), 1536);
  EXPECT_EQ(state.regionLeft, 320);
  EXPECT_EQ(state.regionTop, 160);
  EXPECT_EQ(state.regionRight, 960);
  // The scaled top plus the render height before the blowup: 160 + 480.
  EXPECT_EQ(state.regionBottom, 640);
  // The 10 left by the crop before must not survive, as this region is not cut at the left edge.
  EXPECT_EQ(state.regionOverLeft, 0);
}

}  // namespace
}  // namespace brimvault::testing
