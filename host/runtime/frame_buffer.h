// The headless frame buffer window: what bitmaps were shown and hidden, and the redraws the
// renderer posted to the window through the owning thread's message queue.
// Errors: plain records; nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/sdk/bitmap.h"

namespace brimvault::host {

/// One show or hide of a bitmap in the frame buffer window.
struct FrameBufferEvent {
  const Bitmap* bitmap = nullptr;
  bool shown = false;  ///< true for Display, false for UnDisplay
  std::wstring title;
  int position = 0;
  bool saveButton = false;
  int width = 0;
  int height = 0;
  /// The shown bitmap was deleted, window and all: the real host's window would go on drawing it.
  bool deletedWhileShown = false;
};

/// Every show and hide since record_frame_buffer_events() was last called.
std::vector<FrameBufferEvent> frame_buffer_events();
/// Starts a fresh record of shows and hides. Nothing is recorded before the first call, so a
/// host that renders for weeks keeps no list of its windows.
void record_frame_buffer_events();
/// Redraw messages the frame buffer windows received (they arrive when the owning thread
/// pumps its messages).
std::uint64_t frame_buffer_redraws();

/// Posts a redraw to the bitmap's window when it is shown; any thread may call it.
void redraw_frame_buffer(const Bitmap& bitmap);
/// Records a show or hide while a record is kept.
void record_frame_buffer_event(FrameBufferEvent event);
/// Counts one redraw received.
void count_frame_buffer_redraw();

/// The paint message the host's windows receive.
inline constexpr std::uint32_t kPaintMessage = 0x000F;

}  // namespace brimvault::host
