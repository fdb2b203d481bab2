// The Win32 base types that the SDK's signatures are written in, so that module code reads the same
// against this host and against the real one.
// Errors: plain values; nothing here fails.
#pragma once

#include <cstdint>

using BOOL = int;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using MCHAR = wchar_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
