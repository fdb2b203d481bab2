// The calling thread's window message queue (PeekMessageW, TranslateMessage, DispatchMessageW). The
// stand-in host posts to it; the module pumps it.
// Errors: posts and peeks answer false when they cannot; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace brimvault::platform {

using WindowHandle = std::uintptr_t;
using ThreadId = std::uint64_t;

struct WindowMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

using WindowProcedure = std::function<void(const WindowMessage&)>;

/// An id for the calling thread, for posting to its queue from elsewhere.
ThreadId current_thread_id();

/// Registers a window owned by the calling thread; its procedure receives dispatched messages.
WindowHandle create_window(WindowProcedure procedure);
void destroy_window(WindowHandle window);

/// The messages a queue holds at most, Windows' default: a post to a full queue is refused,
/// so a thread that stops pumping cannot make its queue grow for good.
inline constexpr std::size_t kPostedMessageLimit = 10000;

/// PostMessage: queues for the thread that owns the window; false for an unknown window or a
/// full queue.
bool post_message(const WindowMessage& message);
/// PostThreadMessage (window 0): queues for the given thread; false as PostMessage.
bool post_thread_message(ThreadId thread, const WindowMessage& message);

/// PeekMessageW(PM_REMOVE) on the calling thread's queue: true and the message, or false.
bool peek_message(WindowMessage& message);
/// TranslateMessage: no keyboard here; kept so the pump reads as it would on Windows.
void translate_message(const WindowMessage& message);
/// DispatchMessageW: runs the window's procedure; thread messages go nowhere.
void dispatch_message(const WindowMessage& message);

/// Messages dispatched on this thread so far (tests check that a pump happened).
std::uint64_t dispatched_count();

}  // namespace brimvault::platform
