/*
 * Appends values to one block in eight-byte slots: each push first calls reserve_free, then writes
 * through next_slot, which checks no bounds itself.
 */
#include "fpwrapper/arg_buffer.h"

#include <cstring>

namespace brimvault::max3d::fpwrapper {

namespace {
constexpr std::int32_t kSlotSize = 8;
}

FPArgBuffer::FPArgBuffer(std::int32_t capacity)
    : capacity_(capacity), block_(std::make_unique<std::uint8_t[]>(capacity)) {}

void FPArgBuffer::reserve_free(std::int32_t needed) {
  if (capacity_ - position_ >= needed) return;
  // From 1024 bytes, 1008 written leave 16, less than either push asks for, so the block grows to
  // 1536. The slots move, which invalidates pointers taken earlier from data().
  const std::int32_t grown = capacity_ * 3 / 2;
  auto block = std::make_unique<std::uint8_t[]>(grown);
  std::memcpy(block.get(), block_.get(), static_cast<std::size_t>(position_));
  block_ = std::move(block);
  capacity_ = grown;
}

std::uint8_t* FPArgBuffer::next_slot() {
  std::uint8_t* slot = block_.get() + position_;
  std::memset(slot, 0, kSlotSize);
  position_ += kSlotSize;
  return slot;
}

void FPArgBuffer::PushInt(std::int32_t value) {
  reserve_free(20);
  // A variadic int occupies the low four bytes of its slot; the rest stays zero.
  std::memcpy(next_slot(), &value, sizeof value);
}

void FPArgBuffer::PushPointer(const wchar_t* text) {
  reserve_free(24);
  // Stores only the address, so the text must outlive every use of the block.
  std::memcpy(next_slot(), &text, sizeof text);
}

}  // namespace brimvault::max3d::fpwrapper
