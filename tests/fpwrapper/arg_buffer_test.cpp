#include "fpwrapper/arg_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace brimvault::max3d::fpwrapper {
namespace {

std::uint64_t slot(const FPArgBuffer& buffer, int index) {
  std::uint64_t value = 0;
  std::memcpy(&value, static_cast<const std::uint8_t*>(buffer.data()) + index * 8, 8);
  return value;
}

TEST(FPArgBuffer, IntsFillTheLowHalfOfAZeroedSlotAndPointersTheWholeSlot) {
  FPArgBuffer buffer(64);
  const wchar_t* text = L"name";
  buffer.PushInt(-1);
  buffer.PushPointer(text);
  buffer.PushInt(0x12345678);
  ASSERT_EQ(buffer.size(), 24);
  EXPECT_EQ(slot(buffer, 0), 0xFFFFFFFFull);
  EXPECT_EQ(slot(buffer, 1), reinterpret_cast<std::uintptr_t>(text));
  EXPECT_EQ(slot(buffer, 2), 0x12345678ull);
}

TEST(FPArgBuffer, GrowsByHalfWhenTooFewBytesRemainAndKeepsTheSlots) {
  struct Case {
    std::int32_t capacity;
    int ints;
    bool pointerLast;
    std::int32_t expectedCapacity;
  };
  // An int needs 20 free bytes, a pointer 24, before its 8-byte slot is written.
  const Case cases[] = {
      {40, 3, false, 40},  // 24 free before the third int
      {40, 4, false, 60},  // 16 free before the fourth
      {48, 3, true, 48},   // exactly 24 free before the pointer
      {48, 4, true, 72},   // 16 free before the pointer
      {1024, 187, false, 1536},
  };
  for (const Case& c : cases) {
    FPArgBuffer buffer(c.capacity);
    for (int i = 0; i < c.ints; ++i) buffer.PushInt(i);
    if (c.pointerLast) buffer.PushPointer(L"x");
    EXPECT_EQ(buffer.capacity(), c.expectedCapacity) << c.capacity << " " << c.ints;
    for (int i = 0; i < c.ints; ++i) ASSERT_EQ(slot(buffer, i), static_cast<std::uint64_t>(i));
  }
}

}  // namespace
}  // namespace brimvault::max3d::fpwrapper
