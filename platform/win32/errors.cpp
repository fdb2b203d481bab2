// The thread's last error and the system's own English messages.

#include <windows.h>

#include "platform/codepage.h"
#include "platform/error_codes.h"

namespace brimvault::platform {

// Reads the thread's last error and turns a code into the system's US English text in UTF-8, which
// is empty when the system has no such message.
ErrorCode last_error() {
  return GetLastError();
}

std::string system_message(ErrorCode code) {
  wchar_t* text = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With the allocate flag the system stores a new buffer's address in `text`, hence the cast; it
  // must be released with LocalFree.
  const DWORD length =
      FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                     reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return {};
  std::string message;
  wide_to_utf8(std::wstring_view(text, length), message);
  LocalFree(text);
  return message;
}

}  // namespace brimvault::platform
