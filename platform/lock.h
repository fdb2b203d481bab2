// The critical section: a recursive lock owned by one object.
// Errors: nothing here fails.
#pragma once

#if !defined(_WIN32)
#include <mutex>
#endif

namespace brimvault::platform {

class CriticalSection {
 public:
#if defined(_WIN32)
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void enter();
  void leave();
#else
  void enter() {
    mutex_.lock();
  }
  void leave() {
    mutex_.unlock();
  }
#endif
  // BasicLockable, so std::lock_guard and std::scoped_lock work.
  void lock() {
    enter();
  }
  void unlock() {
    leave();
  }

#if defined(_WIN32)
  /// Room for the system's CRITICAL_SECTION, kept out of this header.
  static constexpr unsigned kStorageSize = 40;

 private:
  alignas(void*) unsigned char storage_[kStorageSize];
#else
 private:
  std::recursive_mutex mutex_;
#endif
};

}  // namespace brimvault::platform
