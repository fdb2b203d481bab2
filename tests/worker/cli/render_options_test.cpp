/*
 * Runs render command lines through the real option parser and checks what comes out: a one-line
 * message for bad input, a filled RenderRequest for good input. Both tests share a fixture that
 * writes a small set of files afresh for each test, since the parser looks at the scene, host and
 * JSON files on disk. parse() takes the path from arguments to request, and error() wraps it to
 * turn a thrown error into text. The first test goes through error() with a table of refusals; the
 * second calls parse() directly and reads the fields of the request.
 */
#include "worker/cli/render_options.h"

#include "worker/host/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brimvault::worker {
namespace {

// The files differ in one property each, so that a refused command line fails for the input under
// test and not for a neighbour. The scene and host pass their checks, which lets a case spoil a
// single option and leave the rest valid.
class WorkerRenderCli : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = folder_.write_private_file("shot.max", "{\"brimvaultScene\": 1}");
    host_ = folder_.write_private_file("host", "#!/bin/sh\n");
    // Without the execute bit this file would be refused like not_executable_, and every case that
    // relies on the default host would report that instead of its own fault.
    std::filesystem::permissions(host_, std::filesystem::perms::owner_all);
    // Well-formed JSON with the wrong shape: jobInfo is a number instead of an object, and there
    // is no "frames" list. That lets the one file serve both the --job-info and the --resume case.
    broken_job_info_ = folder_.write_private_file("broken.json", "{\"jobInfo\": 5}");
    not_executable_ = folder_.write_private_file("plain", "");
  }

  // Parses `args` as the render subcommand does; returns the request or throws its error.
  RenderRequest parse(std::vector<std::string> args) {
    // A new App and new arguments for each call, so no option value carries over from one case of
    // the table to the next.
    CLI::App app;
    RenderArguments arguments;
    // Ties the options to `arguments`, which app.parse() then fills; `arguments` therefore has to
    // live until make_render_request() has read it.
    add_render_options(app, arguments);
    // CLI11's parse() for a vector takes the arguments from the back, so they must be handed over
    // in reverse order. Left as written, values would come before their option names.
    std::reverse(args.begin(), args.end());
    app.parse(args);
    // Checks that go beyond syntax, such as files that must exist, come out of this step as
    // UsageError. host_ is the program used when the arguments hold no --host.
    return make_render_request(arguments, host_);
  }

  // The one-line error for `args`, or an empty text when they are accepted.
  std::string error(std::vector<std::string> args) {
    try {
      parse(std::move(args));
    } catch (const CLI::ParseError& e) {
      // The prefix marks errors raised by CLI11 itself, as opposed to the worker's own. The table
      // test relies on it to choose how strictly to compare.
      return std::string("usage: ") + e.what();
    } catch (const UsageError& e) {
      return e.what();
    }
    return "";
  }

  // Holds the files the paths below point to, so it has to stay a member and not a local of
  // SetUp().
  PrivateDir folder_;
  std::filesystem::path scene_;
  std::filesystem::path host_;
  std::filesystem::path broken_job_info_;
  std::filesystem::path not_executable_;
};

