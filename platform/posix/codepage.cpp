// MultiByteToWideChar / WideCharToMultiByte for code pages 1252 and 65001, and the UTF-8 pair
// the host and this layer convert with. The UTF-8 decoder is written here rather than
// taken from a library because it imitates Windows: its replacement rules (one U+FFFD per
// maximal ill-formed part) and its flags. wchar_t is UTF-32 here, so one wchar_t holds any code
// point; a surrogate pair stored in two units is still combined, as the same units would be on
// Windows.

#include "platform/codepage.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>

#include "platform/posix/best_fit_1252.h"
#include "platform/posix/internal.h"

namespace brimvault::platform {

namespace {

// 0x80-0x9F of Windows-1252. The five bytes Windows leaves undefined map to the C1 controls
// of the same value, so they round-trip.
constexpr char32_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t kReplacement = 0xFFFD;

int fail(ErrorCode code) {
  detail::set_last_error(code);
  return 0;
}

// The code page a caller means, or 0 when this layer does not know it.
std::uint32_t resolve(std::uint32_t code_page) {
  if (code_page == kCodePageAnsi || code_page == 3 /* CP_THREAD_ACP */) {
    return active_code_page();
  }
  if (code_page == kCodePage1252 || code_page == kCodePageUtf8) return code_page;
  return 0;
}

// Counts output units and, when a buffer is given, stores them; remembers an overflow.
template <typename Unit>
class Output {
 public:
  Output(Unit* out, int capacity) : out_(capacity > 0 ? out : nullptr), capacity_(capacity) {}

  void put(Unit unit) {
    if (out_ != nullptr) {
      if (count_ >= capacity_) {
        overflow_ = true;
        return;
      }
      out_[count_] = unit;
    }
    ++count_;
  }

  // The call's result: the count, or 0 with 122 on overflow and 87 when it exceeds an int.
  int finish() const {
    if (overflow_) return fail(kErrorInsufficientBuffer);
    if (count_ > INT_MAX) return fail(kErrorInvalidParameter);
    return static_cast<int>(count_);
  }

