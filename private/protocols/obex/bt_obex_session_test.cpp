// Sessions and the state machine: registration, the operations, and the
// client and server conversations over a scripted transport.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "platform/os/debug_output.h"
#include "private/protocols/obex/bt_obex_internal.h"
#include "private/protocols/obex/obex_test_fixture.h"
#include "private/protocols/os/bt_debug.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"

namespace obex_test {
namespace {

// Adds nothing to ObexFixture; it only gives these tests their own suite name. The fixture plays
// the transport: Deliver hands a link event to the sessions, while opens, closes, accepts, writes
// and events record what the sessions did in return. Most checks count entries in those records,
// so tests that change role clear them in between.
class ObexSessionTest : public ObexFixture {};

const uint8_t kMasTarget[16] = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                                0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// Builds the header as a caller passes it to BT_obex_send. The value field is not const, hence the
// cast; it points at the namespace-level array, so the returned copy stays valid for as long as a
// test needs it.
OBEX_HEADER TargetHeader() {
  OBEX_HEADER h{};
  h.value = const_cast<uint8_t*>(kMasTarget);
  h.length = 16;
  h.hi = OBEX_HI_TARGET;
  return h;
}

// A four-byte header keeps its content in number instead of behind the value pointer.
// ConnectionId(0x2A) goes out as CB 00 00 00 2A: the identifier, then the number with its high
// byte first and no length field.
OBEX_HEADER ConnectionId(uint32_t id) {
  OBEX_HEADER h{};
  h.number = id;
  h.length = 4;
  h.hi = OBEX_HI_CONNECTION_ID;
  return h;
}

// The wire form of TargetHeader(): identifier 0x46, then a big-endian length that counts its own
// three bytes, 3 + 16 = 19 = 0x0013, then the UUID. The tests use it both to check what a client
// writes and to feed a server.
Bytes TargetBytes() {
  Bytes b(3 + 16);
  b[0] = 0x46;
  b[1] = 0x00;
  b[2] = 0x13;
  std::copy(kMasTarget, kMasTarget + 16, b.begin() + 3);
  return b;
}

// Gives one parameter at a time a bad value and repairs it before the next, so that each refusal
// has a single cause. Then it fills the session table to find its limit and how handles are
// reused.
TEST_F(ObexSessionTest, RegistrationChecksItsParameters) {
  OBEX_REGISTER_PARAMS params{};
  params.server_channel = 5;
  params.max_rx_packet_length = 255;
  params.callback = Callback;
  uint8_t h = 0;
  EXPECT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), OBEX_ERR_INVALID_PARAM);
  // 256 is the smallest receive size accepted here; 255 was refused just above.
  params.max_rx_packet_length = 256;
  params.server_channel = 0;
  EXPECT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), OBEX_ERR_INVALID_PARAM);
  params.server_channel = 31;
  EXPECT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), OBEX_ERR_INVALID_PARAM);
  // 30 is the highest channel that passes. It stays in params, so the registrations that succeed
  // further down also prove the upper bound.
  params.server_channel = 30;
  params.callback = nullptr;
  EXPECT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), OBEX_ERR_INVALID_PARAM);
  params.callback = Callback;
  EXPECT_EQ(BT_obex_register(&h, &params, 3), OBEX_ERR_INVALID_PARAM);

  // Handles are given out from 0 upwards. The sessions share channel 30, which shows that clients
  // need no channel of their own.
  for (uint8_t i = 0; i < OBEX_MAX_INSTANCES; ++i) {
    ASSERT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), 0);
    EXPECT_EQ(h, i);
  }
  EXPECT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), OBEX_ERR_NO_FREE_SESSION);
  // Frees a slot in the middle of a full table. The second unregister gives INVALID_STATE and not
  // INVALID_PARAM because 2 is still a possible handle, merely an unused one. The next
  // registration must then find that gap.
  h = 2;
  EXPECT_EQ(BT_obex_unregister(&h), 0);
  EXPECT_EQ(BT_obex_get_session_state(2), 0u);
  EXPECT_EQ(BT_obex_unregister(&h), OBEX_ERR_INVALID_STATE);
  ASSERT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), 0);
  EXPECT_EQ(h, 2);
}

// Separates two kinds of refusal: a null handle or one outside the table is INVALID_PARAM, while a
// handle inside the table with no session behind it is INVALID_STATE.
TEST_F(ObexSessionTest, HandleFourIsRefusedByEveryOperation) {
  uint8_t h = 4;
  uint16_t length = 0;
  uint8_t address[6];
  OBEX_HEADER header{};
  EXPECT_EQ(BT_obex_transport_connect(&h), OBEX_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_obex_transport_disconnect(&h), OBEX_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET, nullptr, 0, 0, 0), OBEX_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_obex_unregister(&h), OBEX_ERR_INVALID_PARAM);
  // The header and the result pointer are real, which leaves the handle as the reason for the
  // refusal.
  EXPECT_EQ(BT_obex_get_available_length(&h, &header, 1, &length), OBEX_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_obex_get_max_length(&h, &length), OBEX_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_obex_get_remote_address(&h, address), OBEX_ERR_INVALID_PARAM);
  EXPECT_EQ(BT_obex_transport_connect(nullptr), OBEX_ERR_INVALID_PARAM);
  // Operations on a free session are refused as well.
  h = 1;
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET, nullptr, 0, 0, 0), OBEX_ERR_INVALID_STATE);
  EXPECT_EQ(BT_obex_transport_connect(&h), OBEX_ERR_INVALID_STATE);
}

