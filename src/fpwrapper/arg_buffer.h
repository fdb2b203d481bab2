// The growable block of 8-byte slots in which a published interface's descriptor list is built.
// Errors: never throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brimvault::max3d::fpwrapper {

/// A contiguous run of 8-byte slots, each holding a sign-extended int or a text pointer.
class FPArgBuffer {
 public:
  /// Starts with room for `capacity` bytes.
  explicit FPArgBuffer(std::int32_t capacity);

  /// Appends a slot holding `value` in its low four bytes (little-endian), the rest zero.
  void PushInt(std::int32_t value);
  /// Appends a slot holding a pointer to a zero-terminated wide text.
  void PushPointer(const wchar_t* text);

  /// The start of the slots written so far.
  const void* data() const { return block_.get(); }
  /// Bytes written so far (8 per slot).
  std::int32_t size() const { return position_; }
  /// Bytes the block can hold before it grows again.
  std::int32_t capacity() const { return capacity_; }

 private:
  void reserve_free(std::int32_t needed);
  std::uint8_t* next_slot();

  std::int32_t capacity_;
  std::int32_t position_ = 0;
  std::unique_ptr<std::uint8_t[]> block_;
};

}  // namespace brimvault::max3d::fpwrapper
