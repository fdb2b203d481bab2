// The host bitmaps and the frame buffer window of one frame, each released exactly once however
// the frame ends, with the window always closed before the bitmap it shows is deleted.
// Errors: none; releasing never fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "host/sdk/bitmap.h"
#include "job/core/job_state.h"
#include "render/render_frame.h"

namespace brimvault {

/// Deletes a host bitmap through the host.
struct BitmapDeleter {
  void operator()(Bitmap* bitmap) const { bitmap->DeleteThis(); }
};

/// A host bitmap owned by one scope.
using OwnedBitmap = std::unique_ptr<Bitmap, BitmapDeleter>;

/// The render elements a frame steps over: the count, bounded by the lists, since restart mode
/// empties the lists of a frame.
inline std::size_t element_count(const JobState& state) {
  return std::min({static_cast<std::size_t>(std::max(state.renderElementCount, 0)),
                   state.renderElements.size(), state.elementBitmaps.size()});
}

/// The frame's main bitmap together with the element bitmaps and accumulators in the job
/// state: release() deletes them all, and the destructor does when the frame fails.
class FrameBitmaps {
 public:
  FrameBitmaps(JobState& state, OwnedBitmap main) : state_(state), main_(std::move(main)) {}
  ~FrameBitmaps() { release(); }
  FrameBitmaps(const FrameBitmaps&) = delete;
  FrameBitmaps& operator=(const FrameBitmaps&) = delete;

  Bitmap& main() const { return *main_; }
  void release() {
    main_.reset();
    ReleaseFrameBitmaps(state_);
  }

 private:
  JobState& state_;
  OwnedBitmap main_;
};

/// The frame buffer window of one bitmap: shown by show() when enabled, closed by close() or when
/// the scope ends, so that it never outlives the bitmap it draws.
class FrameBufferWindow {
 public:
  FrameBufferWindow(Bitmap& bitmap, bool enabled) : bitmap_(bitmap), enabled_(enabled) {}
  ~FrameBufferWindow() { close(); }
  FrameBufferWindow(const FrameBufferWindow&) = delete;
  FrameBufferWindow& operator=(const FrameBufferWindow&) = delete;

  /// Shows the bitmap: centred, not autonomous, with a save button; again for every pass.
  void show() {
    if (!enabled_) return;
    bitmap_.Display(nullptr, BMM_CN, FALSE, TRUE, nullptr, nullptr);
    shown_ = true;
  }
  void close() {
    if (shown_) bitmap_.UnDisplay();
    shown_ = false;
  }

 private:
  Bitmap& bitmap_;
  bool enabled_;
  bool shown_ = false;
};

}  // namespace brimvault
