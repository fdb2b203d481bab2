// The module's side of the conversation as the worker sees it: the handshake texts, which
// command words reply and how, the farm requests that want an answer, the session-ending lines.
// Errors: pure functions; nothing here throws except on allocation failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimvault::worker {

/// The greeting the worker sends once the token has been accepted.
inline constexpr std::string_view kGreeting = "QuorvaneStartup";
/// The start of the module's build-stamp message.
inline constexpr std::string_view kStampPrefix = "Brimvault ";
/// The start of every request and notification the module sends while a command runs.
inline constexpr std::string_view kFunctionPrefix = "FUNCTION: ";
/// The start of the worker's answer to a request it can serve.
inline constexpr std::string_view kSuccessPrefix = "SUCCESS: ";
/// The start of the worker's answer to a request it refuses (anything but kSuccessPrefix).
inline constexpr std::string_view kRefusalPrefix = "FAILURE: ";

/// How the module answers a command, chosen by its first field.
enum class CommandKind {
  silent,          ///< settings, CurrentTask, CONTINUE: no reply on success
  start_job,       ///< error lines, then "SUCCESS Scene loaded successfully"
  end_job,         ///< error lines, then "SUCCESS"
  render_task,     ///< "STARTED", error lines, then "SUCCESS" or "ERROR: Failed to save file."
  execute_file,    ///< "STARTED", then "SUCCESS", "SUCCESS: " + text or one error line
  execute_string,  ///< "STARTED", then "SUCCESS: " + text or one error line
  unknown,         ///< a word the module does not know: one error line
};

/// Returns the first field of a command line split as the module splits it (commas, double
/// quotes, backslash escapes), or nothing when the module's splitter would reject the line.
std::optional<std::string> command_word(std::string_view line);

/// Classifies a command line; a line the splitter rejects counts as unknown (one reply).
CommandKind classify_command(std::string_view line);

/// True when `message` ends the session: the module's error lines for an exception that left a
/// command, a structured exception, or a refused greeting.
bool is_session_error(std::string_view message);

/// True when `message` is the error reply of a command that is silent on success, which the
/// worker did not wait for and which can therefore arrive while it waits for a later command.
bool is_silent_command_error(std::string_view message);

/// Follows the replies of one command until its final reply.
class ReplyTracker {
 public:
  /// What a reply means for the command being tracked.
  enum class Step { more, final, unexpected };

  /// Starts tracking a command of `kind`, which must not be silent.
  explicit ReplyTracker(CommandKind kind) : kind_(kind) {}

  /// Feeds one reply (never a "FUNCTION: " message) and says whether the command is over.
  Step feed(std::string_view reply);

  /// True once any reply said that the command failed.
  bool failed() const { return failed_; }

 private:
  CommandKind kind_;
  bool started_ = false;
  bool failed_ = false;
};

/// The requests that wait for the worker's answer.
enum class RequestType {
  job_info_entry,
  submit_info_entry,
  submit_info_entry_element_count,
  submit_info_entry_element,
  aux_file,
  path_mapped_filename,
};

/// One request with its argument text as sent (for an element: index, comma, key).
struct FarmRequest {
  RequestType type;
  std::string argument;
};

/// Parses a request that wants an answer; nothing for notifications and other messages.
std::optional<FarmRequest> parse_request(std::string_view message);

/// True for the "FUNCTION: " notifications, which get no answer.
bool is_notification(std::string_view message);

}  // namespace brimvault::worker
