/*
 * Declares the render options to CLI11, which parses them into RenderArguments, and then converts
 * those into a RenderRequest. Options are bound to fields by reference, so the RenderArguments
 * must outlive the parse. make_render_request works from top to bottom and stops at the first bad
 * input with a UsageError. Its order counts: the frame list is cut to its chunk before the padding
 * check looks at it, the drive mappings are checked before paths are mapped, and the job info is
 * loaded before path mappings are added to it.
 */
#include "worker/cli/render_options.h"

#include "worker/cli/frame_spec.h"
#include "worker/cli/preflight.h"
#include "worker/job/output_check.h"
#include "worker/report/journal.h"

#include <OpenImageIO/imageio.h>

#include <boost/process/search_path.hpp>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace brimvault::worker {

const char* const kRenderDrives =
    "BRIMVAULT_DRIVES maps Windows-form paths to folders of this node: drives and shares, "
    "separated by ';', as in BRIMVAULT_DRIVES='C=/srv/c;\\\\farm\\share=/mnt/share'. It is "
    "needed whenever the scene, an option or the scene's own output names start with a drive "
    "(C:\\...) or a share (\\\\server\\share\\...); plain local paths need none.";

// 130 and 143 follow the shell convention of 128 plus the signal number: SIGINT is 2 and SIGTERM
// is 15.
const char* const kRenderExitCodes =
    "Exit status: 0 all frames done, 1 some frames failed, 2 usage or input error, 3 the host "
    "could not be started or kept alive, 130 or 143 stopped by SIGINT or SIGTERM.";

namespace {

// Empty parts are kept, so callers can rely on the count: "1,,3" gives three parts and an empty
// text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // For the last part end is npos; the length is then larger than what remains, and substr cuts
    // it to the end of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The whole text must be the number: from_chars skips no leading space and takes no plus sign, and
// the end test refuses "12px". A number too large for int comes back as an error. On false, value
// may still have been changed, as "12px" stores 12.
bool parse_int(const std::string& text, int& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Works like parse_int, but from_chars also reads "inf" and "nan" as numbers, which the isfinite
// test refuses.
bool parse_double(const std::string& text, double& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() &&
         std::isfinite(value);
}

// The longest wait an option may ask for, about 31 years: its milliseconds, as nanoseconds
// added to a steady clock's time, stay well inside 64 bits.
constexpr double kMaxSeconds = 1e9;

// The milliseconds of a seconds-valued option. A negative value (or 0 where that is not allowed),
// one beyond kMaxSeconds, NaN or an infinity is a usage error naming the option and the value.
std::chrono::milliseconds from_seconds(const char* option, double seconds, bool zero_allowed) {
  const bool low_ok = zero_allowed ? seconds >= 0 : seconds > 0;
  // The test is written as "not in range" because every comparison with NaN is false: NaN fails
  // the inner condition and so is refused. Testing for "too low or too high" would let it through.
  if (!(low_ok && seconds <= kMaxSeconds)) {
    std::ostringstream text;
    text << option << ' ' << seconds << ": must be " << (zero_allowed ? "from 0" : "more than 0")
         << (zero_allowed ? " to " : " and at most ") << std::fixed << std::setprecision(0)
         << kMaxSeconds << " seconds";
    throw UsageError(text.str());
  }
  // Rounds to the nearest millisecond, so 0.25 becomes 250. The bound above keeps the product
  // within 1e12, which long long holds easily.
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// Follows the shell's rule: a name with a slash is a path and is checked where it is, a bare name
// is searched on PATH. A path is returned as given, so a relative one stays relative to the
// current folder.
std::filesystem::path find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (!std::filesystem::is_regular_file(program)) {
      throw UsageError("host program '" + program + "' does not exist");
    }
    if (::access(program.c_str(), X_OK) != 0) {
      throw UsageError("host program '" + program + "' cannot run: not executable");
    }
    return program;
  }
  const boost::filesystem::path found = boost::process::search_path(program);
  if (found.empty()) throw UsageError("host program '" + program + "' is not on PATH");
  return found.string();
}

}  // namespace