// Walks a client through its whole life: link up, OBEX CONNECT, OBEX DISCONNECT, link down. The
// link and the OBEX connection are separate layers, so the state passes through TRANS_CONNECTED
// once on the way up and once on the way down.
TEST_F(ObexSessionTest, ClientConnectsAndDisconnectsWithATarget) {
  uint8_t h = RegisterClient(5);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].first, Bytes(kPeer, kPeer + 6));
  EXPECT_EQ(opens[0].second, 5);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_CONNECTING);
  // The first open has not been reported yet; a second connect must not start another one.
  EXPECT_EQ(BT_obex_transport_connect(&h), OBEX_ERR_INVALID_STATE);

  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_TRANS_CONNECT_CFM);
  EXPECT_EQ(events[0].result, 0);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_CONNECTED);

  // DISCONNECT before CONNECT: nothing sent, no error.
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_DISCONNECT, nullptr, 0, 0, 0), 0);
  // The call above returned 0, so the empty write list is what proves that nothing went out.
  EXPECT_TRUE(writes.empty());

  const OBEX_HEADER target = TargetHeader();
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_CONNECT, &target, 1, 0, 0), 0);
  // CONNECT has seven fixed bytes before its headers: opcode, length, version 0x10, flags and the
  // sender's largest receive packet. Here the length is 7 + 19 = 26 = 0x001A, and the maximum is
  // 0x0600 = 1536.
  Bytes connect = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x06, 0x00};
  Bytes tb = TargetBytes();
  connect.insert(connect.end(), tb.begin(), tb.end());
  EXPECT_EQ(LastWrite(), connect);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECT_REQ);

  // A successful answer of 7 + 5 = 12 bytes that announces a peer maximum of 0x0320 = 800 and
  // assigns connection id 0x2A.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0,
          {0xA0, 0x00, 0x0C, 0x10, 0x00, 0x03, 0x20, 0xCB, 0x00, 0x00, 0x00, 0x2A});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_OBEX_CONNECT_CFM);
  EXPECT_EQ(events[1].result, 0xA0);
  // The user sees just the headers; the seven fixed bytes are consumed by the session.
  EXPECT_EQ(events[1].data, (Bytes{0xCB, 0x00, 0x00, 0x00, 0x2A}));
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECTED);
  uint16_t max = 0;
  ASSERT_EQ(BT_obex_get_max_length(&h, &max), 0);
  // The usable length is the peer's maximum less the opcode and the two length bytes: 800 - 3 =
  // 797.
  EXPECT_EQ(max, 0x0320 - 3);

  const OBEX_HEADER id = ConnectionId(0x2A);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_DISCONNECT, &id, 1, 0, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0x81, 0x00, 0x08, 0xCB, 0x00, 0x00, 0x00, 0x2A}));
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_DISCONNECT_REQ);
  // No new request while the DISCONNECT is outstanding.
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  // Still the CONNECT and the DISCONNECT. The GET returned 0 without being written, so a zero
  // return alone does not mean that a request is on its way.
  EXPECT_EQ(writes.size(), 2u);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x03});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event, OBEX_EVENT_OBEX_DISCONNECT_CFM);
  EXPECT_EQ(events[2].result, 0xA0);
  EXPECT_EQ(events[2].data, Bytes());
  // Ending the OBEX connection leaves the link up; taking that down is a separate call.
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_CONNECTED);

  ASSERT_EQ(BT_obex_transport_disconnect(&h), 0);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].server_channel, 5);
  // The session waits in this state until the transport reports CLOSE; the confirmation to the
  // user comes with that event and not with the call.
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_DISCONNECTING);
  Deliver(OBEX_LINK_EVENT_CLOSE, Link(5), 0);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].event, OBEX_EVENT_TRANS_DISCONNECT_CFM);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  // Hands in the completions for the recorded writes; the session's pending count has to be back
  // at zero after them.
  CompleteWrites();
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 0u);
}

// The server counterpart: the session reacts to the peer, reports an indication, and the user
// answers by calling BT_obex_send with opcode 0 and a response code.
TEST_F(ObexSessionTest, ServerAcceptsConnectsAndDisconnectsWithATarget) {
  uint8_t h = RegisterServer(7);
  // Registering a server starts listening at once; no transport_connect call is involved.
  ASSERT_EQ(accepts, std::vector<uint8_t>{7});
  const uint8_t phone[6] = {1, 2, 3, 4, 5, 6};
  Deliver(OBEX_LINK_EVENT_ACCEPT, Link(7, phone), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_TRANS_CONNECT_IND);
  uint8_t address[6] = {};
  // A server learns its peer's address from the ACCEPT event, so this must return the phone's
  // address and not the fixture's default peer.
  ASSERT_EQ(BT_obex_get_remote_address(&h, address), 0);
  EXPECT_EQ(Bytes(address, address + 6), Bytes(phone, phone + 6));

  // The phone announces a small maximum, 0x0200 = 512, so that it cannot be confused with the
  // server's own 0x0600 further down.
  Bytes connect = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x02, 0x00};
  Bytes tb = TargetBytes();
  connect.insert(connect.end(), tb.begin(), tb.end());
  Deliver(OBEX_LINK_EVENT_READ, Link(7, phone), 0, connect);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_OBEX_CONNECT_IND);
  EXPECT_EQ(events[1].data, tb);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECT_IND);

  // The user decodes the Target from the event data.
  Bytes data = events[1].data;
  OBEX_HEADER header{};
  uint16_t consumed = 0;
  // Event data starts directly at a header, so the decoder can be run over it without skipping
  // anything.
  ASSERT_EQ(
      BT_obex_get_next_header(data.data(), static_cast<uint16_t>(data.size()), &consumed, &header),
      0);
  EXPECT_EQ(header.hi, OBEX_HI_TARGET);
  EXPECT_EQ(std::memcmp(header.value, kMasTarget, 16), 0);

  const OBEX_HEADER id = ConnectionId(1);
  ASSERT_EQ(BT_obex_send(&h, 0, &id, 1, OBEX_RSP_SUCCESS, 0), 0);
  // A CONNECT answer repeats the seven-byte layout, making 7 + 5 = 12 bytes. The maximum in it is
  // the server's own 1536, not an echo of the phone's 512.
  EXPECT_EQ(LastWrite(),
            (Bytes{0xA0, 0x00, 0x0C, 0x10, 0x00, 0x06, 0x00, 0xCB, 0x00, 0x00, 0x00, 0x01}));
  // The answer must go to the link the request came from, both by channel and by address.
  EXPECT_EQ(writes.back().link.server_channel, 7);
  EXPECT_EQ(Bytes(writes.back().link.address, writes.back().link.address + 6),
            Bytes(phone, phone + 6));
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECTED);
  uint16_t max = 0;
  ASSERT_EQ(BT_obex_get_max_length(&h, &max), 0);
  // What the server may send is bound by the phone's figure: 512 - 3 = 509.
  EXPECT_EQ(max, 0x200 - 3);

  Deliver(OBEX_LINK_EVENT_READ, Link(7, phone), 0,
          {0x81, 0x00, 0x08, 0xCB, 0x00, 0x00, 0x00, 0x01});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event, OBEX_EVENT_OBEX_DISCONNECT_IND);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_DISCONNECT_IND);
  ASSERT_EQ(BT_obex_send(&h, 0, nullptr, 0, OBEX_RSP_SUCCESS, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0xA0, 0x00, 0x03}));
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_CONNECTED);

  // The phone leaves; the server listens again.
  Deliver(OBEX_LINK_EVENT_RESET, Link(7, phone), 0);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].event, OBEX_EVENT_TRANS_DISCONNECT_IND);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  // One entry comes from the registration and one from the lost link: the session arms its accept
  // again without any call from the user.
  EXPECT_EQ(accepts, (std::vector<uint8_t>{7, 7}));
  CompleteWrites();
}

