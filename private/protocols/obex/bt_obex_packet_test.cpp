// Packets and headers: the bytes the engine writes, the way it gathers
// received bytes into packets, and the header decoder.
#include <cstring>
#include <string>

#include "private/protocols/obex/obex_test_fixture.h"

namespace obex_test {
namespace {

// Checks the exact bytes the engine writes, how it joins reads into packets and how it decodes
// headers. Fixture tests start from a registered or connected session, feed link events through
// Deliver or obex_transport_event, and then look at the recorded writes, events and closes.
// Decoder tests need no session and call BT_obex_get_next_header on plain byte vectors. Later
// tests follow transmit blocks through completion, link loss and refusal, where the address of a
// block matters and not just its contents.
class ObexPacketTest : public ObexFixture {};

// The cast is for the struct's non-const pointer; encoding only reads the text. The length is
// given separately so that a test decides whether the terminator is sent.
OBEX_HEADER Text(uint8_t hi, const char* text, uint16_t length) {
  OBEX_HEADER h{};
  h.value = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
  h.length = length;
  h.hi = hi;
  return h;
}

// The encoder takes the size from hi, so length here just completes the entry.
OBEX_HEADER Number(uint8_t hi, uint32_t value, uint16_t length) {
  OBEX_HEADER h{};
  h.number = value;
  h.length = length;
  h.hi = hi;
  return h;
}

TEST_F(ObexPacketTest, GetFinalWithConnectionIdAndTypeIsBuiltByteForByte) {
  uint8_t h = ConnectedClient();
  static const char kType[] = "x-obex/folder-listing";
  const OBEX_HEADER headers[] = {Number(OBEX_HI_CONNECTION_ID, 1, 4),
                                 Text(OBEX_HI_TYPE, kType, sizeof(kType))};
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, headers, 2, 0, 0), 0);
  // The total 0x21 is 33: 3 for the prefix, 5 for the connection ID and 25 for the type. The
  // type's own length, 0x19, is 22 characters with the terminator plus 3.
  Bytes expected = {0x83, 0x00, 0x21, 0xCB, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x19};
  expected.insert(expected.end(), kType, kType + sizeof(kType));
  EXPECT_EQ(LastWrite(), expected);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_GET_REQ);
}

TEST_F(ObexPacketTest, TextHeadersAreSentAsUtf16BigEndian) {
  uint8_t h = ConnectedClient();
  // An empty text header needs no value pointer and still goes out, as its three bytes of
  // identifier and length.
  const OBEX_HEADER empty_name = Text(OBEX_HI_NAME, nullptr, 0);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, &empty_name, 1, 0, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0x02, 0x00, 0x06, 0x01, 0x00, 0x03}));

  // The peer's continue response answers the first PUT before the second one is sent.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0x90, 0x00, 0x03});
  // Length 3 includes the terminator, so the header takes 2 * 3 + 3 = 9 bytes and the packet 12.
  const OBEX_HEADER name = Text(OBEX_HI_NAME, "ab", 3);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, &name, 1, 0, 0), 0);
  EXPECT_EQ(LastWrite(),
            (Bytes{0x02, 0x00, 0x0C, 0x01, 0x00, 0x09, 0x00, 0x61, 0x00, 0x62, 0x00, 0x00}));
}

TEST_F(ObexPacketTest, ClientConnectCarriesTheLocalMaximumAndALargeRequestIsClamped) {
  // Asks for 4000, yet the CONNECT below announces 0x0600, which is 1536.
  uint8_t h = RegisterClient(5, 4000);
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0);
  static const uint8_t kTarget[16] = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                                      0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
  OBEX_HEADER target{};
  target.value = const_cast<uint8_t*>(kTarget);
  target.length = 16;
  target.hi = OBEX_HI_TARGET;
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_CONNECT, &target, 1, 0, 0), 0);
  // The length 0x1A is 26: the 7-byte connect prefix plus a target header of 16 + 3 = 19 bytes.
  Bytes expected = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x06, 0x00, 0x46, 0x00, 0x13};
  expected.insert(expected.end(), kTarget, kTarget + 16);
  EXPECT_EQ(LastWrite(), expected);
}

