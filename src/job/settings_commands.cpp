/*
 * Applies the worker's setting commands by writing them into the shared JobState, where they stay
 * for later steps of the job. A table pairs each command name with a handler, and
 * settings_commands() hands that table out for dispatch. Handlers read their parameters from
 * fields[1] onward and fall into three kinds: strict ones that answer a wrong count with an error,
 * switches that log it and turn themselves off, and plain flags that ignore parameters.
 * RegionRendering goes further than the state: it reads the host's render size and, for BLOWUP,
 * changes it.
 */
#include "job/settings_commands.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <stdexcept>

#include "host/sdk/max.h"
#include "job/core/job_state.h"
#include "job/region_layout.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {
namespace {

using win32::simple_socket;

// The most names each of the job's name lists keeps, far beyond any scene's render elements:
// the lists outlive sessions, and a worker that keeps sending must not grow them without end.
constexpr std::size_t kMaxNameListEntries = 10000;

// Strict commands answer a wrong count (expect_parameter_count) and change nothing.
// Switch commands log a wrong count; the caller then turns its switch off.
bool switch_count(const CommandFields& fields, int count, const char* log_prefix) {
  // The count must match exactly, so a surplus parameter turns a switch off just as a missing one
  // does.
  if (parameter_count(fields) == count) return true;
  brimvault_log << log_prefix << parameter_count(fields) << ", setting to false" << std::endl;
  return false;
}

// Field and value are fixed at compile time, so each table row gets its own plain function of the
// handler type. Parameters are not looked at, and repeating the command changes nothing further.
template <bool JobState::*Field, bool Value>
void set_flag(JobState& state, const CommandFields&, simple_socket&) {
  state.*Field = Value;
}

// The count test comes first because it is what makes reading fields[1] and fields[2] valid; both
// folders are then replaced together, or neither is.
void SlaveFolders(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!expect_parameter_count(fields, 2, "ERROR: SlaveFolders: Expected 2 parameters, got ",
                              session))
    return;
  state.jobsDataFolder = with_backslashes(fields[1]);
  state.pluginsFolder = with_backslashes(fields[2]);
}

void TempFolder(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!expect_parameter_count(fields, 1, "ERROR: TempFolder: Expected 1 parameter, got ", session))
    return;
  state.tempFolder = with_backslashes(fields[1]);
}

void FrameNumberBase(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!expect_parameter_count(fields, 1, "ERROR: FrameNumberBase: Expected 1 parameter, got ",
                              session)) {
    return;
  }
  // A refused value returns before the assignment, so the earlier base stays in force.
  const auto base =
      convert_or_refuse<int>(fields[1], L"ERROR: FrameNumberBase: Parameter 1, ",
                             L", is not a valid value for frame number base.", session);
  if (!base) return;
  state.frameNumberBase = *base;
}

// `value` is the edge after clamping and `over` the amount cut off: a left edge of 5 with padding
// 10 falls at -5 and is logged as "Left: 0, over: 5".
void log_edge(const char* name, int value, int over) {
  brimvault_log << name << ": " << value << ", over: " << over << std::endl;
}

