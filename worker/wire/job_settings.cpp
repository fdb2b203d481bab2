/*
 * Translates one job's settings into command lines, grouped by when they must be sent. The order
 * is load_commands(), start_job_command(), render_commands(), then render_task_command() and
 * output_files_command() with the same frame number. Lines with parameters go through
 * command_line() for escaping; bare words are added as they are. No state is kept between calls,
 * so the caller alone is responsible for the order.
 */
#include "worker/wire/job_settings.h"

#include "worker/wire/command_text.h"

#include <locale>
#include <sstream>

namespace brimvault::worker {

std::string number_text(double value) {
  std::ostringstream out;
  // A new stream takes the global locale, which could write 2.2 as "2,2" or group digits. With the
  // classic locale and default precision, 1.0 gives "1" and 0.1234567 gives "0.123457".
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

std::string with_trailing_separator(const std::string& folder) {
  // An empty folder stays empty, since a lone slash would name the root.
  if (folder.empty() || folder.ends_with('\\') || folder.ends_with('/')) return folder;
  // A backslash anywhere or a colon in second place marks a Windows path: "D:/out" becomes
  // "D:/out\", while "/mnt/out" becomes "/mnt/out/".
  const bool windows =
      folder.find('\\') != std::string::npos || (folder.size() >= 2 && folder[1] == ':');
  return folder + (windows ? '\\' : '/');
}

std::vector<std::string> load_commands(const JobSettings& settings) {
  std::vector<std::string> lines;
  if (settings.gamma) {
    lines.push_back(command_line("GammaCorrection", {number_text(settings.gamma->first),
                                                     number_text(settings.gamma->second)}));
  }
  if (settings.ignore_missing_external_files) lines.push_back("IgnoreMissingExternalFiles");
  if (settings.ignore_missing_uvws) lines.push_back("IgnoreMissingUVWs");
  if (settings.ignore_missing_dlls) lines.push_back("IgnoreMissingDLLs");
  if (settings.ignore_missing_xrefs) lines.push_back("IgnoreMissingXREFs");
  return lines;
}

std::string start_job_command(const JobSettings& settings) {
  // Both parameters are sent even when the camera is empty: the line then ends in a comma, which
  // still counts as a second, empty field.
  return command_line("StartJob", {settings.scene, settings.camera});
}

std::vector<std::string> render_commands(const JobSettings& settings) {
  std::vector<std::string> lines;
  if (settings.output) lines.push_back(command_line("OutputImageFilename", {*settings.output}));
  // The position in the list is the element's number, counted from zero, so an entry must not be
  // dropped without shifting those after it.
  for (std::size_t i = 0; i < settings.element_outputs.size(); ++i) {
    lines.push_back(
        command_line("OutputImageReFilename", {std::to_string(i), settings.element_outputs[i]}));
  }
  // LocalRendering is sent only together with a temp folder.
  if (settings.temp_folder) {
    lines.push_back(command_line("TempFolder", {*settings.temp_folder}));
    lines.push_back("LocalRendering");
  }
  if (settings.region) {
    const RegionSettings& r = *settings.region;
    // The parameters are positional, padding first and mode last; a default region gives
    // "RegionRendering,0,0,0,0,0,CROP".
    lines.push_back(
        command_line("RegionRendering",
                     {std::to_string(r.padding), std::to_string(r.left), std::to_string(r.top),
                      std::to_string(r.right), std::to_string(r.bottom), r.mode}));
  }
  if (settings.frame_base) {
    lines.push_back(command_line("FrameNumberBase", {std::to_string(*settings.frame_base)}));
  }
  if (settings.no_padding) lines.push_back("RemovePadding");
  if (settings.preview_folder) {
    lines.push_back(
        command_line("UseJpegOutput", {with_trailing_separator(*settings.preview_folder)}));
  }
  if (settings.black_frames) {
    lines.push_back(
        command_line("FailOnBlackFrames", {std::to_string(settings.black_frames->percentage),
                                           number_text(settings.black_frames->threshold)}));
    // The element check is sent only when the black-frame test itself is on.
    if (settings.black_frames->check_elements) lines.push_back("BlackFramesCheckRenderElements");
  }
  // A farm node has nobody to look at a frame buffer window.
  lines.push_back("HideFrameBuffer");
  return lines;
}

std::string render_task_command(int frame) {
  return command_line("RenderTask", {std::to_string(frame)});
}

std::string output_files_command(int frame) {
  // The module keeps the files of the last frame; the script lists them, one per line.
  static const std::string script =
      "(local s = \"\"; local i = 0; local f = QuorvaneUtil.GetOutputFilename i; "
      "while f != undefined do (s += f + \"\\n\"; i += 1; f = QuorvaneUtil.GetOutputFilename i); "
      "s)";
  // The script holds quotes and a backslash n, which command_line() escapes so that they arrive as
  // written here. The loop fetches a name before testing it, so a frame without files yields an
  // empty text.
  return command_line("ExecuteStringScript", {std::to_string(frame), script});
}

}  // namespace brimvault::worker
