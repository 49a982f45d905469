// The OBEX engine over the RFCOMM layer and the simulated air: a client
// session talks to an in-memory phone that plays an OBEX server, and a
// server session answers an in-memory phone that plays an OBEX client. User
// callbacks run on the RFCOMM layer's threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/debug_output.h"
#include "platform/sim/bt_air.h"
#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/obex/bt_obex_transport.h"
#include "private/protocols/obex/obex_air_test_link.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "private/protocols/sm/bt_fsm.h"

namespace {

namespace air = plat::bt_air;
using obex_air_test::ReadPacket;
using obex_air_test::SendBytes;
using plat::bt::Address;
using Bytes = std::vector<uint8_t>;

// Runs OBEX sessions over the RFCOMM layer and a simulated radio, with an in-memory phone at the
// other end. The test thread drives the session through BT_obex calls and plays the phone with
// ReadPacket and SendBytes, while engine events come in on RFCOMM threads through Callback and
// into the Recorder that g_recorder points to. WaitFor ties the two sides together: a test waits
// for the event that ends a step before it checks the outcome. SetUp and TearDown build and
// dismantle the engine, the layer and the simulated world around each test.
constexpr Address kRadio = 0x0000C0FFEE000001ULL;
constexpr Address kPhone = 0x0000112233445566ULL;
// An event that never comes fails its test after this time instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);
const uint8_t kTarget[16] = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                             0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// Owns a copy of the event's bytes, because the engine's buffer need not outlast the callback.
struct Received {
  uint8_t handle;
  uint16_t result;
  uint8_t event;
  Bytes data;
};

// Events of the engine, recorded on the RFCOMM threads.
class Recorder {
 public:
  // The hook runs without the lock, since it calls into the engine and a further event would lock
  // the same non-recursive mutex. It runs before the event is stored, so once WaitFor returns, the
  // hook for that event has finished.
  void Add(const Received& r) {
    std::function<void(const Received&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(r);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(r);
    changed_.notify_all();
  }
  // Waits for the n-th (1-based) event of the kind and returns it.
  bool WaitFor(uint8_t event, Received* out, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = changed_.wait_for(lock, kBound, [&] { return CountLocked(event) >= n; });
    if (ok && out != nullptr) {
      size_t seen = 0;
      for (const Received& r : events_) {
        // seen rises only for events of the wanted kind, so the n-th of that kind is copied out.
        if (r.event == event && ++seen == n) *out = r;
      }
    }
    return ok;
  }
  size_t Count(uint8_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(event);
  }
  void SetHook(std::function<void(const Received&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  // The caller must hold mutex_; WaitFor uses this inside its wait, where locking again would
  // deadlock.
  size_t CountLocked(uint8_t event) {
    size_t n = 0;
    for (const Received& r : events_) n += r.event == event;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> events_;
  std::function<void(const Received&)> hook_;
};

// The engine's callback has no context argument, so the current test's recorder is reached through
// this pointer.
Recorder* g_recorder = nullptr;

uint16_t Callback(uint8_t* handle, uint16_t result, uint8_t event, uint8_t* data, uint16_t length) {
  g_recorder->Add(
      Received{*handle, result, event, data != nullptr ? Bytes(data, data + length) : Bytes()});
  return 0;
}

// Writes the lowest byte first: 0x112233445566 becomes 66 55 44 33 22 11.
void ToBytes(Address a, uint8_t* out) {
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(a >> (8 * i));
}

class ObexOverRfcommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    plat::bt::AddRadio(kRadio, L"radio");
    // Set before the engine and the layer start, so no event can meet a null recorder.
    g_recorder = &recorder_;
    BT_debug_register_provider();
    // Verbose traces are part of the tests: some steps have no event and are awaited by their
    // trace text.
    BT_debug_enable(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_RFCOMM | BT_DEBUG_FLAG_OBEX);
    BT_fsm_reset();
    BT_obex_set_transport(nullptr);
    BT_obex_init();
    ASSERT_EQ(BT_rfcomm_al_init(), BT_SUCCESS);
    BT_obex_reset_sessions();
  }
  void TearDown() override {
    BT_rfcomm_al_shutdown();
    BT_obex_testing_shutdown();
    BT_fsm_reset();
    BT_debug_disable();
    plat::bt::ResetWorld();
    // Cleared last, because an event raised during the shut-down above still goes through it.
    g_recorder = nullptr;
  }

  // The list holds the channels the phone listens on; it is empty for a phone that only connects
  // outwards.
  std::shared_ptr<air::Peer> JoinPhone(std::vector<uint8_t> listen) {
    air::PeerConfig config;
    config.address = kPhone;
    config.name = "phone";
    config.listen = std::move(listen);
    return air::JoinInMemory(config);
  }

  Recorder recorder_;
  plat::debug_output::Capture trace_;
};

TEST_F(ObexOverRfcommTest, ClientConnectsGetsAcrossReadsAndDisconnects) {
  auto phone = JoinPhone({5});
  OBEX_REGISTER_PARAMS params{};
  ToBytes(kPhone, params.remote_address);
  params.server_channel = 5;
  params.max_rx_packet_length = 1536;
  params.callback = Callback;
  uint8_t h = 0;
  ASSERT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), 0);

