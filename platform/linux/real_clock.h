#pragma once
// The wall clock, thread sleeps and semaphores of the running system.
#include <memory>

#include "platform/clock.h"

namespace vael {

class RealClock : public Clock {
 public:
  // Seconds since the epoch from the system clock (may jump when the clock is set).
  double now() override;
  // A zero, negative or NaN duration returns at once; the duration is capped
  // at about 31 years, which is "forever" for every caller.
  void sleep(double seconds) override;
  std::unique_ptr<Semaphore> makeSemaphore() override;
  // `semaphore` must come from makeSemaphore() of a RealClock; anything else
  // throws std::invalid_argument. The deadline runs on the steady clock, so
  // setting the wall clock neither shortens nor stretches the wait. A true
  // result consumes one signal.
  bool wait(Semaphore& semaphore, double seconds) override;
};

}  // namespace vael
