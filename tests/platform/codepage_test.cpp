/*
 * Converts text between wide strings and bytes in Windows-1252 and UTF-8 and compares results,
 * lengths and error codes with tables. Two helpers make each conversion in two calls, one for the
 * size and one for the text, and check that both calls agree. The UTF-8 tables run every row
 * twice, once with replacement and once with the strict flag, and then through the simpler UTF-8
 * functions. Error codes are read straight after the failing call, before another call could
 * change them.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/fixtures/os.h"

namespace bp = brimvault::platform;

namespace {

struct Decoded {
  int result;
  std::wstring text;
};

// Sizes, then converts, as Windows callers do; result 0 means failure.
Decoded to_wide(std::uint32_t page, std::uint32_t flags, const std::string& bytes) {
  // The length is given, so no terminator is converted or counted.
  const int length = static_cast<int>(bytes.size());
  // A null buffer of size 0 asks only for the size needed.
  const int needed = bp::multibyte_to_wide(page, flags, bytes.data(), length, nullptr, 0);
  if (needed == 0) return {0, L""};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  const int written = bp::multibyte_to_wide(page, flags, bytes.data(), length, out.data(), needed);
  EXPECT_EQ(written, needed);
  return {written, out};
}

struct Encoded {
  int result;
  std::string text;
  bool used_default;
};

Encoded to_narrow(std::uint32_t page, std::uint32_t flags, const std::wstring& text) {
  const int length = static_cast<int>(text.size());
  bool used = false;
  // Windows refuses this pointer for UTF-8, so it is passed for code page 1252 alone.
  bool* used_default = page == bp::kCodePage1252 ? &used : nullptr;
  const int needed =
      bp::wide_to_multibyte(page, flags, text.data(), length, nullptr, 0, nullptr, used_default);
  // Zero means failure, not an empty result, so there is nothing to convert.
  if (needed == 0) return {0, "", false};
  std::string out(static_cast<std::size_t>(needed), '\0');
  const int written = bp::wide_to_multibyte(page, flags, text.data(), length, out.data(), needed,
                                            nullptr, used_default);
  EXPECT_EQ(written, needed);
  return {written, out, used};
}

TEST(CodePageTest, Windows1252Decodes) {
  const struct {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"abc", L"abc"},
      {"\x80", L"\u20AC"},
      {"\x8A\x9F", L"\u0160\u0178"},
      {"\x81\x8D\x8F\x90\x9D", L"\u0081\u008D\u008F\u0090\u009D"},  // undefined: C1 controls
      {"\xA0\xE9\xFF", L"\u00A0\u00E9\u00FF"},
  };
  for (const auto& c : cases) {
    // The strict flag is set although some rows hold undefined bytes: those map to control
    // characters and do not count as invalid.
    const Decoded d = to_wide(bp::kCodePage1252, bp::kMbErrInvalidChars, c.bytes);
    EXPECT_EQ(d.result, static_cast<int>(c.text.size())) << c.bytes;
    EXPECT_EQ(d.text, c.text) << c.bytes;
  }
}

TEST(CodePageTest, Windows1252EncodesWithTheDefaultCharacter) {
  // U+0081 goes back to the byte 81, which has no other meaning, but U+0080 has no byte, because
  // 80 already stands for the euro sign.
  const struct {
    std::wstring text;
    std::string bytes;
    bool used_default;
  } cases[] = {
      {L"caf\u00E9", "caf\xE9", false},
      {L"\u20AC\u2122\u0081", "\x80\x99\x81", false},
      {L"\u4E2D\u0100x", "?Ax", true},  // U+0100 best-fits to A
      {L"\u0080", "?", true},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), "?", true},
      {L"\U0001F600", sizeof(wchar_t) == 2 ? "??" : "?", true},  // one default per unit
  };
  for (const auto& c : cases) {
    const Encoded e = to_narrow(bp::kCodePage1252, 0, c.text);
    EXPECT_EQ(e.text, c.bytes);
    EXPECT_EQ(e.used_default, c.used_default) << e.text;
  }
  const wchar_t text[] = L"\u4E2D";
  char out[4] = {};
  // A length of -1 converts up to and including the terminator, so the count is 2: the caller's
  // own default character and the zero.
  EXPECT_EQ(bp::wide_to_multibyte(bp::kCodePage1252, 0, text, -1, out, 4, "#", nullptr), 2);
  EXPECT_STREQ(out, "#");
}

TEST(CodePageTest, Utf8DecodesWithReplacementOrFails) {
  // A broken sequence gives one replacement for the part that could have begun a character, and
  // decoding goes on at the next byte. C3 28 gives one replacement and keeps the bracket; F4 90 80
  // 80 gives one for F4 90 and one for each 80.
  const struct {
    std::string bytes;
    std::wstring lenient;  // flags 0
  } cases[] = {
      {"h\xC3\xA9", L"h\u00E9"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},  // one wchar_t on POSIX
      {"\xC3\x28", L"\uFFFD("},
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                // overlong
      {"\xED\xA0\x80", L"\uFFFD\uFFFD"},            // encoded surrogate: ED A0 is one bad unit
      {"\xE2\x82", L"\uFFFD"},                      // truncated
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xFF", L"\uFFFD"},
  };
  for (const auto& c : cases) {
    const Decoded d = to_wide(bp::kCodePageUtf8, 0, c.bytes);
    EXPECT_EQ(d.text, c.lenient) << c.bytes;
    // A row counts as valid when its expected text holds no replacement character, so a row must
    // not use that character as proper input.
    const bool valid = c.lenient.find(L'\uFFFD') == std::wstring::npos;
    const Decoded strict = to_wide(bp::kCodePageUtf8, bp::kMbErrInvalidChars, c.bytes);
    EXPECT_EQ(strict.result != 0, valid) << c.bytes;
    if (!valid) {
      EXPECT_EQ(bp::last_error(), bp::kErrorNoUnicodeTranslation);
    }
    // The UTF-8 pair answers as the code page does, with and without the flag.
    std::wstring wide = L"stale";
    // The function reports failure and still fills in the repaired text, so the old content must
    // be gone either way.
    EXPECT_EQ(bp::utf8_to_wide(c.bytes, wide), valid) << c.bytes;
    EXPECT_EQ(wide, c.lenient) << c.bytes;
  }
}

TEST(CodePageTest, Utf8EncodesLoneSurrogatesAsReplacementOrFails) {
  // The units D83D and DE00 together mean U+1F600 and must give its four bytes even where one
  // wchar_t could hold the whole character. Either half alone becomes EF BF BD.
  const struct {
    std::wstring text;
    std::string lenient;
  } cases[] = {
    {L"h\u00E9\u20AC", "h\xC3\xA9\xE2\x82\xAC"},
    {L"\U0001F600", "\xF0\x9F\x98\x80"},
    {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)},
     "\xF0\x9F\x98\x80"},  // a pair held in two units
    {std::wstring{L'a', static_cast<wchar_t>(0xD83D)}, "a\xEF\xBF\xBD"},
    {std::wstring{static_cast<wchar_t>(0xDE00), L'b'},
     "\xEF\xBF\xBD"
     "b"},
#if !defined(_WIN32)
    {std::wstring{static_cast<wchar_t>(0x110000)}, "\xEF\xBF\xBD"},  // UTF-32 only
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_narrow(bp::kCodePageUtf8, 0, c.text).text, c.lenient);
    // Works as in the decoding test, with the replacement character looked for as its three bytes.
    const bool valid = c.lenient.find("\xEF\xBF\xBD") == std::string::npos;
    EXPECT_EQ(to_narrow(bp::kCodePageUtf8, bp::kWcErrInvalidChars, c.text).result != 0, valid);
    if (!valid) {
      EXPECT_EQ(bp::last_error(), bp::kErrorNoUnicodeTranslation);
    }
    std::string utf8 = "stale";
    EXPECT_EQ(bp::wide_to_utf8(c.text, utf8), valid);
    EXPECT_EQ(utf8, c.lenient);
  }
}

TEST(CodePageTest, LengthsAndTerminators) {
  wchar_t wide[8] = {};
  EXPECT_EQ(bp::multibyte_to_wide(bp::kCodePageUtf8, 0, "ab", -1, nullptr, 0), 3);
  EXPECT_EQ(bp::multibyte_to_wide(bp::kCodePageUtf8, 0, "ab", -1, wide, 8), 3);
  // Built with a length of 3 so that the terminator is part of the comparison.
  EXPECT_EQ(std::wstring(wide, 3), std::wstring(L"ab\0", 3));
  char narrow[8] = {};
  // One character becomes two bytes, and with a given length no terminator is added; with -1
  // below, the count is 2 + 1.
  EXPECT_EQ(bp::wide_to_multibyte(bp::kCodePageUtf8, 0, L"\u00E9", 1, narrow, 8, nullptr, nullptr),
            2);
  EXPECT_EQ(
      bp::wide_to_multibyte(bp::kCodePageUtf8, 0, L"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(CodePageTest, BadCallsFailWithTheirCodes) {
  // Two units are one too few for "abc".
  wchar_t wide[2];
  char narrow[2];
  const struct {
    // Held as functions so that each call runs in the loop, right before its error code is read.
    std::function<int()> call;
    bp::ErrorCode code;
    bool wine_differs = false;  // Wine accepts these flags
  } cases[] = {
      {[&] { return bp::multibyte_to_wide(bp::kCodePageUtf8, 0, "abc", 3, wide, 2); },
       bp::kErrorInsufficientBuffer},
      {[&] {
         // The character needs two bytes and the size passed is 1.
         return bp::wide_to_multibyte(bp::kCodePageUtf8, 0, L"\u00E9", 1, narrow, 1, nullptr,
                                      nullptr);
       },
       bp::kErrorInsufficientBuffer},
      {[&] { return bp::multibyte_to_wide(bp::kCodePageUtf8, 0, nullptr, 3, wide, 2); },
       bp::kErrorInvalidParameter},
      {[&] { return bp::multibyte_to_wide(bp::kCodePageUtf8, 0, "a", 0, wide, 2); },
       bp::kErrorInvalidParameter},
      {[&] { return bp::multibyte_to_wide(bp::kCodePageUtf8, 0, "a", 1, nullptr, 2); },
       bp::kErrorInvalidParameter},
      {[&] { return bp::multibyte_to_wide(12345, 0, "a", 1, wide, 2); },
       bp::kErrorInvalidParameter},
      {[&] { return bp::wide_to_multibyte(12345, 0, L"a", 1, narrow, 2, nullptr, nullptr); },
       bp::kErrorInvalidParameter},
      {[&] {
         return bp::multibyte_to_wide(bp::kCodePageUtf8, bp::kMbPrecomposed, "a", 1, wide, 2);
       },
       bp::kErrorInvalidFlags, true},
      {[&] {
         // This flag is accepted for UTF-8 in the tests above but not for code page 1252.
         return bp::wide_to_multibyte(bp::kCodePage1252, bp::kWcErrInvalidChars, L"a", 1, narrow, 2,
                                      nullptr, nullptr);
       },
       bp::kErrorInvalidFlags, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].wine_differs && brimvault::fixtures::under_wine()) continue;
    EXPECT_EQ(cases[i].call(), 0) << "case " << i;
    EXPECT_EQ(bp::last_error(), cases[i].code) << "case " << i;
  }
}

#if !defined(_WIN32)
// Windows takes its code page from the system's settings; the stand-in from the environment.
TEST(CodePageTest, ActiveCodePageComesFromTheEnvironment) {
  // An unsupported number such as 437 and a text that is no number both give 65001, the same as no
  // value at all.
  const struct {
    const char* value;
    std::uint32_t page;
  } cases[] = {{nullptr, 65001}, {"1252", 1252}, {"65001", 65001}, {"437", 65001}, {"x", 65001}};
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv("BRIMVAULT_CODEPAGE", c.value, 1);
    } else {
      ::unsetenv("BRIMVAULT_CODEPAGE");
    }
    EXPECT_EQ(bp::active_code_page(), c.page) << (c.value ? c.value : "unset");
  }
  ::setenv("BRIMVAULT_CODEPAGE", "1252", 1);
  char narrow[4] = {};
  // The ANSI page is looked up through the variable set just above. One byte comes back, where
  // UTF-8 would have needed two.
  EXPECT_EQ(bp::wide_to_multibyte(bp::kCodePageAnsi, 0, L"\u00E9", 1, narrow, 4, nullptr, nullptr),
            1);
  EXPECT_EQ(narrow[0], '\xE9');
  ::unsetenv("BRIMVAULT_CODEPAGE");
}
#endif

}  // namespace