  // As its user does, the CONNECT goes out from inside the transport's
  // confirmation, on the RFCOMM thread.
  recorder_.SetHook([](const Received& r) {
    // Other events and a failed connection pass by, so the CONNECT goes out once, on the confirmed
    // link.
    if (r.event != OBEX_EVENT_TRANS_CONNECT_CFM || r.result != 0) return;
    // Locals are enough here: the send encodes the header into its own block before it returns.
    OBEX_HEADER target{};
    target.value = const_cast<uint8_t*>(kTarget);
    target.length = 16;
    target.hi = OBEX_HI_TARGET;
    // The send takes a writable handle pointer and the event is const, hence the copy.
    uint8_t handle = r.handle;
    EXPECT_EQ(BT_obex_send(&handle, OBEX_OPCODE_CONNECT, &target, 1, 0, 0), 0);
  });
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  std::shared_ptr<air::Link> link;
  ASSERT_EQ(phone->Accept(5, &link, 10000), 0);
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_TRANS_CONNECT_CFM, nullptr));

  Bytes connect = ReadPacket(*link);
  // The maximum 0x0600 is the registered 1536, and 0x1A is the 7-byte prefix plus 19 bytes of
  // target header.
  Bytes expected = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x06, 0x00, 0x46, 0x00, 0x13};
  expected.insert(expected.end(), kTarget, kTarget + 16);
  EXPECT_EQ(connect, expected);
  // The answer arrives in two pieces.
  SendBytes(*link, {0xA0, 0x00, 0x0C, 0x10});
  // The first piece was 4 bytes, one past the length field, so the engine already knows it needs
  // 12 and is gathering when these 8 arrive.
  SendBytes(*link, {0x00, 0x03, 0x00, 0xCB, 0x00, 0x00, 0x00, 0x01});
  Received ev;
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_OBEX_CONNECT_CFM, &ev));
  EXPECT_EQ(ev.result, 0xA0);
  // The 7 bytes of connect prefix are taken off before the user sees the data.
  EXPECT_EQ(ev.data, (Bytes{0xCB, 0x00, 0x00, 0x00, 0x01}));
  uint16_t max = 0;
  ASSERT_EQ(BT_obex_get_max_length(&h, &max), 0);
  // The phone's answer set its maximum to 0x0300; the three prefix bytes of a packet come off
  // that.
  EXPECT_EQ(max, 0x300 - 3);

  // A GET answered in two packets of 700 body bytes, each sent in pieces.
  Bytes body;
  for (int part = 0; part < 2; ++part) {
    ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_GET_FINAL, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(ReadPacket(*link), (Bytes{0x83, 0x00, 0x03}));
    const bool last = part == 1;
    // 0x02C2 is 706, the whole packet, and 0x02BF is 703, the header with its 700 body bytes.
    Bytes packet = {static_cast<uint8_t>(last ? 0xA0 : 0x90), 0x02, 0xC2,
                    static_cast<uint8_t>(last ? 0x49 : 0x48), 0x02, 0xBF};
    // Shifted by one in the second part, so the two bodies can be told apart.
    for (int i = 0; i < 700; ++i) packet.push_back(static_cast<uint8_t>(i + part));
    // Cuts the packet in the middle of its length field, which makes the engine hold two bytes
    // before it can size a buffer.
    SendBytes(*link, Bytes(packet.begin(), packet.begin() + 2));
    SendBytes(*link, Bytes(packet.begin() + 2, packet.begin() + 400));
    SendBytes(*link, Bytes(packet.begin() + 400, packet.end()));
    const uint8_t event =
        last ? OBEX_EVENT_GET_FINAL_SUCCESS_CFM : OBEX_EVENT_GET_FINAL_CONTINUE_CFM;
    ASSERT_TRUE(recorder_.WaitFor(event, &ev));
    EXPECT_EQ(ev.result, last ? 0xA0 : 0x90);
    ASSERT_EQ(ev.data.size(), 703u);
    body.insert(body.end(), ev.data.begin() + 3, ev.data.end());
  }
  EXPECT_EQ(body.size(), 1400u);
  // The second part starts its pattern at 1 and the first at 0, so this shows the parts joined in
  // order.
  EXPECT_EQ(body[700], 1);

  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_DISCONNECT, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(ReadPacket(*link), (Bytes{0x81, 0x00, 0x03}));
  SendBytes(*link, {0xA0, 0x00, 0x03});
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_OBEX_DISCONNECT_CFM, &ev));
  // The OBEX disconnect ends only the OBEX connection; the link stays up until the transport is
  // disconnected below.
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_TRANS_CONNECTED);

  ASSERT_EQ(BT_obex_transport_disconnect(&h), 0);
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_TRANS_DISCONNECT_CFM, &ev));
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  ASSERT_EQ(BT_obex_unregister(&h), 0);
  // Unlike the idle session before it, an unregistered handle reads as state 0.
  EXPECT_EQ(BT_obex_get_session_state(h), 0u);
}

