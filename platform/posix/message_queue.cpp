// Per-thread message queues and windows owned by threads. Posting may come from any thread;
// peeking and dispatching work on the caller's own queue.

#include "platform/message_queue.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace brimvault::platform {

namespace {

struct Window {
  ThreadId owner = 0;
  WindowProcedure procedure;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<ThreadId, std::deque<WindowMessage>> queues;
  std::unordered_map<WindowHandle, Window> windows;
};

Registry& registry() {
  // Never destroyed: threads may still unregister while the process exits.
  static auto* instance = new Registry;
  return *instance;
}

std::atomic<ThreadId> g_next_thread{1};
std::atomic<WindowHandle> g_next_window{0x10000};

// The calling thread's queue lives from its first use to the thread's end; its windows go
// with it, as windows die with their thread on Windows.
struct ThreadQueue {
  ThreadId id = g_next_thread.fetch_add(1);
  std::uint64_t dispatched = 0;

  ThreadQueue() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.queues[id];
  }
  ~ThreadQueue() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.queues.erase(id);
    std::erase_if(r.windows, [this](const auto& entry) { return entry.second.owner == id; });
  }
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
};

ThreadQueue& this_thread() {
  thread_local ThreadQueue queue;
  return queue;
}

bool post_to(ThreadId thread, const WindowMessage& message) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto queue = r.queues.find(thread);
  if (queue == r.queues.end() || queue->second.size() >= kPostedMessageLimit) return false;
  queue->second.push_back(message);
  return true;
}

}  // namespace

ThreadId current_thread_id() {
  return this_thread().id;
}

WindowHandle create_window(WindowProcedure procedure) {
  const ThreadId owner = this_thread().id;
  const WindowHandle handle = g_next_window.fetch_add(1);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.windows[handle] = Window{owner, std::move(procedure)};
  return handle;
}

void destroy_window(WindowHandle window) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.windows.erase(window);
}

bool post_message(const WindowMessage& message) {
  // PostMessage with no window posts a thread message to the caller's own queue.
  if (message.window == 0) return post_to(this_thread().id, message);
  ThreadId owner = 0;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.windows.find(message.window);
    if (found == r.windows.end()) return false;
    owner = found->second.owner;
  }
  return post_to(owner, message);
}

bool post_thread_message(ThreadId thread, const WindowMessage& message) {
  WindowMessage thread_message = message;
  thread_message.window = 0;
  return post_to(thread, thread_message);
}

bool peek_message(WindowMessage& message) {
  const ThreadId id = this_thread().id;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& queue = r.queues[id];
  if (queue.empty()) return false;
  message = queue.front();
  queue.pop_front();
  return true;
}

void translate_message(const WindowMessage&) {}

void dispatch_message(const WindowMessage& message) {
  ++this_thread().dispatched;
  if (message.window == 0) return;
  WindowProcedure procedure;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.windows.find(message.window);
    if (found == r.windows.end()) return;
    procedure = found->second.procedure;
  }
  // Outside the lock: a procedure may post or create windows.
  if (procedure) procedure(message);
}

std::uint64_t dispatched_count() {
  return this_thread().dispatched;
}

}  // namespace brimvault::platform
