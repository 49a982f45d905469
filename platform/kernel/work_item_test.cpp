#include "platform/kernel/work_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

TEST(WorkItemQueueTest, RunByCallerRunsTheItemsInTheFlushingThreadAndAtTheEnd) {
  WorkItemQueue::SetRunByCaller(true);
  auto queue = std::make_unique<WorkItemQueue>();
  WorkItemQueue::SetRunByCaller(false);  // the queue keeps the mode it was made in
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  auto item = [&](int i) {
    return [&, i] {
      ran.push_back(i);
      threads.push_back(std::this_thread::get_id());
    };
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->Enqueue(item(i)));
  EXPECT_TRUE(ran.empty());
  queue->Flush();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // An item that queues another: the flush runs that one too.
  ASSERT_TRUE(queue->Enqueue([&] { ASSERT_TRUE(queue->Enqueue(item(4))); }));
  queue->Flush();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 4}));
  ASSERT_TRUE(queue->Enqueue(item(5)));
  queue.reset();  // the destructor runs what is still queued
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 4, 5}));
  for (const std::thread::id& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace plat::kernel