TEST_F(ObexOverRfcommTest, PhoneLostWhileAPutIsBeingWritten) {
  air::PeerConfig config;
  config.address = kPhone;
  config.name = "phone";
  config.listen = {5};
  config.window = 64;  // the PUT cannot go out while the phone reads nothing
  auto phone = air::JoinInMemory(config);
  OBEX_REGISTER_PARAMS params{};
  ToBytes(kPhone, params.remote_address);
  params.server_channel = 5;
  params.max_rx_packet_length = 1536;
  params.callback = Callback;
  uint8_t h = 0;
  ASSERT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_CLIENT), 0);
  ASSERT_EQ(BT_obex_transport_connect(&h), 0);
  std::shared_ptr<air::Link> link;
  ASSERT_EQ(phone->Accept(5, &link, 10000), 0);
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_TRANS_CONNECT_CFM, nullptr));
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_CONNECT, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(ReadPacket(*link), (Bytes{0x80, 0x00, 0x07, 0x10, 0x00, 0x06, 0x00}));
  // Announces a maximum of 0x0400, 1024 bytes, which leaves room for the large PUT below.
  SendBytes(*link, {0xA0, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00});
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_OBEX_CONNECT_CFM, nullptr));

  // A PUT that stays stuck in the writer, and an ABORT queued behind it.
  std::vector<uint8_t> body(900, 0x5A);
  OBEX_HEADER header{};
  header.value = body.data();
  header.length = static_cast<uint16_t>(body.size());
  header.hi = OBEX_HI_BODY;
  // 900 bytes of body make a packet of 906: within the phone's 1024, but far more than its window
  // of 64.
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_PUT, &header, 1, 0, 0), 0);
  ASSERT_EQ(BT_obex_send(&h, OBEX_OPCODE_ABORT, nullptr, 0, 0, 0), 0);
  // Waits until the writer has started, so that the phone vanishes during a write and not before
  // it.
  ASSERT_TRUE(trace_.WaitFor("[RFCOMM_AL] ====== RFCOMM Write Task ======"));

  phone->Vanish();
  Received ev;
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_TRANS_DISCONNECT_CFM, &ev));
  EXPECT_EQ(BT_obex_get_session_state(h), OBEX_STATE_IDLE);
  // The session's list is already empty here, even if a block is still on its way through the
  // writer.
  EXPECT_EQ(BT_obex_get_pending_tx_count(h), 0u);
  ASSERT_EQ(BT_obex_unregister(&h), 0);
  EXPECT_EQ(BT_obex_get_session_state(h), 0u);
  // The blocks of the lost link are freed by their own completion or at
  // tear-down; the sanitizers check that none is used after it was freed.
}

