// The UTF-8 pair and the code page conversions: every input converts or fails cleanly, and valid
// UTF-8 survives the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage.h"

namespace bp = brimvault::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::wstring wide;
  // Refused bytes skip the round trip; accepted ones must come back byte for byte, and abort is
  // what makes the fuzzer record the input.
  if (bp::utf8_to_wide(bytes, wide)) {
    std::string back;
    if (!bp::wide_to_utf8(wide, back) || back != bytes) std::abort();
  }
  for (const std::uint32_t codePage : {1252u, 65001u}) {
    const int length = static_cast<int>(size);
    // A null buffer of size 0 asks only for the length; the second call must then make exactly
    // that many, so 5 announced and 4 made aborts.
    const int needed = bp::multibyte_to_wide(codePage, 0, bytes.data(), length, nullptr, 0);
    if (needed <= 0) continue;
    std::vector<wchar_t> out(static_cast<std::size_t>(needed));
    const int made = bp::multibyte_to_wide(codePage, 0, bytes.data(), length, out.data(), needed);
    if (made != needed) std::abort();
    const int narrow =
        bp::wide_to_multibyte(codePage, 0, out.data(), made, nullptr, 0, nullptr, nullptr);
    if (narrow > 0) {
      std::vector<char> again(static_cast<std::size_t>(narrow));
      // The bytes are not compared with the input; the call exercises writing into a buffer of
      // exactly the announced size.
      bp::wide_to_multibyte(codePage, 0, out.data(), made, again.data(), narrow, nullptr, nullptr);
    }
  }
  return 0;
}
