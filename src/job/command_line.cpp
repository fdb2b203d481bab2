#include "job/command_line.h"

#include <boost/tokenizer.hpp>

namespace brimvault {

std::vector<std::wstring> split_command_line(const std::wstring& commandLine) {
  // The Boost defaults are the protocol: escape \, separator comma, quote ".
  using Separator = boost::escaped_list_separator<wchar_t>;
  boost::tokenizer<Separator, std::wstring::const_iterator, std::wstring> tokens(commandLine,
                                                                                 Separator());
  return {tokens.begin(), tokens.end()};
}

}  // namespace brimvault
