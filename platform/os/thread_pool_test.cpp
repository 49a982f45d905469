/*
 * Drives the pool with events instead of sleeps: an item blocks on an event, the test looks at the
 * pool while the item is held, then sets the event and checks the outcome. This covers the thread
 * limit, both kinds of shutdown, items that throw, an item that tries to stop its own pool, and
 * the process's pool. Results are kept in atomics because workers write them while the test's
 * thread may read.
 */
#include "platform/os/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/os/debug_output.h"
#include "platform/os/sync.h"

namespace plat {
namespace {

// In milliseconds; it limits waits that should end much sooner, so that a failure does not hang
// the test.
constexpr uint32_t kBound = 10000;

TEST(ThreadPoolTest, RunsItemsWithBoundedConcurrency) {
  ThreadPool pool(2);
  Event release;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now unless another item has stored as much. A failed exchange reloads seen,
      // so the comparison is made afresh.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      release.Wait(kBound);
      --running;
      ++done;
    }));
  }
  EXPECT_FALSE(pool.WaitIdle(0));
  release.Set();
  ASSERT_TRUE(pool.WaitIdle(kBound));
  EXPECT_EQ(done.load(), 5);
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool.ThreadCount(), 2u);
  EXPECT_FALSE(pool.Submit(nullptr));
}

TEST(ThreadPoolTest, ShutdownWaitsForRunningItemsAndDiscardsTheRest) {
  ThreadPool pool(1);
  Event started, release;
  std::atomic<bool> first_done{false}, second_ran{false};
  ASSERT_TRUE(pool.Submit([&] {
    started.Set();
    release.Wait(kBound);
    first_done = true;
  }));
  ASSERT_TRUE(pool.Submit([&] { second_ran = true; }));
  // The first item must be running before the stop, or it could be discarded with the second.
  ASSERT_EQ(started.Wait(kBound), WAIT_OBJECT_0);

  Event shut;
  std::thread stopper([&] {
    EXPECT_TRUE(pool.Shutdown(ThreadPool::Pending::Discard));
    shut.Set();
  });
  // Intake closes at once; Shutdown does not return while an item runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pool.IsShutDown() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(pool.IsShutDown());
  EXPECT_FALSE(pool.Submit([&] { second_ran = true; }));
  // The stopper is still joining the worker, whose item waits for release.
  EXPECT_EQ(shut.Wait(0), WAIT_TIMEOUT);
  release.Set();
  EXPECT_EQ(shut.Wait(kBound), WAIT_OBJECT_0);
  stopper.join();
  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(second_ran.load());
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_TRUE(pool.Shutdown());  // again: nothing to do
}

TEST(ThreadPoolTest, ShutdownCanRunWhatIsQueued) {
  ThreadPool pool(1);
  Event release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    release.Wait(kBound);
    ++ran;
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  release.Set();
  EXPECT_TRUE(pool.Shutdown(ThreadPool::Pending::Run));
  // The held item and the three behind it, whether they ran before the stop or after.
  EXPECT_EQ(ran.load(), 4);
}

TEST(ThreadPoolTest, ThrowingItemIsReportedAndWorkerGoesOn) {
  // Declared before the pool, so it is destroyed only after the pool has joined its worker.
  debug_output::Capture capture;
  ThreadPool pool(1);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("init failed"); }));
  std::atomic<bool> after{false};
  ASSERT_TRUE(pool.Submit([&] { after = true; }));
  ASSERT_TRUE(pool.WaitIdle(kBound));
  EXPECT_TRUE(after.load());
  EXPECT_TRUE(capture.Contains("thread pool: work item raised: init failed"));
}

TEST(ThreadPoolTest, AnItemCannotShutDownItsOwnPool) {
  ThreadPool pool(2);
  std::atomic<int> result{-1};
  ASSERT_TRUE(pool.Submit([&] { result = pool.Shutdown() ? 1 : 0; }));
  ASSERT_TRUE(pool.WaitIdle(kBound));
  EXPECT_EQ(result.load(), 0);
  // The refusal comes before the stop flag is set, so the pool is still open and this thread can
  // shut it down.
  EXPECT_FALSE(pool.IsShutDown());
  EXPECT_TRUE(pool.Shutdown());
}

TEST(ThreadPoolTest, ProcessPoolRunsWork) {
  Event ran;
  ASSERT_TRUE(ProcessThreadPool().Submit([&] { ran.Set(); }));
  EXPECT_EQ(ran.Wait(kBound), WAIT_OBJECT_0);
  // The item may still be inside Set when the wait returns; the pool being idle means it has
  // finished with the local event.
  EXPECT_TRUE(ProcessThreadPool().WaitIdle(kBound));
}

}  // namespace
}  // namespace plat
