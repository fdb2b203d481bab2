// The command line splitter on any bytes the worker may send.
#include <boost/tokenizer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "job/command_line.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::wstring line;
  try {
    line = brimvault::from_utf8(bytes);
  } catch (const std::exception&) {
    return 0;  // the session reports malformed UTF-8 itself
  }
  try {
    brimvault::split_command_line(line);
  } catch (const boost::escaped_list_error&) {
  }
  return 0;
}
