#include "common/qev_sdk_q.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_frame.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"

namespace {

using namespace std::chrono_literals;

// Exposes what the core keeps for the two ends' variants.
class TestQ : public QevSdkQ {
 public:
  using QevSdkQ::CloseQueues;
  using QevSdkQ::ResetQueueEvents;
  using QevSdkQ::SignalInputQ;
  using QevSdkQ::SignalOutputQ;
  using QevSdkQ::TakeFromInputQ;
  using QevSdkQ::TakeFromOutputQ;
  using QevSdkQ::WaitForInputQ;
  using QevSdkQ::WaitForOutputQ;
};

// Entries carry a sequence number in their first four bytes.
bool AddIn(QevSdkQ& q, uint32_t seq, uint32_t tag, uint32_t length = 8) {
  std::vector<uint8_t> bytes(length, 0xCC);
  plat::bytes::StoreLe32(bytes.data(), seq);
  return q.AddToInputQ(bytes.data(), length, tag);
}
bool AddOut(QevSdkQ& q, uint32_t seq, uint32_t tag, uint32_t length = 8) {
  std::vector<uint8_t> bytes(length, 0xCC);
  plat::bytes::StoreLe32(bytes.data(), seq);
  return q.AddToOutputQ(bytes.data(), length, tag);
}

// Takes an entry; returns its sequence number.
bool GetIn(TestQ& q, uint32_t* seq, uint32_t* tag) {
  uint8_t buffer[kSdkFrameSize];
  if (!q.TakeFromInputQ(buffer, sizeof(buffer), tag)) return false;
  *seq = plat::bytes::LoadLe32(buffer);
  return true;
}
bool GetOut(TestQ& q, uint32_t* seq, uint32_t tag) {
  uint8_t buffer[kSdkFrameSize];
  if (!q.TakeFromOutputQ(buffer, sizeof(buffer), tag)) return false;
  *seq = plat::bytes::LoadLe32(buffer);
  return true;
}

// A queue whose output tags 1 to 9 are open, as for connected clients.
class OpenTestQ : public TestQ {
 public:
  OpenTestQ() {
    for (uint32_t tag = 1; tag <= 9; ++tag) EXPECT_TRUE(OpenOutputQ(tag));
  }
};

TEST(QevSdkQ, ThousandAndFirstAddDropsTheOldestAndTracesIt) {
  const uint32_t saved = DebugLevel;
  DebugLevel = 3;
  plat::debug_output::Capture capture;
  OpenTestQ q;
  for (uint32_t i = 0; i < kSdkQueueMaxEntries; ++i) {
    ASSERT_TRUE(AddIn(q, i, 7));
    ASSERT_TRUE(AddOut(q, i, 7));
  }
  EXPECT_FALSE(capture.Contains("dropped the oldest entry"));
  EXPECT_TRUE(AddIn(q, 1000, 7));
  EXPECT_TRUE(AddOut(q, 1000, 7));
  DebugLevel = saved;
  EXPECT_EQ(
      capture.Count("QevSdkQ::AddToQ: queue full - dropped the oldest entry (tag 0x7, 8 bytes)"),
      2u);
  EXPECT_EQ(q.InputCount(), kSdkQueueMaxEntries);
  EXPECT_EQ(q.OutputCount(7), kSdkQueueMaxEntries);

  uint32_t seq = 0, tag = 0;
  ASSERT_TRUE(GetIn(q, &seq, &tag));
  EXPECT_EQ(seq, 1u);  // entry 0 is gone
  ASSERT_TRUE(GetOut(q, &seq, 7));
  EXPECT_EQ(seq, 1u);
  // A full queue of one client does not cost another client its entries.
  EXPECT_TRUE(AddOut(q, 5000, 8));
  EXPECT_EQ(q.OutputCount(8), 1u);
}

// A queue kept full writes one line a second, not one a frame.
TEST(QevSdkQ, DropsOfAQueueKeptFullAreTracedAFewTimesASecond) {
  const uint32_t saved = DebugLevel;
  DebugLevel = 3;
  plat::debug_output::Capture capture;
  OpenTestQ q;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 3 * kSdkQueueMaxEntries; ++i) ASSERT_TRUE(AddOut(q, i, 7));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  DebugLevel = saved;
  EXPECT_GE(capture.Count("dropped the oldest entry"), 1u);
  EXPECT_LE(capture.Count("dropped the oldest entry"),
            TraceRateLimit::kLinesPerInterval * (static_cast<size_t>(seconds) + 1));
}

