#include "platform/kernel/work_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"

namespace plat::kernel {
namespace {

TEST(WorkItemQueueTest, ItemsRunOnceInOrderAtPassiveLevelAndFlushWaitsForThem) {
  WorkItemQueue queue;
  std::vector<int> ran;  // written by the worker only; read after Flush
  std::atomic<bool> passive{true};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(queue.Enqueue([&, i] {
      if (CurrentIrql() != Irql::Passive) passive = false;
      ran.push_back(i);
    }));
  }
  queue.Flush();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(ran, expected);
  EXPECT_TRUE(passive.load());
}

TEST(WorkItemQueueTest, DestroyingTheQueueRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  Event release;  // outlives the queue, whose first item waits on it
  {
    WorkItemQueue queue;
    ASSERT_TRUE(queue.Enqueue([&] { WaitForSingleObject(release); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.Enqueue([&] { ++ran; }));
    std::thread releaser([&] { release.Set(); });
    releaser.join();
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace plat::kernel