// Fetches 1800 body bytes as three GET requests, with each answer cut into several reads. It
// covers both levels of splitting: an object over several packets, and a packet over several
// transport reads.
TEST_F(ObexSessionTest, ClientGetAcrossSeveralPacketsAndReads) {
  uint8_t h = ConnectedClient(0x0400);
  static const char kType[] = "x-bt/MAP-msg-listing";
  OBEX_HEADER headers[2] = {ConnectionId(1), {}};
  headers[1].value = reinterpret_cast<uint8_t*>(const_cast<char*>(kType));
  // sizeof counts the terminating zero, which is part of a Type value: 20 characters give a length
  // of 21.
  headers[1].length = sizeof(kType);
  headers[1].hi = OBEX_HI_TYPE;

  Bytes body;
  for (int part = 0; part < 3; ++part) {
    // The first request carries both headers. The later ones pass a count of 1 and so send just
    // the connection id from the front of the same array.
    ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, part == 0 ? headers : headers,
                           part == 0 ? 2 : 1, 0, 0),
              0);
    EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_GET_REQ);
    // Each answer carries 600 body bytes and arrives in pieces of 250.
    const bool last = part == 2;
    // Continue (0x90) goes with a Body header (0x48), and the final success (0xA0) with
    // End-of-Body (0x49). The zeros are length bytes that are filled in once the size is known.
    Bytes packet = {static_cast<uint8_t>(last ? 0xA0 : 0x90), 0, 0,
                    static_cast<uint8_t>(last ? 0x49 : 0x48), 0, 0};
    const uint16_t value = 600;
    // The pattern starts at part * 7, so the parts begin with 0, 7 and 14, and a lost, repeated or
    // swapped part would show in the joined body.
    for (uint16_t i = 0; i < value; ++i) packet.push_back(static_cast<uint8_t>(part * 7 + i));
    // The packet is 6 + 600 = 606 bytes (0x025E), and its header length is 600 + 3 = 603 (0x025B).
    packet[1] = static_cast<uint8_t>(packet.size() >> 8);
    packet[2] = static_cast<uint8_t>(packet.size());
    packet[4] = static_cast<uint8_t>((value + 3) >> 8);
    packet[5] = static_cast<uint8_t>(value + 3);
    // Cuts the 606 bytes into reads of 250, 250 and 106. The first read already contains the
    // packet length, which tells the session how much it still has to collect.
    for (size_t offset = 0; offset < packet.size(); offset += 250) {
      const size_t end = std::min(packet.size(), offset + 250);
      Deliver(OBEX_LINK_EVENT_READ, Link(5), 0,
              Bytes(packet.begin() + static_cast<long>(offset),
                    packet.begin() + static_cast<long>(end)));
    }
    // One event per answer, not per read: the two incomplete reads of each packet must not have
    // reached the user.
    ASSERT_EQ(events.size(), static_cast<size_t>(part + 1));
    const UserEvent& ev = events.back();
    EXPECT_EQ(ev.event,
              last ? OBEX_EVENT_GET_FINAL_SUCCESS_CFM : OBEX_EVENT_GET_FINAL_CONTINUE_CFM);
    EXPECT_EQ(ev.result, last ? 0xA0 : 0x90);
    // Works on a copy because ev is a const reference and the test passes the decoder a writable
    // buffer.
    Bytes data = ev.data;
    OBEX_HEADER got{};
    uint16_t consumed = 0;
    ASSERT_EQ(
        BT_obex_get_next_header(data.data(), static_cast<uint16_t>(data.size()), &consumed, &got),
        0);
    EXPECT_EQ(got.length, value);
    body.insert(body.end(), got.value, got.value + got.length);
    // The session is back in CONNECTED even after a continue answer, which is what lets the next
    // round of the loop send its GET.
    EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECTED);
  }
  EXPECT_EQ(body.size(), 1800u);
  // Index 600 is the first byte of the second part, 1 * 7 + 0 = 7, so the parts were joined in
  // order and without a gap.
  EXPECT_EQ(body[600], 7);
  CompleteWrites();
}

