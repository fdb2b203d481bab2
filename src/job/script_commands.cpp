/*
 * Runs a MAXScript file or script text for the worker and turns the engine value it yields into
 * one final reply. Both commands read their parameters by position, answer "STARTED", run the
 * script through RunScriptFile or RunScriptString and then judge the result by its MAXScript
 * class. They share the job state's current frame, which is written before the script starts. A
 * script error is not caught here: it leaves the command as an exception, and the final reply is
 * then not sent from this code.
 */
#include "job/script_commands.h"

#include <cwctype>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/sdk/max.h"
#include "job/core/frame_numbers.h"
#include "job/core/job_state.h"
#include "job/script_execution.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {

using win32::simple_socket;

namespace {

// "true" or "false" in any case; nullopt for anything else.
std::optional<bool> true_or_false(const std::wstring& text) {
  // The whole text has to match once lowered: "TRUE" gives true, while "1", " true" and an empty
  // text give nullopt, so a missing flag is refused.
  std::wstring lowered = text;
  for (wchar_t& c : lowered) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (lowered == L"true") return true;
  if (lowered == L"false") return false;
  return std::nullopt;
}

// The text of a script result as the engine's own conversion gives it.
std::wstring text_of(Value* value) {
  if (value->is_kind_of(class_tag(String))) return static_cast<String*>(value)->text();
  return value->to_string();
}

// The flag's value; for anything but "true" or "false" sends `refusal` + the flag + "'." and
// gives nullopt.
std::optional<bool> flag_or_refusal(const std::wstring& flag, const wchar_t* refusal,
                                    simple_socket& session) {
  // With the flag "yes" the reply ends in "Value received was: 'yes'."; the caller only has to
  // return on nullopt, because the worker has its answer by then.
  const std::optional<bool> value = true_or_false(flag);
  if (!value) send_reply(session, refusal + flag + L"'.");
  return value;
}

}  // namespace

// "STARTED" goes out before the parameters are checked, so a refusal here is the second reply to
// the command. Each check returns at the first bad parameter, before the frame is set or the
// script runs.
void execute_max_script_file_command(JobState& state, const CommandFields& fields,
                                     simple_socket& session) {
  // No count test: missing parameters read as empty and fail their own checks.
  const std::wstring script = parameter_or_empty(fields, 1);
  const std::wstring set_frame_flag = parameter_or_empty(fields, 2);
  const std::wstring frame_text = parameter_or_empty(fields, 3);
  const std::wstring return_string_flag = parameter_or_empty(fields, 4);
  send_reply(session, "STARTED");

  const auto set_frame = flag_or_refusal(
      set_frame_flag,
      L"ERROR: ExecuteMaxScriptFile: Parameter 1 specifies whether or not to set the current "
      L"frame. It must be 'true' or 'false'. Value received was: '",
      session);
  if (!set_frame) return;
  // Converted whatever set_frame says, so an empty or non-integer frame refuses the command even
  // when the frame is not going to be set.
  const auto frame = convert<int>(frame_text);
  if (!frame) {
    send_reply(session,
               L"ERROR: ExecuteMaxScriptFile: Parameter 2 specifies the current frame (it is "
               L"ignored if parameter 1 is false). This value must be an integer. Value received "
               L"was: '" +
                   frame_text + L"'.");
    return;
  }
  const auto return_string = flag_or_refusal(
      return_string_flag,
      L"ERROR: ExecuteMaxScriptFile: Parameter 3 specifies whether or not to return the value of "
      L"the MaxScript execution as a string. It must be 'true' or 'false'. Value received was: '",
      session);
  if (!return_string) return;

  if (*set_frame) {
    TimeValue time = 0;
    try {
      // The conversion comes before any change: a frame out of range is answered with an error
      // while currentFrame and the scene time stay as they were.
      time = frame_time(*frame);
    } catch (const std::out_of_range& error) {
      send_reply(session, "ERROR: ExecuteMaxScriptFile: " + std::string(error.what()) + ".");
      return;
    }
    state.currentFrame = *frame;
    Interface* core = GetCOREInterface();
    core->SetTime(time, TRUE);
    brimvault_log << "Set Time to " << *frame << std::endl;
    brimvault_log << "GetTime(): " << core->GetTime() << std::endl;
  }
  brimvault_log << "Executing script " << to_string(script) << std::endl;
  Value* result = RunScriptFile(script);
  brimvault_log << "Done Executing script " << to_string(script) << std::endl;

  // With a return string requested, only a String counts as success, so even a script returning
  // true gets an error. Without it, Ok and true succeed, false has its own message, and any other
  // value, such as the number 5, is reported by its text. The class is tested before to_bool() so
  // that only a Boolean is asked for one.
  if (*return_string) {
    if (result->is_kind_of(class_tag(String))) {
      send_reply(session, L"SUCCESS: " + text_of(result));
    } else {
      send_reply(session,
                 L"ERROR: ExecuteMaxScriptFile: Requested a return string, but the script did not "
                 L"return a string. Value received was: '" +
                     text_of(result) + L"'.");
    }
  } else if (result->is_kind_of(class_tag(Ok)) ||
             (result->is_kind_of(class_tag(Boolean)) && result->to_bool())) {
    send_reply(session, "SUCCESS");
  } else if (result->is_kind_of(class_tag(Boolean))) {
    send_reply(session,
               "ERROR: ExecuteMaxScriptFile: Script did not return success. Returned value was "
               "false.");
  } else {
    send_reply(session,
               L"ERROR: ExecuteMaxScriptFile: Script did not return success. Returned value was: " +
                   text_of(result) + L".");
  }
}

void execute_string_script_command(JobState& state, const CommandFields& fields,
                                   simple_socket& session) {
  // Unlike the file command, the frame is checked before "STARTED", so a bad one is answered by
  // the refusal alone. A good one is recorded in the job state; the scene time is not set here.
  const auto frame =
      convert_or_refuse<int>(parameter_or_empty(fields, 1), L"ERROR: ExecuteScript: Parameter 1 , ",
                             L", is not a valid frame number.", session);
  if (!frame) return;
  state.currentFrame = *frame;
  send_reply(session, "STARTED");
  brimvault_log << "Executing script... " << std::endl;
  Value* result = RunScriptString(parameter_or_empty(fields, 2));
  brimvault_log << "... Done Executing script " << std::endl;
  if (result->is_kind_of(class_tag(String))) {
    send_reply(session, L"SUCCESS: " + text_of(result));
  } else {
    send_reply(session, L"ERROR: Script did not return a string: " + text_of(result));
  }
}

}  // namespace brimvault