 private:
  Unit* out_;
  std::int64_t capacity_;
  std::int64_t count_ = 0;
  bool overflow_ = false;
};

// Decodes one UTF-8 sequence at s[i], advancing i past it. An ill-formed sequence is consumed
// up to its longest valid prefix (at least one byte) and reported with ok = false; like
// Windows, a lead byte and a continuation byte outside the lead's second-byte range count as
// one bad unit.
char32_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t& i, bool& ok) {
  const unsigned char lead = s[i++];
  ok = false;
  if (lead < 0x80) {
    ok = true;
    return lead;
  }
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= n) return 0;
    if (s[i] < lo || s[i] > hi) {
      if (k == 0 && s[i] >= 0x80 && s[i] <= 0xBF) ++i;
      return 0;
    }
    cp = (cp << 6) | (s[i++] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  ok = true;
  return cp;
}

// Reads one code point from wide text at text[i], advancing i; ok = false for a lone
// surrogate or a value outside Unicode.
char32_t next_code_point(const wchar_t* text, std::size_t n, std::size_t& i, bool& ok) {
  const auto unit = static_cast<std::uint32_t>(text[i++]);
  ok = true;
  if (unit >= 0xD800 && unit <= 0xDBFF && i < n) {
    const auto low = static_cast<std::uint32_t>(text[i]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++i;
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) ok = false;
  return unit;
}

template <typename Put>
void encode_utf8(char32_t cp, Put put) {
  if (cp < 0x80) {
    put(static_cast<char>(cp));
  } else if (cp < 0x800) {
    put(static_cast<char>(0xC0 | (cp >> 6)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    put(static_cast<char>(0xE0 | (cp >> 12)));
    put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    put(static_cast<char>(0xF0 | (cp >> 18)));
    put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The 1252 byte for a code point, or -1 when the code page lacks it.
int to_1252(std::uint32_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<int>(unit);
  for (int k = 0; k < 32; ++k) {
    if (kHigh1252[k] == unit) return 0x80 + k;
  }
  return -1;
}

// The look-alike byte Windows writes for a unit 1252 lacks, or -1 when it has none.
int best_fit_1252(std::uint32_t unit) {
  const auto* end = std::end(detail::kBestFit1252);
  const auto* found = std::lower_bound(
      std::begin(detail::kBestFit1252), end, unit,
      [](const detail::BestFit& entry, std::uint32_t u) { return entry.unit < u; });
  return found != end && found->unit == unit ? found->byte : -1;
}

// The checks both directions share: the resolved code page, or 0 for a call Windows refuses
// with ERROR_INVALID_PARAMETER (bad lengths, a missing or overlapping output, an unknown page).
// A length below -1 counts as -1, as on current Windows.
template <typename In, typename Out>
std::uint32_t valid_call(std::uint32_t code_page, const In* text, int length, const Out* out,
                         int out_capacity) {
  if (text == nullptr || length == 0 || out_capacity < 0 || (out_capacity > 0 && out == nullptr) ||
      static_cast<const void*>(text) == static_cast<const void*>(out)) {
    return 0;
  }
  return resolve(code_page);
}

}  // namespace

std::uint32_t active_code_page() {
  const char* value = std::getenv("BRIMVAULT_CODEPAGE");
  if (value == nullptr) return kCodePageUtf8;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(value, &end, 10);
  if (end == value || *end != '\0') return kCodePageUtf8;
  if (parsed == kCodePage1252 || parsed == kCodePageUtf8) return static_cast<std::uint32_t>(parsed);
  return kCodePageUtf8;
}

int multibyte_to_wide(std::uint32_t code_page, std::uint32_t flags, const char* text, int length,
                      wchar_t* out, int out_capacity) {
  const std::uint32_t page = valid_call(code_page, text, length, out, out_capacity);
  if (page == 0) return fail(kErrorInvalidParameter);
  // Composition and glyph flags change nothing for this layer's texts, but Windows accepts them.
  const std::uint32_t allowed =
      page == kCodePageUtf8 ? kMbErrInvalidChars
                            : kMbErrInvalidChars | kMbPrecomposed | kMbComposite | kMbUseGlyphChars;
  if ((flags & ~allowed) != 0) return fail(kErrorInvalidFlags);

  const std::size_t n = length < 0 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  Output<wchar_t> result(out, out_capacity);
  if (page == kCodePage1252) {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char b = bytes[i];
      result.put(static_cast<wchar_t>(b >= 0x80 && b <= 0x9F ? kHigh1252[b - 0x80] : b));
    }
    return result.finish();
  }
  for (std::size_t i = 0; i < n;) {
    bool ok = false;
    const char32_t cp = decode_utf8(bytes, n, i, ok);
    if (!ok && (flags & kMbErrInvalidChars) != 0) return fail(kErrorNoUnicodeTranslation);
    result.put(static_cast<wchar_t>(ok ? cp : kReplacement));
  }
  return result.finish();
}

int wide_to_multibyte(std::uint32_t code_page, std::uint32_t flags, const wchar_t* text, int length,
                      char* out, int out_capacity, const char* default_char, bool* used_default) {
  const std::uint32_t page = valid_call(code_page, text, length, out, out_capacity);
  if (page == 0) return fail(kErrorInvalidParameter);
  const std::uint32_t allowed =
      page == kCodePageUtf8 ? kWcErrInvalidChars : kWcNoBestFitChars | kWcCompositeCheck;
  if ((flags & ~allowed) != 0) return fail(kErrorInvalidFlags);

  const std::size_t n = length < 0 ? std::wcslen(text) + 1 : static_cast<std::size_t>(length);
  Output<char> result(out, out_capacity);
  if (page == kCodePage1252) {
    const char fallback = default_char != nullptr ? *default_char : '?';
    const bool best_fit = (flags & kWcNoBestFitChars) == 0;
    bool defaulted = false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto unit = static_cast<std::uint32_t>(text[i]);
      int byte = to_1252(unit);
      if (byte < 0 && best_fit) byte = best_fit_1252(unit);
      if (byte < 0) defaulted = true;
      result.put(byte < 0 ? fallback : static_cast<char>(byte));
    }
    const int count = result.finish();
    if (count != 0 && used_default != nullptr) *used_default = defaulted;
    return count;
  }
  for (std::size_t i = 0; i < n;) {
    bool ok = false;
    const char32_t cp = next_code_point(text, n, i, ok);
    if (!ok && (flags & kWcErrInvalidChars) != 0) return fail(kErrorNoUnicodeTranslation);
    encode_utf8(ok ? cp : kReplacement, [&](char c) { result.put(c); });
  }
  // UTF-8 has no default character: Windows ignores the default arguments for it.
  const int count = result.finish();
  if (count != 0 && used_default != nullptr) *used_default = false;
  return count;
}

bool wide_to_utf8(std::wstring_view text, std::string& utf8) {
  utf8.clear();
  bool valid = true;
  for (std::size_t i = 0; i < text.size();) {
    bool ok = false;
    const char32_t cp = next_code_point(text.data(), text.size(), i, ok);
    valid = valid && ok;
    encode_utf8(ok ? cp : kReplacement, [&](char c) { utf8.push_back(c); });
  }
  return valid;
}

bool utf8_to_wide(std::string_view utf8, std::wstring& wide) {
  wide.clear();
  bool valid = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  for (std::size_t i = 0; i < utf8.size();) {
    bool ok = false;
    const char32_t cp = decode_utf8(bytes, utf8.size(), i, ok);
    valid = valid && ok;
    wide.push_back(static_cast<wchar_t>(ok ? cp : kReplacement));
  }
  return valid;
}

}  // namespace brimvault::platform