TEST(QevSdkQ, RefusedAdds) {
  OpenTestQ q;
  const uint8_t byte = 1;
  EXPECT_FALSE(q.AddToInputQ(nullptr, 4, 1));
  EXPECT_FALSE(q.AddToInputQ(&byte, 0, 1));
  EXPECT_FALSE(q.AddToOutputQ(nullptr, 4, 1));
  EXPECT_FALSE(q.AddToOutputQ(&byte, 0, 1));
  EXPECT_EQ(q.InputCount(), 0u);
  ASSERT_TRUE(AddIn(q, 1, 1));
  ASSERT_TRUE(AddOut(q, 1, 1));
  q.CloseQueues();
  EXPECT_EQ(q.InputCount(), 0u);  // flushed
  EXPECT_EQ(q.OutputCount(1), 0u);
  EXPECT_FALSE(AddIn(q, 2, 1));
  EXPECT_FALSE(AddOut(q, 2, 1));
  uint32_t seq = 0, tag = 0;
  EXPECT_FALSE(GetIn(q, &seq, &tag));
  EXPECT_FALSE(GetOut(q, &seq, 1));
}

TEST(QevSdkQ, InputGetsTakeAnyTagInOrderAndReportIt) {
  OpenTestQ q;
  ASSERT_TRUE(AddIn(q, 10, 3));
  ASSERT_TRUE(AddIn(q, 11, 1));
  uint32_t seq = 0, tag = 0;
  ASSERT_TRUE(GetIn(q, &seq, &tag));
  EXPECT_EQ(seq, 10u);
  EXPECT_EQ(tag, 3u);
  ASSERT_TRUE(GetIn(q, &seq, &tag));
  EXPECT_EQ(seq, 11u);
  EXPECT_EQ(tag, 1u);
  EXPECT_FALSE(GetIn(q, &seq, &tag));
}

// Input entries come out one tag at a time in turn, the tags in the order
// they first had entries, each tag's entries in the order they came; a tag
// that empties leaves the turns and joins at the back when it comes again.
TEST(QevSdkQ, InputTakesTheTagsInTurnKeepingEachTagsOrder) {
  OpenTestQ q;
  struct Add {
    uint32_t seq, tag;
  };
  for (Add add : {Add{1, 5}, Add{2, 5}, Add{3, 5}, Add{4, 5}, Add{10, 2}, Add{11, 2}, Add{20, 9}}) {
    ASSERT_TRUE(AddIn(q, add.seq, add.tag));
  }
  EXPECT_EQ(q.InputCountOf(5), 4u);
  EXPECT_EQ(q.InputCountOf(2), 2u);
  EXPECT_EQ(q.InputCountOf(7), 0u);
  const std::vector<std::pair<uint32_t, uint32_t>> first = {{1, 5}, {10, 2}, {20, 9}, {2, 5}};
  std::vector<std::pair<uint32_t, uint32_t>> taken;
  uint32_t seq = 0, tag = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    ASSERT_TRUE(GetIn(q, &seq, &tag));
    taken.emplace_back(seq, tag);
  }
  EXPECT_EQ(taken, first);
  // Tag 9 emptied and comes again: behind 2 and 5, whose turns are next.
  ASSERT_TRUE(AddIn(q, 21, 9));
  taken.clear();
  while (GetIn(q, &seq, &tag)) taken.emplace_back(seq, tag);
  EXPECT_EQ(taken, (std::vector<std::pair<uint32_t, uint32_t>>{{11, 2}, {3, 5}, {21, 9}, {4, 5}}));
  EXPECT_EQ(q.InputCount(), 0u);
  EXPECT_EQ(q.InputCountOf(5), 0u);
}

