/*
 * Runs a numbered frame through the output queue the constructor opened, drives the event and
 * closing calls that the class makes public, and checks that an input entry refused for its size
 * is still there for a larger buffer.
 */
#include "common/qev_sdk_q_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "platform/os/bytes.h"

namespace {

using namespace std::chrono_literals;

TEST(QevSdkQClient, TheLibrarysTagIsOpenFromTheStart) {
  QevSdkQClient q;
  EXPECT_EQ(q.OutputQueueCount(), 1u);
  q.WaitForOutputQ(kSdkClientQueueTag);  // its event starts set
  uint8_t bytes[12] = {};
  plat::bytes::StoreLe32(bytes, 77);
  ASSERT_TRUE(q.AddToOutputQ(bytes, sizeof(bytes), kSdkClientQueueTag));
  EXPECT_EQ(q.OutputCount(kSdkClientQueueTag), 1u);
  uint8_t out[sizeof(bytes)] = {};
  ASSERT_TRUE(q.GetFromOutputQ(out, sizeof(out), kSdkClientQueueTag));
  EXPECT_EQ(plat::bytes::LoadLe32(out), 77u);

  // The event operations are the library's to call.
  EXPECT_FALSE(q.GetFromOutputQ(out, sizeof(out), kSdkClientQueueTag));  // resets the event
  // The failed get left the event reset, so this wait can block; if the signal comes before the
  // waiter runs, the event stays set and the wait still returns.
  auto waiter = std::async(std::launch::async, [&] { q.WaitForOutputQ(kSdkClientQueueTag); });
  q.SignalOutputQ();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  q.CloseQueues();
  EXPECT_TRUE(q.IsClosed());
}

TEST(QevSdkQClient, GetsTakeWhatFitsTheCallersBuffer) {
  QevSdkQClient q;
  const std::vector<uint8_t> bytes(100, 0xCC);
  ASSERT_TRUE(q.AddToInputQ(bytes.data(), 100, kSdkClientQueueTag));
  // One byte short of the 100-byte entry, so gets into it are refused.
  uint8_t small[99];
  uint32_t tag = 0;
  EXPECT_FALSE(q.GetFromInputQ(small, sizeof(small), &tag));
  EXPECT_FALSE(q.GetFromInputQ(small, 0, &tag));
  EXPECT_FALSE(q.GetFromInputQ(small, sizeof(small), nullptr));
  EXPECT_EQ(q.InputCount(), 1u);
  uint8_t fits[100];
  ASSERT_TRUE(q.GetFromInputQ(fits, sizeof(fits), &tag));
  EXPECT_EQ(tag, kSdkClientQueueTag);
  EXPECT_EQ(q.InputCount(), 0u);
}

}  // namespace