// Checks that the session has finished with an answer before it calls the user. If it were still
// in GET_REQ during the callback, the nested GET would not be written and the second answer would
// have no request to belong to.
TEST_F(ObexSessionTest, NextRequestFromInsideTheCallback) {
  uint8_t h = ConnectedClient();
  int continues = 0;
  on_event = [&](const UserEvent& ev) {
    if (ev.event == OBEX_EVENT_GET_FINAL_CONTINUE_CFM) {
      ++continues;
      // BT_obex_send takes a pointer to the handle, and ev is const, so the handle is copied
      // first.
      uint8_t handle = ev.handle;
      EXPECT_EQ(BT_obex_send(&handle, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
    }
  };
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  // Two answers in one read: the second is taken by the request sent from
  // inside the first one's callback.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0x90, 0x00, 0x03, 0xA0, 0x00, 0x03});
  EXPECT_EQ(continues, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_GET_FINAL_SUCCESS_CFM);
  // The count matters more than the nested call's return value, since a request made at the wrong
  // time can return 0 without being written.
  EXPECT_EQ(writes.size(), 2u);
  CompleteWrites();
}

// Sends an object in two PUT packets as a client, then receives a single-packet PUT as a server.
// The final form of the opcode selects a different event in both roles.
TEST_F(ObexSessionTest, ClientPutAndServerPut) {
  uint8_t c = ConnectedClient(0x0400, 5);
  static uint8_t body[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  OBEX_HEADER part{};
  part.value = body;
  part.length = 5;
  part.hi = OBEX_HI_BODY;
  ASSERT_EQ(BT_obex_send(&c, OBEX_OPCODE_PUT, &part, 1, 0, 0), 0);
  // The Body header takes 3 + 5 = 8 bytes and the packet 3 + 8 = 11 = 0x000B.
  EXPECT_EQ(LastWrite(), (Bytes{0x02, 0x00, 0x0B, 0x48, 0x00, 0x08, 1, 2, 3, 4, 5}));
  EXPECT_EQ(BT_obex_get_session_state(c), OBEX_STATE_PUT_REQ);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0x90, 0x00, 0x03});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_PUT_CFM);
  EXPECT_EQ(events[0].result, 0x90);
  // The second half of the same array; length stays 5, and End-of-Body marks the object as
  // complete.
  part.value = body + 5;
  part.hi = OBEX_HI_END_OF_BODY;
  ASSERT_EQ(BT_obex_send(&c, OBEX_OPCODE_PUT_FINAL, &part, 1, 0, 0), 0);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x03});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_PUT_FINAL_CFM);
  EXPECT_EQ(events[1].result, 0xA0);
  EXPECT_EQ(BT_obex_get_session_state(c), OBEX_STATE_CONNECTED);
  CompleteWrites();
  // The client session stays registered on channel 5. Clearing the records lets the server half
  // count from zero.
  events.clear();
  writes.clear();

  uint8_t s = ConnectedServer(7);
  Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, {0x82, 0x00, 0x08, 0x49, 0x00, 0x05, 'h', 'i'});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_PUT_FINAL_IND);
  EXPECT_EQ(BT_obex_get_session_state(s), OBEX_STATE_PUT_IND);
  // A response is the only thing a server may send now.
  EXPECT_EQ(BT_obex_transport_connect(&s), OBEX_ERR_INVALID_STATE);
  ASSERT_EQ(BT_obex_send(&s, 0, nullptr, 0, OBEX_RSP_SUCCESS, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0xA0, 0x00, 0x03}));
  // The answer uses up the request, which is why the same call is refused right afterwards.
  EXPECT_EQ(BT_obex_get_session_state(s), OBEX_STATE_CONNECTED);
  // No response without a request.
  EXPECT_EQ(BT_obex_send(&s, 0, nullptr, 0, OBEX_RSP_SUCCESS, 0), OBEX_ERR_INVALID_STATE);
  CompleteWrites();
}

// Uses one expected packet twice: as the output the client must produce, and then as the input
// that the server must understand.
TEST_F(ObexSessionTest, SetPathInBothRoles) {
  uint8_t c = ConnectedClient(0x0400, 5);
  static const char kName[] = "telecom";
  OBEX_HEADER name{};
  name.value = reinterpret_cast<uint8_t*>(const_cast<char*>(kName));
  name.length = sizeof(kName);
  name.hi = OBEX_HI_NAME;
  ASSERT_EQ(BT_obex_send(&c, OBEX_OPCODE_SETPATH, &name, 1, 0, OBEX_SETPATH_NO_CREATE), 0);
  // SETPATH has two more fixed bytes, flags and constants, so its headers begin at offset 5. The
  // name is passed as 8 single-byte characters including the zero and goes out as 16 bytes: the
  // header is 3 + 16 = 19 = 0x13 and the packet 5 + 19 = 24 = 0x18.
  Bytes expected = {0x85, 0x00, 0x18, 0x02, 0x00, 0x01, 0x00, 0x13};
  // Iterating over the array includes its terminating zero, so the expected bytes end in a
  // two-byte zero as well.
  for (char ch : kName) {
    expected.push_back(0);
    expected.push_back(static_cast<uint8_t>(ch));
  }
  EXPECT_EQ(LastWrite(), expected);
  EXPECT_EQ(BT_obex_get_session_state(c), OBEX_STATE_SETPATH_REQ);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x03});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_SETPATH_CFM);
  EXPECT_EQ(events[0].result, 0xA0);
  EXPECT_EQ(BT_obex_get_session_state(c), OBEX_STATE_CONNECTED);
  CompleteWrites();
  events.clear();
  writes.clear();

  uint8_t s = ConnectedServer(7);
  Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, expected);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_SETPATH_IND);
  // Flags and constants are stripped along with the opcode and length. The name itself is handed
  // over in its two-byte form, not converted back.
  EXPECT_EQ(events[0].data, Bytes(expected.begin() + 5, expected.end()));
  // A refusal chosen by the user, 0xC4 (Not Found), is sent unchanged and does not end the OBEX
  // connection.
  ASSERT_EQ(BT_obex_send(&s, 0, nullptr, 0, 0xC4, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0xC4, 0x00, 0x03}));
  EXPECT_EQ(BT_obex_get_session_state(s), OBEX_STATE_CONNECTED);
  CompleteWrites();
}