// Each row pairs arguments with the message expected for them. An accepted command line yields an
// empty text, which matches no row, so a check that stops refusing its input fails here too.
TEST_F(WorkerRenderCli, NamesTheBadInputInOneLine) {
  const std::string scene = scene_.string();
  // Never written, so it serves as the absent scene, the absent job info and the absent host
  // alike.
  const std::string missing = (folder_.path() / "nothing.max").string();
  const std::string dir = folder_.path().string() + "/";
  // Many rows sit right at a limit. 30 frames in chunks of 10 make chunks 0 to 2, so index 3 is
  // the first one refused; region 5,0,5,9 has its left edge equal to its right and so no width;
  // 101 is one above the highest percentage. Time limits are quoted as the parsed number, not as
  // typed: 1e400 overflows to inf and NaN becomes nan.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{scene, "--frames", "1-3", "--bogus"},
       "usage: The following argument was not expected: --bogus"},
      {{scene}, "usage: --frames is required"},
      {{"--frames", "1"}, "usage: scene is required"},
      {{scene, "--frames", "3-1"}, "--frames: bad frame list '3-1': '3-1' runs backwards"},
      {{scene, "--frames", "1x"}, "--frames: bad frame list '1x': '1x' is not a frame or range"},
      {{missing, "--frames", "1"}, "scene '" + missing + "' does not exist"},
      {{"Q:\\jobs\\a.max", "--frames", "1"},
       "scene 'Q:\\jobs\\a.max' is on a drive this node does not map"},
      {{scene, "--frames", "1", "--job-info", broken_job_info_.string()},
       "--job-info: job info '" + broken_job_info_.string() +
           "': jobInfo: must be an object of texts"},
      {{scene, "--frames", "1", "--job-info", missing},
       "--job-info: job info '" + missing + "': cannot read the file"},
      {{scene, "--frames", "1", "--host", missing},
       "host program '" + missing + "' does not exist"},
      {{scene, "--frames", "1", "--host", not_executable_.string()},
       "host program '" + not_executable_.string() + "' cannot run: not executable"},
      {{scene, "--frames", "1", "--host", "no-such-host-program"},
       "host program 'no-such-host-program' is not on PATH"},
      {{scene, "--frames", "1", "--region", "1,2,3"},
       "--region '1,2,3': needs LEFT,TOP,RIGHT,BOTTOM"},
      {{scene, "--frames", "1", "--region", "0,0,a,9"},
       "--region '0,0,a,9': 'a' is not a pixel position"},
      {{scene, "--frames", "1", "--region", "5,0,5,9"}, "--region '5,0,5,9': the region is empty"},
      {{scene, "--frames", "1", "--region", "0,0,5,9", "--region-mode", "CROP"},
       "--region-mode 'CROP': must be crop, nocrop or blowup"},
      {{scene, "--frames", "1", "--region-mode", "blowup"},
       "--region-mode: needs --region LEFT,TOP,RIGHT,BOTTOM"},
      {{scene, "--frames", "1", "--region-padding", "4"},
       "--region-padding: needs --region LEFT,TOP,RIGHT,BOTTOM"},
      {{scene, "--frames", "1", "--region", "0,0,5,9", "--region-padding", "-1"},
       "--region-padding: must not be negative"},
      {{scene, "--frames", "1", "--contact-sheet", "sheet"},
       "--contact-sheet 'sheet': needs an image file extension, such as .png"},
      {{scene, "--frames", "1", "--contact-sheet", "sheet.nothing"},
       "--contact-sheet 'sheet.nothing': no image format is written as '.nothing'; use .png"},
      {{scene, "--frames", "1-3,12", "--no-padding", "--output", dir + "beauty.exr",
        "--element-output", dir + "alpha.png"},
       "--no-padding: frames 1 and 2 would both write '" + dir + "beauty.exr', '" + dir +
           "alpha.png' (without frame numbers every frame gets the same names); render one frame "
           "per job or leave --no-padding out"},
      {{scene, "--frames", "1", "--fail-on-black", "101"},
       "--fail-on-black: must be a percentage from 0 to 100"},
      {{scene, "--frames", "1", "--fail-on-black", "50", "--black-threshold", "2"},
       "--black-threshold: must be from 0 to 1"},
      {{scene, "--frames", "1", "--gamma", "2.2"},
       "--gamma '2.2': needs two positive numbers IN,OUT"},
      {{scene, "--frames", "1", "--gamma", "2.2,x"},
       "--gamma '2.2,x': needs two positive numbers IN,OUT"},
      {{scene, "--frames", "1", "--path-map", "C:/farm"}, "--path-map 'C:/farm': needs FROM=TO"},
      {{scene, "--frames", "1", "--retries", "-1"}, "--retries: must not be negative"},
      {{scene, "--frames", "1", "--retries", "two"}, "usage: Could not convert: --retries = two"},
      {{scene, "--frames", "1", "--restart-after-faults", "0"},
       "--restart-after-faults: must be at least 1"},
      {{scene, "--frames", "1", "--restart-after-faults", "-3"},
       "--restart-after-faults: must be at least 1"},
      {{scene, "--frames", "1", "--stall-timeout", "0"},
       "--stall-timeout 0: must be more than 0 and at most 1000000000 seconds"},
      {{scene, "--frames", "1", "--stall-timeout", "nan"},
       "--stall-timeout nan: must be more than 0 and at most 1000000000 seconds"},
      {{scene, "--frames", "1", "--stall-timeout", "1e400"},
       "--stall-timeout inf: must be more than 0 and at most 1000000000 seconds"},
      {{scene, "--frames", "1", "--connect-timeout", "-0.5"},
       "--connect-timeout -0.5: must be more than 0 and at most 1000000000 seconds"},
      {{scene, "--frames", "1", "--connect-timeout", "1e10"},
       "--connect-timeout 1e+10: must be more than 0 and at most 1000000000 seconds"},
      {{scene, "--frames", "1", "--quiet", "--verbose"}, "usage: --quiet excludes --verbose"},
      {{scene, "--frames", "1", "--grace", "-1"},
       "--grace -1: must be from 0 to 1000000000 seconds"},
      {{scene, "--frames", "1", "--grace", "-inf"},
       "--grace -inf: must be from 0 to 1000000000 seconds"},
      {{scene, "--frames", "1", "--grace", "NaN"},
       "--grace nan: must be from 0 to 1000000000 seconds"},
      {{scene, "--frames", "1", "--grace", "9.3e15"},
       "--grace 9.3e+15: must be from 0 to 1000000000 seconds"},
      {{scene, "--frames", "1", "--resume", broken_job_info_.string()},
       "--resume: " + broken_job_info_.string() +
           " is not a report of this worker: no \"frames\" list"},
      {{scene, "--frames", "1-30", "--chunk-size", "10"},
       "--chunk-size: needs --chunk-index or --chunk-frame to pick the chunk"},
      {{scene, "--frames", "1-30", "--chunk-index", "1"}, "--chunk-index: needs --chunk-size"},
      {{scene, "--frames", "1-30", "--chunk-frame", "11"}, "--chunk-frame: needs --chunk-size"},
      {{scene, "--frames", "1-30", "--chunk-size", "10", "--chunk-index", "3"},
       "--chunk-index 3: the frame list has 3 chunks of up to 10 frames, numbered from 0 to 2"},
      {{scene, "--frames", "1-30", "--chunk-size", "10", "--chunk-index", "0", "--chunk-frame",
        "1"},
       "usage: --chunk-index excludes --chunk-frame"},
  };
  for (const auto& [args, message] : cases) {
    const std::string got = error(args);
    // CLI11's own messages may add detail after what names the input.
    if (message.starts_with("usage: ")) {
      EXPECT_TRUE(got.starts_with(message)) << got;
    } else {
      // The worker's own messages are compared whole, so rewording one means changing its row
      // here.
      EXPECT_EQ(got, message);
    }
    // Also guards the usage messages, whose unchecked tail could otherwise bring in a line break.
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  }
}

