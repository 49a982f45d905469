/*
 * Checks the service end's gets into whole frame buffers, on one thread. Add queues frames that
 * start with a sequence number, and the tests read that number back to tell which entry came out.
 * They cover the zero-filled tail, entries too long for a frame, and takes that depend on a
 * filter.
 */
#include "common/qev_sdk_q_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/bytes.h"

namespace {

// The length must be at least 4, as the sequence number overwrites the first four filler bytes.
bool Add(QevSdkQService& q, bool input, uint32_t seq, uint32_t tag, uint32_t length) {
  std::vector<uint8_t> bytes(length, 0xCC);
  plat::bytes::StoreLe32(bytes.data(), seq);
  return input ? q.AddToInputQ(bytes.data(), length, tag)
               : q.AddToOutputQ(bytes.data(), length, tag);
}

TEST(QevSdkQService, GetsFillOneWholeFrameAndZeroTheRest) {
  QevSdkQService q;
  ASSERT_TRUE(q.OpenOutputQ(5));
  ASSERT_TRUE(Add(q, true, 0x01020304, 5, 40));
  ASSERT_TRUE(Add(q, false, 0x05060708, 5, kSdkFrameSize));
  auto frame = std::make_unique<proxyMessageType>();
  // Filled with a value that is neither the 0xCC filler nor zero, so the zeros found from byte 40
  // on must come from the get.
  std::memset(frame->bytes, 0xAB, sizeof(frame->bytes));
  uint32_t tag = 0;
  ASSERT_TRUE(q.GetFromInputQ(frame.get(), &tag));
  EXPECT_EQ(tag, 5u);
  EXPECT_EQ(plat::bytes::LoadLe32(frame->bytes), 0x01020304u);
  EXPECT_EQ(frame->bytes[39], 0xCC);
  for (uint32_t i = 40; i < kSdkFrameSize; ++i) ASSERT_EQ(frame->bytes[i], 0) << i;
  // A frame of the full 2060 bytes fits.
  ASSERT_TRUE(q.GetFromOutputQ(frame.get(), 5));
  EXPECT_EQ(plat::bytes::LoadLe32(frame->bytes), 0x05060708u);
  EXPECT_EQ(frame->bytes[kSdkFrameSize - 1], 0xCC);
}

TEST(QevSdkQService, EntryLongerThanAFrameStaysInFront) {
  QevSdkQService q;
  ASSERT_TRUE(q.OpenOutputQ(1));
  ASSERT_TRUE(Add(q, true, 1, 1, kSdkFrameSize + 1));
  ASSERT_TRUE(Add(q, false, 2, 1, kSdkFrameSize + 1));
  auto frame = std::make_unique<proxyMessageType>();
  uint32_t tag = 0;
  EXPECT_FALSE(q.GetFromInputQ(frame.get(), &tag));
  EXPECT_FALSE(q.GetFromOutputQ(frame.get(), 1));
  EXPECT_FALSE(q.GetFromInputQ(frame.get(), nullptr));
  EXPECT_FALSE(q.GetFromInputQ(nullptr, &tag));
  EXPECT_FALSE(q.GetFromOutputQ(nullptr, 1));
  EXPECT_EQ(q.InputCount(), 1u);
  EXPECT_EQ(q.OutputCount(1), 1u);
}

// A conditional take looks at the entry whose turn it is, and only at that
// one: when the filter says no, the entry and the turns stay as they were.
TEST(QevSdkQService, AConditionalTakeLeavesARefusedEntryInItsTurn) {
  QevSdkQService q;
  ASSERT_TRUE(Add(q, true, 1, 7, 40));
  ASSERT_TRUE(Add(q, true, 2, 8, 40));
  ASSERT_TRUE(Add(q, true, 3, 7, 40));
  // Captures nothing, so it converts to the plain function pointer InputEntryFilter; the length is
  // checked before four bytes are read.
  auto odd = [](const uint8_t* bytes, uint64_t length) {
    return length >= 4 && plat::bytes::LoadLe32(bytes) % 2 == 1;
  };
  auto frame = std::make_unique<proxyMessageType>();
  uint32_t tag = 0;
  std::vector<uint32_t> taken;
  // Records a sequence number only on success, since a refused get leaves an earlier frame in the
  // buffer.
  auto take = [&](bool conditional) {
    const bool got = conditional ? q.GetFromInputQIf(frame.get(), &tag, odd)
                                 : q.GetFromInputQ(frame.get(), &tag);
    if (got) taken.push_back(plat::bytes::LoadLe32(frame->bytes));
    return got;
  };
  EXPECT_TRUE(take(true));   // 1, tag 7
  EXPECT_FALSE(take(true));  // tag 8's turn: 2 is refused and stays
  // Refused again: had the first refusal passed the turn on, tag 7's entry 3, which is odd, would
  // be taken here.
  EXPECT_FALSE(take(true));
  EXPECT_EQ(q.InputCount(), 2u);
  EXPECT_TRUE(take(false));  // still tag 8's turn
  EXPECT_TRUE(take(true));   // 3
  EXPECT_FALSE(take(true));  // empty
  EXPECT_EQ(taken, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
