// The renderer's threads, started once and kept for the process's life: a node renders frame after
// frame, and a fresh set of threads per frame costs time and leaves the allocator's per-thread
// arenas a little more scattered each time.
// Errors: tasks must not throw; the threads themselves never fail once started.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvault::host {

class RenderThreads {
 public:
  explicit RenderThreads(unsigned count);
  /// Stops the threads unless stop() did.
  ~RenderThreads();
  RenderThreads(const RenderThreads&) = delete;
  RenderThreads& operator=(const RenderThreads&) = delete;

  /// Runs `task` `count` times on the threads, as many at once as there are threads, and
  /// returns when every run has returned. `task` must not throw. Calls from several threads
  /// take turns.
  void run(unsigned count, const std::function<void()>& task);

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  /// Ends and joins the threads; no run may follow. A program stops them before it returns:
  /// on Windows the destructor of a DLL's static runs after process exit has ended the threads.
  void stop();

 private:
  void serve();

  std::mutex turn_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void()>* task_ = nullptr;
  unsigned waiting_ = 0;  // runs not yet taken
  unsigned running_ = 0;  // runs taken and not yet returned
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// Stops the renderer's threads if they were started; a program calls it as it ends, when no
/// render can follow.
void stop_render_threads();

}  // namespace brimvault::host