TEST_F(ObexOverRfcommTest, ServerAnswersAPhoneAndListensAgain) {
  auto phone = JoinPhone({});
  OBEX_REGISTER_PARAMS params{};
  params.server_channel = 7;
  params.max_rx_packet_length = 1536;
  params.callback = Callback;
  uint8_t h = 0;
  ASSERT_EQ(BT_obex_register(&h, &params, OBEX_ROLE_SERVER), 0);
  // The server starts to listen on its own, so the phone must not call before this trace appears.
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  std::shared_ptr<air::Link> link;
  ASSERT_EQ(phone->Connect(7, &link), 0);
  Received ev;
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_TRANS_CONNECT_IND, &ev));
  EXPECT_EQ(ev.result, 0);
  uint8_t address[6] = {};
  uint8_t phone_bytes[6] = {};
  ToBytes(kPhone, phone_bytes);
  ASSERT_EQ(BT_obex_get_remote_address(&h, address), 0);
  EXPECT_EQ(std::memcmp(address, phone_bytes, 6), 0);

  Bytes connect = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x04, 0x00, 0x46, 0x00, 0x13};
  connect.insert(connect.end(), kTarget, kTarget + 16);
  SendBytes(*link, connect);
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_OBEX_CONNECT_IND, &ev));
  // The 26 bytes sent less the 7-byte connect prefix.
  EXPECT_EQ(ev.data.size(), 19u);
  OBEX_HEADER id{};
  id.number = 1;
  id.length = 4;
  id.hi = OBEX_HI_CONNECTION_ID;
  // A server passes 0 as opcode and gives the response code instead; the prefix is built from
  // that.
  ASSERT_EQ(BT_obex_send(&h, 0, &id, 1, OBEX_RSP_SUCCESS, 0), 0);
  // The answer is 12 bytes: the connect prefix, 7, and the four-byte connection ID header, 5.
  EXPECT_EQ(ReadPacket(*link),
            (Bytes{0xA0, 0x00, 0x0C, 0x10, 0x00, 0x06, 0x00, 0xCB, 0x00, 0x00, 0x00, 0x01}));

  // A PUT in two pieces, then a stray request the server does not know.
  SendBytes(*link, {0x82, 0x00, 0x0A, 0x49});
  // Completes a packet of 10 bytes, 4 from the first piece and 6 from this one.
  SendBytes(*link, {0x00, 0x07, 'd', 'a', 't', 'a'});
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_PUT_FINAL_IND, &ev));
  EXPECT_EQ(ev.data, (Bytes{0x49, 0x00, 0x07, 'd', 'a', 't', 'a'}));
  ASSERT_EQ(BT_obex_send(&h, 0, nullptr, 0, OBEX_RSP_SUCCESS, 0), 0);
  EXPECT_EQ(ReadPacket(*link), (Bytes{0xA0, 0x00, 0x03}));
  // The engine answers this opcode itself with 0xD1, and no user call is needed between the two
  // lines.
  SendBytes(*link, {0x84, 0x00, 0x03});
  EXPECT_EQ(ReadPacket(*link), (Bytes{0xD1, 0x00, 0x03}));

  // The session still takes requests after the refusal.
  SendBytes(*link, {0x81, 0x00, 0x03});
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_OBEX_DISCONNECT_IND, &ev));
  ASSERT_EQ(BT_obex_send(&h, 0, nullptr, 0, OBEX_RSP_SUCCESS, 0), 0);
  EXPECT_EQ(ReadPacket(*link), (Bytes{0xA0, 0x00, 0x03}));

  // The phone closes the link: the server listens again and takes the next.
  trace_.Clear();
  // The trace was emptied just before, so the wait for the listening text below cannot be met by
  // the line from the first round.
  link->Close();
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_TRANS_DISCONNECT_IND, &ev));
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  std::shared_ptr<air::Link> second;
  ASSERT_EQ(phone->Connect(7, &second), 0);
  // Asks for the second indication, because the first connection's is still in the recording.
  ASSERT_TRUE(recorder_.WaitFor(OBEX_EVENT_TRANS_CONNECT_IND, &ev, 2));

  // Unregistering closes the link; the session ends free and its user
  // hears nothing more.
  trace_.Clear();
  // Taken beforehand, so the comparison at the end shows whether the unregistering user got one
  // more event.
  const size_t before = recorder_.Count(OBEX_EVENT_TRANS_DISCONNECT_CFM);
  ASSERT_EQ(BT_obex_unregister(&h), 0);
  // No event reports the end of this disconnect, so the handler's closing trace marks the moment
  // when the state can be checked.
  ASSERT_TRUE(trace_.WaitFor("[OBEX]: <<< se_obex_transport_disconnect_ind_handler"));
  EXPECT_EQ(BT_obex_get_session_state(h), 0u);
  EXPECT_EQ(recorder_.Count(OBEX_EVENT_TRANS_DISCONNECT_CFM), before);
}

}  // namespace
