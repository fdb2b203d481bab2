// Command lines the module splits back into exactly the fields the worker meant: commas, double
// quotes, backslashes and line feeds inside a field are escaped.
// Errors: pure functions; nothing here throws except on allocation failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimvault::worker {

/// Returns `field` written so that the module's splitter reads it back unchanged: a backslash,
/// comma or double quote gets a backslash in front, a line feed becomes backslash n.
std::string escape_field(std::string_view field);

/// Returns the command line of `word` and its `parameters`, each parameter escaped.
std::string command_line(std::string_view word, const std::vector<std::string>& parameters = {});

}  // namespace brimvault::worker