TEST_F(ObexPacketTest, PacketLargerThanThePeerMaximumIsNotSent) {
  uint8_t h = ConnectedClient(300);
  static uint8_t body[400] = {};
  OBEX_HEADER header{};
  header.value = body;
  header.length = 295;  // 3 + 295 + 3 = 301 > 300
  header.hi = OBEX_HI_BODY;
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, &header, 1, 0, 0), OBEX_ERR_PACKET_TOO_LARGE);
  // The refusal comes before anything reaches the transport, and the session can go on from the
  // state it had.
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECTED);

  uint16_t room = 0;
  ASSERT_EQ(BT_obex_get_available_length(&h, nullptr, 0, &room), 0);
  // The peer's 300 less the 3-byte prefix.
  EXPECT_EQ(room, 297);
  // Leaves space for the body header's own three bytes: 294 + 3 + 3 is exactly 300, which shows
  // that the limit itself is still allowed.
  header.length = static_cast<uint16_t>(room - 3);
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, &header, 1, 0, 0), 0);
  EXPECT_EQ(LastWrite().size(), 300u);
  uint16_t max = 0;
  ASSERT_EQ(BT_obex_get_max_length(&h, &max), 0);
  EXPECT_EQ(max, 297);

  // Lists whose encoded length would not fit 16 bits are refused, not wrapped.
  OBEX_HEADER many[3];
  for (OBEX_HEADER& m : many) {
    m.value = body;
    // Three of these encode to 196569 bytes. The array behind them holds only 400, so the refusal
    // has to come before any value is read.
    m.length = 0xFFF0;
    m.hi = OBEX_HI_BODY;
  }
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0x90, 0x00, 0x03});
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, many, 3, 0, 0), OBEX_ERR_PACKET_TOO_LARGE);
  ASSERT_EQ(BT_obex_get_available_length(&h, many, 3, &room), 0);
  // No space left is reported as 0 and does not wrap below zero.
  EXPECT_EQ(room, 0);
}

// --- Header decoding ----------------------------------------------------------

TEST(ObexHeaderDecode, TextHeaderIsConvertedInPlace) {
  Bytes packet = {0x01, 0x00, 0x09, 0x00, 0x61, 0x00, 0x62, 0x00, 0x00};
  OBEX_HEADER header{};
  uint16_t consumed = 0;
  ASSERT_EQ(BT_obex_get_next_header(packet.data(), 9, &consumed, &header), 0);
  EXPECT_EQ(consumed, 9);
  EXPECT_EQ(header.hi, 0x01);
  // Counts characters, not wire bytes: (9 - 3) / 2 = 3, terminator included.
  ASSERT_EQ(header.length, 3);
  EXPECT_EQ(Bytes(header.value, header.value + 3), (Bytes{0x61, 0x62, 0x00}));

  // The shortest legal text header: its length field covers only identifier and field, and the
  // result is a null value, not an empty pointer into the packet.
  Bytes empty = {0x01, 0x00, 0x03};
  ASSERT_EQ(BT_obex_get_next_header(empty.data(), 3, &consumed, &header), 0);
  EXPECT_EQ(header.length, 0);
  EXPECT_EQ(header.value, nullptr);
  EXPECT_EQ(consumed, 3);
}

TEST(ObexHeaderDecode, EveryEncodingAndAWalkOverAPacket) {
  Bytes data = {0xCB, 0x01, 0x02, 0x03, 0x04,   // Connection ID
                0x97, 0x05,                     // one-byte header
                0x48, 0x00, 0x05, 0xAA, 0xBB};  // Body
  uint16_t offset = 0;
  OBEX_HEADER headers[3] = {};
  // Walks the way a user would, adding consumed after each header: 5, then 2, then 5, which must
  // end exactly at 12.
  for (OBEX_HEADER& h : headers) {
    uint16_t consumed = 0;
    ASSERT_EQ(BT_obex_get_next_header(data.data() + offset,
                                      static_cast<uint16_t>(data.size() - offset), &consumed, &h),
              0);
    offset = static_cast<uint16_t>(offset + consumed);
  }
  EXPECT_EQ(offset, data.size());
  EXPECT_EQ(headers[0].number, 0x01020304u);
  EXPECT_EQ(headers[0].length, 4);
  EXPECT_EQ(headers[1].number, 0x05u);
  EXPECT_EQ(headers[1].length, 1);
  EXPECT_EQ(headers[2].length, 2);
  // The body header starts at offset 7 and its value 3 bytes later; the decoder points into the
  // packet and makes no copy.
  EXPECT_EQ(headers[2].value, data.data() + 10);
}

// One input for the refusal table; name is printed when its expectation fails.
struct BadHeader {
  const char* name;
  Bytes bytes;
  uint16_t result;
};