void add_render_options(CLI::App& command, RenderArguments& a) {
  command.footer(std::string(kRenderDrives) + "\n\n" + kRenderExitCodes);
  command.add_option("scene", a.scene, "Scene file, as the host opens it")->required();
  command.add_option("--frames", a.frames, "Frames: 1-100, 1-100x5 or 1-100:5, 1,3,7-9, -5--1")
      ->required();
  command.add_option("--chunk-size", a.chunk_size,
                     "Render one chunk of this many frames of the list (the last one shorter), "
                     "picked by --chunk-index or --chunk-frame");
  // The pointer is kept so that --chunk-frame can exclude this option. CLI11 then refuses a
  // command line that has both, and make_render_request only has to deal with neither being given.
  auto* chunk_index = command.add_option(
      "--chunk-index", a.chunk_index,
      "The chunk to render, from 0 (HTCondor's $(Process), Slurm's --array=0-9)");
  command
      .add_option("--chunk-frame", a.chunk_frame,
                  "Render the chunk that holds this frame of the list (Slurm's --array=1-100:10 "
                  "task id)")
      ->excludes(chunk_index);
  command.add_option("--camera", a.camera, "Camera to render (default: the active view)");
  command.add_option("--output", a.output, "Main output file name (default: the scene's)");
  command.add_option("--element-output", a.element_outputs,
                     "Output name of a render element, in element order (repeatable)");
  command.add_option("--temp-folder", a.temp_folder,
                     "Render into this folder first, then move the files");
  command.add_option("--region", a.region, "Render the region LEFT,TOP,RIGHT,BOTTOM");
  command.add_option("--region-padding", a.region_padding,
                     "Pixels rendered around the region (0), cut off again in the saved image");
  command.add_option("--region-mode", a.region_mode, "crop (default), nocrop or blowup");
  command.add_option("--frame-base", a.frame_base, "Number added to the frame in file names");
  command.add_flag("--no-padding", a.no_padding,
                   "Use the output names as they are, without frame numbers: for one frame only");
  command.add_option("--preview-folder", a.preview_folder, "Write a preview JPEG of each frame");
  command.add_option("--fail-on-black", a.black_percentage,
                     "Fail a frame with at least this percentage of black pixels");
  // capture_default_str puts the field's value at this moment into the help text, so the defaults
  // are set in RenderArguments and not repeated here.
  command
      .add_option("--black-threshold", a.black_threshold,
                  "Brightness up to which a pixel counts as black, 0..1")
      ->capture_default_str();
  command.add_flag("--black-check-elements", a.black_check_elements,
                   "Check the render elements for black too");
  command.add_option("--job-info", a.job_info, "JSON file that answers the module's requests");
  command.add_option("--path-map", a.path_maps, "Map paths starting FROM to TO (repeatable)");
  command.add_option("--gamma", a.gamma, "Gamma correction IN,OUT for the scene load");
  command.add_flag("--ignore-missing-external-files", a.ignore_missing_external_files,
                   "Load the scene despite missing external files");
  command.add_flag("--ignore-missing-uvws", a.ignore_missing_uvws,
                   "Load the scene despite missing map coordinates");
  command.add_flag("--ignore-missing-dlls", a.ignore_missing_dlls,
                   "Load the scene despite missing plug-in DLLs");
  command.add_flag("--ignore-missing-xrefs", a.ignore_missing_xrefs,
                   "Load the scene despite missing XRef files");
  command.add_option("--host", a.host, "Host program (default: brimvault-host beside this one)");
  // An option bound to a vector would otherwise go on taking the arguments that follow. With extra
  // arguments off, each --host-arg takes one value and is repeated for more.
  command.add_option("--host-arg", a.host_args, "Argument for the host, before --script")
      ->allow_extra_args(false);
  command.add_option("--host-output", a.host_output,
                     "File for the hosts' stdout and stderr (default: this stderr)");
  command.add_option("--retries", a.retries, "Further attempts of a failed frame")
      ->capture_default_str();
  command.add_flag("--stop-on-error", a.stop_on_error, "End the job at the first failed frame");
  command
      .add_option("--restart-after-faults", a.restart_after_faults,
                  "Restart the host after this many faults the module trapped in commands; a "
                  "session that ends on a fault restarts at once")
      ->capture_default_str();
  command
      .add_option("--stall-timeout", a.stall_timeout,
                  "Seconds without a message from the module before the host counts as hung")
      ->capture_default_str();
  command
      .add_option("--connect-timeout", a.connect_timeout, "Seconds a started host has to connect")
      ->capture_default_str();
  command
      .add_option("--grace", a.grace,
                  "On SIGTERM or SIGINT, seconds the frame in progress has to finish before the "
                  "host is stopped; a second signal stops at once")
      ->capture_default_str();
  command.add_option("--json", a.json,
                     "Write the per-frame report as JSON to this file, at the start and after "
                     "every frame");
  command.add_option("--resume", a.resume,
                     "Keep the frames this earlier JSON report records done whose files still "
                     "check out; render the rest (a missing report: render every frame)");
  command.add_option("--contact-sheet", a.contact_sheet,
                     "Write a contact sheet of the rendered frames to this image file (.png)");
  auto* quiet =
      command.add_flag("--quiet", a.quiet, "Show only warnings, failures and the totals line");
  command
      .add_flag("--verbose", a.verbose,
                "Show every message of the module and every crash report in full")
      ->excludes(quiet);
}