// Works in stages: parse the numbers, parse the mode, compute the layout, then store it. The
// regionRendering flag is set ahead of all checks and the padding as soon as it parses, so both
// keep their new values when a later stage refuses; the layout fields and the host's render size
// change only after every check has passed.
void RegionRendering(JobState& state, const CommandFields& fields, simple_socket& session) {
  state.regionRendering = true;
  if (!expect_parameter_count(fields, 6, "ERROR: RegionRendering: Expected 6 parameters, got ",
                              session)) {
    return;
  }
  // The order here is the parameter order and also the member order of RegionRequest, which is
  // filled by position below; all three must change together.
  static const wchar_t* const kNames[] = {L"Padding", L"Left", L"Top", L"Right", L"Bottom"};
  int values[5] = {};
  for (int i = 0; i < 5; ++i) {
    const std::wstring& text = fields[i + 1];
    const auto value = convert<int>(text);
    if (!value) {
      send_reply(session, L"ERROR: RegionRendering: Parameter " + std::to_wstring(i + 1) + L", " +
                              quoted(text) + L", is not a valid value for " + kNames[i] + L".");
      return;
    }
    values[i] = *value;
    if (i == 0) state.regionPadding = *value;
  }
  // The mode is not among the initialisers and starts as no_crop until the text is matched; the
  // match is case-sensitive, so "crop" is refused.
  RegionRequest request{values[0], values[1], values[2], values[3], values[4]};
  const std::wstring& mode = fields[6];
  if (mode == L"NOCROP") {
    request.mode = RegionMode::no_crop;
  } else if (mode == L"CROP") {
    request.mode = RegionMode::crop;
  } else if (mode == L"BLOWUP") {
    request.mode = RegionMode::blowup;
  } else {
    send_reply(session, L"ERROR: RegionRendering: Parameter 6, " + quoted(mode) +
                            L", is not CROP, NOCROP, or BLOWUP.");
    return;
  }

  // Before the first StartJob the job state holds no core interface yet.
  Interface* core = GetCOREInterface();
  // For BLOWUP on an 800 x 600 render with padding 10 and the region 100, 50, 500, 350, the scale
  // is 800 / 400 = 2. The render becomes 1600 x 1200, the region 200, 100, 1000, 700, and with
  // padding 190, 90, 1010, 710. Nothing passes the image edge, so all four over values are 0.
  RegionLayout layout;
  try {
    // Computed in full before the host is touched, so a region that is refused leaves the render
    // size alone.
    layout = lay_out_region(request, core->GetRendWidth(), core->GetRendHeight());
  } catch (const std::invalid_argument& error) {
    send_reply(session, std::string("ERROR: ") + error.what());
    return;
  }
  // Only BLOWUP enlarges the image. The new size is what the next RegionRendering reads from the
  // host, so that command's coordinates are taken against the enlarged image.
  if (request.mode == RegionMode::blowup) {
    core->SetRendWidth(layout.render_width);
    core->SetRendHeight(layout.render_height);
  }
  state.regionRenderType = layout.render_type;
  state.regionLeft = layout.left;
  state.regionTop = layout.top;
  state.regionRight = layout.right;
  state.regionBottom = layout.bottom;
  state.regionOverLeft = layout.over_left;
  state.regionOverTop = layout.over_top;
  state.regionOverRight = layout.over_right;
  state.regionOverBottom = layout.over_bottom;

  if (layout.over_left > 0) brimvault_log << "Left less than 0: " << -layout.over_left << std::endl;
  log_edge("Left", layout.left, layout.over_left);
  if (layout.over_top > 0) brimvault_log << "Top less than 0: " << -layout.over_top << std::endl;
  log_edge("Top", layout.top, layout.over_top);
  // Adding the cut amount back gives the edge before clamping: right 795 with padding 10 on a
  // width of 800 is stored as 800 with 5 over, and logged here as 805.
  if (layout.over_right > 0) {
    brimvault_log << "Right greater than width: " << layout.right + layout.over_right << std::endl;
  }
  log_edge("Right", layout.right, layout.over_right);
  if (layout.over_bottom > 0) {
    brimvault_log << "Bottom greater than height: " << layout.bottom + layout.over_bottom
                  << std::endl;
  }
  log_edge("Bottom", layout.bottom, layout.over_bottom);
}

// Turning the switch off leaves the stored path in place; useJpegOutput alone tells whether it
// applies.
void UseJpegOutput(JobState& state, const CommandFields& fields, simple_socket&) {
  if (!switch_count(fields, 1, "UseJpegOutput: requires 1 parameters, got ")) {
    state.useJpegOutput = false;
    return;
  }
  state.useJpegOutput = true;
  state.jpegOutputPath = fields[1];
}

// The two parameters are judged separately: a good one is stored even when the other is bad, but
// one bad value is enough to turn the check off. With "150" and "abc" the percentage becomes 100,
// the threshold keeps its old value and failOnBlackFrames ends up false.
void FailOnBlackFrames(JobState& state, const CommandFields& fields, simple_socket&) {
  if (!switch_count(fields, 2, "FailOnBlackFrames: requires 2 parameters, got ")) {
    state.failOnBlackFrames = false;
    return;
  }
  state.failOnBlackFrames = true;
  if (const auto percentage = convert<int>(fields[1])) {
    state.blackPixelPercentage = std::clamp(*percentage, 0, 100);
  } else {
    brimvault_log << "FailOnBlackFrames: Parameter 1, \"" << to_string(fields[1])
                  << "\", is not a valid percentage." << std::endl;
    state.failOnBlackFrames = false;
  }
  if (const auto threshold = convert<float>(fields[2])) {
    // Comparisons, not std::clamp: a NaN threshold stays NaN.
    float value = *threshold;
    if (value < 0.0f) value = 0.0f;
    if (value > 1.0f) value = 1.0f;
    state.blackPixelThreshold = value;
  } else {
    brimvault_log << "FailOnBlackFrames: Parameter 2, \"" << to_string(fields[2])
                  << "\", is not a valid threshold." << std::endl;
    state.failOnBlackFrames = false;
  }
}

