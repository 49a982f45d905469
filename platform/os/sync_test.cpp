/*
 * Checks events, semaphores and waits on several objects by their return values, and the clock's
 * scaling of waits. Many checks pass a time-out of 0, which turns a wait into a poll: it consumes
 * a signal that is there or returns WAIT_TIMEOUT at once. Two tests start threads, one to see a
 * waiter woken and one to see a single signal go to a single waiter.
 */
#include "platform/os/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/os/clock.h"

namespace {

using plat::Event;
using plat::Semaphore;
using plat::WAIT_OBJECT_0;
using plat::WAIT_TIMEOUT;
using plat::WaitForMultiple;

TEST(Sync, ManualEventStaysSetAutoEventResetsOnWait) {
  Event manual(Event::ResetMode::Manual, true);
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(manual.Wait(0), WAIT_OBJECT_0);
  manual.Reset();
  EXPECT_EQ(manual.Wait(0), WAIT_TIMEOUT);

  Event automatic(Event::ResetMode::Auto, true);
  EXPECT_EQ(automatic.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(automatic.Wait(0), WAIT_TIMEOUT);
}

TEST(Sync, WaitAnyLowestSignalledIndexWins) {
  Event a, b(Event::ResetMode::Manual, true), c(Event::ResetMode::Manual, true);
  EXPECT_EQ(WaitForMultiple({&a, &b, &c}, false, 0), WAIT_OBJECT_0 + 1);
  // b is manual-reset, so the first wait left it set; with a set as well, the scan from index 0
  // stops at a.
  a.Set();
  EXPECT_EQ(WaitForMultiple({&a, &b, &c}, false, 0), WAIT_OBJECT_0 + 0);
}

TEST(Sync, WaitAllConsumesOnlyWhenEveryObjectIsSignalled) {
  Event a(Event::ResetMode::Auto, true);
  Semaphore s(0, 2);
  // The count is 0, so the wait-all runs out its 10 ms.
  EXPECT_EQ(WaitForMultiple({&a, &s}, true, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(a.IsSet());  // not consumed by the failed wait-all
  ASSERT_TRUE(s.Release());
  EXPECT_EQ(WaitForMultiple({&a, &s}, true, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(a.IsSet());
  EXPECT_EQ(s.Count(), 0u);
}

TEST(Sync, SemaphoreBoundsItsCount) {
  Semaphore s(1, 2);
  uint32_t previous = 99;
  EXPECT_TRUE(s.Release(1, &previous));
  EXPECT_EQ(previous, 1u);
  // The count is 2 of 2 by now, which leaves no room for one more.
  EXPECT_FALSE(s.Release(1));
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(s.Wait(0), WAIT_TIMEOUT);
}

TEST(Sync, WaiterWakesWhenAnotherThreadSignals) {
  Event a, b;
  // The set may come before the wait or during it; the event keeps its state, so either way index
  // 1 is returned.
  std::thread setter([&] { b.Set(); });
  EXPECT_EQ(WaitForMultiple({&a, &b}, false, 10000), WAIT_OBJECT_0 + 1);
  setter.join();
}

TEST(Sync, AutoEventReleasesExactlyOneOfTwoWaiters) {
  Event e(Event::ResetMode::Auto);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (e.Wait(300) == WAIT_OBJECT_0) ++woken;
  };
  std::thread t1(waiter), t2(waiter);
  e.Set();
  // The waiter that finds the event set clears it, and the other sits out its 300 ms.
  t1.join();
  t2.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(Sync, BadArgumentsFail) {
  EXPECT_EQ(WaitForMultiple({}, false, 0), plat::WAIT_FAILED);
  EXPECT_EQ(WaitForMultiple({nullptr}, false, 0), plat::WAIT_FAILED);
}

TEST(Clock, SpecifiedWaitsScaleForTests) {
  EXPECT_EQ(plat::ScaledWaitMs(5000), 5000u);
  {
    plat::ScopedWaitScale scale(1);
    // With a scale of 1, 5000 becomes 50, a hundredth. 10 would come to 0.1 but yields 1, so a
    // short wait does not turn into a poll.
    EXPECT_EQ(plat::ScaledWaitMs(5000), 50u);
    EXPECT_EQ(plat::ScaledWaitMs(10), 1u);
    EXPECT_EQ(plat::ScaledWaitMs(plat::INFINITE), plat::INFINITE);
  }
  EXPECT_EQ(plat::ScaledWaitMs(1000), 1000u);
}

}  // namespace