// ABORT may be sent while a request is outstanding, unlike a second GET or PUT. Its confirmation
// has to name the operation that it stopped, so the session must remember which one was running.
TEST_F(ObexSessionTest, AbortInTheMiddleOfAGet) {
  uint8_t h = ConnectedClient();
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0x90, 0x00, 0x08, 0x48, 0x00, 0x05, 'a', 'b'});
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  const OBEX_HEADER id = ConnectionId(1);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_ABORT, &id, 1, 0, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0xFF, 0x00, 0x08, 0xCB, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_ABORT_REQ);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x03});
  // One event for the first answer and one for the abort: the GET that was cut off gets no
  // confirmation of its own.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_GET_ABORT_CFM);
  EXPECT_EQ(events[1].result, 0xA0);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECTED);

  // The same during a PUT gives the PUT's abort confirmation.
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, nullptr, 0, 0, 0), 0);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_ABORT, nullptr, 0, 0, 0), 0);
  // A refused ABORT is still reported as an abort confirmation, with the peer's code passed
  // through as the result.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xC3, 0x00, 0x03});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event, OBEX_EVENT_PUT_ABORT_CFM);
  EXPECT_EQ(events[2].result, 0xC3);
  CompleteWrites();
  events.clear();
  writes.clear();

  // Server side: ABORT after a GET answered with continue.
  uint8_t s = ConnectedServer(7);
  Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, {0x83, 0x00, 0x03});
  // Continue leaves the GET unfinished, so the ABORT that follows has an operation to refer to.
  ASSERT_EQ(BT_obex_send(&s, 0, nullptr, 0, OBEX_RSP_CONTINUE, 0), 0);
  Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, {0xFF, 0x00, 0x03});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_GET_ABORT_IND);
  EXPECT_EQ(BT_obex_get_session_state(s), OBEX_STATE_ABORT_IND);
  ASSERT_EQ(BT_obex_send(&s, 0, nullptr, 0, OBEX_RSP_SUCCESS, 0), 0);
  EXPECT_EQ(LastWrite(), (Bytes{0xA0, 0x00, 0x03}));
  EXPECT_EQ(BT_obex_get_session_state(s), OBEX_STATE_CONNECTED);
  CompleteWrites();
}

// A refused CONNECT, whoever refuses it, ends in TRANS_CONNECTED with the link still up. The
// client half relies on that by sending CONNECT again twice on the same link.
TEST_F(ObexSessionTest, ConnectRefusals) {
  // The phone forbids the connection.
  uint8_t c = RegisterClient(5);
  ASSERT_EQ(BT_obex_transport_connect(&c), 0);
  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0);
  ASSERT_EQ(BT_obex_send(&c, OBEX_OPCODE_CONNECT, nullptr, 0, 0, 0), 0);
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xC3, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, OBEX_EVENT_OBEX_CONNECT_CFM);
  EXPECT_EQ(events[1].result, 0xC3);
  EXPECT_EQ(BT_obex_get_session_state(c), OBEX_STATE_TRANS_CONNECTED);

  // A success whose maximum is below 255 is a refusal too.
  ASSERT_EQ(BT_obex_send(&c, OBEX_OPCODE_CONNECT, nullptr, 0, 0, 0), 0);
  // 0x00FE is 254, one below the limit. The peer said success, but the user must see BAD_REQUEST
  // instead of the 0xA0 that was received.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x07, 0x10, 0x00, 0x00, 0xFE});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].result, OBEX_RSP_BAD_REQUEST);
  EXPECT_EQ(BT_obex_get_session_state(c), OBEX_STATE_TRANS_CONNECTED);
  uint16_t max = 0;
  ASSERT_EQ(BT_obex_get_max_length(&c, &max), 0);
  EXPECT_EQ(max, 0x400 - 3);  // from the first answer; 0xFE was not taken

  // So is an answer too short to hold its fields.
  ASSERT_EQ(BT_obex_send(&c, OBEX_OPCODE_CONNECT, nullptr, 0, 0, 0), 0);
  // A CONNECT answer needs seven bytes for its fixed fields and this one ends after three, so
  // there is no maximum to read.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x03});
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].event, OBEX_EVENT_OBEX_CONNECT_CFM);
  EXPECT_EQ(events[3].result, OBEX_RSP_BAD_REQUEST);
  EXPECT_EQ(BT_obex_get_session_state(c), OBEX_STATE_TRANS_CONNECTED);
  CompleteWrites();
  events.clear();
  writes.clear();

  // A server user refuses a CONNECT.
  uint8_t s = RegisterServer(7);
  Deliver(OBEX_LINK_EVENT_ACCEPT, Link(7), 0);
  Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, {0x80, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00});
  ASSERT_EQ(BT_obex_send(&s, 0, nullptr, 0, OBEX_RSP_FORBIDDEN, 0), 0);
  // Even a refusal keeps the CONNECT layout, so it is seven bytes long and still announces the
  // server's own maximum.
  EXPECT_EQ(LastWrite(), (Bytes{0xC3, 0x00, 0x07, 0x10, 0x00, 0x06, 0x00}));
  EXPECT_EQ(BT_obex_get_session_state(s), OBEX_STATE_TRANS_CONNECTED);
  CompleteWrites();
}

// A packet the server receives, what it answers, and where it ends up.
struct ServerCase {
  // Shown through SCOPED_TRACE, so that a failure inside the loop names its row.
  const char* name;
  bool connected;  // OBEX connection made before the packet
  Bytes packet;
  Bytes answer;  // empty: nothing written
  bool closes;   // the link is ended
  uint32_t state;
  // Malformed packets are handled without telling the user. Well-formed requests that arrive in
  // the wrong state are answered and also reported as OBEX_EVENT_ERROR_IND.
  uint8_t event;  // user event, 0 for none
};

