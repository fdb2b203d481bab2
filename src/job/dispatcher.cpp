#include "job/dispatcher.h"

#include <cwctype>
#include <exception>
#include <string_view>

#include "host/sdk/max.h"
#include "job/command_line.h"
#include "job/command_support.h"
#include "job/guarded_calls.h"
#include "job/job_state.h"
#include "job/script_execution.h"
#include "job/settings_commands.h"
#include "render/path_helpers.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {
namespace {

using win32::simple_socket;

std::wstring Lowered(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

// The text of a script result as the engine's own conversion gives it.
std::wstring TextOf(Value* value) {
  if (value->is_kind_of(class_tag(String))) return static_cast<String*>(value)->text();
  return value->to_string();
}

void RenderTask(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!ExpectParameterCount(fields, 1, "ERROR: RenderTask: Expected 1 parameter, got ", session))
    return;
  const auto frame = Convert<int>(fields[1]);
  if (!frame) {
    SendReply(session, L"ERROR: RenderTask: Parameter 1 , " + Quoted(fields[1]) +
                           L", is not a valid frame number.");
    return;
  }
  state.currentFrame = *frame;
  if (!state.jobRunning) {
    SendReply(session, "ERROR: RenderTask: Called without being in a job.");
    return;
  }
  SendReply(session, "ERROR: RenderFrame is not available in this build");
}

void CurrentTask(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!ExpectParameterCount(fields, 1, "ERROR: CurrentTask: Expected 1 parameter, got ", session))
    return;
  const auto task = Convert<int>(fields[1]);
  if (!task) {
    SendReply(session, L"ERROR: CurrentTask: Parameter 1 , " + Quoted(fields[1]) +
                           L", is not a valid task number.");
    return;
  }
  state.currentTask = *task;
}

void SendError(simple_socket& session, const std::string& text) {
  brimvault_log << "Sending error" << std::endl;
  SendReply(session, "ERROR: " + text);
}

// The final line follows any error line: the worker takes the error as the job's failure.
void StartJob(JobState& state, const CommandFields& fields, simple_socket& session) {
  if (!ExpectParameterCount(fields, 2, "ERROR: StartJob: Expected 2 parameters, got ", session))
    return;
  std::string guardText;
  try {
    const std::wstring scene = NormalizePath(WithBackslashes(fields[1]));
    state.sceneFileName = FileNamePart(scene);
    state.sceneFilePath = ParentPath(scene);
    GuardedStartJob(state, fields[1], fields[2], guardText);
  } catch (const std::exception& error) {
    SendError(session, error.what());
  }
  if (!guardText.empty()) SendError(session, guard_failure_text(state, guardText));
  brimvault_log << "Sending success" << std::endl;
  SendReply(session, "SUCCESS Scene loaded successfully");
}

void EndJob(JobState& state, const CommandFields&, simple_socket& session) {
  std::string guardText;
  try {
    GuardedEndJob(state, guardText);
  } catch (const std::exception& error) {
    SendError(session, error.what());
  }
  if (!guardText.empty()) SendError(session, guard_failure_text(state, guardText));
  SendReply(session, "SUCCESS");
}

