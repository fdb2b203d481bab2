// Code-page conversion with MultiByteToWideChar/WideCharToMultiByte behaviour, and the UTF-8 pair
// the host and the platform convert with. wchar_t is UTF-16 on Windows and UTF-32 on POSIX; these
// functions count and convert in wchar_t units.
// Errors: the code-page functions return 0 on failure and leave the Windows code in last_error();
// nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_codes.h"

namespace brimvault::platform {

inline constexpr std::uint32_t kCodePageAnsi = 0;  ///< CP_ACP: the active code page
inline constexpr std::uint32_t kCodePage1252 = 1252;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;

inline constexpr std::uint32_t kMbPrecomposed = 0x1;       ///< MB_PRECOMPOSED
inline constexpr std::uint32_t kMbComposite = 0x2;         ///< MB_COMPOSITE
inline constexpr std::uint32_t kMbUseGlyphChars = 0x4;     ///< MB_USEGLYPHCHARS
inline constexpr std::uint32_t kMbErrInvalidChars = 0x8;   ///< MB_ERR_INVALID_CHARS
inline constexpr std::uint32_t kWcErrInvalidChars = 0x80;  ///< WC_ERR_INVALID_CHARS
inline constexpr std::uint32_t kWcCompositeCheck = 0x200;  ///< WC_COMPOSITECHECK
inline constexpr std::uint32_t kWcNoBestFitChars = 0x400;  ///< WC_NO_BEST_FIT_CHARS

/// GetACP: BRIMVAULT_CODEPAGE when set to a supported code page, else 65001.
std::uint32_t active_code_page();

/// MultiByteToWideChar. `length` -1 (or below) reads up to and including the NUL; an `out_capacity`
/// of 0 returns the length needed. Unconvertible input becomes the default character unless flags
/// ask for failure (MB_ERR_INVALID_CHARS = 0x8, then 1113).
int multibyte_to_wide(std::uint32_t code_page, std::uint32_t flags, const char* text, int length,
                      wchar_t* out, int out_capacity);

/// WideCharToMultiByte. Characters code page 1252 lacks become a look-alike byte where Windows
/// has one (unless WC_NO_BEST_FIT_CHARS), else its default character ("?"), which sets
/// *used_default when given; UTF-8 ignores the default arguments. Same length conventions as
/// multibyte_to_wide.
int wide_to_multibyte(std::uint32_t code_page, std::uint32_t flags, const wchar_t* text, int length,
                      char* out, int out_capacity, const char* default_char, bool* used_default);

/// UTF-8 of wide text, surrogate pairs combined, as WideCharToMultiByte(CP_UTF8) writes it: a
/// lone surrogate or a value outside Unicode becomes U+FFFD. False when one did, where
/// WC_ERR_INVALID_CHARS would refuse the text.
bool wide_to_utf8(std::wstring_view text, std::string& utf8);

/// Wide text of UTF-8 bytes, as MultiByteToWideChar(CP_UTF8) reads them: each maximal
/// ill-formed part becomes U+FFFD. False when one did, where MB_ERR_INVALID_CHARS would refuse
/// the bytes.
bool utf8_to_wide(std::string_view utf8, std::wstring& wide);

/// GetLastError: the calling thread's last system error code from this layer.
ErrorCode last_error();

}  // namespace brimvault::platform