// Runs each row against a freshly registered server on channel 7, then proves that the session is
// still usable or has closed properly, and frees it. A row must leave nothing behind, because the
// next one uses the same channel and the same records.
TEST_F(ObexSessionTest, MalformedAndStrayPacketsAtTheServer) {
  // The rows fall into groups. An opcode the server does not know gets 0xD1 and the session
  // carries on. A bad length field closes the link without an answer, because the start of the
  // next packet can no longer be found; 0x0601 is 1537, one more than the local 1536. Short or
  // ill-timed requests get 0xC0, in the seven-byte form when the request was a CONNECT.
  const ServerCase cases[] = {
      {"unknown opcode",
       true,
       {0x84, 0x00, 0x03},
       {0xD1, 0x00, 0x03},
       false,
       OBEX_STATE_CONNECTED,
       0},
      {"response code as request",
       true,
       {0xA0, 0x00, 0x03},
       {0xD1, 0x00, 0x03},
       false,
       OBEX_STATE_CONNECTED,
       0},
      {"length field below 3",
       true,
       {0x82, 0x00, 0x02},
       {},
       true,
       OBEX_STATE_TRANS_DISCONNECTING,
       0},
      {"length field zero",
       true,
       {0x02, 0x00, 0x00, 0x00},
       {},
       true,
       OBEX_STATE_TRANS_DISCONNECTING,
       0},
      {"beyond the local maximum",
       true,
       {0x02, 0x06, 0x01},
       {},
       true,
       OBEX_STATE_TRANS_DISCONNECTING,
       0},
      {"connect too short",
       false,
       {0x80, 0x00, 0x05, 0x10, 0x00},
       {0xC0, 0x00, 0x07, 0x10, 0x00, 0x06, 0x00},
       false,
       OBEX_STATE_TRANS_CONNECTED,
       0},
      {"connect maximum below 255",
       false,
       {0x80, 0x00, 0x07, 0x10, 0x00, 0x00, 0xFE},
       {0xC0, 0x00, 0x07, 0x10, 0x00, 0x06, 0x00},
       false,
       OBEX_STATE_TRANS_CONNECTED,
       0},
      {"setpath too short",
       true,
       {0x85, 0x00, 0x04, 0x00},
       {0xC0, 0x00, 0x03},
       false,
       OBEX_STATE_CONNECTED,
       0},
      {"put before connect",
       false,
       {0x82, 0x00, 0x03},
       {0xC0, 0x00, 0x03},
       false,
       OBEX_STATE_TRANS_CONNECTED,
       OBEX_EVENT_ERROR_IND},
      {"second connect",
       true,
       {0x80, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00},
       {0xC0, 0x00, 0x07, 0x10, 0x00, 0x06, 0x00},
       false,
       OBEX_STATE_CONNECTED,
       OBEX_EVENT_ERROR_IND},
      {"abort before connect",
       false,
       {0xFF, 0x00, 0x03},
       {0xC0, 0x00, 0x03},
       false,
       OBEX_STATE_TRANS_CONNECTED,
       OBEX_EVENT_ERROR_IND},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t h;
    if (c.connected) {
      h = ConnectedServer(7);
    } else {
      h = RegisterServer(7);
      Deliver(OBEX_LINK_EVENT_ACCEPT, Link(7), 0);
      // Drops the link-up indication, so that the event checks below see just the row's packet.
      events.clear();
    }
    closes.clear();
    Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, c.packet);
    if (c.answer.empty()) {
      EXPECT_TRUE(writes.empty());
    } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(LastWrite(), c.answer);
    }
    EXPECT_EQ(closes.size(), c.closes ? 1u : 0u);
    EXPECT_EQ(BT_obex_get_session_state(h), c.state);
    if (c.event == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, c.event);
    }
    CompleteWrites();
    writes.clear();
    events.clear();
    if (!c.closes) {
      // Still in service: a well-formed request is taken.
      if (c.state == OBEX_STATE_CONNECTED) {
        // A GET proves that the row's packet left no bytes behind that would shift the start of
        // this one.
        Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, {0x83, 0x00, 0x03});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, OBEX_EVENT_GET_FINAL_IND);
      } else {
        // Without an OBEX connection, CONNECT is the request that a server in this state can take.
        Deliver(OBEX_LINK_EVENT_READ, Link(7), 0, {0x80, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, OBEX_EVENT_OBEX_CONNECT_IND);
      }
    } else {
      // The close was begun by the session itself, yet the server still returns to listening once
      // the transport reports the end.
      Deliver(OBEX_LINK_EVENT_CLOSE, Link(7), 0);
      EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
      EXPECT_EQ(accepts.back(), 7);
    }
    events.clear();
    ASSERT_EQ(BT_obex_unregister(&h), 0);
    // A session with a live link keeps its slot until the link's end is reported, while an idle
    // one is already free here. The CLOSE is therefore delivered just for the first kind.
    if (BT_obex_get_session_state(h) != 0) Deliver(OBEX_LINK_EVENT_CLOSE, Link(7), 0);
    EXPECT_EQ(BT_obex_get_session_state(h), 0u);
    // After unregistering, even the link's end must not reach the user.
    EXPECT_TRUE(events.empty());
    closes.clear();
    writes.clear();
  }
}

// What a client does with input it did not ask for. It reports a stray response but neither
// answers it nor closes the link.
TEST_F(ObexSessionTest, StrayPacketsAtTheClient) {
  uint8_t h = ConnectedClient();
  // A response with nothing outstanding: event 255, the state stays.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x03});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_ERROR_IND);
  EXPECT_EQ(events[0].data, Bytes{OBEX_OPCODE_CONNECT});
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECTED);
  EXPECT_TRUE(writes.empty());
  // A packet with a malformed header is handed over; the decoder refuses it.
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  // The packet length, 6, matches the bytes delivered, so the framing is in order. The fault is
  // inside: the Body header claims 9 bytes where only 3 are left, and finding that is left to the
  // decoder that the user calls.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x06, 0x48, 0x00, 0x09});
  ASSERT_EQ(events.size(), 2u);
  Bytes data = events[1].data;
  OBEX_HEADER header{};
  uint16_t consumed = 0;
  EXPECT_EQ(
      BT_obex_get_next_header(data.data(), static_cast<uint16_t>(data.size()), &consumed, &header),
      OBEX_ERR_MALFORMED_HEADER);
  // An event for a link nobody owns.
  EXPECT_EQ(Deliver(OBEX_LINK_EVENT_READ, Link(9), 0, {0xA0, 0x00, 0x03}), OBEX_ERR_NO_SESSION);
  // An event code the session does not know is ignored on an owned link and returns 0, in contrast
  // to the missing session above.
  EXPECT_EQ(Deliver(99, Link(5), 0), 0);
  CompleteWrites();
}

// An open in progress cannot be dropped, since its result is still to come. The unregister
// therefore succeeds at once, but the slot stays taken until that result arrives.
TEST_F(ObexSessionTest, UnregisterWhileTheTransportConnects) {
  // The open succeeds after the unregister: the link is closed and the
  // session ends free, and the user hears nothing more.
  uint8_t h = RegisterClient(5);
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  ASSERT_EQ(BT_obex_unregister(&h), 0);
  // Not free yet: a new registration must not receive this slot while the old open may still
  // report to it.
  EXPECT_NE(BT_obex_get_session_state(h), 0u);
  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_DISCONNECTING);
  Deliver(OBEX_LINK_EVENT_CLOSE, Link(5), 0);
  EXPECT_EQ(BT_obex_get_session_state(h), 0u);
  EXPECT_TRUE(events.empty());

  // The open fails after the unregister: freed at once.
  h = RegisterClient(5);
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  ASSERT_EQ(BT_obex_unregister(&h), 0);
  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0xFFFF);
  EXPECT_EQ(BT_obex_get_session_state(h), 0u);
  EXPECT_TRUE(events.empty());
}

