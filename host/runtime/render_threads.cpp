/*
 * Hands one task at a time to waiting threads through counters guarded by lock_: run() posts the
 * count, serve() takes runs off it, and the last to return wakes run().
 */
#include "host/runtime/render_threads.h"

namespace brimvault::host {

RenderThreads::RenderThreads(unsigned count) {
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
}

RenderThreads::~RenderThreads() {
#if defined(_WIN32)
  // Process exit has ended the threads already, without a word to their std::thread objects:
  // a join would wait for good.
  for (std::thread& thread : threads_) thread.detach();
#else
  stop();
#endif
}

void RenderThreads::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without holding lock_, which a thread needs to leave its wait. Clearing the list lets
  // the destructor call this again after an explicit stop.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void RenderThreads::run(unsigned count, const std::function<void()>& task) {
  std::lock_guard<std::mutex> turn(turn_);
  std::unique_lock<std::mutex> hold(lock_);
  // A pointer is enough, as run() does not return while a thread may still use the task.
  task_ = &task;
  waiting_ = count;
  wake_.notify_all();
  finished_.wait(hold, [this] { return waiting_ == 0 && running_ == 0; });
  task_ = nullptr;
}

void RenderThreads::serve() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || waiting_ > 0; });
    if (stopping_) return;
    --waiting_;
    ++running_;
    const std::function<void()>& task = *task_;
    hold.unlock();
    task();
    hold.lock();
    if (--running_ == 0 && waiting_ == 0) finished_.notify_all();
  }
}

}  // namespace brimvault::host