void OverrideSaveFile(JobState& state, const CommandFields& fields, simple_socket&) {
  brimvault_log << "Overriding save file option" << std::endl;
  // A wrong count clears both the override and the value it carries, unlike the other switches,
  // which leave their stored value alone.
  if (!switch_count(fields, 1, "OverrideSaveFile: requires 1 parameters, got ")) {
    state.overrideSaveFile = false;
    state.saveFile = false;
    return;
  }
  // Set ahead of the conversion: if the cast throws, the override is already on and saveFile still
  // holds its previous value.
  state.overrideSaveFile = true;
  // A value other than 0 or 1 is the session's to report.
  state.saveFile = boost::lexical_cast<bool>(fields[1]);
  brimvault_log << "Overriding save file option to " << (state.saveFile ? 1 : 0) << std::endl;
}

void OutputImageFilename(JobState& state, const CommandFields& fields, simple_socket&) {
  brimvault_log << "Setting output image filename" << std::endl;
  if (!switch_count(fields, 1, "OutputImageFilename: requires 1 parameters, got ")) {
    state.overrideOutputFilename = false;
    return;
  }
  state.overrideOutputFilename = true;
  // Stored exactly as sent; the slash conversion applied to the folder settings is not done for
  // file names.
  state.outputFilename = fields[1];
  brimvault_log << "Saving output to " << to_string(fields[1]) << std::endl;
}

// The index selects an entry only when one exists there; any other index appends. With two names
// held, index 1 replaces the second, while index 7 or -1 adds a third at position 2. Names sent in
// ascending order from 0 to an empty list therefore land at their own index.
void OutputImageReFilename(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!switch_count(fields, 2, "OutputImageReFilename: requires 2 parameters, got ")) {
    state.overrideElementFilenames = false;
    return;
  }
  const auto index =
      convert_or_refuse<int>(fields[1], L"ERROR: OutputImageReFilename: Parameter 1 , ",
                             L", is not a valid index.", session);
  if (!index) return;
  auto& names = state.elementFilenames;
  // Tested before the size limit, so existing names can still be replaced when the list is full.
  if (*index >= 0 && static_cast<std::size_t>(*index) < names.size()) {
    names[static_cast<std::size_t>(*index)] = fields[2];
  } else if (names.size() >= kMaxNameListEntries) {
    send_reply(session, L"ERROR: OutputImageReFilename: the job holds " +
                            std::to_wstring(names.size()) +
                            L" render element file names, the most it keeps; " + quoted(fields[2]) +
                            L" was not added.");
    return;
  } else {
    names.push_back(fields[2]);
  }
  state.overrideElementFilenames = true;
  brimvault_log << "Saving render element " << *index << " output to " << to_string(fields[2])
                << std::endl;
}

// Gamma in comes first, then gamma out, each written to the state as soon as it parses. If the
// second is refused, the new gamma in stays and gammaCorrection keeps the setting it had; the
// switch turns on only after both are good.
void GammaCorrection(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!switch_count(fields, 2, "GammaCorrection: requires 2 parameters, got ")) {
    state.gammaCorrection = false;
    return;
  }
  float* const targets[] = {&state.gammaIn, &state.gammaOut};
  for (int i = 0; i < 2; ++i) {
    const auto gamma = convert<float>(fields[i + 1]);
    if (!gamma) {
      send_reply(session, L"ERROR: GammaCorrection: Parameter " + std::to_wstring(i + 1) + L", " +
                              quoted(fields[i + 1]) + L", is not a valid gamma value.");
      return;
    }
    *targets[i] = *gamma;
  }
  state.gammaCorrection = true;
  brimvault_log << "Enabling gamma correction" << std::endl;
  brimvault_log << "Gamma in: " << to_string(state.gammaIn) << std::endl;
  brimvault_log << "Gamma out: " << to_string(state.gammaOut) << std::endl;
}

