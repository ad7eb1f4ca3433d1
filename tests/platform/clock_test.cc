/*
 * Tests RealClock against real time and real threads: wall-clock reading, sleeping, and waiting on
 * semaphores that count their signals.
 */
#include "platform/linux/real_clock.h"

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vael {
namespace {

TEST(RealClock, NowIsWallClockSeconds) {
  RealClock clock;
  const double before = static_cast<double>(std::time(nullptr));
  const double now = clock.now();
  // std::time gives whole seconds while now() may hold a fraction, hence a second of slack on both
  // sides.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, static_cast<double>(std::time(nullptr)) + 1);
}

TEST(RealClock, SemaphoreCountsSignals) {
  RealClock clock;
  auto semaphore = clock.makeSemaphore();
  EXPECT_FALSE(clock.wait(*semaphore, 0));
  semaphore->signal();
  semaphore->signal();
  EXPECT_TRUE(clock.wait(*semaphore, 0));
  EXPECT_TRUE(clock.wait(*semaphore, 0));
  EXPECT_FALSE(clock.wait(*semaphore, 0.01));
}

TEST(RealClock, WaitEndsWhenAnotherThreadSignals) {
  RealClock clock;
  auto semaphore = clock.makeSemaphore();
  std::thread signaller([&] {
    clock.sleep(0.01);
    semaphore->signal();
  });
  // The 600 seconds are only an upper bound; the signal ends the wait after about 10 ms.
  EXPECT_TRUE(clock.wait(*semaphore, 600));
  signaller.join();
}

TEST(RealClock, DurationsThatAreNoTimeAtAllReturnAtOnce) {
  RealClock clock;
  auto semaphore = clock.makeSemaphore();
  // NaN compares false with everything, so a plain "seconds <= 0" test would miss it.
  for (double seconds : {0.0, -5.0, std::nan("")}) {
    clock.sleep(seconds);
    EXPECT_FALSE(clock.wait(*semaphore, seconds));
  }
}

TEST(RealClock, RefusesASemaphoreItDidNotMake) {
  struct Foreign : Semaphore {
    void signal() override {}
  } foreign;
  RealClock clock;
  EXPECT_THROW(clock.wait(foreign, 0), std::invalid_argument);
}

}  // namespace
}  // namespace vael
