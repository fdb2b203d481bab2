// Basic host types shared by every SDK header: time and class identity.
// Errors: plain values; nothing here fails.
#pragma once

#include <cstdint>

/// Scene time in ticks (4800 per second).
using TimeValue = int;

/// A class identity: two unsigned 32-bit words.
class Class_ID {
 public:
  constexpr Class_ID() = default;
  constexpr Class_ID(std::uint32_t a, std::uint32_t b) : a_(a), b_(b) {}
  constexpr std::uint32_t PartA() const { return a_; }
  constexpr std::uint32_t PartB() const { return b_; }
  constexpr bool operator==(const Class_ID&) const = default;

 private:
  std::uint32_t a_ = 0xFFFFFFFF;
  std::uint32_t b_ = 0xFFFFFFFF;
};
