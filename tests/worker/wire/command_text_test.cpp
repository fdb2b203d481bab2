/*
 * Checks command lines by splitting them again with Boost's escaped list tokenizer, so escaping is
 * judged by what a reader gets back as well as by exact bytes. One table sends awkward parameters
 * through command_line and expects the same fields to return. A filled JobSettings is then turned
 * into the commands before StartJob, the StartJob line and the commands after it, each compared in
 * order. The last test covers the separator put at the end of a folder.
 */
#include "worker/wire/command_text.h"
#include "worker/wire/job_settings.h"

#include <boost/tokenizer.hpp>

#include <gtest/gtest.h>

namespace brimvault::worker {
namespace {

// The module's own splitter: Boost's escaped list with its default characters.
std::vector<std::string> module_fields(const std::string& line) {
  using Separator = boost::escaped_list_separator<char>;
  // After a backslash Boost accepts only n, a comma, a quote or another backslash, and throws
  // escaped_list_error on anything else, so a wrong escape also fails the test.
  boost::tokenizer<Separator> fields(line, Separator('\\', ',', '"'));
  return {fields.begin(), fields.end()};
}

TEST(WorkerCommandText, EveryFieldArrivesIntact) {
  // A real line feed and the two characters backslash and n must stay distinct, and two empty
  // parameters must come back as two empty fields, not vanish at the end of the line.
  const std::vector<std::string> cases[] = {
      {"C:\\jobs\\shot 12\\a.max", "Camera01"},
      {"\\\\farm\\share\\scene,v2.max", ""},
      {"name \"quoted\", with comma", "trailing\\"},
      {"line\nfeed", "\\n is not a line feed"},
      {"", ""},
      {",", "\"", "\\"},
      {"Kamera Ä €"},
  };
  for (const std::vector<std::string>& parameters : cases) {
    const std::vector<std::string> fields = module_fields(command_line("StartJob", parameters));
    // The extra field is the command word. This has to be an ASSERT, because the loop below
    // indexes fields by the number of parameters.
    ASSERT_EQ(fields.size(), parameters.size() + 1) << command_line("StartJob", parameters);
    EXPECT_EQ(fields[0], "StartJob");
    for (std::size_t i = 0; i < parameters.size(); ++i) EXPECT_EQ(fields[i + 1], parameters[i]);
  }
  EXPECT_EQ(escape_field("C:\\a,b\"c\nd"), "C:\\\\a\\,b\\\"c\\nd");
  EXPECT_EQ(command_line("EndJob"), "EndJob");
}

TEST(WorkerCommandText, JobSettingsGoBeforeAndAfterStartJobAsTheModuleNeeds) {
  JobSettings settings;
  settings.scene = "C:\\jobs\\a,b.max";
  settings.camera = "Cam \"1\"";
  settings.gamma = {{2.2, 1.0}};
  settings.ignore_missing_xrefs = true;
  settings.output = "C:\\out\\beauty.exr";
  settings.element_outputs = {"C:\\out\\alpha.png", "C:\\out\\z.tif"};
  settings.temp_folder = "C:\\temp";
  settings.region = RegionSettings{4, 10, 20, 110, 220, "BLOWUP"};
  settings.frame_base = 1;
  settings.no_padding = true;
  settings.preview_folder = "C:\\previews";
  settings.black_frames = BlackFrameSettings{90, 0.05, true};
  EXPECT_EQ(load_commands(settings),
            (std::vector<std::string>{"GammaCorrection,2.2,1", "IgnoreMissingXREFs"}));
  EXPECT_EQ(module_fields(start_job_command(settings)),
            (std::vector<std::string>{"StartJob", "C:\\jobs\\a,b.max", "Cam \"1\""}));
  // Element outputs are numbered from 0 in list order, and the preview folder gains a trailing
  // separator that the temp folder does not. The comparison fixes the order of the commands too.
  EXPECT_EQ(render_commands(settings), (std::vector<std::string>{
                                           "OutputImageFilename,C:\\\\out\\\\beauty.exr",
                                           "OutputImageReFilename,0,C:\\\\out\\\\alpha.png",
                                           "OutputImageReFilename,1,C:\\\\out\\\\z.tif",
                                           "TempFolder,C:\\\\temp",
                                           "LocalRendering",
                                           "RegionRendering,4,10,20,110,220,BLOWUP",
                                           "FrameNumberBase,1",
                                           "RemovePadding",
                                           "UseJpegOutput,C:\\\\previews\\\\",
                                           "FailOnBlackFrames,90,0.05",
                                           "BlackFramesCheckRenderElements",
                                           "HideFrameBuffer",
                                       }));
  EXPECT_EQ(render_task_command(-12), "RenderTask,-12");
  // A count of three shows that the script, whatever commas or quotes it holds, stays one field.
  const std::vector<std::string> query = module_fields(output_files_command(3));
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[0], "ExecuteStringScript");
  EXPECT_EQ(query[1], "3");
  EXPECT_NE(query[2].find("QuorvaneUtil.GetOutputFilename i"), std::string::npos);
}

TEST(WorkerCommandText, PreviewFoldersGetTheSeparatorTheirFormUses) {
  // A folder with a backslash or a bare drive gets a backslash, the others a slash; a separator
  // already at the end is not doubled.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\previews", "C:\\previews\\"},
      {"C:", "C:\\"},
      {"C:\\p\\", "C:\\p\\"},
      {"/srv/previews", "/srv/previews/"},
      {"previews", "previews/"},
      {"/p/", "/p/"},
  };
  for (const auto& [folder, prefix] : cases) EXPECT_EQ(with_trailing_separator(folder), prefix);
}

}  // namespace
}  // namespace brimvault::worker
