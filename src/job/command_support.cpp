#include "job/command_support.h"

#include <algorithm>

#include "net/simple_socket.h"
#include "support/text.h"

namespace brimvault {

CommandHandler FindCommand(std::span<const CommandEntry> table, std::wstring_view word) {
  for (const CommandEntry& command : table) {
    if (command.word == word) return command.handler;
  }
  return nullptr;
}

// A reply quoting what a script or a worker gave (an error text, a path) can outgrow a frame;
// cut, it still tells the worker what failed.
void SendReply(win32::simple_socket& session, const std::string& text) {
  session.send(win32::cut_to_frame(to_utf8(text)));
}

void SendReply(win32::simple_socket& session, const std::wstring& text) {
  session.send(win32::cut_to_frame(to_utf8(text)));
}

int ParameterCount(const CommandFields& fields) {
  return fields.empty() ? 0 : static_cast<int>(fields.size()) - 1;
}

bool ExpectParameterCount(const CommandFields& fields, int count, const char* reply,
                          win32::simple_socket& session) {
  if (ParameterCount(fields) == count) return true;
  SendReply(session, reply + to_string(ParameterCount(fields)));
  return false;
}

std::wstring ParameterOrEmpty(const CommandFields& fields, std::size_t index) {
  return index < fields.size() ? fields[index] : std::wstring();
}

std::wstring Quoted(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

std::wstring WithBackslashes(std::wstring text) {
  std::replace(text.begin(), text.end(), L'/', L'\\');
  return text;
}

}  // namespace brimvault
