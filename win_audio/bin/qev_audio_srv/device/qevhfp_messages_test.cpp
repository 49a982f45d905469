/*
 * Checks the fixed little-endian layout of two messages exchanged with the hands-free driver, a
 * relay indication encoded and decoded again and an audio link indication decoded from raw bytes,
 * and that both refuse wrong sizes.
 */
#include <gtest/gtest.h>

#include "platform/interfaces/qevhfp.h"

namespace {

TEST(HfpDriverMessages, RelayIndicationRoundTripAndLimits) {
  const uint8_t text[] = {'A', 'T', '+', 'C', 'K', 'P', 'D'};
  auto bytes = EncodeHfpRelayIndication(HFP_RELAY_AT_FROM_HEADSET, text, sizeof(text));
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 5);
  // The length sits at offset 4 and the text starts at offset 8, so seven characters fill bytes 8
  // to 14 and byte 15 is the first after them.
  EXPECT_EQ((*bytes)[4], 7);
  EXPECT_EQ((*bytes)[8], 'A');
  EXPECT_EQ((*bytes)[15], 0);   // zero after the text
  EXPECT_EQ((*bytes)[159], 0);  // padding
  auto back = DecodeHfpRelayIndication(bytes->data(), HFP_RELAY_INDICATION_SIZE);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, HFP_RELAY_AT_FROM_HEADSET);
  EXPECT_EQ(back->length, 7u);
  EXPECT_EQ(back->data[6], 'D');

  uint8_t big[151] = {};
  EXPECT_FALSE(EncodeHfpRelayIndication(HFP_RELAY_AT_FROM_HEADSET, big, 151));
  EXPECT_TRUE(EncodeHfpRelayIndication(HFP_RELAY_READER_STARTED, nullptr, 0));
  (*bytes)[4] = 151;  // a length the data field cannot hold
  EXPECT_FALSE(DecodeHfpRelayIndication(bytes->data(), HFP_RELAY_INDICATION_SIZE));
  EXPECT_FALSE(DecodeHfpRelayIndication(bytes->data(), 159));
}

TEST(HfpDriverMessages, ScoIndication) {
  const uint8_t raw[14] = {108, 0, 0, 0, 0xB3, 0xA2, 0xF1, 0xD0, 0x22, 0, 0, 0, 0x05, 0x01};
  auto ind = DecodeHfpScoIndication(raw, 14);
  ASSERT_TRUE(ind);
  EXPECT_EQ(ind->code, HFP_SCO_AUDIO_ESTABLISHED_IND);
  // Bytes 4 to 9, B3 A2 F1 D0 22 00, are read lowest first; likewise 05 01 at offset 12 gives
  // 0x0105.
  EXPECT_EQ(ind->address, 0x0022D0F1A2B3ull);
  EXPECT_EQ(ind->status, 0x0105);
  EXPECT_FALSE(DecodeHfpScoIndication(raw, 13));
}

}  // namespace
