#include "job/dispatcher.h"

#include "job/command_line.h"
#include "job/command_support.h"
#include "job/job_commands.h"
#include "job/script_commands.h"
#include "job/settings_commands.h"
#include "support/log.h"
#include "support/text.h"

namespace brimvault {
namespace {

constexpr CommandEntry kJobCommands[] = {
    {L"RenderTask", RenderTaskCommand},
    {L"CurrentTask", CurrentTaskCommand},
    {L"StartJob", StartJobCommand},
    {L"EndJob", EndJobCommand},
    {L"ExecuteMaxScriptFile", ExecuteMaxScriptFileCommand},
    {L"ExecuteStringScript", ExecuteStringScriptCommand},
    {L"CONTINUE", ContinueCommand},
};

}  // namespace

void Dispatch(JobState& state, const std::wstring& commandLine, win32::simple_socket& session) {
  Dispatch(state, commandLine, to_string(commandLine), session);
}

void Dispatch(JobState& state, const std::wstring& commandLine, const std::string& narrowLine,
              win32::simple_socket& session) {
  // Text after a NUL never reaches a handler intact (the host reads up to it), so the line would
  // run with parts silently dropped.
  const std::size_t nul = commandLine.find(L'\0');
  if (nul != std::wstring::npos) {
    const std::wstring word =
        commandLine.substr(0, commandLine.find_first_of(std::wstring(L",\0", 2)));
    brimvault_log << "Command refused, it holds a NUL: " << narrowLine << std::endl;
    SendReply(session, L"ERROR: Command " + Quoted(word) + L" holds a NUL character at position " +
                           to_wstring(nul + 1) + L"; it was not run.");
    return;
  }
  const CommandFields fields = SplitCommandLine(commandLine);
  brimvault_log << "Command: " << narrowLine << std::endl;
  for (const auto& field : fields) brimvault_log << to_string(field) << std::endl;
  brimvault_log << std::endl;

  const std::wstring word = fields.empty() ? std::wstring() : fields[0];
  CommandHandler handler = FindCommand(kJobCommands, word);
  if (handler == nullptr) handler = FindCommand(SettingsCommands(), word);
  if (handler == nullptr) {
    SendReply(session, L"ERROR: Unexpected command " + Quoted(word) + L" received.");
    return;
  }
  handler(state, fields, session);
}

}  // namespace brimvault
