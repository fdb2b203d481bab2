#include "worker/cli/frame_spec.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimvault::worker {

namespace {

// A guard against "1-2000000000" filling memory; no farm task renders that many frames.
constexpr std::size_t kMaxFrames = 1000000;

[[noreturn]] void bad_item(std::string_view spec, std::string_view item, std::string_view why) {
  throw std::invalid_argument("bad frame list '" + std::string(spec) + "': '" + std::string(item) +
                              "' " + std::string(why));
}

// Reads an optionally negative decimal number at the front of `text` and removes it.
bool take_number(std::string_view& text, long long& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto [next, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || next == begin) return false;
  text.remove_prefix(static_cast<std::size_t>(next - begin));
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The frames in the order named, each at the place it was first named. The frames seen go in
// an open-addressing table: a node-based set would allocate for each of up to a million frames.
std::vector<int> first_of_each(const std::vector<int>& named) {
  int bits = 4;
  while ((std::size_t{1} << bits) < 2 * named.size()) ++bits;
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  constexpr std::int64_t kEmpty = INT64_MIN;
  std::vector<std::int64_t> seen(mask + 1, kEmpty);
  std::vector<int> frames;
  for (const int frame : named) {
    // Fibonacci hashing spreads ranges and steps over the table's high-bit slots.
    std::size_t slot = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(frame)) * 0x9E3779B97F4A7C15ull) >>
        (64 - bits));
    while (seen[slot] != kEmpty && seen[slot] != frame) slot = (slot + 1) & mask;
    if (seen[slot] == kEmpty) {
      seen[slot] = frame;
      frames.push_back(frame);
    }
  }
  return frames;
}

}  // namespace

std::vector<int> parse_frames(std::string_view spec) {
  if (trimmed(spec).empty()) throw std::invalid_argument("empty frame list");
  std::vector<int> named;
  std::string_view rest = spec;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trimmed(rest.substr(0, comma));
    std::string_view text = item;
    long long first = 0;
    if (item.empty()) bad_item(spec, item, "is empty");
    if (!take_number(text, first)) bad_item(spec, item, "is not a frame or range");
    long long last = first;
    long long step = 1;
    if (!text.empty() && text.front() == '-') {
      text.remove_prefix(1);
      if (!take_number(text, last)) bad_item(spec, item, "has no end frame");
      // Farms write the step as x5, X5 or :5.
      if (!text.empty() && (text.front() == 'x' || text.front() == 'X' || text.front() == ':')) {
        text.remove_prefix(1);
        if (!take_number(text, step) || step < 1) bad_item(spec, item, "needs a step of 1 or more");
      }
    }
    if (!text.empty()) bad_item(spec, item, "is not a frame or range");
    constexpr long long kLow = -2147483647LL - 1;
    constexpr long long kHigh = 2147483647LL;
    if (first < kLow || first > kHigh || last < kLow || last > kHigh) {
      bad_item(spec, item, "is outside the frame number range");
    }
    if (last < first) bad_item(spec, item, "runs backwards");
    // Repeats count too, or a long list of one range repeated would take minutes and memory.
    // Counting steps keeps a huge step from overflowing past the last frame.
    const auto count = static_cast<std::size_t>((last - first) / step) + 1;
    if (count > kMaxFrames - named.size()) bad_item(spec, item, "names more than 1000000 frames");
    for (std::size_t i = 0; i < count; ++i) {
      named.push_back(static_cast<int>(first + static_cast<long long>(i) * step));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return first_of_each(named);
}

std::vector<int> frame_chunk(const std::vector<int>& frames, long long size,
                             std::optional<long long> index, std::optional<int> frame) {
  if (size < 1) {
    throw std::invalid_argument("--chunk-size " + std::to_string(size) + ": must be at least 1");
  }
  const std::size_t chunk_size = static_cast<std::size_t>(size);
  const std::size_t chunks = (frames.size() + chunk_size - 1) / chunk_size;
  std::size_t chunk = 0;
  if (frame) {
    const auto found = std::find(frames.begin(), frames.end(), *frame);
    if (found == frames.end()) {
      throw std::invalid_argument("--chunk-frame " + std::to_string(*frame) + ": frame " +
                                  std::to_string(*frame) + " is not in the frame list");
    }
    chunk = static_cast<std::size_t>(found - frames.begin()) / chunk_size;
  } else {
    const long long wanted = index.value_or(0);
    if (wanted < 0 || static_cast<unsigned long long>(wanted) >= chunks) {
      throw std::invalid_argument(
          "--chunk-index " + std::to_string(wanted) + ": the frame list has " +
          std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks") + " of up to " +
          std::to_string(size) + " frames, numbered from 0 to " + std::to_string(chunks - 1));
    }
    chunk = static_cast<std::size_t>(wanted);
  }
  const std::size_t begin = chunk * chunk_size;
  const std::size_t end = std::min(frames.size(), begin + chunk_size);
  return {frames.begin() + static_cast<std::ptrdiff_t>(begin),
          frames.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace brimvault::worker
