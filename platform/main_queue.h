#pragma once
// The main thread's loop: tasks posted from any thread run there in order.
#include <functional>

namespace vael {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Queues `task` to run on the main thread. Thread-safe.
  virtual void post(std::function<void()> task) = 0;
  // Runs queued tasks on the calling thread for the rest of the process.
  [[noreturn]] virtual void run() = 0;
};

}  // namespace vael
