// Splits one command line from the worker into its fields.
// Errors: a bad escape throws Boost's escaped_list_error, which the caller lets through.
#pragma once

#include <string>
#include <vector>

namespace brimvault {

/// The fields of a command line: commas separate, double quotes group, a backslash takes the
/// next backslash, comma or quote literally and makes "\n" a line feed. An empty line has no
/// fields; a bad escape throws boost::escaped_list_error.
std::vector<std::wstring> split_command_line(const std::wstring& commandLine);

}  // namespace brimvault
