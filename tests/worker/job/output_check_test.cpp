/*
 * Checks the messages that tell a user why an output file or folder cannot be used, and the
 * contact sheet made from a job's finished frames. The tests work on real files in a PrivateDir,
 * which is also mapped as drive R: through BRIMVAULT_DRIVES, so one file can be reached by its
 * local path and by its Windows path. That variable belongs to the whole process, so the tests
 * that set it unset it at their end. A result without a value means that there is no problem.
 */
#include "worker/job/output_check.h"

#include "worker/host/startup.h"
#include "worker/report/summary.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace brimvault::worker {
namespace {

// Writes an 8-bit image of one colour, with r, g and b given from 0 to 1. A failed ASSERT leaves
// only this helper; the calling test records the failure and goes on.
void write_png(const std::filesystem::path& path, int width, int height, float r, float g,
               float b) {
  OIIO::ImageBuf image(OIIO::ImageSpec(width, height, 3, OIIO::TypeDesc::UINT8));
  const float colour[] = {r, g, b};
  OIIO::ImageBufAlgo::fill(image, colour);
  ASSERT_TRUE(image.write(path.string()));
}

TEST(WorkerOutputCheck, AFileCountsOnlyWhenItIsThereAndDecodes) {
  const PrivateDir folder;
  const std::filesystem::path good = folder.path() / "good.png";
  write_png(good, 64, 48, 1, 0, 0);
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Half of a real PNG still begins like one, which must give a different message from a file that
  // was never an image.
  folder.write_private_file("cut.png", bytes.substr(0, bytes.size() / 2));
  folder.write_private_file("empty.png", "");
  folder.write_private_file("text.png", "not an image at all");
  ::setenv("BRIMVAULT_DRIVES", ("R=" + folder.path().string()).c_str(), 1);
  const std::string dir = folder.path().string() + "/";
  // Each file comes with the message expected for it, and an empty message means the check passes.
  // With R: mapped to the folder, R:\gone.png becomes gone.png in that folder, and the message
  // shows both forms because they differ.
  const std::pair<std::string, std::string> cases[] = {
      {dir + "good.png", ""},
      {"R:\\good.png", ""},  // mapped as the host maps it
      {dir + "gone.png", "'" + dir + "gone.png' is missing"},
      {dir + "empty.png", "'" + dir + "empty.png' is empty"},
      {"R:\\gone.png", "'R:\\gone.png' (" + dir + "gone.png) is missing"},
      {"Q:\\good.png",
       "'Q:\\good.png': drive Q: is not mapped on this node; set BRIMVAULT_DRIVES to map it to a "
       "local folder (for example Q=/srv/q)"},
  };
  for (const auto& [file, why] : cases) EXPECT_EQ(check_output(file).value_or(""), why) << file;
  EXPECT_EQ(check_output(dir + "cut.png").value_or(""),
            "'" + dir + "cut.png' does not decode: its image data is cut short or damaged");
  const std::optional<std::string> text = check_output(dir + "text.png");
  ASSERT_TRUE(text);
  // Only the start of the message is fixed; what follows the colon is shown when the check fails
  // but not compared.
  EXPECT_TRUE(text->starts_with("'" + dir + "text.png' is not an image: ")) << *text;
  ::unsetenv("BRIMVAULT_DRIVES");
}

TEST(WorkerOutputCheck, SaysWhyAFileCannotBeWrittenNamingBothItsForms) {
  const PrivateDir folder;
  folder.write_private_file("plain", "a file, not a folder");
  std::filesystem::create_directory(folder.path() / "sub");
  ::setenv("BRIMVAULT_DRIVES", ("R=" + folder.path().string()).c_str(), 1);
  const std::string dir = folder.path().string() + "/";
  // The shared middle of the messages about unmapped paths. The example that follows it suits the
  // path: q: and Q: both suggest Q=/srv/q, while a share suggests a mapping for \\farm\share.
  const std::string unmapped =
      " is not mapped on this node; set BRIMVAULT_DRIVES to map it to a local folder (for "
      "example ";
  // For R:\plain\deeper\a.exr the message names plain, the file that blocks the way, and not the
  // folder deeper, which does not exist either.
  const std::pair<std::string, std::string> files[] = {
      {"R:\\sub\\a.exr", ""},
      {"R:\\plain", ""},  // there already, and writable
      {"R:\\none\\a.exr",
       "'R:\\none\\a.exr' (" + dir + "none/a.exr): the folder '" + dir + "none' does not exist"},
      {"R:\\plain\\a.exr",
       "'R:\\plain\\a.exr' (" + dir + "plain/a.exr): '" + dir + "plain' is a file, not a folder"},
      {"R:\\plain\\deeper\\a.exr", "'R:\\plain\\deeper\\a.exr' (" + dir + "plain/deeper/a.exr): '" +
                                       dir + "plain' is a file, not a folder"},
      {"R:\\sub", "'R:\\sub' (" + dir + "sub) is a folder"},
      {dir + "none/a.exr", "'" + dir + "none/a.exr': the folder '" + dir + "none' does not exist"},
      {"q:\\out\\a.exr", "'q:\\out\\a.exr': drive q:" + unmapped + "Q=/srv/q)"},
      {"\\\\farm\\share\\a.exr", "'\\\\farm\\share\\a.exr': share \\\\farm\\share" + unmapped +
                                     "\\\\farm\\share=/mnt/share)"},
  };
  for (const auto& [file, why] : files) EXPECT_EQ(output_problem(file).value_or(""), why) << file;
  // The same paths get other answers when a folder is wanted: R:\sub is accepted here but refused
  // as an output file, and R:\plain the other way round.
  const std::pair<std::string, std::string> folders[] = {
      {"R:\\sub", ""},
      {"R:\\none", "'R:\\none' (" + dir + "none): the folder '" + dir + "none' does not exist"},
      {"R:\\plain", "'R:\\plain' (" + dir + "plain): '" + dir + "plain' is a file, not a folder"},
      {"Q:\\temp", "'Q:\\temp': drive Q:" + unmapped + "Q=/srv/q)"},
  };
  for (const auto& [name, why] : folders) EXPECT_EQ(folder_problem(name).value_or(""), why) << name;
  ::unsetenv("BRIMVAULT_DRIVES");
}

TEST(WorkerContactSheet, ShowsTheDoneFramesMainOutputsInFrameOrder) {
  const PrivateDir folder;
  JobResult result;
  const float colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    const std::filesystem::path file = folder.path() / ("f" + std::to_string(i) + ".png");
    write_png(file, 320, 240, colours[i][0], colours[i][1], colours[i][2]);
    FrameResult frame;
    frame.frame = 10 + i;
    frame.status = FrameStatus::done;
    // The second file is never written, so the three cells have to come from the first file of
    // each frame.
    frame.files = {file.string(), (folder.path() / "element.png").string()};
    result.frames.push_back(frame);
  }
  // A failed frame without files must not take up a cell: four frames go in and three are shown.
  FrameResult failed;
  failed.frame = 13;
  failed.status = FrameStatus::failed;
  result.frames.push_back(failed);
  const std::filesystem::path sheet_file = folder.path() / "sheet.png";
  EXPECT_EQ(write_contact_sheet(sheet_file, result), 3);

  OIIO::ImageBuf sheet(sheet_file.string());
  ASSERT_TRUE(sheet.read());
  // Three cells of 168 pixels and a gap across, one row of 148 and a gap down.
  EXPECT_EQ(sheet.spec().width, 3 * 168 + 8);
  // Together with the width this makes a sheet of 512 by 156 pixels.
  EXPECT_EQ(sheet.spec().height, 148 + 8);
  for (int i = 0; i < 3; ++i) {
    float pixel[3];
    // Samples x = 88, 256 and 424 at y = 68, one point well inside each cell, so a wrong frame
    // order would show as a wrong colour.
    sheet.getpixel(8 + i * 168 + 80, 8 + 60, pixel, 3);
    // One step of an 8-bit channel is about 0.004, so the tolerance allows for rounding but not
    // for another colour.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], colours[i][c], 0.01) << i << " " << c;
  }
  JobResult nothing;
  nothing.frames.push_back(failed);
  // A job with no finished frame has nothing to show, and that is an error instead of an empty
  // sheet.
  EXPECT_THROW(write_contact_sheet(folder.path() / "none.png", nothing), std::runtime_error);
}

}  // namespace
}  // namespace brimvault::worker
