// The critical section is the system's own.

#include "platform/lock.h"

#include <windows.h>

namespace brimvault::platform {

namespace {

CRITICAL_SECTION* native(void* storage) {
  return static_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace

// The system's structure is built in place inside storage_, so the build stops if it outgrows
// kStorageSize or needs stricter alignment than a pointer.
static_assert(sizeof(CRITICAL_SECTION) <= CriticalSection::kStorageSize);
static_assert(alignof(CRITICAL_SECTION) <= alignof(void*));

CriticalSection::CriticalSection() {
  InitializeCriticalSection(native(storage_));
}

// No thread may still hold or be waiting for the section here.
CriticalSection::~CriticalSection() {
  DeleteCriticalSection(native(storage_));
}

void CriticalSection::enter() {
  EnterCriticalSection(native(storage_));
}

void CriticalSection::leave() {
  LeaveCriticalSection(native(storage_));
}

}  // namespace brimvault::platform
