// The script parser on any source text: it compiles or raises a script error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/runtime/text.h"
#include "host/script/syntax.h"
#include "host/sdk/maxscript/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    brimvault::host::script::compile_program(brimvault::host::widen(bytes));
  } catch (const MAXScriptException&) {
  }
  return 0;
}