// A full input queue drops the oldest entry of all tags, and the counts
// follow: the tag that lost it has one entry less (its share back), as
// after a take or a removal.
TEST(QevSdkQ, InputDropsTheOldestOfAllTagsAndItsCountGoesDown) {
  plat::debug_output::Capture capture;
  OpenTestQ q;
  ASSERT_TRUE(AddIn(q, 0, 3));
  for (uint32_t i = 1; i < kSdkQueueMaxEntries; ++i) ASSERT_TRUE(AddIn(q, i, i % 2 == 0 ? 1 : 2));
  ASSERT_EQ(q.InputCountOf(3), 1u);
  ASSERT_TRUE(AddIn(q, 5000, 2));
  EXPECT_EQ(q.InputCount(), kSdkQueueMaxEntries);
  EXPECT_EQ(q.InputCountOf(3), 0u);  // tag 3's entry was the oldest
  const size_t ones = q.InputCountOf(1), twos = q.InputCountOf(2);
  EXPECT_EQ(ones + twos, kSdkQueueMaxEntries);
  ASSERT_TRUE(AddIn(q, 5001, 2));  // now entry 1 (tag 2) is the oldest
  EXPECT_EQ(q.InputCountOf(1), ones);
  EXPECT_EQ(q.InputCountOf(2), twos);
  // Tag 3 left the turns with its entry; tag 2's oldest left is entry 3.
  uint32_t seq = 0, tag = 0;
  ASSERT_TRUE(GetIn(q, &seq, &tag));
  EXPECT_EQ(tag, 2u);
  EXPECT_EQ(seq, 3u);
  ASSERT_TRUE(GetIn(q, &seq, &tag));
  EXPECT_EQ(tag, 1u);
  EXPECT_EQ(seq, 2u);
  EXPECT_EQ(q.InputCountOf(2), twos - 1);
  q.RemoveClientEntries(2);
  EXPECT_EQ(q.InputCount(), ones - 1);
  EXPECT_EQ(q.InputCountOf(2), 0u);
  ASSERT_TRUE(GetIn(q, &seq, &tag));
  EXPECT_EQ(tag, 1u);
  EXPECT_EQ(seq, 4u);
}

TEST(QevSdkQ, OutputGetsAreTagFiltered) {
  OpenTestQ q;
  ASSERT_TRUE(AddOut(q, 1, 1));
  ASSERT_TRUE(AddOut(q, 2, 2));
  ASSERT_TRUE(AddOut(q, 3, 1));
  ASSERT_TRUE(AddOut(q, 4, 2));
  uint32_t seq = 0;
  // Client 2's frames come out in order although client 1's lie "in front".
  ASSERT_TRUE(GetOut(q, &seq, 2));
  EXPECT_EQ(seq, 2u);
  ASSERT_TRUE(GetOut(q, &seq, 2));
  EXPECT_EQ(seq, 4u);
  EXPECT_FALSE(GetOut(q, &seq, 2));
  EXPECT_FALSE(GetOut(q, &seq, 9));
  ASSERT_TRUE(GetOut(q, &seq, 1));
  EXPECT_EQ(seq, 1u);
  ASSERT_TRUE(GetOut(q, &seq, 1));
  EXPECT_EQ(seq, 3u);
}

// Each tag's output queue counts the bytes it holds: up with every add,
// down with every take and drop, zero once its entries are removed or
// flushed.
TEST(QevSdkQ, OutputBytesFollowAddsTakesDropsAndRemovals) {
  OpenTestQ q;
  ASSERT_TRUE(AddOut(q, 1, 1, 100));
  ASSERT_TRUE(AddOut(q, 2, 1, 300));
  ASSERT_TRUE(AddOut(q, 3, 2, 50));
  EXPECT_EQ(q.OutputBytes(1), 400u);
  EXPECT_EQ(q.OutputBytes(2), 50u);
  uint32_t seq = 0;
  ASSERT_TRUE(GetOut(q, &seq, 1));
  EXPECT_EQ(q.OutputBytes(1), 300u);
  // A full queue's dropped entries leave the count.
  for (uint32_t i = 0; i < kSdkQueueMaxEntries; ++i) ASSERT_TRUE(AddOut(q, i, 3, 10));
  ASSERT_TRUE(AddOut(q, 0, 3, 1000));
  EXPECT_EQ(q.OutputBytes(3), (kSdkQueueMaxEntries - 1) * 10u + 1000u);
  q.RemoveClientEntries(1);
  EXPECT_EQ(q.OutputBytes(1), 0u);
  q.FlushQueuesAndData();
  EXPECT_EQ(q.OutputBytes(2), 0u);
  EXPECT_EQ(q.OutputBytes(3), 0u);
}

