#include "job/command_support.h"

#include <algorithm>

#include "net/simple_socket.h"
#include "support/text.h"

namespace brimvault {

CommandHandler find_command(std::span<const CommandEntry> table, std::wstring_view word) {
  for (const CommandEntry& command : table) {
    if (command.word == word) return command.handler;
  }
  return nullptr;
}

// A reply quoting what a script or a worker gave (an error text, a path) can outgrow a frame;
// cut, it still tells the worker what failed.
void send_reply(win32::simple_socket& session, const std::string& text) {
  session.send(win32::cut_to_frame(to_utf8(text)));
}

void send_reply(win32::simple_socket& session, const std::wstring& text) {
  session.send(win32::cut_to_frame(to_utf8(text)));
}

int parameter_count(const CommandFields& fields) {
  return fields.empty() ? 0 : static_cast<int>(fields.size()) - 1;
}

bool expect_parameter_count(const CommandFields& fields, int count, const char* reply,
                            win32::simple_socket& session) {
  if (parameter_count(fields) == count) return true;
  send_reply(session, reply + to_string(parameter_count(fields)));
  return false;
}

std::wstring parameter_or_empty(const CommandFields& fields, std::size_t index) {
  return index < fields.size() ? fields[index] : std::wstring();
}

std::wstring quoted(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

std::wstring with_backslashes(std::wstring text) {
  std::replace(text.begin(), text.end(), L'/', L'\\');
  return text;
}

}  // namespace brimvault
