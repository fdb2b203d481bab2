/*
 * Joins a command word and its parameters with commas; only parameters are escaped, so the word
 * must be free of special characters.
 */
#include "worker/wire/command_text.h"

namespace brimvault::worker {

std::string escape_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (const char c : field) {
    // The field a,"b" comes out as a\,\"b\".
    if (c == '\\' || c == ',' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string command_line(std::string_view word, const std::vector<std::string>& parameters) {
  std::string line(word);
  for (const std::string& parameter : parameters) {
    line.push_back(',');
    line += escape_field(parameter);
  }
  return line;
}

}  // namespace brimvault::worker
