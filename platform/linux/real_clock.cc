/*
 * Reads the system time, sleeps and runs timed semaphore waits with the standard thread library.
 * wait() turns seconds into a steady-clock deadline for a CountingSemaphore, which blocks until a
 * signal is counted or the deadline passes. Sleeping and waiting share boundedDuration, so both
 * treat odd durations alike.
 */
#include "platform/linux/real_clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vael {
namespace {

// Converting an infinite or huge double to nanoseconds is undefined, so
// durations are clamped before they meet the chrono conversions.
constexpr double longestWait = 1e9;

std::chrono::nanoseconds boundedDuration(double seconds) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here instead
  // of reaching the cast.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  if (seconds > longestWait) seconds = longestWait;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

class CountingSemaphore : public Semaphore {
 public:
  void signal() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    signalled_.notify_one();
  }

  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is tested before blocking, so a signal sent earlier is not lost, and a deadline
    // already past still takes a pending one.
    if (!signalled_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  long count_ = 0;
};

}  // namespace

double RealClock::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(double seconds) {
  std::this_thread::sleep_for(boundedDuration(seconds));
}

std::unique_ptr<Semaphore> RealClock::makeSemaphore() {
  return std::make_unique<CountingSemaphore>();
}

bool RealClock::wait(Semaphore& semaphore, double seconds) {
  auto* counting = dynamic_cast<CountingSemaphore*>(&semaphore);
  if (!counting) throw std::invalid_argument("RealClock::wait: semaphore made by another clock");
  return counting->waitUntil(std::chrono::steady_clock::now() + boundedDuration(seconds));
}

}  // namespace vael
