// A bound on what one host start may write to its output: a host that floods its stdout would
// otherwise fill the disk. The start of its output is passed on as it comes, the last part is
// kept in a ring and passed on at the end, after a line that says how much was dropped between.
// Errors: none; the sink's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace brimvault::worker {

class OutputCap {
 public:
  /// The first `head` bytes pass at once, the last `tail` at finish(); memory stays at `tail`.
  OutputCap(std::size_t head, std::size_t tail, std::function<void(std::string_view)> sink);

  void write(std::string_view bytes);
  /// Passes on the line about what was dropped, if anything was, and the tail kept.
  void finish();

 private:
  void keep(std::string_view bytes);

  std::size_t head_left_;
  std::function<void(std::string_view)> sink_;
  std::vector<char> ring_;
  std::size_t start_ = 0;  // the oldest byte kept
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace brimvault::worker
