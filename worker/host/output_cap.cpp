/*
 * Forwards bytes to a sink until the head allowance is spent, then keeps the newest in a fixed
 * ring, counting what no longer fits. Finishing reports that count, then emits the ring. The head
 * allowance is not renewed by finishing.
 */
#include "worker/host/output_cap.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace brimvault::worker {

OutputCap::OutputCap(std::size_t head, std::size_t tail, std::function<void(std::string_view)> sink)
    : head_left_(head), sink_(std::move(sink)), ring_(tail) {}

void OutputCap::write(std::string_view bytes) {
  const std::size_t passed = std::min(head_left_, bytes.size());
  if (passed > 0) {
    sink_(bytes.substr(0, passed));
    head_left_ -= passed;
    bytes.remove_prefix(passed);
  }
  if (!bytes.empty()) keep(bytes);
}

void OutputCap::keep(std::string_view bytes) {
  const std::size_t capacity = ring_.size();
  // Zero capacity always lands here, so everything past the head is dropped.
  if (bytes.size() >= capacity) {
    // Everything kept so far, and the front of these bytes, is dropped.
    dropped_ += size_ + (bytes.size() - capacity);
    bytes.remove_prefix(bytes.size() - capacity);
    start_ = 0;
    size_ = 0;
  } else if (size_ + bytes.size() > capacity) {
    // With capacity 8, 6 bytes kept and 5 arriving, overflow is 3: the start moves on by 3 and 3
    // old bytes stay.
    const std::size_t overflow = size_ + bytes.size() - capacity;
    dropped_ += overflow;
    start_ = (start_ + overflow) % capacity;
    size_ -= overflow;
  }
  // Copy in at most two pieces: up to the ring's end, then from its start.
  std::size_t end = (start_ + size_) % std::max<std::size_t>(capacity, 1);
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), capacity - end);
    std::memcpy(ring_.data() + end, bytes.data(), piece);
    size_ += piece;
    bytes.remove_prefix(piece);
    end = 0;
  }
}

void OutputCap::finish() {
  if (dropped_ > 0) {
    sink_("\n[brimvault-worker: " + std::to_string(dropped_) +
          " bytes of the host's output dropped here]\n");
  }
  // Oldest first: up to the ring's end, then whatever wrapped round to index 0.
  const std::size_t first = std::min(size_, ring_.size() - start_);
  sink_(std::string_view(ring_.data() + start_, first));
  sink_(std::string_view(ring_.data(), size_ - first));
  start_ = 0;
  size_ = 0;
  dropped_ = 0;
}

}  // namespace brimvault::worker