TEST(ObexHeaderDecode, MalformedHeadersAreRefused) {
  // The later rows pass the outer length check and fail inside the triplets. In "auth triplet
  // beyond the header" the value is 4 bytes long, but the triplet needs 2 + 9 = 11.
  const BadHeader cases[] = {
      {"no bytes", {}, OBEX_ERR_MALFORMED_HEADER},
      {"length field missing", {0x48, 0x00}, OBEX_ERR_MALFORMED_HEADER},
      {"length field below 3", {0x48, 0x00, 0x02, 0x00}, OBEX_ERR_MALFORMED_HEADER},
      {"length field zero", {0x01, 0x00, 0x00}, OBEX_ERR_MALFORMED_HEADER},
      {"beyond the data", {0x48, 0x00, 0x08, 0x01, 0x02}, OBEX_ERR_MALFORMED_HEADER},
      {"four-byte cut", {0xCB, 0x00, 0x00, 0x01}, OBEX_ERR_MALFORMED_HEADER},
      {"one-byte cut", {0x97}, OBEX_ERR_MALFORMED_HEADER},
      {"auth nonce of 8",
       {0x4D, 0x00, 0x0D, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
       OBEX_ERR_AUTH_HEADER},
      {"auth nonce cut",
       {0x4D, 0x00, 0x0D, 0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8},
       OBEX_ERR_AUTH_HEADER},
      {"auth triplet beyond the header",
       {0x4E, 0x00, 0x07, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00},
       OBEX_ERR_MALFORMED_HEADER},
      {"auth header beyond the data", {0x4D, 0x00, 0x20, 0x00, 0x10}, OBEX_ERR_MALFORMED_HEADER},
  };
  for (const BadHeader& c : cases) {
    // The decoder takes a writable buffer, so each case works on a copy of its row.
    Bytes bytes = c.bytes;
    OBEX_HEADER header{};
    uint16_t consumed = 0;
    // An empty vector may return any pointer from data(), so the null case is made explicit.
    EXPECT_EQ(BT_obex_get_next_header(bytes.empty() ? nullptr : bytes.data(),
                                      static_cast<uint16_t>(bytes.size()), &consumed, &header),
              c.result)
        << c.name;
  }
}

TEST(ObexHeaderDecode, AuthenticationHeaderGivesItsNonce) {
  // A one-byte triplet with tag 2 comes before the nonce and must be skipped. The header is 3 + 3
  // + 2 + 16 = 24 bytes, 0x18, and the nonce starts at offset 8.
  Bytes data = {0x4D, 0x00, 0x18, 0x02, 0x01, 0x00, 0x00, 0x10};
  for (uint8_t i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(0xA0 + i));
  // This byte lies beyond the header, so consumed must stop short of it.
  data.push_back(0xCB);  // the next header
  OBEX_HEADER header{};
  uint16_t consumed = 0;
  ASSERT_EQ(
      BT_obex_get_next_header(data.data(), static_cast<uint16_t>(data.size()), &consumed, &header),
      0);
  EXPECT_EQ(consumed, 0x18);
  EXPECT_EQ(header.length, 16);
  EXPECT_EQ(header.value, data.data() + 8);
}

// --- Gathering received bytes ---------------------------------------------------

TEST_F(ObexPacketTest, PacketSplitOneTwoAndRestIsHandedOverOnce) {
  uint8_t h = ConnectedClient();
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  const Bytes response = {0xA0, 0x00, 0x09, 0x49, 0x00, 0x06, 'a', 'b', 'c'};
  // The first byte alone hides the length. The next two complete the prefix and start a 9-byte
  // buffer, still without an event.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, Bytes(response.begin(), response.begin() + 1));
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, Bytes(response.begin() + 1, response.begin() + 3));
  EXPECT_TRUE(events.empty());
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, Bytes(response.begin() + 3, response.end()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_GET_FINAL_SUCCESS_CFM);
  EXPECT_EQ(events[0].result, 0xA0);
  // The user gets the headers only, without the three prefix bytes.
  EXPECT_EQ(events[0].data, Bytes(response.begin() + 3, response.end()));
}

TEST_F(ObexPacketTest, TwoPacketsInOneReadAndAPacketSpanningReads) {
  uint8_t h = ConnectedServer();
  // A whole PUT, then the first half of a second one.
  Bytes read1 = {0x02, 0x00, 0x08, 0x48, 0x00, 0x05, 'x', 'y', 0x82, 0x00, 0x08, 0x49};
  // Of these 12 bytes, 8 form the first packet; the other 4 begin the second, whose length is
  // already readable.
  Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, read1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_PUT_IND);
  EXPECT_EQ(events[0].data, (Bytes{0x48, 0x00, 0x05, 'x', 'y'}));
  // A PUT_IND is pending: answer it, then the rest of the second arrives.
  ASSERT_EQ(BT_obex_send(&h, 0, nullptr, 0, OBEX_RSP_CONTINUE, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0x90, 0x00, 0x03}));
  // The 4 bytes still missing from the second packet's 8.
  Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, {0x00, 0x05, 'z', 'w'});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_PUT_FINAL_IND);
  EXPECT_EQ(events[1].data, (Bytes{0x49, 0x00, 0x05, 'z', 'w'}));
}