// Unregistering does different work in each state: an idle client is just freed, a listening
// server has its accept cancelled, and a connected client has its link closed first.
TEST_F(ObexSessionTest, UnregisterOfIdleConnectedAndListeningSessions) {
  uint8_t c = RegisterClient(5);
  ASSERT_EQ(BT_obex_unregister(&c), 0);
  EXPECT_EQ(BT_obex_get_session_state(c), 0u);
  EXPECT_TRUE(closes.empty());

  uint8_t s = RegisterServer(7);
  ASSERT_EQ(BT_obex_unregister(&s), 0);
  EXPECT_EQ(accept_cancels, std::vector<uint8_t>{7});
  EXPECT_EQ(BT_obex_get_session_state(s), 0u);
  // The cancelled accept's report finds nobody.
  EXPECT_EQ(Deliver(OBEX_LINK_EVENT_ACCEPT, Link(7), 0x2651), OBEX_ERR_NO_SESSION);

  c = ConnectedClient();
  ASSERT_EQ(BT_obex_send(&c, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  ASSERT_EQ(BT_obex_unregister(&c), 0);
  ASSERT_EQ(closes.size(), 1u);
  // Bytes still arriving and the link's end reach nobody.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x03});
  Deliver(OBEX_LINK_EVENT_CLOSE, Link(5), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(BT_obex_get_session_state(c), 0u);
  // A write completion after the reset still finds its block's owner gone
  // and frees nothing twice.
  EXPECT_EQ(Deliver(OBEX_LINK_EVENT_WRITE, Link(5), 0, {1, 2, 3}), OBEX_ERR_NO_SESSION);
}

// Failures at each stage of the link: refused at the call, reported later, lost in mid-request,
// and on the listening side.
TEST_F(ObexSessionTest, TransportFailuresAndLosses) {
  uint8_t h = RegisterClient(5);
  // The transport refuses the open itself. The caller gets that code as the return value, and no
  // event follows, as the event count after the next attempt shows.
  open_result = 0xFFFF;
  EXPECT_EQ(BT_obex_transport_connect(&h), 0xFFFF);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  open_result = 0;
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  // Here the call succeeded and the failure comes later, so it is reported as a confirmation that
  // carries the transport's code.
  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0xFFFF);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_TRANS_CONNECT_CFM);
  EXPECT_EQ(events[0].result, 0xFFFF);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  EXPECT_EQ(BT_obex_transport_disconnect(&h), OBEX_ERR_INVALID_STATE);
  ASSERT_EQ(BT_obex_unregister(&h), 0);
  events.clear();

  // The link is lost while a GET is outstanding; a half-received packet
  // does not leak into the next link.
  h = ConnectedClient();
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
  // Announces 16 bytes but delivers 4, which leaves the session in the middle of a packet when the
  // link drops.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x10, 0x48});
  Deliver(OBEX_LINK_EVENT_RESET, Link(5), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_TRANS_DISCONNECT_IND);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  Deliver(OBEX_LINK_EVENT_OPEN, Link(5), 0);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_CONNECT, nullptr, 0, 0, 0), 0);
  // If the 4 old bytes were kept, these 7 would be appended to them, giving 11 of the 16
  // announced, and no confirmation would come.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event, OBEX_EVENT_OBEX_CONNECT_CFM);
  EXPECT_EQ(events[2].result, 0xA0);
  CompleteWrites();

  // A server whose accept fails is told so.
  events.clear();
  uint8_t s = RegisterServer(9);
  Deliver(OBEX_LINK_EVENT_ACCEPT, Link(9), 0x2651);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, OBEX_EVENT_TRANS_ACCEPT_FAIL_IND);
  EXPECT_EQ(BT_obex_get_session_state(s), OBEX_STATE_IDLE);
  // Now arming the accept fails during registration, and the transport's code comes back from
  // BT_obex_register itself.
  accept_result = 0xFFFF;
  uint8_t other = 0;
  OBEX_REGISTER_PARAMS params{};
  params.server_channel = 10;
  params.max_rx_packet_length = 1536;
  params.callback = Callback;
  EXPECT_EQ(BT_obex_register(&other, &params, OBEX_ROLE_SERVER), 0xFFFF);
}

// Provokes one refusal after another with tracing on and checks the captured text. Changing the
// wording of a trace in the sessions breaks this test.
TEST_F(ObexSessionTest, TracesOfRefusals) {
  plat::debug_output::Capture trace;
  BT_debug_register_provider();
  BT_debug_enable(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_OBEX | BT_DEBUG_FLAG_OS);
  OBEX_REGISTER_PARAMS params{};
  params.server_channel = 31;
  params.max_rx_packet_length = 1536;
  params.callback = Callback;
  uint8_t h = 0;
  EXPECT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), OBEX_ERR_INVALID_PARAM);
  // Connecting after tracing was enabled is deliberate: the handler trace checked last comes from
  // this CONNECT's answer. The peer maximum of 300 sets up the next refusal.
  h = ConnectedClient(300);
  static uint8_t body[400] = {};
  OBEX_HEADER header{};
  header.value = body;
  header.length = 400;
  header.hi = OBEX_HI_BODY;
  // 3 bytes of packet header, 3 of Body header and 400 of data make 406, more than the peer's 300.
  EXPECT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, &header, 1, 0, 0), OBEX_ERR_PACKET_TOO_LARGE);
  Deliver(OBEX_LINK_EVENT_READ, Link(9), 0, {0xA0, 0x00, 0x03});
  // The length field 0x0601 is 1537, one above the registered 1536, so the link is closed. That
  // yields both the size trace and the close trace.
  Deliver(OBEX_LINK_EVENT_READ, Link(5), 0, {0xA0, 0x06, 0x01});
  BT_debug_disable();
  EXPECT_TRUE(trace.Contains("[OBEX] OBEX: Invalid Input Parameters\n"));
  EXPECT_TRUE(trace.Contains("[OBEX] Packet size exceeds Peer Rx size.\n"));
  EXPECT_TRUE(trace.Contains("[OBEX] Unable to locate the OBEX Session\n"));
  EXPECT_TRUE(
      trace.Contains("[OBEX] Rxd OBEX Packet len 1537 larger than Maximum Received Size 1536\n"));
  EXPECT_TRUE(trace.Contains("[OBEX] Initiate RFCOMM Close\n"));
  EXPECT_TRUE(trace.Contains("[OBEX]: >>> se_obex_connect_rsp_handler"));
}

