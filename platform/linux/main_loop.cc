/*
 * Hands tasks from posting threads to the one thread inside run(), which sleeps while the queue is
 * empty.
 */
#include "platform/linux/main_loop.h"

#include <utility>

namespace vael {

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void MainLoop::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Calling an empty std::function would throw std::bad_function_call, so one is dropped.
    if (task) task();
  }
}

}  // namespace vael
