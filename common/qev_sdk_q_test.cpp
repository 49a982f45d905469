#include "common/qev_sdk_q.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_byte_order.h"
#include "platform/os/debug_output.h"

namespace {

using namespace std::chrono_literals;

// Exposes the event operations that the service's copy keeps for its
// derived pipe server.
class TestQ : public QevSdkQ {
 public:
  using QevSdkQ::CloseQueues;
  using QevSdkQ::ResetQueueEvents;
  using QevSdkQ::SignalInputQ;
  using QevSdkQ::SignalOutputQ;
  using QevSdkQ::WaitForInputQ;
  using QevSdkQ::WaitForOutputQ;
};

// Entries carry a sequence number in their first four bytes.
bool AddIn(QevSdkQ& q, uint32_t seq, uint32_t tag, uint32_t length = 8) {
  std::vector<uint8_t> bytes(length, 0xCC);
  sdk_bytes::StoreLe32(bytes.data(), seq);
  return q.AddToInputQ(bytes.data(), length, tag);
}
bool AddOut(QevSdkQ& q, uint32_t seq, uint32_t tag, uint32_t length = 8) {
  std::vector<uint8_t> bytes(length, 0xCC);
  sdk_bytes::StoreLe32(bytes.data(), seq);
  return q.AddToOutputQ(bytes.data(), length, tag);
}

// Gets through whichever form this copy has; returns the sequence number.
bool GetIn(QevSdkQ& q, uint32_t* seq, uint32_t* tag) {
#ifdef QEV_COMMON_CLIENT
  uint8_t buffer[kSdkFrameSize];
  if (!q.GetFromInputQ(buffer, sizeof(buffer), tag)) return false;
  *seq = sdk_bytes::LoadLe32(buffer);
#else
  auto frame = std::make_unique<proxyMessageType>();
  if (!q.GetFromInputQ(frame.get(), tag)) return false;
  *seq = sdk_bytes::LoadLe32(frame->bytes);
#endif
  return true;
}
bool GetOut(QevSdkQ& q, uint32_t* seq, uint32_t tag) {
#ifdef QEV_COMMON_CLIENT
  uint8_t buffer[kSdkFrameSize];
  if (!q.GetFromOutputQ(buffer, sizeof(buffer), tag)) return false;
  *seq = sdk_bytes::LoadLe32(buffer);
#else
  auto frame = std::make_unique<proxyMessageType>();
  if (!q.GetFromOutputQ(frame.get(), tag)) return false;
  *seq = sdk_bytes::LoadLe32(frame->bytes);
#endif
  return true;
}

TEST(QevSdkQ, ThousandAndFirstAddDropsTheOldestAndTracesIt) {
  const uint32_t saved = DebugLevel;
  DebugLevel = 3;
  plat::debug_output::Capture capture;
  TestQ q;
  for (uint32_t i = 0; i < kSdkQueueMaxEntries; ++i) {
    ASSERT_TRUE(AddIn(q, i, 7));
    ASSERT_TRUE(AddOut(q, i, 7));
  }
  EXPECT_FALSE(capture.Contains("dropped the oldest entry"));
  EXPECT_TRUE(AddIn(q, 1000, 7));
  EXPECT_TRUE(AddOut(q, 1000, 7));
  DebugLevel = saved;
  EXPECT_EQ(capture.Count("QevSdkQ::AddToQ: queue full - dropped the oldest entry (tag 0x7, 8 bytes)"),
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

TEST(QevSdkQ, RefusedAdds) {
  TestQ q;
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
  TestQ q;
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

TEST(QevSdkQ, OutputGetsAreTagFiltered) {
  TestQ q;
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

TEST(QevSdkQ, EntryLongerThanTheDestinationStaysInFront) {
  TestQ q;
#ifdef QEV_COMMON_CLIENT
  ASSERT_TRUE(AddIn(q, 1, 1, 100));
  ASSERT_TRUE(AddOut(q, 2, 1, 100));
  uint8_t small[99];
  uint32_t tag = 0;
  EXPECT_FALSE(q.GetFromInputQ(small, sizeof(small), &tag));
  EXPECT_FALSE(q.GetFromOutputQ(small, sizeof(small), 1));
  EXPECT_FALSE(q.GetFromInputQ(small, 0, &tag));
  EXPECT_FALSE(q.GetFromInputQ(small, sizeof(small), nullptr));
#else
  ASSERT_TRUE(AddIn(q, 1, 1, kSdkFrameSize + 1));
  ASSERT_TRUE(AddOut(q, 2, 1, kSdkFrameSize + 1));
  auto frame = std::make_unique<proxyMessageType>();
  uint32_t tag = 0;
  EXPECT_FALSE(q.GetFromInputQ(frame.get(), &tag));
  EXPECT_FALSE(q.GetFromOutputQ(frame.get(), 1));
  EXPECT_FALSE(q.GetFromInputQ(frame.get(), nullptr));
  EXPECT_FALSE(q.GetFromInputQ(nullptr, &tag));
#endif
  EXPECT_EQ(q.InputCount(), 1u);
  EXPECT_EQ(q.OutputCount(1), 1u);
}

#ifndef QEV_COMMON_CLIENT
TEST(QevSdkQ, ServiceGetZeroFillsTheRestOfTheFrame) {
  TestQ q;
  ASSERT_TRUE(AddIn(q, 0x01020304, 5, 40));
  auto frame = std::make_unique<proxyMessageType>();
  std::memset(frame->bytes, 0xAB, sizeof(frame->bytes));
  uint32_t tag = 0;
  ASSERT_TRUE(q.GetFromInputQ(frame.get(), &tag));
  EXPECT_EQ(frame->bytes[39], 0xCC);
  for (uint32_t i = 40; i < kSdkFrameSize; ++i) ASSERT_EQ(frame->bytes[i], 0) << i;
}
#endif

TEST(QevSdkQ, RemoveClientEntriesKeepsTheOthersInOrder) {
  TestQ q;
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
  TestQ q;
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
  TestQ q;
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
  TestQ q;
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
  TestQ q;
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