TEST(QevSdkQ, EntryLongerThanTheDestinationStaysInFront) {
  OpenTestQ q;
  ASSERT_TRUE(AddIn(q, 1, 1, 100));
  ASSERT_TRUE(AddOut(q, 2, 1, 100));
  uint8_t small[99];
  uint32_t tag = 0;
  EXPECT_FALSE(q.TakeFromInputQ(small, sizeof(small), &tag));
  EXPECT_FALSE(q.TakeFromOutputQ(small, sizeof(small), 1));
  EXPECT_FALSE(q.TakeFromInputQ(small, 0, &tag));
  EXPECT_FALSE(q.TakeFromOutputQ(small, 0, 1));
  EXPECT_FALSE(q.TakeFromInputQ(small, sizeof(small), nullptr));
  EXPECT_FALSE(q.TakeFromInputQ(nullptr, sizeof(small), &tag));
  EXPECT_FALSE(q.TakeFromOutputQ(nullptr, sizeof(small), 1));
  EXPECT_EQ(q.InputCount(), 1u);
  EXPECT_EQ(q.OutputCount(1), 1u);
  // A destination that fits takes it, zero-filling the rest.
  uint8_t big[120];
  std::memset(big, 0xAB, sizeof(big));
  ASSERT_TRUE(q.TakeFromOutputQ(big, sizeof(big), 1));
  EXPECT_EQ(big[99], 0xCC);
  for (uint32_t i = 100; i < sizeof(big); ++i) ASSERT_EQ(big[i], 0) << i;
}

TEST(QevSdkQ, RemoveClientEntriesKeepsTheOthersInOrder) {
  OpenTestQ q;
  for (uint32_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(AddIn(q, i, i % 2 == 0 ? 1 : 2));
    ASSERT_TRUE(AddOut(q, 100 + i, i % 2 == 0 ? 1 : 2));
  }
  q.RemoveClientEntries(1);
  EXPECT_EQ(q.InputCount(), 3u);
  EXPECT_EQ(q.OutputCount(1), 0u);
  EXPECT_EQ(q.OutputCount(2), 3u);
  uint32_t seq = 0, tag = 0;
  for (uint32_t expected : {1u, 3u, 5u}) {
    ASSERT_TRUE(GetIn(q, &seq, &tag));
    EXPECT_EQ(seq, expected);
    EXPECT_EQ(tag, 2u);
    ASSERT_TRUE(GetOut(q, &seq, 2));
    EXPECT_EQ(seq, 100 + expected);
  }
}

TEST(QevSdkQ, WaitsReturnAtOnceWhenClosedOrFilled) {
  OpenTestQ q;
  ASSERT_TRUE(AddIn(q, 1, 1));
  q.WaitForInputQ();  // not empty: returns
  ASSERT_TRUE(AddOut(q, 1, 4));
  q.WaitForOutputQ(4);
  q.CloseQueues();
  q.WaitForInputQ();
  q.WaitForOutputQ(4);
  q.WaitForOutputQ(12345);
}

