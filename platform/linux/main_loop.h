#pragma once
// The main thread's loop on Linux: a FIFO of tasks guarded by a mutex.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/main_queue.h"

namespace vael {

class MainLoop : public MainQueue {
 public:
  // Thread-safe; never blocks for longer than it takes to append the task.
  void post(std::function<void()> task) override;
  // Runs tasks in the order they were posted, one at a time, each outside
  // the lock so a task may post more. Never returns normally; an exception
  // thrown by a task leaves run() and the remaining tasks stay queued.
  [[noreturn]] void run() override;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace vael
