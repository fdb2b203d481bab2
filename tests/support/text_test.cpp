/*
 * Checks text conversion between wide strings, the active code page and UTF-8, along with number
 * formatting and zero padding. The code page tests run inside a CodePage scope and skip what the
 * system cannot offer. Conversions are compared in both directions, and failures by the exact text
 * of the exception. The number test swaps the global locale for one that groups digits, to show
 * that the results do not depend on it.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <stdexcept>
#include <string>

#include "platform/codepage.h"

namespace brimvault {
namespace {

// Makes `code_page` the active one for a scope. The stand-in reads it from BRIMVAULT_CODEPAGE;
// Windows from its own settings, so there only the system's page can be had.
class CodePage {
 public:
  explicit CodePage(const char* code_page) {
#if defined(_WIN32)
    // Nothing is changed here, the system's page is only compared with the wanted one, so callers
    // must ask active() before they rely on it.
    active_ = platform::active_code_page() == std::stoul(code_page);
#else
    ::setenv("BRIMVAULT_CODEPAGE", code_page, 1);
#endif
  }
  // The variable is removed and not put back to an earlier value, so these scopes must not be
  // nested.
  ~CodePage() {
#if !defined(_WIN32)
    ::unsetenv("BRIMVAULT_CODEPAGE");
#endif
  }
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;
  bool active() const {
    return active_;
  }

 private:
  // Stays true on POSIX, where setting the variable is enough.
  bool active_ = true;
};

struct NarrowCase {
  const char* code_page;
  std::wstring wide;
  std::string narrow;
};

TEST(TextTest, ConvertsBothWaysInTheActiveCodePage) {
  // Page 65001 is UTF-8. U+1F600 is one wchar_t where that type has 32 bits and a surrogate pair
  // where it has 16, yet the four bytes must be the same.
  const NarrowCase cases[] = {
      {"1252", L"caf\u00e9 \u20ac", "caf\xe9 \x80"},
      {"65001", L"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"65001", L"\U0001F600", "\xF0\x9F\x98\x80"},
      // Longer than the fixed buffer.
      {"1252", std::wstring(40, L'\u00e9'), std::string(40, '\xe9')},
      {"65001", std::wstring(40, L'x'), std::string(40, 'x')},
      {"1252", L"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    CodePage page(c.code_page);
    if (!page.active()) continue;
    EXPECT_EQ(to_string(c.wide), c.narrow);
    EXPECT_EQ(to_wstring(c.narrow), c.wide);
    // The narrow overload reads its input in the active code page, so both forms must arrive at
    // the same UTF-8.
    EXPECT_EQ(to_utf8(c.narrow.c_str()), to_utf8(c.wide));
  }
}

TEST(TextTest, UnmappableCharacterBecomesTheDefaultCharacterNotTheFallback) {
  CodePage page("1252");
  if (!page.active()) GTEST_SKIP() << "the system's code page is not 1252";
  // U+4E2D has no place in 1252. That counts as a successful conversion with a substitute, so no
  // fallback text comes into play.
  EXPECT_EQ(to_string(L"a\u4e2db"), "a?b");
}

TEST(TextTest, NullGivesEmptyAndEmbeddedNulEndsTheText) {
  CodePage page("1252");
  if (!page.active()) GTEST_SKIP() << "the system's code page is not 1252";
  // The casts choose the overload, which a bare nullptr would leave ambiguous.
  EXPECT_EQ(to_string(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(to_wstring(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(to_utf8(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(to_utf8(static_cast<const char*>(nullptr)), "");
  // The explicit length of 5 keeps the NUL and the "cd" in the input, so it is the conversion that
  // stops at "ab" and not the string's constructor.
  EXPECT_EQ(to_wstring(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(to_string(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(TextTest, FailedCodePageConversionFallsBackOrThrows) {
  constexpr std::uint32_t kUnsupported = 12345;
  // With a fallback the failure is silent and the fallback comes back. Without one, the calls
  // below must throw and name the function and the error code.
  EXPECT_EQ(convert_multibyte_to_wide_string("abc", kUnsupported, L"fb"), L"fb");
  EXPECT_EQ(convert_wide_string_to_multibyte(L"abc", kUnsupported, "fb"), "fb");
  try {
    convert_multibyte_to_wide_string("abc", kUnsupported);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "convert_multibyte_to_wide_string Error code: 87");
  }
  try {
    convert_wide_string_to_multibyte(L"abc", kUnsupported);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "convert_wide_string_to_multibyte Error code: 87");
  }
}

TEST(TextTest, Utf8RoundTripsAndRangesConvert) {
  const std::wstring text = L"K\u00f6ln \u6771\u4eac \U0001F600";
  EXPECT_EQ(from_utf8(to_utf8(text)), text);
  // The end pointer is exclusive: characters 1 to 3 of the text are "öln".
  EXPECT_EQ(to_utf8(text.data() + 1, text.data() + 4), "\xc3\xb6ln");
  EXPECT_EQ(from_utf8(""), L"");
}

// Turns the outcome into a text, so a call that wrongly succeeds shows up as "no exception" in the
// comparison.
template <typename F>
std::string what_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(TextTest, BadInputRaisesTheUtf8LibraryErrors) {
  const std::wstring lone_high{L'a', static_cast<wchar_t>(0xD800)};
  const std::wstring lone_low{static_cast<wchar_t>(0xDC00), L'a'};
  EXPECT_EQ(what_of([&] { to_utf8(lone_high); }), "Invalid UTF-16");
  EXPECT_EQ(what_of([&] { to_utf8(lone_low); }), "Invalid UTF-16");

  // C3 must be followed by a byte from 80 to BF, which 28 is not. E2 opens a three-byte sequence
  // but only two bytes are there. ED A0 80 decodes to D800, which is no character.
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"\xC3\x28", "Invalid UTF-8"},
      {"\xC0\xAF", "Invalid UTF-8"},  // overlong
      {"\xE2\x82", "Not enough space"},
      {"\xED\xA0\x80", "Invalid code point"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(what_of([&] { from_utf8(c.bytes); }), c.message) << c.message;
  }
}

// A locale that groups digits and uses a decimal comma, to show it is ignored.
struct GroupingPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(TextTest, NumbersUseTheClassicLocaleWhateverTheGlobalOne) {
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
  // Floats get six significant digits without trailing zeros: 12345.678 becomes 12345.7, and
  // 1234567 needs an exponent.
  EXPECT_EQ(to_string(0.1f), "0.1");
  EXPECT_EQ(to_string(0.00001f), "1e-05");
  EXPECT_EQ(to_string(12345.678f), "12345.7");
  EXPECT_EQ(to_string(0.5f), "0.5");
  EXPECT_EQ(to_string(100.0f), "100");
  EXPECT_EQ(to_string(1234567.0f), "1.23457e+06");
  EXPECT_EQ(to_string(-1234567), "-1234567");
  EXPECT_EQ(to_string(4294967295u), "4294967295");
  EXPECT_EQ(to_string(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(to_wstring(1234567), L"1234567");
  EXPECT_EQ(to_wstring(2.5f), L"2.5");
  EXPECT_EQ(to_wstring(true), L"1");
  EXPECT_EQ(to_wstring(false), L"0");
  std::locale::global(previous);
}

TEST(TextTest, ZeroPadded) {
  // The width counts the minus sign, so -7 at width 4 is -007. It is a minimum, and longer numbers
  // are not cut. INT_MIN is included because its positive counterpart does not fit an int.
  const struct {
    int value;
    unsigned width;
    const wchar_t* expected;
  } cases[] = {
      {7, 4, L"0007"}, {-7, 4, L"-007"}, {12345, 4, L"12345"},         {0, 0, L"0"},
      {-7, 0, L"-7"},  {-7, 1, L"-7"},   {INT_MIN, 4, L"-2147483648"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zero_padded(c.value, c.width), c.expected) << c.value << " width " << c.width;
  }
}

}  // namespace
}  // namespace brimvault
