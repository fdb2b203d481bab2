// What every command handler needs: its fields, number conversions and reply lines, which go
// to the farm worker one message each, as UTF-8.
// Errors: socket and UTF-8 failures throw and leave the command; conversions never throw.
#pragma once

#include <boost/lexical_cast.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimvault::win32 {
class simple_socket;
}

namespace brimvault {

class JobState;

/// A command line split into fields: the command word, then its parameters.
using CommandFields = std::vector<std::wstring>;

/// A command's body: works on `state` from the command's fields and sends its own replies.
using CommandHandler = void (*)(JobState& state, const CommandFields& fields,
                                win32::simple_socket& session);

/// One row of a command table.
struct CommandEntry {
  std::wstring_view word;
  CommandHandler handler;
};

/// The handler of `word` in `table` (exact, case-sensitive), or null when the table lacks it.
CommandHandler find_command(std::span<const CommandEntry> table, std::wstring_view word);

/// Sends a reply composed in the active code page: widened first, then encoded as UTF-8. A reply
/// longer than a frame is cut as win32::cut_to_frame does.
void send_reply(win32::simple_socket& session, const std::string& text);
/// Sends a reply composed in wide text, encoded once as UTF-8 and cut as above.
void send_reply(win32::simple_socket& session, const std::wstring& text);

/// The parameter count of a command line: its fields less the command word.
int parameter_count(const CommandFields& fields);
/// True when the line has `count` parameters; otherwise sends `reply` followed by the count it
/// got, and returns false.
bool expect_parameter_count(const CommandFields& fields, int count, const char* reply,
                            win32::simple_socket& session);
/// Parameter `index` (1-based), or empty text when the line has fewer parameters.
std::wstring parameter_or_empty(const CommandFields& fields, std::size_t index);
/// `text` converted by boost::lexical_cast, or nullopt when it does not convert.
template <typename T>
std::optional<T> convert(const std::wstring& text) {
  try {
    return boost::lexical_cast<T>(text);
  } catch (const boost::bad_lexical_cast&) {
    return std::nullopt;
  }
}

/// `text` between double quotes.
std::wstring quoted(const std::wstring& text);

/// `text` converted as convert does; when it does not convert, sends `before` + `text` in double
/// quotes + `after` and gives nullopt.
template <typename T>
std::optional<T> convert_or_refuse(const std::wstring& text, const wchar_t* before,
                                   const wchar_t* after, win32::simple_socket& session) {
  std::optional<T> value = convert<T>(text);
  if (!value) send_reply(session, before + quoted(text) + after);
  return value;
}
/// `text` with every "/" turned into "\".
std::wstring with_backslashes(std::wstring text);

}  // namespace brimvault
