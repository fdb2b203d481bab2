/*
 * Turns one command line into at most one handler call. The shorter Dispatch makes the narrow log
 * text and passes on to the longer one, which refuses a line with a NUL, splits and logs the rest,
 * and looks up the first field. Handlers receive the whole field list, so their parameters start
 * at fields[1].
 */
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
    {L"RenderTask", render_task_command},
    {L"CurrentTask", current_task_command},
    {L"StartJob", start_job_command},
    {L"EndJob", end_job_command},
    {L"ExecuteMaxScriptFile", execute_max_script_file_command},
    {L"ExecuteStringScript", execute_string_script_command},
    {L"CONTINUE", continue_command},
};

}  // namespace

void Dispatch(JobState& state, const std::wstring& commandLine, win32::simple_socket& session) {
  Dispatch(state, commandLine, to_string(commandLine), session);
}

void Dispatch(JobState& state, const std::wstring& commandLine, const std::string& narrow_line,
              win32::simple_socket& session) {
  // Text after a NUL never reaches a handler intact (the host reads up to it), so the line would
  // run with parts silently dropped.
  const std::size_t nul = commandLine.find(L'\0');
  if (nul != std::wstring::npos) {
    // The explicit length 2 keeps the NUL in the search set, where a plain literal would end
    // before it. A line "End", NUL, "Job" gives the word "End" and, with the NUL at index 3,
    // position 4 in the reply.
    const std::wstring word =
        commandLine.substr(0, commandLine.find_first_of(std::wstring(L",\0", 2)));
    brimvault_log << "Command refused, it holds a NUL: " << narrow_line << std::endl;
    send_reply(session, L"ERROR: Command " + quoted(word) + L" holds a NUL character at position " +
                            to_wstring(nul + 1) + L"; it was not run.");
    return;
  }
  const CommandFields fields = split_command_line(commandLine);
  brimvault_log << "Command: " << narrow_line << std::endl;
  for (const auto& field : fields) brimvault_log << to_string(field) << std::endl;
  brimvault_log << std::endl;

  const std::wstring word = fields.empty() ? std::wstring() : fields[0];
  CommandHandler handler = find_command(kJobCommands, word);
  // Searched only when the job table has no match, so a word in both tables would run the job
  // command.
  if (handler == nullptr) handler = find_command(settings_commands(), word);
  if (handler == nullptr) {
    send_reply(session, L"ERROR: Unexpected command " + quoted(word) + L" received.");
    return;
  }
  handler(state, fields, session);
}

}  // namespace brimvault
