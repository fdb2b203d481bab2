// Helpers the POSIX sources share; not part of the seam.
// Errors: as the seam: Windows codes, nothing throws.
#pragma once

#include "platform/error_codes.h"

namespace brimvault::platform::detail {

/// Records `code` as the calling thread's last system error (SetLastError).
void set_last_error(ErrorCode code);

/// Records `code` as the last error and returns it.
inline ErrorCode fail(ErrorCode code) {
  set_last_error(code);
  return code;
}

}  // namespace brimvault::platform::detail
