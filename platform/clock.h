#pragma once
// Time: the engine reads the clock and waits only through this interface, so
// tests can drive long limits with a fake clock.
#include <memory>

namespace vael {

// A counting semaphore whose wait with a deadline goes through a Clock.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual void signal() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds.
  virtual double now() = 0;
  // Blocks the calling thread for `seconds`.
  virtual void sleep(double seconds) = 0;
  // A new semaphore with count 0.
  virtual std::unique_ptr<Semaphore> makeSemaphore() = 0;
  // Waits until `semaphore` is signalled (true) or `seconds` have passed (false).
  virtual bool wait(Semaphore& semaphore, double seconds) = 0;
};

}  // namespace vael