// Only the choice of file is recorded here; it is not opened or tested, so a bad path does not
// show up at this point.
void PathConfigFile(JobState& state, const CommandFields& fields, simple_socket&) {
  brimvault_log << "Setting alternate path config file" << std::endl;
  if (!switch_count(fields, 1, "PathConfigFile: requires 1 parameters, got ")) {
    state.usePathConfigFile = false;
    return;
  }
  state.usePathConfigFile = true;
  state.pathConfigFile = fields[1];
  brimvault_log << "Using alternate path config file " << to_string(fields[1]) << std::endl;
}

// Adds to the names from earlier commands instead of replacing them, and keeps duplicates. An
// empty command is logged and changes nothing.
void IgnoreRenderElementsByName(JobState& state, const CommandFields& fields,
                                simple_socket& session) {
  const auto count = static_cast<std::size_t>(parameter_count(fields));
  if (count == 0) {
    brimvault_log << "IgnoreRenderElementsByName: did not specify any render elements to skip"
                  << std::endl;
    return;
  }
  auto& names = state.ignoredElementNames;
  // Checked for the whole batch before inserting, so it is added entirely or not at all: with 9998
  // names held, two more fit, while three would make 10001 and are all refused.
  if (names.size() + count > kMaxNameListEntries) {
    send_reply(session, L"ERROR: IgnoreRenderElementsByName: " + std::to_wstring(count) +
                            L" more names would make " + std::to_wstring(names.size() + count) +
                            L", more than the " + std::to_wstring(kMaxNameListEntries) +
                            L" the job keeps; none was added.");
    return;
  }
  // Skips the first field, which is not one of the counted parameters.
  names.insert(names.end(), fields.begin() + 1, fields.end());
}

// A new setting becomes reachable through a row here. DisableAltOutput, HideFrameBuffer and
// IgnoreRenderElements write false because their fields state the opposite of the command.
// IgnoreRenderElements switches all elements off through renderElementsEnabled, whereas
// IgnoreRenderElementsByName only extends a list and leaves that flag alone.
constexpr CommandEntry kSettingsCommands[] = {
    {L"SlaveFolders", SlaveFolders},
    {L"TempFolder", TempFolder},
    {L"FrameNumberBase", FrameNumberBase},
    {L"RegionRendering", RegionRendering},
    {L"UseJpegOutput", UseJpegOutput},
    {L"FailOnBlackFrames", FailOnBlackFrames},
    {L"OverrideSaveFile", OverrideSaveFile},
    {L"OutputImageFilename", OutputImageFilename},
    {L"OutputImageReFilename", OutputImageReFilename},
    {L"GammaCorrection", GammaCorrection},
    {L"PathConfigFile", PathConfigFile},
    {L"IgnoreRenderElementsByName", IgnoreRenderElementsByName},
    {L"BlackFramesCheckRenderElements", set_flag<&JobState::blackFramesCheckRenderElements, true>},
    {L"DisableAltOutput", set_flag<&JobState::allowAltOutput, false>},
    {L"MergePathConfigFile", set_flag<&JobState::mergePathConfigFile, true>},
    {L"LocalRendering", set_flag<&JobState::localRendering, true>},
    {L"RestartRendererMode", set_flag<&JobState::restartRendererMode, true>},
    {L"HideFrameBuffer", set_flag<&JobState::showFrameBuffer, false>},
    {L"IgnoreMissingExternalFiles", set_flag<&JobState::ignoreMissingExternalFiles, true>},
    {L"IgnoreMissingUVWs", set_flag<&JobState::ignoreMissingUVWs, true>},
    {L"IgnoreMissingDLLs", set_flag<&JobState::ignoreMissingDLLs, true>},
    {L"IgnoreMissingXREFs", set_flag<&JobState::ignoreMissingXREFs, true>},
    {L"DisableMultipass", set_flag<&JobState::disableMultipass, true>},
    {L"RemovePadding", set_flag<&JobState::removePadding, true>},
    {L"IgnoreRenderElements", set_flag<&JobState::renderElementsEnabled, false>},
};

}  // namespace

// The span points at a table with static storage, so callers may keep it for the life of the
// program and have nothing to release.
std::span<const CommandEntry> settings_commands() {
  return kSettingsCommands;
}

}  // namespace brimvault