TEST(QevSdkQ, WaitersWakeOnAddCloseAndRemoval) {
  OpenTestQ q;
  // Input: a waiter that found the queue empty wakes on the add.
  uint32_t seq = 0, tag = 0;
  EXPECT_FALSE(GetIn(q, &seq, &tag));  // resets the input event
  auto input_waiter = std::async(std::launch::async, [&] { q.WaitForInputQ(); });
  ASSERT_TRUE(AddIn(q, 1, 1));
  EXPECT_EQ(input_waiter.wait_for(10s), std::future_status::ready);

  // Output: the first wait on a tag returns, the get that follows finds it
  // empty and resets the tag's event, the next wait blocks until an add.
  q.WaitForOutputQ(3);
  EXPECT_FALSE(GetOut(q, &seq, 3));
  auto output_waiter = std::async(std::launch::async, [&] { q.WaitForOutputQ(3); });
  ASSERT_TRUE(AddOut(q, 9, 3));
  EXPECT_EQ(output_waiter.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(GetOut(q, &seq, 3));
  EXPECT_FALSE(GetOut(q, &seq, 3));

  // Removal of the tag wakes its waiter.
  auto removed_waiter = std::async(std::launch::async, [&] { q.WaitForOutputQ(3); });
  q.RemoveClientEntries(3);
  EXPECT_EQ(removed_waiter.wait_for(10s), std::future_status::ready);

  // SignalOutputQ wakes a waiting writer; CloseQueues wakes everybody.
  q.WaitForOutputQ(6);
  EXPECT_FALSE(GetOut(q, &seq, 6));
  auto signalled_waiter = std::async(std::launch::async, [&] { q.WaitForOutputQ(6); });
  q.SignalOutputQ();
  EXPECT_EQ(signalled_waiter.wait_for(10s), std::future_status::ready);

  EXPECT_FALSE(GetIn(q, &seq, &tag) && GetIn(q, &seq, &tag));
  auto closed_in = std::async(std::launch::async, [&] { q.WaitForInputQ(); });
  auto closed_out = std::async(std::launch::async, [&] { q.WaitForOutputQ(6); });
  q.CloseQueues();
  EXPECT_EQ(closed_in.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closed_out.wait_for(10s), std::future_status::ready);
}

// One writer per client, as the pipe threads run them: wait, get, repeat.
// Client 1 never takes its frames; clients 2 and 3 still get every frame.
TEST(QevSdkQ, AStalledClientDoesNotHoldUpOthers) {
  OpenTestQ q;
  constexpr uint32_t kFrames = 300;
  std::atomic<bool> stop{false};
  auto writer = [&](uint32_t tag) {
    uint32_t next = 0;
    while (next < kFrames && !stop.load()) {
      q.WaitForOutputQ(tag);
      uint32_t seq = 0;
      while (GetOut(q, &seq, tag)) {
        EXPECT_EQ(seq, tag * 100000 + next);
        ++next;
      }
    }
    return next;
  };
  auto w2 = std::async(std::launch::async, writer, 2u);
  auto w3 = std::async(std::launch::async, writer, 3u);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(AddOut(q, 100000 + i, 1));  // the stalled client's frame first
    ASSERT_TRUE(AddOut(q, 200000 + i, 2));
    ASSERT_TRUE(AddOut(q, 300000 + i, 3));
  }
  const bool done = w2.wait_for(10s) == std::future_status::ready &&
                    w3.wait_for(10s) == std::future_status::ready;
  if (!done) {
    stop = true;
    q.CloseQueues();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(w2.get(), kFrames);
  EXPECT_EQ(w3.get(), kFrames);
  EXPECT_EQ(q.OutputCount(1), kFrames);
}

// Concurrent producers into the input queue and one handler draining it.
TEST(QevSdkQ, ConcurrentInputProducersAndHandler) {
  OpenTestQ q;
  constexpr uint32_t kPerProducer = 200;
  constexpr uint32_t kProducers = 4;
  std::atomic<bool> stop{false};
  auto handler = std::async(std::launch::async, [&] {
    std::vector<uint32_t> next(kProducers + 1, 0);
    uint32_t taken = 0;
    while (taken < kPerProducer * kProducers && !stop.load()) {
      q.WaitForInputQ();
      uint32_t seq = 0, tag = 0;
      while (GetIn(q, &seq, &tag)) {
        EXPECT_EQ(seq, next[tag]++);  // each client's frames stay in order
        ++taken;
      }
    }
    return taken;
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 1; p <= kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (uint32_t i = 0; i < kPerProducer; ++i) AddIn(q, i, p);
    });
  }
  for (auto& t : producers) t.join();
  const bool done = handler.wait_for(10s) == std::future_status::ready;
  if (!done) {
    stop = true;
    q.CloseQueues();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(handler.get(), kPerProducer * kProducers);
}

// A departed client's queue goes, and no later add (a broadcast racing the
// departure) or wait brings it back; a fresh tag works as before.
TEST(QevSdkQ, ADepartedTagKeepsNoQueue) {
  TestQ q;
  EXPECT_EQ(q.OutputQueueCount(), 0u);
  // A tag that was never opened takes nothing: the add succeeds, queues nothing.
  EXPECT_TRUE(AddOut(q, 1, 4));
  EXPECT_EQ(q.OutputCount(4), 0u);
  EXPECT_EQ(q.OutputQueueCount(), 0u);

  ASSERT_TRUE(q.OpenOutputQ(5));
  ASSERT_TRUE(q.OpenOutputQ(5));  // opening twice keeps one queue
  ASSERT_TRUE(AddOut(q, 2, 5));
  EXPECT_EQ(q.OutputQueueCount(), 1u);
  q.RemoveClientEntries(5);
  EXPECT_EQ(q.OutputQueueCount(), 0u);

  EXPECT_TRUE(AddOut(q, 3, 5));
  q.WaitForOutputQ(5);  // returns at once
  uint32_t seq = 0;
  EXPECT_FALSE(GetOut(q, &seq, 5));
  q.SignalOutputQ();
  q.ResetQueueEvents();
  EXPECT_EQ(q.OutputCount(5), 0u);
  EXPECT_EQ(q.OutputQueueCount(), 0u);

  ASSERT_TRUE(q.OpenOutputQ(6));
  q.WaitForOutputQ(6);  // a fresh queue's event starts set
  ASSERT_TRUE(AddOut(q, 4, 6));
  ASSERT_TRUE(GetOut(q, &seq, 6));
  EXPECT_EQ(seq, 4u);
  EXPECT_EQ(q.OutputQueueCount(), 1u);
}

// Senders keep adding for a client while it departs, and its writer keeps
// waiting on it: once all have ended nothing of the client remains.
TEST(QevSdkQ, AddsRacingADepartureLeaveNothingBehind) {
  TestQ q;
  for (uint32_t round = 0; round < 20; ++round) {
    const uint32_t tag = 100 + round;
    ASSERT_TRUE(q.OpenOutputQ(tag));
    std::atomic<bool> gone{false};
    auto sender = std::async(std::launch::async, [&] {
      uint32_t sent = 0;
      while (!gone.load() || sent < 50) AddOut(q, sent++, tag);
    });
    auto writer = std::async(std::launch::async, [&] {
      uint32_t seq = 0;
      while (!gone.load()) {
        q.WaitForOutputQ(tag);
        while (GetOut(q, &seq, tag)) {
        }
      }
    });
    q.RemoveClientEntries(tag);
    gone = true;
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(q.OutputCount(tag), 0u);
    EXPECT_EQ(q.OutputQueueCount(), 0u);
  }
}

TEST(QevSdkQ, ConstructorDestructorAndFlushTraces) {
  const uint32_t saved = DebugLevel;
  DebugLevel = 5;
  plat::debug_output::Capture capture;
  { TestQ q; }
  DebugLevel = saved;
  EXPECT_TRUE(capture.Contains("+QevSdkQ::QevSdkQ: "));
  EXPECT_TRUE(capture.Contains("+QevSdkQ::~QevSdkQ: "));
  EXPECT_TRUE(capture.Contains("+QevSdkQ::FlushQueuesAndData: "));
  EXPECT_TRUE(capture.Contains("-QevSdkQ::FlushQueuesAndData: "));
  EXPECT_TRUE(capture.Contains("-QevSdkQ::~QevSdkQ: "));
}

}  // namespace