// A server whose accept fails for any reason but its cancel listens again a
// little later (on the stack's timer), and a phone's connection then comes
// up; a cancelled accept stays cancelled.
std::atomic<uint32_t> g_retry_now{1000};
// The clock handed to the timer, counted in seconds. The value is atomic because code on the write
// task's thread may read it while the test moves it forward.
uint32_t RetryNow(void*) { return g_retry_now.load(); }

// Adds a running write task and a timer on a hand-moved clock, because the accept retry is a timer
// callback that runs on the write task.
class ObexAcceptRetryTest : public ObexFixture {
 protected:
  // The write task comes up before the timer, whose callbacks run on it, and the clock is replaced
  // before the timer is initialised.
  void SetUp() override {
    ObexFixture::SetUp();
    ASSERT_EQ(BT_write_task_init(), 0);
    ASSERT_EQ(BT_write_task_bt_on(), 0);
    BT_timer_set_clock(RetryNow, nullptr);
    BT_timer_init();
    BT_timer_bt_on();
  }
  // The reverse order: the timer stops first, so it queues no more callbacks for a task that is
  // shutting down, and the clock is put back once nothing uses it.
  void TearDown() override {
    BT_timer_shutdown();
    BT_write_task_shutdown();
    BT_timer_set_clock(nullptr, nullptr);
    ObexFixture::TearDown();
  }
  // Lets the retry's delay pass and waits until the write task has run
  // what fell due (a marker queued behind the timer callbacks has run).
  void PassRetryDelay() {
    // Moves the clock by exactly the retry delay, so whatever was armed at the current time falls
    // due at the tick that follows.
    g_retry_now += OBEX_ACCEPT_RETRY_SECONDS;
    BT_timer_tick();
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    // The task copies the bytes it is given, and a promise cannot be copied that way. The test
    // therefore queues the address of the promise, which stays alive on this stack frame during
    // the wait.
    std::promise<void>* slot = &ran;
    ASSERT_EQ(BT_write_task_enqueue(
                  0,
                  [](void* data, uint16_t) {
                    // The task's copy of the pointer need not be aligned.
                    std::promise<void>* marker = nullptr;
                    std::memcpy(&marker, data, sizeof(marker));
                    marker->set_value();
                  },
                  &slot, sizeof(slot)),
              0);
    // The limit turns a stuck write task into a test failure instead of an endless wait.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
};

TEST_F(ObexAcceptRetryTest, AFailedAcceptListensAgainAndTheNextConnectionComesUp) {
  struct Case {
    uint16_t failure;
    uint8_t channel;  // one server each
    bool listens_again;
  };
  // The first two codes are ordinary failures and must lead to a retry. 0x2651 is the code a
  // cancelled accept reports, and it must not.
  const Case cases[] = {{0xFFFF, 7, true}, {0x2B01, 8, true}, {0x2651, 9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    // Servers from earlier rows stay registered on their own channels, so the records are cleared
    // to count just this row's.
    accepts.clear();
    events.clear();
    const uint8_t h = RegisterServer(c.channel);
    Deliver(OBEX_LINK_EVENT_ACCEPT, Link(c.channel), c.failure);
    EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
    PassRetryDelay();
    // One entry is from the registration, and a second appears only if the retry ran: {7, 7} for
    // the first row, but just {9} for the cancelled one.
    EXPECT_EQ(accepts, std::vector<uint8_t>(c.listens_again ? 2 : 1, c.channel));
    if (!c.listens_again) continue;
    // The phone's link and CONNECT now come through.
    const uint8_t phone[6] = {1, 2, 3, 4, 5, c.channel};
    Deliver(OBEX_LINK_EVENT_ACCEPT, Link(c.channel, phone), 0);
    Bytes connect = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x02, 0x00};
    const Bytes tb = TargetBytes();
    connect.insert(connect.end(), tb.begin(), tb.end());
    Deliver(OBEX_LINK_EVENT_READ, Link(c.channel, phone), 0, connect);
    // The first event is the accept failure reported before the retry; the other two belong to the
    // new connection.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].event, OBEX_EVENT_TRANS_CONNECT_IND);
    EXPECT_EQ(events[2].event, OBEX_EVENT_OBEX_CONNECT_IND);
    EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_CONNECT_IND);
    // A later pass of the clock arms nothing more.
    PassRetryDelay();
    EXPECT_EQ(accepts.size(), 2u);
  }
}

// Covers a retry that fails in its turn: the session must keep trying on later passes, and stop
// once an accept is armed.
TEST_F(ObexAcceptRetryTest, AnAcceptThatCannotBeArmedIsTriedAgainOnTheNextPass) {
  const uint8_t h = RegisterServer(7);
  // Set after the registration, so that the first accept succeeds and just the retries are
  // refused.
  accept_result = 0xFFFF;
  Deliver(OBEX_LINK_EVENT_ACCEPT, Link(7), 0xFFFF);
  PassRetryDelay();
  // The fixture counts the attempt although it was refused: one from registering, one from the
  // failed retry.
  EXPECT_EQ(accepts.size(), 2u);
  accept_result = 0;
  PassRetryDelay();
  EXPECT_EQ(accepts.size(), 3u);
  PassRetryDelay();
  // The accept from the previous pass is armed and still waiting, so another delay adds no
  // attempt.
  EXPECT_EQ(accepts.size(), 3u);
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
}

}  // namespace
}  // namespace obex_test