RenderRequest make_render_request(const RenderArguments& a,
                                  const std::filesystem::path& default_host) {
  RenderRequest request;
  RunnerOptions& runner = request.runner;
  // A reference into the request, so what is stored in settings below ends up in the returned
  // object.
  JobSettings& settings = runner.settings;
  try {
    runner.frames = parse_frames(a.frames);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--frames: ") + e.what());
  }
  if (a.chunk_size) {
    if (!a.chunk_index && !a.chunk_frame) {
      throw UsageError("--chunk-size: needs --chunk-index or --chunk-frame to pick the chunk");
    }
    try {
      // The chunk replaces the full list, so everything after this sees only the chunk's frames.
      // The --no-padding check, for one, passes for a chunk of a single frame even when --frames
      // names many.
      runner.frames = frame_chunk(runner.frames, *a.chunk_size, a.chunk_index, a.chunk_frame);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  } else if (a.chunk_index || a.chunk_frame) {
    throw UsageError(std::string(a.chunk_index ? "--chunk-index" : "--chunk-frame") +
                     ": needs --chunk-size");
  }
  // Every path below is mapped through the drives; a malformed mapping would mislead them all.
  if (const char* drives = std::getenv("BRIMVAULT_DRIVES")) check_drive_mappings(drives);
  // The local path serves only to test that the scene is there. The settings keep the name as
  // typed, because that is the form the host opens.
  const std::optional<std::filesystem::path> scene = local_path(a.scene);
  if (!scene) throw UsageError("scene '" + a.scene + "' is on a drive this node does not map");
  if (!std::filesystem::is_regular_file(*scene)) {
    throw UsageError("scene '" + a.scene + "' does not exist");
  }
  settings.scene = a.scene;
  settings.camera = a.camera;
  settings.output = a.output;
  // Without --output there is no name to check here; the scene's own output names are not looked
  // at.
  if (a.output) check_output_folder("--output", *a.output, false);
  settings.element_outputs = a.element_outputs;
  for (const std::string& name : a.element_outputs) {
    check_output_folder("--element-output", name, false);
  }
  settings.temp_folder = a.temp_folder;
  // The temporary folder must already exist, unlike the folders of the output names and previews,
  // for which a writable existing ancestor is enough.
  if (a.temp_folder) check_output_folder("--temp-folder", *a.temp_folder, true, true);
  if (a.region) {
    const std::vector<std::string> parts = split(*a.region, ',');
    RegionSettings region;
    // The pointers stand in the order of the option's text, so the loop below can store part i in
    // field i.
    int* fields[] = {&region.left, &region.top, &region.right, &region.bottom};
    if (parts.size() != 4)
      throw UsageError("--region '" + *a.region + "': needs LEFT,TOP,RIGHT,BOTTOM");
    for (std::size_t i = 0; i < 4; ++i) {
      // Zero is the lowest position accepted. The message quotes the part at fault, so "0,0,x,480"
      // is reported with 'x'.
      if (!parse_int(parts[i], *fields[i]) || *fields[i] < 0) {
        throw UsageError("--region '" + *a.region + "': '" + parts[i] +
                         "' is not a pixel position");
      }
    }
    // Right and bottom must lie strictly beyond left and top: 0,0,640,480 passes, while 10,0,10,5
    // has no width and is refused.
    if (region.right <= region.left || region.bottom <= region.top) {
      throw UsageError("--region '" + *a.region + "': the region is empty");
    }
    region.padding = a.region_padding.value_or(0);
    if (region.padding < 0) throw UsageError("--region-padding: must not be negative");
    // The comparison is case-sensitive: only the lower-case spellings are accepted, and the
    // settings receive the upper-case form.
    const std::string mode = a.region_mode.value_or("crop");
    if (mode == "crop") {
      region.mode = "CROP";
    } else if (mode == "nocrop") {
      region.mode = "NOCROP";
    } else if (mode == "blowup") {
      region.mode = "BLOWUP";
    } else {
      throw UsageError("--region-mode '" + mode + "': must be crop, nocrop or blowup");
    }
    // Reached only when every part of the region has passed. Without --region the setting stays
    // unset, and a mode or padding given alone is refused below instead of being silently dropped.
    settings.region = region;
  } else if (a.region_mode) {
    throw UsageError("--region-mode: needs --region LEFT,TOP,RIGHT,BOTTOM");
  } else if (a.region_padding) {
    throw UsageError("--region-padding: needs --region LEFT,TOP,RIGHT,BOTTOM");
  }
  settings.frame_base = a.frame_base;
  settings.no_padding = a.no_padding;
  // Only names given on the command line are tested, so several frames with --no-padding and no
  // such name pass. More than one frame is certain inside, which makes frames[0] and frames[1]
  // valid. For frames 1-3 and --output a.exr the message says that frames 1 and 2 would both write
  // 'a.exr'.
  if (a.no_padding && runner.frames.size() > 1 && (a.output || !a.element_outputs.empty())) {
    std::vector<std::string> names;
    if (a.output) names.push_back("'" + *a.output + "'");
    for (const std::string& name : a.element_outputs) names.push_back("'" + name + "'");
    std::string listed;
    for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
    throw UsageError("--no-padding: frames " + std::to_string(runner.frames[0]) + " and " +
                     std::to_string(runner.frames[1]) + " would both write " + listed +
                     " (without frame numbers every frame gets the same names); render one "
                     "frame per job or leave --no-padding out");
  }
  settings.preview_folder = a.preview_folder;
  if (a.preview_folder) check_output_folder("--preview-folder", *a.preview_folder, true);
  // The threshold and the element flag take effect only together with --fail-on-black. Without it
  // black_frames stays unset, and even an out-of-range threshold is not reported.
  if (a.black_percentage) {
    if (*a.black_percentage < 0 || *a.black_percentage > 100) {
      throw UsageError("--fail-on-black: must be a percentage from 0 to 100");
    }
    // Negated for the same reason as in from_seconds: NaN fails both comparisons and is refused.
    if (!(a.black_threshold >= 0 && a.black_threshold <= 1)) {
      throw UsageError("--black-threshold: must be from 0 to 1");
    }
    settings.black_frames =
        BlackFrameSettings{*a.black_percentage, a.black_threshold, a.black_check_elements};
  }
  if (a.gamma) {
    const std::vector<std::string> parts = split(*a.gamma, ',');
    double in = 0;
    double out = 0;
    // The count is tested first, so parts[0] and parts[1] are read only when both exist: "2.2"
    // stops at the count, "2.2,1" passes.
    if (parts.size() != 2 || !parse_double(parts[0], in) || !parse_double(parts[1], out) ||
        in <= 0 || out <= 0) {
      throw UsageError("--gamma '" + *a.gamma + "': needs two positive numbers IN,OUT");
    }
    settings.gamma = std::make_pair(in, out);
  }
  settings.ignore_missing_external_files = a.ignore_missing_external_files;
  settings.ignore_missing_uvws = a.ignore_missing_uvws;
  settings.ignore_missing_dlls = a.ignore_missing_dlls;
  settings.ignore_missing_xrefs = a.ignore_missing_xrefs;
  if (a.job_info) {
    try {
      runner.job_info = JobInfo::load(*a.job_info);
    } catch (const std::exception& e) {
      throw UsageError(std::string("--job-info: ") + e.what());
    }
  }
  // Must come after the job info is loaded: the load assigns a whole new JobInfo, which would
  // discard mappings added earlier.
  for (const std::string& map : a.path_maps) {
    const std::size_t equals = map.find('=');
    // The first '=' separates the two sides, so FROM cannot contain one but TO can. FROM must not
    // be empty; an empty TO is accepted.
    if (equals == std::string::npos || equals == 0) {
      throw UsageError("--path-map '" + map + "': needs FROM=TO");
    }
    runner.job_info.add_path_mapping({map.substr(0, equals), map.substr(equals + 1)});
  }
  // The default host goes through the same checks as one given with --host, so a missing program
  // is reported here and not at the first start.
  runner.host.program = find_program(a.host.empty() ? default_host.string() : a.host);
  runner.host.args = a.host_args;
  if (a.host_output) {
    check_output_file("--host-output", *a.host_output);
    runner.host.output = *a.host_output;
  }
  // Zero is allowed and means a failed frame gets no further attempt.
  if (a.retries < 0) throw UsageError("--retries: must not be negative");
  runner.retries = a.retries;
  runner.stop_on_error = a.stop_on_error;
  if (a.restart_after_faults < 1) throw UsageError("--restart-after-faults: must be at least 1");
  runner.restart_after_faults = a.restart_after_faults;
  runner.stall_timeout = from_seconds("--stall-timeout", a.stall_timeout, false);
  runner.host.connect_timeout = from_seconds("--connect-timeout", a.connect_timeout, false);
  // Only the grace period may be 0, which leaves the frame in progress no time to finish; the two
  // timeouts above must be positive.
  runner.grace = from_seconds("--grace", a.grace, true);
  if (a.json) {
    check_output_file("--json", *a.json);
    request.json = *a.json;
  }
  if (a.resume) {
    runner.resume = *a.resume;
    std::error_code ec;
    // A missing report is no error, so the first run of a job can use the same command line as a
    // later one; runner.earlier is then left as constructed. An existing report is read now,
    // before the run can write a --json file of the same name.
    if (std::filesystem::exists(*a.resume, ec)) {
      try {
        runner.earlier = read_done_frames(*a.resume);
      } catch (const std::runtime_error& e) {
        throw UsageError(std::string("--resume: ") + e.what());
      }
    }
  }
  if (a.contact_sheet) {
    // The extension picks the image format; without a writer for it the sheet would fail only
    // after the whole job.
    const std::string extension = std::filesystem::path(*a.contact_sheet).extension().string();
    // The extension includes its dot, so a size below 2 covers both "sheet", which has none, and
    // "sheet.", which has only the dot.
    if (extension.size() < 2) {
      throw UsageError("--contact-sheet '" + *a.contact_sheet +
                       "': needs an image file extension, such as .png");
    }
    // Creating the writer only asks whether the format is supported; no file is opened, and the
    // writer is destroyed at the end of the condition.
    if (!OIIO::ImageOutput::create(extension.substr(1))) {
      // Fetching the pending OpenImageIO error clears it. Its text is dropped because the message
      // below names the extension itself.
      OIIO::geterror();
      throw UsageError("--contact-sheet '" + *a.contact_sheet +
                       "': no image format is written as '" + extension + "'; use .png");
    }
    check_output_file("--contact-sheet", *a.contact_sheet);
    request.contact_sheet = *a.contact_sheet;
  }
  // Quiet is tested first and would win, but CLI11 already refuses the two flags together.
  request.verbosity = a.quiet     ? Verbosity::quiet
                      : a.verbose ? Verbosity::verbose
                                  : Verbosity::normal;
  // Crash reports go beside the report that names the job, or beside the hosts' own output.
  if (const std::optional<std::string>& beside = a.json ? a.json : a.host_output) {
    const std::filesystem::path file(*beside);
    runner.fault_reports = file.parent_path() / (file.stem().string() + "-fault");
  }
  runner.full_reports = request.verbosity == Verbosity::verbose;
  return request;
}

}  // namespace brimvault::worker
