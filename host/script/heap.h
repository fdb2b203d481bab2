// The engine's private view of value lifetime: counted pointers, the per-thread frames and heap,
// and the top-level collection the host program runs between commands.
// Errors: nothing here fails; a value is freed with its last counted pointer or at the collection.
#pragma once

#include <utility>

#include "host/sdk/maxscript/value.h"

namespace brimvault::host::script {

/// A counted reference to a script value.
class ValuePtr {
 public:
  ValuePtr() = default;
  ValuePtr(Value* v) : v_(v) {  // NOLINT: implicit, so values pass where pointers do
    if (v_) v_->add_ref();
  }
  ValuePtr(const ValuePtr& other) : ValuePtr(other.v_) {}
  ValuePtr(ValuePtr&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
  ValuePtr& operator=(ValuePtr other) noexcept {
    std::swap(v_, other.v_);
    return *this;
  }
  ~ValuePtr() {
    if (v_) v_->release();
  }
  Value* get() const { return v_; }
  Value* operator->() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  Value* v_ = nullptr;
};

/// Frees what the calling thread's heap keeps (results handed out by get_heap_ptr) and clears
/// the current result; does nothing while an allocation frame is open.
void collect_heap();

/// Number of allocation frames open on the calling thread.
int open_alloc_frames();

}  // namespace brimvault::host::script