void ExecuteMaxScriptFile(JobState& state, const CommandFields& fields, simple_socket& session) {
  // No count test: missing parameters read as empty and fail their own checks.
  const std::wstring script = ParameterOrEmpty(fields, 1);
  const std::wstring setFrameFlag = ParameterOrEmpty(fields, 2);
  const std::wstring frameText = ParameterOrEmpty(fields, 3);
  const std::wstring returnStringFlag = ParameterOrEmpty(fields, 4);
  SendReply(session, "STARTED");

  const std::wstring setFrame = Lowered(setFrameFlag);
  if (setFrame != L"true" && setFrame != L"false") {
    SendReply(session,
              L"ERROR: ExecuteMaxScriptFile: Parameter 1 specifies whether or not to set the "
              L"current frame. It must be 'true' or 'false'. Value received was: '" +
                  setFrameFlag + L"'.");
    return;
  }
  const auto frame = Convert<int>(frameText);
  if (!frame) {
    SendReply(session,
              L"ERROR: ExecuteMaxScriptFile: Parameter 2 specifies the current frame (it is "
              L"ignored if parameter 1 is false). This value must be an integer. Value received "
              L"was: '" +
                  frameText + L"'.");
    return;
  }
  const std::wstring returnString = Lowered(returnStringFlag);
  if (returnString != L"true" && returnString != L"false") {
    SendReply(session,
              L"ERROR: ExecuteMaxScriptFile: Parameter 3 specifies whether or not to return the "
              L"value of the MaxScript execution as a string. It must be 'true' or 'false'. "
              L"Value received was: '" +
                  returnStringFlag + L"'.");
    return;
  }

  if (setFrame == L"true") {
    state.currentFrame = *frame;
    Interface* core = GetCOREInterface();
    core->SetTime(*frame * GetTicksPerFrame(), TRUE);
    brimvault_log << "Set Time to " << *frame << std::endl;
    brimvault_log << "GetTime(): " << core->GetTime() << std::endl;
  }
  brimvault_log << "Executing script " << to_string(script) << std::endl;
  Value* result = RunScriptFile(script);
  brimvault_log << "Done Executing script " << to_string(script) << std::endl;

  if (returnString == L"true") {
    if (result->is_kind_of(class_tag(String))) {
      SendReply(session, L"SUCCESS: " + TextOf(result));
    } else {
      SendReply(session,
                L"ERROR: ExecuteMaxScriptFile: Requested a return string, but the script did not "
                L"return a string. Value received was: '" +
                    TextOf(result) + L"'.");
    }
  } else if (result->is_kind_of(class_tag(Ok)) ||
             (result->is_kind_of(class_tag(Boolean)) && result->to_bool())) {
    SendReply(session, "SUCCESS");
  } else if (result->is_kind_of(class_tag(Boolean))) {
    SendReply(session,
              "ERROR: ExecuteMaxScriptFile: Script did not return success. Returned value was "
              "false.");
  } else {
    SendReply(session,
              L"ERROR: ExecuteMaxScriptFile: Script did not return success. Returned value was: " +
                  TextOf(result) + L".");
  }
}

void ExecuteStringScript(JobState& state, const CommandFields& fields, simple_socket& session) {
  const std::wstring frameText = ParameterOrEmpty(fields, 1);
  const auto frame = Convert<int>(frameText);
  if (!frame) {
    SendReply(session, L"ERROR: ExecuteScript: Parameter 1 , " + Quoted(frameText) +
                           L", is not a valid frame number.");
    return;
  }
  state.currentFrame = *frame;
  SendReply(session, "STARTED");
  brimvault_log << "Executing script... " << std::endl;
  Value* result = RunScriptString(ParameterOrEmpty(fields, 2));
  brimvault_log << "... Done Executing script " << std::endl;
  if (result->is_kind_of(class_tag(String))) {
    SendReply(session, L"SUCCESS: " + TextOf(result));
  } else {
    SendReply(session, L"ERROR: Script did not return a string: " + TextOf(result));
  }
}

void Continue(JobState&, const CommandFields&, simple_socket&) {
  brimvault_log << "Warning: ignoring CONTINUE statement" << std::endl;
}

struct JobCommand {
  std::wstring_view word;
  void (*handler)(JobState&, const CommandFields&, simple_socket&);
};

constexpr JobCommand kJobCommands[] = {
    {L"RenderTask", RenderTask},
    {L"CurrentTask", CurrentTask},
    {L"StartJob", StartJob},
    {L"EndJob", EndJob},
    {L"ExecuteMaxScriptFile", ExecuteMaxScriptFile},
    {L"ExecuteStringScript", ExecuteStringScript},
    {L"CONTINUE", Continue},
};

}  // namespace

void Dispatch(JobState& state, const std::wstring& commandLine, simple_socket& session) {
  const CommandFields fields = SplitCommandLine(commandLine);
  brimvault_log << "Command: " << to_string(commandLine) << std::endl;
  for (const auto& field : fields) brimvault_log << to_string(field) << std::endl;
  brimvault_log << std::endl;

  const std::wstring word = fields.empty() ? std::wstring() : fields[0];
  for (const auto& command : kJobCommands) {
    if (command.word == word) {
      command.handler(state, fields, session);
      return;
    }
  }
  if (const SettingsHandler handler = FindSettingsCommand(word)) {
    handler(state, fields, session);
    return;
  }
  SendReply(session, L"ERROR: Unexpected command " + Quoted(word) + L" received.");
}

}  // namespace brimvault
