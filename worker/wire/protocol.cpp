/*
 * Interprets the text exchanged with the module by comparing it with fixed words, prefixes and
 * suffixes, with case and spaces significant. On the command side, command_word() extracts the
 * first field and classify_command() turns it into a kind, which decides how ReplyTracker::feed()
 * judges each reply. On the message side, separate tests pick out farm requests, notifications,
 * session errors and late errors of silent commands. Only ReplyTracker keeps state, so one tracker
 * follows one command.
 */
#include "worker/wire/protocol.h"

#include <boost/tokenizer.hpp>

#include <array>
#include <utility>

namespace brimvault::worker {

namespace {

// Commands for which feed() expects no reply at all. The array size must match the list: a surplus
// slot would be an empty word, and an empty command line would then count as silent.
constexpr std::array<std::string_view, 27> kSilentWords = {
    "CurrentTask",
    "SlaveFolders",
    "TempFolder",
    "FrameNumberBase",
    "RegionRendering",
    "UseJpegOutput",
    "FailOnBlackFrames",
    "BlackFramesCheckRenderElements",
    "DisableAltOutput",
    "OverrideSaveFile",
    "OutputImageFilename",
    "OutputImageReFilename",
    "GammaCorrection",
    "PathConfigFile",
    "MergePathConfigFile",
    "IgnoreRenderElementsByName",
    "IgnoreRenderElements",
    "LocalRendering",
    "RestartRendererMode",
    "HideFrameBuffer",
    "RemovePadding",
    "DisableMultipass",
    "IgnoreMissingExternalFiles",
    "IgnoreMissingUVWs",
    "IgnoreMissingDLLs",
    "IgnoreMissingXREFs",
    "CONTINUE",
};

// The silent commands that do answer when their parameters are wrong; each such reply starts
// with "ERROR: " and the command word and a colon.
constexpr std::array<std::string_view, 8> kSilentWordsWithErrors = {
    "CurrentTask",     "SlaveFolders",          "TempFolder",      "FrameNumberBase",
    "RegionRendering", "OutputImageReFilename", "GammaCorrection", "IgnoreRenderElementsByName",
};

// Only the fixed beginnings are listed, as the text after them varies. A surplus empty slot would
// match every message.
constexpr std::array<std::string_view, 5> kSessionErrorPrefixes = {
    "ERROR: Exception caught in 3ds max: ",
    "ERROR: MAXException caught in 3ds max: ",
    "ERROR: Maxscript exception:",
    "ERROR: Unknown exception caught. (3ds max may have crashed)",
    "ERROR: SEH exception: ",
};

constexpr std::string_view kIncompatibleSuffix =
    "   Incompatible plugin versions detected, exiting.";

constexpr std::string_view kError = "ERROR: ";

// The space that ends each prefix keeps GETSUBMITINFOENTRY from matching the longer
// GETSUBMITINFOENTRYELEMENT, so the order of the rows does not matter.
constexpr std::array<std::pair<std::string_view, RequestType>, 6> kRequests = {{
    {"FUNCTION: GETJOBINFOENTRY ", RequestType::job_info_entry},
    {"FUNCTION: GETSUBMITINFOENTRY ", RequestType::submit_info_entry},
    {"FUNCTION: GETSUBMITINFOENTRYELEMENTCOUNT ", RequestType::submit_info_entry_element_count},
    {"FUNCTION: GETSUBMITINFOENTRYELEMENT ", RequestType::submit_info_entry_element},
    {"FUNCTION: GETAUXFILE ", RequestType::aux_file},
    {"FUNCTION: GETPATHMAPPEDFILENAME ", RequestType::path_mapped_filename},
}};

constexpr std::array<std::string_view, 4> kNotifications = {
    "FUNCTION: STDOUT: ",
    "FUNCTION: WARN: ",
    "FUNCTION: PROGRESS ",
    "FUNCTION: SETTITLE ",
};

bool is_error(std::string_view reply) {
  return reply.starts_with(kError);
}

}  // namespace

std::optional<std::string> command_word(std::string_view line) {
  using Separator = boost::escaped_list_separator<char>;
  // The tokenizer keeps iterators into the text it splits, so this copy has to outlive the loop.
  const std::string text(line);
  try {
    boost::tokenizer<Separator> fields(text, Separator('\\', ',', '"'));
    // Split the whole line: an escape error anywhere makes the module reject all of it.
    std::optional<std::string> first;
    for (const std::string& field : fields) {
      if (!first) first = field;
    }
    // A line that yields no field gives an empty word, distinct from the empty optional that
    // stands for an escape error; classify_command() reports both as unknown.
    return first.value_or(std::string());
  } catch (const boost::escaped_list_error&) {
    return std::nullopt;
  }
}

CommandKind classify_command(std::string_view line) {
  const std::optional<std::string> word = command_word(line);
  if (!word) return CommandKind::unknown;
  if (*word == "StartJob") return CommandKind::start_job;
  if (*word == "EndJob") return CommandKind::end_job;
  if (*word == "RenderTask") return CommandKind::render_task;
  if (*word == "ExecuteMaxScriptFile") return CommandKind::execute_file;
  if (*word == "ExecuteStringScript") return CommandKind::execute_string;
  for (std::string_view silent : kSilentWords) {
    if (*word == silent) return CommandKind::silent;
  }
  return CommandKind::unknown;
}

bool is_session_error(std::string_view message) {
  for (std::string_view prefix : kSessionErrorPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  // This message has a varying middle, so both its ends are tested.
  return message.starts_with(kStampPrefix) && message.ends_with(kIncompatibleSuffix);
}

bool is_silent_command_error(std::string_view message) {
  if (!is_error(message)) return false;
  const std::string_view rest = message.substr(kError.size());
  for (std::string_view word : kSilentWordsWithErrors) {
    // The colon must follow the word directly, so that a listed word does not match a longer one:
    // "ERROR: TempFolder: ..." counts, "ERROR: TempFolders: ..." does not.
    if (rest.starts_with(word) && rest.substr(word.size()).starts_with(":")) return true;
  }
  return false;
}

ReplyTracker::Step ReplyTracker::feed(std::string_view reply) {
  const bool error = is_error(reply);
  // Set before the kind is looked at and not cleared here, so an error stays recorded even when a
  // later reply reports success.
  if (error) failed_ = true;
  switch (kind_) {
    case CommandKind::start_job:
      if (reply == "SUCCESS Scene loaded successfully") return Step::final;
      if (reply.starts_with("ERROR: StartJob: Expected 2 parameters, got ")) return Step::final;
      // Other errors do not end StartJob. After "ERROR: x" the tracker wants more, and a following
      // "SUCCESS Scene loaded successfully" is final with the failure still recorded.
      return error ? Step::more : Step::unexpected;
    case CommandKind::end_job:
      if (reply == "SUCCESS") return Step::final;
      return error ? Step::more : Step::unexpected;
    case CommandKind::render_task:
      // Before STARTED an error means the task was turned down, which ends the command. Afterwards
      // errors are passed over until SUCCESS or the failed save, and a second STARTED is
      // unexpected.
      if (!started_) {
        if (reply == "STARTED") {
          started_ = true;
          return Step::more;
        }
        return error ? Step::final : Step::unexpected;
      }
      if (reply == "SUCCESS" || reply == "ERROR: Failed to save file.") return Step::final;
      return error ? Step::more : Step::unexpected;
    case CommandKind::execute_file:
    case CommandKind::execute_string:
      if (!started_) {
        if (reply == "STARTED") {
          started_ = true;
          return Step::more;
        }
        // Only the string command checks its frame before it starts.
        return error && kind_ == CommandKind::execute_string ? Step::final : Step::unexpected;
      }
      // Unlike a render, a started script ends at its first error. A success normally carries a
      // value after the prefix; the bare word is accepted only for a script file.
      if (error || reply.starts_with(kSuccessPrefix)) return Step::final;
      if (reply == "SUCCESS" && kind_ == CommandKind::execute_file) return Step::final;
      return Step::unexpected;
    case CommandKind::unknown:
      // With no known reply pattern to follow, the first reply of whatever content ends the
      // command.
      return Step::final;
    case CommandKind::silent:
      // Leads to unexpected even for an error reply, though the failure has been recorded above.
      break;
  }
  return Step::unexpected;
}

std::optional<FarmRequest> parse_request(std::string_view message) {
  for (const auto& [prefix, type] : kRequests) {
    if (message.starts_with(prefix)) {
      // The argument is everything after the prefix, unsplit: "FUNCTION: GETAUXFILE 3" gives "3",
      // and the comma of an element request is left for whoever answers it.
      return FarmRequest{type, std::string(message.substr(prefix.size()))};
    }
  }
  return std::nullopt;
}

bool is_notification(std::string_view message) {
  for (std::string_view prefix : kNotifications) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace brimvault::worker
