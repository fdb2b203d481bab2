// The command line of `brimvault-worker render`: its options, and their check and conversion
// into what the job runner needs.
// Errors: make_render_request throws UsageError with one line that names the bad input.
#pragma once

#include "worker/job/runner.h"
#include "worker/report/display.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimvault::worker {

/// Bad input on the command line or in a file it names; the worker exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The options as typed.
struct RenderArguments {
  std::string scene;
  std::string frames;
  std::optional<long long> chunk_size;
  std::optional<long long> chunk_index;
  std::optional<int> chunk_frame;
  std::string camera;
  std::optional<std::string> output;
  std::vector<std::string> element_outputs;
  std::optional<std::string> temp_folder;
  std::optional<std::string> region;
  std::optional<int> region_padding;
  std::optional<std::string> region_mode;
  std::optional<int> frame_base;
  bool no_padding = false;
  std::optional<std::string> preview_folder;
  std::optional<int> black_percentage;
  double black_threshold = 0.0;
  bool black_check_elements = false;
  std::optional<std::string> job_info;
  std::vector<std::string> path_maps;
  std::optional<std::string> gamma;
  bool ignore_missing_external_files = false;
  bool ignore_missing_uvws = false;
  bool ignore_missing_dlls = false;
  bool ignore_missing_xrefs = false;
  std::string host;
  std::vector<std::string> host_args;
  std::optional<std::string> host_output;
  int retries = 2;
  bool stop_on_error = false;
  int restart_after_faults = RunnerOptions().restart_after_faults;
  double stall_timeout = 1800;
  double connect_timeout = 300;
  double grace = 25;
  std::optional<std::string> json;
  std::optional<std::string> resume;
  std::optional<std::string> contact_sheet;
  bool quiet = false;
  bool verbose = false;
};

/// What a checked command line asks for.
struct RenderRequest {
  RunnerOptions runner;
  std::optional<std::filesystem::path> json;
  std::optional<std::filesystem::path> contact_sheet;
  Verbosity verbosity = Verbosity::normal;
};

/// Adds the options of the render subcommand to `command`, to be parsed into `arguments`.
void add_render_options(CLI::App& command, RenderArguments& arguments);

/// Checks the parsed arguments and the files they name; `default_host` is used without
/// --host. Throws UsageError.
RenderRequest make_render_request(const RenderArguments& arguments,
                                  const std::filesystem::path& default_host);

/// What BRIMVAULT_DRIVES is and when it is needed, for --help.
extern const char* const kRenderDrives;

/// The exit statuses, for --help.
extern const char* const kRenderExitCodes;

}  // namespace brimvault::worker
