// The critical section: a recursive lock owned by one object.
#pragma once

#include <mutex>

namespace brimvault::platform {

class CriticalSection {
 public:
  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }
  // BasicLockable, so std::lock_guard and std::scoped_lock work.
  void lock() { enter(); }
  void unlock() { leave(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace brimvault::platform