// Gives nearly every kind of option at once and checks that each lands in its own field, so that
// two options writing to the same place would show up.
TEST_F(WorkerRenderCli, TurnsOptionsIntoTheJob) {
  // The outputs' folders are checked on the drive they map to.
  ::setenv("BRIMVAULT_DRIVES", ("C=" + folder_.path().string()).c_str(), 1);
  const RenderRequest request = parse({scene_.string(),
                                       "--frames=-2-0,5",
                                       "--camera",
                                       "Cam,1",
                                       "--output",
                                       "C:\\out\\a.exr",
                                       "--element-output",
                                       "C:\\out\\alpha.png",
                                       "--element-output",
                                       "C:\\out\\z.tif",
                                       "--region",
                                       "1,2,30,40",
                                       "--region-padding",
                                       "3",
                                       "--region-mode",
                                       "nocrop",
                                       "--fail-on-black",
                                       "80",
                                       "--black-threshold",
                                       "0.1",
                                       "--gamma",
                                       "2.2,1.0",
                                       "--path-map",
                                       "C:/farm/=/srv/farm/",
                                       "--retries",
                                       "5",
                                       "--stop-on-error",
                                       "--restart-after-faults",
                                       "2",
                                       "--stall-timeout",
                                       "2.5",
                                       "--grace",
                                       "0.25",
                                       "--host-arg",
                                       "--listener",
                                       "--json",
                                       "r.json",
                                       "--verbose"});
  ::unsetenv("BRIMVAULT_DRIVES");
  // Refers into `request`, which must outlive it.
  const RunnerOptions& runner = request.runner;
  // In "-2-0,5" the first dash is a sign and the second makes the range: -2 to 0 gives -2, -1, 0,
  // and then 5 follows.
  EXPECT_EQ(runner.frames, (std::vector<int>{-2, -1, 0, 5}));
  // The comma belongs to the camera's name; it does not split the value as it does in --frames or
  // --region.
  EXPECT_EQ(runner.settings.camera, "Cam,1");
  // Repeating --element-output adds to the list instead of replacing the earlier value.
  EXPECT_EQ(runner.settings.element_outputs.size(), 2u);
  // ASSERT and not EXPECT, because the next lines dereference the region and must not run without
  // one.
  ASSERT_TRUE(runner.settings.region);
  // Typed in lower case as "nocrop" but kept in upper case; the input itself has to be lower case,
  // as the refused 'CROP' shows.
  EXPECT_EQ(runner.settings.region->mode, "NOCROP");
  EXPECT_EQ(runner.settings.region->padding, 3);
  EXPECT_EQ(runner.settings.region->bottom, 40);
  ASSERT_TRUE(runner.settings.black_frames);
  EXPECT_EQ(runner.settings.black_frames->percentage, 80);
  EXPECT_EQ(runner.settings.gamma, std::make_pair(2.2, 1.0));
  // The rule was typed with forward slashes, yet it matches a path with backslashes, and the
  // remainder comes out with forward ones.
  EXPECT_EQ(runner.job_info.map_path("C:\\farm\\a.max"), "/srv/farm/a.max");
  EXPECT_EQ(runner.retries, 5);
  EXPECT_TRUE(runner.stop_on_error);
  EXPECT_EQ(runner.restart_after_faults, 2);
  // Seconds with a fraction become whole milliseconds: 2.5 gives 2500, and 0.25 for the grace time
  // gives 250.
  EXPECT_EQ(runner.stall_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(runner.grace, std::chrono::milliseconds(250));
  // No --host was given, so this is the default that parse() passed in.
  EXPECT_EQ(runner.host.program, host_);
  // The word after --host-arg is taken as its value although it starts with dashes like an option.
  EXPECT_EQ(runner.host.args, std::vector<std::string>{"--listener"});
  EXPECT_EQ(request.json, std::filesystem::path("r.json"));
  EXPECT_EQ(request.verbosity, Verbosity::verbose);
}

}  // namespace
}  // namespace brimvault::worker
