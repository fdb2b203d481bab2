// The processor count from the process's affinity mask.

#include "platform/processors.h"

#include <windows.h>

#include <bit>

namespace brimvault::platform {

unsigned available_processors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  const int count = std::popcount(static_cast<unsigned long long>(process));
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace brimvault::platform
