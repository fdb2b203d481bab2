// What one render job asks of the module, and the command lines that tell it: the load settings
// that must come before StartJob, StartJob itself, and the render settings that must follow it.
// Errors: pure functions; nothing here throws except on allocation failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brimvault::worker {

/// A region of the image to render, in pixels, with its padding and mode word.
struct RegionSettings {
  int padding = 0;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  std::string mode = "CROP";  ///< CROP, NOCROP or BLOWUP
};

/// Fail frames whose pixels are mostly black.
struct BlackFrameSettings {
  int percentage = 100;
  double threshold = 0.0;
  bool check_elements = false;
};

/// The settings of one job; empty optionals leave the scene's own choice.
struct JobSettings {
  std::string scene;   ///< as the host should open it (Windows form or a plain path)
  std::string camera;  ///< empty: the scene's active view
  std::optional<std::string> output;
  std::vector<std::string> element_outputs;  ///< in element order
  std::optional<std::string> temp_folder;    ///< render there first, then move
  std::optional<RegionSettings> region;
  std::optional<int> frame_base;
  bool no_padding = false;
  std::optional<std::string> preview_folder;
  std::optional<BlackFrameSettings> black_frames;
  std::optional<std::pair<double, double>> gamma;  ///< file in, file out
  bool ignore_missing_external_files = false;
  bool ignore_missing_uvws = false;
  bool ignore_missing_dlls = false;
  bool ignore_missing_xrefs = false;
};

/// The settings that act on the scene load, so they go before StartJob.
std::vector<std::string> load_commands(const JobSettings& settings);
/// The StartJob line.
std::string start_job_command(const JobSettings& settings);
/// The settings that StartJob would reset, so they go after it.
std::vector<std::string> render_commands(const JobSettings& settings);
/// The RenderTask line of `frame`.
std::string render_task_command(int frame);
/// The script command that asks for the files the module wrote for `frame`, one per line.
std::string output_files_command(int frame);

/// Returns `folder` ending in a separator, a backslash for a Windows-form path, else a slash.
std::string with_trailing_separator(const std::string& folder);

/// Writes a number in the classic locale with six significant digits, as the module reads it.
std::string number_text(double value);

}  // namespace brimvault::worker
