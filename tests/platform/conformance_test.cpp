// One table of code-page answers for both builds: under Windows (or Wine) it checks the system's
// own conversions, on POSIX the imitation. The tables in data/ are Windows' answers; rows where
// Wine is known to answer otherwise carry Wine's answer too.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/process.h"
#include "tests/support/fixtures/os.h"

namespace bp = brimvault::platform;

namespace {

// Anchors the tables to the running executable, so the tests find them whatever the working
// directory is.
std::filesystem::path data_folder() {
  char path[bp::kModulePathCapacity];
  bp::executable_path(path, sizeof path);
  return std::filesystem::path(path).parent_path() / "data";
}

// Items are separated by whitespace and need no prefix: "E2 82 AC" gives {0xE2, 0x82, 0xAC}. An
// empty field gives an empty vector, and text that is not hexadecimal makes std::stoul throw,
// which fails the test.
std::vector<unsigned> parse_hex(const std::string& text) {
  std::vector<unsigned> values;
  std::istringstream in(text);
  std::string item;
  while (in >> item) values.push_back(static_cast<unsigned>(std::stoul(item, nullptr, 16)));
  return values;
}

// Splits a table's data lines into tab-separated fields; '#' lines are comments.
std::vector<std::vector<std::string>> read_table(const std::string& name) {
  std::ifstream in(data_folder() / name);
  // ASSERT_TRUE would not compile in a function that returns a value. A table that fails to open
  // therefore yields no rows, and it is the caller's row count check that stops the test.
  EXPECT_TRUE(in.is_open()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    // An empty field between two tabs is kept, but one after the last tab is lost, because getline
    // then finds nothing to extract. Callers that need a fixed number of columns check row.size().
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// wchar_t output as UTF-16 code units, whatever the width of wchar_t.
std::vector<unsigned> utf16_units(const std::wstring& text) {
  std::vector<unsigned> units;
  for (const wchar_t c : text) {
    const auto value = static_cast<unsigned>(c);
    // True only where wchar_t is wider than 16 bits. U+1F600 leaves 0xF600 after the subtraction:
    // its top bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00. Lone surrogates
    // fall below the limit and pass through unchanged.
    if (value > 0xFFFF) {
      units.push_back(0xD800 + ((value - 0x10000) >> 10));
      units.push_back(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      units.push_back(value);
    }
  }
  return units;
}

// The answer to one call: its result, the error when it failed, and its output.
struct Answer {
  int result = 0;
  // Stays 0 when the call succeeds, so a leftover error from an earlier call cannot upset the
  // comparison of two answers.
  bp::ErrorCode error = 0;
  std::vector<unsigned> output;
  bool used_default = false;
  bool operator==(const Answer&) const = default;
};

// GoogleTest prints both sides of a failed EXPECT_EQ through this operator.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  out << "result " << a.result << ", error " << a.error << ", used_default " << a.used_default
      << ", output";
  // Room for a space, the four digits of a UTF-16 unit and the terminating NUL.
  char hex[8];
  for (const unsigned v : a.output) {
    std::snprintf(hex, sizeof hex, " %02X", v);
    out << hex;
  }
  return out;
}

// The length is passed apart from the text so that cases can ask for zero or negative ones. A
// negative length relies on the NUL that std::string keeps after its data.
Answer to_wide(std::uint32_t page, std::uint32_t flags, const std::string& bytes, int length) {
  wchar_t out[64] = {};
  Answer a;
  a.result = bp::multibyte_to_wide(page, flags, bytes.data(), length, out, 64);
  // The error is read straight after the call, and only on failure, before anything else can
  // replace it.
  if (a.result == 0) {
    a.error = bp::last_error();
  } else {
    // Built from the returned count, not up to the first NUL, because a terminator that was
    // converted belongs to the answer.
    a.output = utf16_units(std::wstring(out, static_cast<std::size_t>(a.result)));
  }
  return a;
}

// With want_used false the conversion gets a null pointer instead of a flag, and used_default
// stays false. The two ways of calling are distinct cases, as some flags and pages may treat the
// pointer specially.
Answer to_narrow(std::uint32_t page, std::uint32_t flags, const std::wstring& text, int length,
                 const char* default_char = nullptr, bool want_used = false) {
  char out[64] = {};
  Answer a;
  bool used = false;
  a.result = bp::wide_to_multibyte(page, flags, text.data(), length, out, 64, default_char,
                                   want_used ? &used : nullptr);
  a.used_default = used;
  if (a.result == 0) {
    a.error = bp::last_error();
  } else {
    // The cast to unsigned char prevents sign extension: where char is signed, byte 0xE9 would
    // otherwise be stored as 0xFFFFFFE9 and match no table value.
    for (int i = 0; i < a.result; ++i) a.output.push_back(static_cast<unsigned char>(out[i]));
  }
  return a;
}

std::string bytes_of(const std::vector<unsigned>& values) {
  std::string bytes;
  for (const unsigned v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Surrogates stay two separate elements even where wchar_t has 32 bits, so the text length equals
// the number of units in the table on both platforms.
std::wstring wide_of(const std::vector<unsigned>& units) {
  std::wstring text;
  for (const unsigned u : units) text.push_back(static_cast<wchar_t>(u));
  return text;
}

// Each row holds a direction, a name, the input, the output and whether the input is invalid. It
// is converted twice: without flags, where the listed output must always come back, and with the
// flag that rejects invalid input.
TEST(CodePageConformance, Utf8BothWaysAsWindowsConverts) {
  const auto rows = read_table("utf8-windows.tsv");
  // The exact count keeps a missing or shortened table from passing with few or no rows checked.
  ASSERT_EQ(rows.size(), 75u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    SCOPED_TRACE(row[1]);
    const auto input = parse_hex(row[2]);
    const auto output = parse_hex(row[3]);
    Answer expected{static_cast<int>(output.size()), 0, output};
    // For output D83D DE00 the expected result drops from 2 to 1, one for each low surrogate. The
    // expected output keeps both units, since utf16_units splits the wide character again before
    // the comparison.
    if (row[0] == "utf8-to-utf16" && sizeof(wchar_t) == 4) {
      // The result counts wchar_t units: a surrogate pair is one on POSIX.
      for (const unsigned unit : output) expected.result -= unit >= 0xDC00 && unit <= 0xDFFF;
    }
    const bool invalid = row[4] == "yes";
    // A strict call on invalid input must fail as a whole, with result 0 and no output, where the
    // lenient call succeeds. Valid input must give the same answer both ways.
    const Answer failed{0, bp::kErrorNoUnicodeTranslation, {}};
    if (row[0] == "utf8-to-utf16") {
      const std::string bytes = bytes_of(input);
      const int length = static_cast<int>(bytes.size());
      EXPECT_EQ(to_wide(bp::kCodePageUtf8, 0, bytes, length), expected);
      EXPECT_EQ(to_wide(bp::kCodePageUtf8, bp::kMbErrInvalidChars, bytes, length),
                invalid ? failed : expected);
    } else {
      const std::wstring text = wide_of(input);
      const int length = static_cast<int>(text.size());
      EXPECT_EQ(to_narrow(bp::kCodePageUtf8, 0, text, length), expected);
      EXPECT_EQ(to_narrow(bp::kCodePageUtf8, bp::kWcErrInvalidChars, text, length),
                invalid ? failed : expected);
    }
  }
}

TEST(CodePageConformance, Windows1252BestFitsExactlyTheTablesUnits) {
  // Indexed by UTF-16 unit; 0 marks a unit without a best fit.
  unsigned best_fit[0x10000] = {};
  const auto rows = read_table("cp1252-best-fit.tsv");
  ASSERT_EQ(rows.size(), 441u);
  for (const auto& row : rows)
    best_fit[std::stoul(row[0], nullptr, 16)] = std::stoul(row[1], nullptr, 16);

  // The counter is wider than 16 bits so that the loop can end after 0xFFFF. Every unit is tried,
  // surrogates and NUL included, so a best fit absent from the table is caught as well as a wrong
  // one.
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    const std::wstring text(1, static_cast<wchar_t>(unit));
    const Answer lenient = to_narrow(bp::kCodePage1252, 0, text, 1, nullptr, true);
    const Answer strict =
        to_narrow(bp::kCodePage1252, bp::kWcNoBestFitChars, text, 1, nullptr, true);
    // Must hold before output[0] is read, as a failed call leaves the output empty.
    ASSERT_EQ(lenient.result, 1) << std::hex << unit;
    // U+0100 is such a unit: the lenient call gives 'A' and does not report a default character,
    // while the strict one gives '?' and does.
    if (best_fit[unit] != 0) {
      EXPECT_EQ(lenient.output[0], best_fit[unit]) << std::hex << unit;
      EXPECT_FALSE(lenient.used_default) << std::hex << unit;
      EXPECT_EQ(strict.output, std::vector<unsigned>{'?'}) << std::hex << unit;
      EXPECT_TRUE(strict.used_default) << std::hex << unit;
    } else {
      // Either 1252 has the unit, and both calls agree on its byte, or neither has it.
      EXPECT_EQ(lenient, strict) << std::hex << unit;
      if (lenient.used_default) {
        EXPECT_EQ(lenient.output, std::vector<unsigned>{'?'}) << std::hex << unit;
      }
    }
  }
}

// Flags, lengths and error codes. `wine` is Wine's answer where it is known to differ.
struct OwnCase {
  const char* name;
  // Held as a function so that the conversion runs inside the loop, under the case's trace.
  std::function<Answer()> call;
  Answer windows;
  // Left empty when Wine must give the same answer as Windows.
  std::optional<Answer> wine;
};

TEST(CodePageConformance, FlagsLengthsAndErrors) {
  // Ends in the NUL because a negative length converts the terminator too, which makes the result
  // 3 for two letters.
  const std::vector<unsigned> ab{'a', 'b', 0};
  const OwnCase cases[] = {
      {"utf8 length below -1 reads to the NUL",
       [] { return to_wide(bp::kCodePageUtf8, 0, std::string("ab\0", 3), -2); },
       {3, 0, ab},
       {}},
      {"utf16 length below -1 reads to the NUL",
       [] { return to_narrow(bp::kCodePageUtf8, 0, L"ab", -7); },
       {3, 0, ab},
       {}},
      {"utf8 ignores a default character",
       [] { return to_narrow(bp::kCodePageUtf8, 0, L"a", 1, "#"); },
       {1, 0, {'a'}},
       {}},
      {"utf8 accepts a used-default pointer",
       [] { return to_narrow(bp::kCodePageUtf8, 0, L"a", 1, nullptr, true); },
       {1, 0, {'a'}},
       {}},
      {"1252 accepts MB_COMPOSITE",
       [] { return to_wide(bp::kCodePage1252, bp::kMbComposite, "a", 1); },
       {1, 0, {'a'}},
       {}},
      {"1252 accepts MB_USEGLYPHCHARS",
       [] { return to_wide(bp::kCodePage1252, bp::kMbUseGlyphChars, "a", 1); },
       {1, 0, {'a'}},
       {}},
      {"1252 accepts WC_COMPOSITECHECK",
       [] { return to_narrow(bp::kCodePage1252, bp::kWcCompositeCheck, L"a", 1); },
       {1, 0, {'a'}},
       {}},
      {"1252 best fit leaves used-default clear",
       [] { return to_narrow(bp::kCodePage1252, 0, L"\u0100", 1, nullptr, true); },
       {1, 0, {'A'}},
       {}},
      {"1252 default character",
       [] { return to_narrow(bp::kCodePage1252, 0, L"\u4E2D", 1, "#", true); },
       {1, 0, {'#'}, true},
       {}},
      {"utf8 refuses MB_PRECOMPOSED",
       [] { return to_wide(bp::kCodePageUtf8, bp::kMbPrecomposed, "a", 1); },
       {0, bp::kErrorInvalidFlags, {}},
       Answer{1, 0, {'a'}}},
      {"1252 refuses WC_ERR_INVALID_CHARS",
       [] { return to_narrow(bp::kCodePage1252, bp::kWcErrInvalidChars, L"a", 1); },
       {0, bp::kErrorInvalidFlags, {}},
       Answer{1, 0, {'a'}}},
      {"unknown code page",
       [] { return to_wide(12345, 0, "a", 1); },
       {0, bp::kErrorInvalidParameter, {}},
       {}},
      {"zero length",
       [] { return to_wide(bp::kCodePageUtf8, 0, "a", 0); },
       {0, bp::kErrorInvalidParameter, {}},
       {}},
      {"output too small",
       [] {
         // Calls the conversion directly, since to_wide offers 64 units and could not run short.
         // Two letters into one unit must give result 0, and the output is left out of the answer.
         wchar_t out[1];
         Answer a;
         a.result = bp::multibyte_to_wide(bp::kCodePageUtf8, 0, "ab", 2, out, 1);
         a.error = bp::last_error();
         return a;
       },
       {0, bp::kErrorInsufficientBuffer, {}},
       {}},
      {"lead byte announcing more bytes than remain",
       [] {
         // The literal is split because "\xF0A" would be read as one hexadecimal escape. F0
         // announces four bytes but one follows: Windows replaces the lead byte alone and keeps
         // the 'A', giving two units.
         return to_wide(bp::kCodePageUtf8, 0,
                        "\xF0"
                        "A",
                        2);
       },
       {2, 0, {0xFFFD, 'A'}},
       Answer{1, 0, {0xFFFD}}},
      {"three-byte lead before the last byte",
       [] {
         // E2 announces three bytes and only 'b' follows. Windows keeps the 'b' after the
         // replacement character, for three units, while Wine's answer ends at the replacement.
         return to_wide(bp::kCodePageUtf8, 0,
                        "a\xE2"
                        "b",
                        3);
       },
       {3, 0, {'a', 0xFFFD, 'b'}},
       Answer{2, 0, {'a', 0xFFFD}}},
  };
  const bool wine = brimvault::fixtures::under_wine();
  for (const OwnCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (wine && c.wine) {
      // Printed even when the test passes, so the log shows which answers were not held to
      // Windows' own.
      std::printf("Wine's deviation: %s\n", c.name);
      EXPECT_EQ(c.call(), *c.wine);
    } else {
      EXPECT_EQ(c.call(), c.windows);
    }
  }
}

}  // namespace
