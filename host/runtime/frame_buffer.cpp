/*
 * Keeps a process-wide log of frame buffer shows and hides, guarded by a mutex, and an atomic
 * count of redraws. Redraws are posted as messages and counted only when the window's handler
 * receives them, so the count can lag behind the posts.
 */
#include "host/runtime/frame_buffer.h"

#include <atomic>
#include <mutex>

#include "host/runtime/bitmap_impl.h"
#include "platform/message_queue.h"

namespace brimvault::host {

namespace {

std::mutex events_lock;
std::vector<FrameBufferEvent>& events() {
  static std::vector<FrameBufferEvent> list;
  return list;
}
bool recording = false;
std::atomic<std::uint64_t> redraws{0};

}  // namespace

std::vector<FrameBufferEvent> frame_buffer_events() {
  std::lock_guard<std::mutex> hold(events_lock);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // recording.
  return events();
}

void record_frame_buffer_events() {
  std::lock_guard<std::mutex> hold(events_lock);
  recording = true;
  events().clear();
}

std::uint64_t frame_buffer_redraws() {
  return redraws.load();
}

void record_frame_buffer_event(FrameBufferEvent event) {
  std::lock_guard<std::mutex> hold(events_lock);
  if (recording) events().push_back(std::move(event));
}

void count_frame_buffer_redraw() {
  ++redraws;
}

void redraw_frame_buffer(const Bitmap& bitmap) {
  const platform::WindowHandle window = bitmap_window(bitmap);
  if (window != 0) platform::post_message({window, kPaintMessage, 0, 0});
}

}  // namespace brimvault::host