TEST_F(ObexPacketTest, ReceivedPacketOneByteAboveTheLocalMaximumEndsTheLink) {
  uint8_t h = RegisterClient(5, 300);
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_CONNECT, nullptr, 0, 0, 0), 0);
  // Five bytes are enough: the declared length is refused from the prefix, without waiting for the
  // rest.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x01, 0x2D, 0x10, 0x00});  // 301
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_DISCONNECTING);
  // Drops what came before, so the count below covers the close alone.
  events.clear();
  Deliver(OBEX_LINK_EVENT_CLOSE, Link(5), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_TRANS_DISCONNECT_CFM);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
}

TEST_F(ObexPacketTest, TransmitBlocksAreEachFreedAtTheirOwnCompletion) {
  uint8_t h = ConnectedClient();
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET, nullptr, 0, 0, 0), 0);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0x90, 0x00, 0x03});
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET, nullptr, 0, 0, 0), 0);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 2u);
  // The second completes first; the first stays valid until its own event.
  Deliver(OBEX_LINK_EVENT_WRITE, Link(5), 0, writes[1].bytes);  // a copy: not ours
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 2u);
  // This time the block's real address is passed, and that alone identifies it.
  obex_transport_event(OBEX_LINK_EVENT_WRITE, &writes[1].link, 0, writes[1].data, 3);
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 1u);
  EXPECT_EQ(Bytes(writes[0].data, writes[0].data + 3), (Bytes{0x03, 0x00, 0x03}));
  // A failed and short write still ends the transport's use of the block, so it is released as
  // well.
  obex_transport_event(OBEX_LINK_EVENT_WRITE, &writes[0].link, 0xFFFF, writes[0].data, 1);
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 0u);
  // A failed write is dropped by the state machine: no event, no state change.
  EXPECT_EQ(events.size(), 1u);
  // Still the state of the second GET, which has had no response; the single event above belongs
  // to the first.
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_GET_REQ);
}

TEST_F(ObexPacketTest, TransmitBlocksOutliveTheirLinkUntilTheTransportIsDone) {
  uint8_t h = ConnectedClient();
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET, nullptr, 0, 0, 0), 0);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0x90, 0x00, 0x03});
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_ABORT, nullptr, 0, 0, 0), 0);
  ASSERT_EQ(writes.size(), 2u);
  // The loss of the link moves both unfinished blocks from the session to the orphans. Passing
  // OBEX_MAX_INSTANCES, which is no session's handle, asks for the number of orphans.
  Deliver(OBEX_LINK_EVENT_RESET, Link(5), 0);
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 0u);
  EXPECT_EQ(BT_obex_get_pending_tx_count(OBEX_MAX_INSTANCES), 2u);
  // The transport was still sending the first: it is intact.
  EXPECT_EQ(Bytes(writes[0].data, writes[0].data + 3), (Bytes{0x03, 0x00, 0x03}));
  // A late completion finds the orphan by its address although the session no longer lists it.
  obex_transport_event(OBEX_LINK_EVENT_WRITE, &writes[0].link, 0xFFFF, writes[0].data, 0);
  EXPECT_EQ(BT_obex_get_pending_tx_count(OBEX_MAX_INSTANCES), 1u);
  // The second was dropped by the transport without a word: it goes at the
  // second link set-up after its link ended, and so does an unregistered
  // session's.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(BT_obex_transport_connect(&h), 0);
    Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0);
    // The first set-up keeps the block and moves the epoch on; the second finds an old stamp and
    // frees it.
    EXPECT_EQ(BT_obex_get_pending_tx_count(OBEX_MAX_INSTANCES), i == 0 ? 1u : 0u);
    // Ends the first link so that the loop can set up another.
    if (i == 0) Deliver(OBEX_LINK_EVENT_RESET, Link(5), 0);
  }
}

TEST_F(ObexPacketTest, RefusedWriteLeavesNothingBehindAndKeepsTheState) {
  uint8_t h = ConnectedClient();
  // Makes the test transport refuse the write; the same code must come back from BT_obex_send.
  write_result = 0xFFFF;
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0xFFFF);
  // A refused block gets no completion event, so it has to be gone by the time the send returns.
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 0u);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECTED);
}

}  // namespace
}  // namespace obex_test
