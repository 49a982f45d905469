// The MAP client over the OBEX engine, the RFCOMM layer and the simulated
// air: an in-memory phone serves the message-access side on one link and
// reports events on the notification link it opens itself. The user's
// callbacks run on the RFCOMM layer's threads; the phone and the user's
// requests run on the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/debug_output.h"
#include "platform/os/win_errors.h"
#include "platform/sim/bt_air.h"
#include "private/protocols/map_client/map_test_phone.h"
#include "private/protocols/obex/obex_air_test_link.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"

namespace map_test {
namespace {

namespace air = plat::bt_air;
using obex_air_test::ReadPacket;
using obex_air_test::SendBytes;
using plat::bt::Address;

constexpr Address kRadio = 0x0000C0FFEE000001ULL;
constexpr Address kPhoneAddress = 0x0000665544332211ULL;  // kPhone, least significant first
constexpr Address kStrangerAddress = 0x0000A6A5A4A3A2A1ULL;
constexpr auto kBound = std::chrono::seconds(10);

class Recorder {
 public:
  void Add(const SeenEvent& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  // Waits for the n-th (1-based) event of the kind.
  bool WaitFor(uint8_t event, SeenEvent* out, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = changed_.wait_for(lock, kBound, [&] { return CountLocked(event) >= n; });
    if (ok && out != nullptr) {
      size_t seen = 0;
      for (const SeenEvent& e : events_) {
        if (e.event == event && ++seen == n) *out = e;
      }
    }
    return ok;
  }
  size_t Count(uint8_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(event);
  }

 private:
  size_t CountLocked(uint8_t event) {
    size_t n = 0;
    for (const SeenEvent& e : events_) n += e.event == event;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenEvent> events_;
};

Recorder* g_recorder = nullptr;

uint16_t Callback(MAP_MCE_HANDLE_INFO* handle, uint8_t event, uint16_t result, void* data,
                  uint16_t length) {
  g_recorder->Add(CaptureEvent(handle, event, result, data, length));
  return 0;
}

// True when the service ended the link (in order or not) with no bytes first.
bool EndedByService(air::Link& link) {
  uint8_t byte = 0;
  size_t n = 0;
  const int result = link.Receive(&byte, 1, &n, 10000);
  return (result == 0 && n == 0) || (result != 0 && result != plat::WSAETIMEDOUT);
}

class MapOverAirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    plat::bt::AddRadio(kRadio, L"radio");
    g_recorder = &recorder_;
    BT_debug_register_provider();
    BT_debug_enable(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_MAP | BT_DEBUG_FLAG_RFCOMM);
    BT_fsm_reset();
    BT_obex_set_transport(nullptr);
    BT_obex_init();
    ASSERT_EQ(BT_rfcomm_al_init(), BT_SUCCESS);
    BT_obex_reset_sessions();
    ASSERT_EQ(BT_map_mce_init(), 0);
  }
  void TearDown() override {
    BT_rfcomm_al_shutdown();
    BT_map_mce_testing_reset();
    BT_obex_testing_shutdown();
    BT_fsm_reset();
    BT_debug_disable();
    plat::bt::ResetWorld();
    g_recorder = nullptr;
  }

  std::shared_ptr<air::Peer> Join(Address address, std::vector<uint8_t> listen) {
    air::PeerConfig config;
    config.address = address;
    config.name = "phone";
    config.listen = std::move(listen);
    return air::JoinInMemory(config);
  }

  Recorder recorder_;
  plat::debug_output::Capture trace_;
  uint8_t mas_ = 0xEE;
  uint8_t mns_ = 0xEE;
};

TEST_F(MapOverAirTest, ConnectRegisterReceiveAReportPushAndDisconnect) {
  auto phone = Join(kPhoneAddress, {kMasChannel});
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, Callback, &mas_), 0);
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MNS, Callback, &mns_), 0);

  // Connect: the CONNECT goes out by itself once the link is up.
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kPhone);
  params.max_packet_length = 1536;
  params.server_channel = kMasChannel;
  ASSERT_EQ(BT_map_mce_connect(&mas_, &params), 0);
  std::shared_ptr<air::Link> mas_link;
  ASSERT_EQ(phone->Accept(kMasChannel, &mas_link, 10000), 0);
  EXPECT_EQ(ReadPacket(*mas_link), ConnectPacket(0x80, 1536, ByteSeq(0x46, kMasTarget)));
  SendBytes(*mas_link, ConnectPacket(0xA0, 0x0200, Cid(9)));
  SeenEvent ev;
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_CONNECT_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_EQ(ev.max_packet_length, 509 - 5);
  EXPECT_EQ(ev.address, Bytes(kPhone, kPhone + 6));

  // Register for notifications.
  MAP_MCE_APPL_PARAMS ntf{};
  ntf.NotificationStatus = 1;
  MAP_MCE_SET_APPL_PARAM(&ntf, MAP_MCE_TAG_NOTIFICATION_STATUS);
  MAP_MCE_REQUEST registration{};
  registration.appl_params = &ntf;
  ASSERT_EQ(BT_map_mce_set_ntf_registration(&mas_, &registration), 0);
  EXPECT_EQ(ReadPacket(*mas_link),
            Packet(0x82, Cat({Cid(9), Type("x-bt/MAP-NotificationRegistration"),
                              ByteSeq(0x4C, {0x0E, 0x01, 0x01}), ByteSeq(0x49, {'0'})})));
  SendBytes(*mas_link, Packet(0xA0, {}));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_SET_NTF_REGISTRATION_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);

  // Another paired device tries the notification server first: its link is
  // closed and the user hears only that the transport went.
  auto stranger = Join(kStrangerAddress, {});
  std::shared_ptr<air::Link> stranger_link;
  EXPECT_TRUE(trace_.Contains("[MAP-MCE] -> BT_map_mce_connect\n"));
  // The notification server listens; its next accept is the one after the
  // stranger's link.
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));
  trace_.Clear();
  ASSERT_EQ(stranger->Connect(kMnsChannel, &stranger_link), 0);
  SendBytes(*stranger_link, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMnsTarget)));
  EXPECT_TRUE(EndedByService(*stranger_link));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_NS_TRANSPORT_CLOSE_CNF, nullptr));
  EXPECT_EQ(recorder_.Count(MAP_MCE_NS_CONNECT_IND), 0u);
  EXPECT_EQ(recorder_.Count(MAP_MCE_NS_EVENT_REPORT_IND), 0u);
  EXPECT_TRUE(trace_.Contains("[MAP-MCE] MAP Client entity Search failed\n"));
  ASSERT_TRUE(trace_.WaitFor("Awaiting connections from CLIENT"));

  // The phone connects to the notification server (listening again) and
  // reports an event in two packets.
  std::shared_ptr<air::Link> mns_link;
  ASSERT_EQ(phone->Connect(kMnsChannel, &mns_link), 0);
  SendBytes(*mns_link, ConnectPacket(0x80, 0x0400, ByteSeq(0x46, kMnsTarget)));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_NS_CONNECT_IND, &ev));
  EXPECT_EQ(ev.address, Bytes(kPhone, kPhone + 6));
  ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_CONNECT_IND, 0xA0), 0);
  EXPECT_EQ(ReadPacket(*mns_link),
            ConnectPacket(0xA0, 1536, Cat({Cid(1), ByteSeq(0x4A, kMnsTarget)})));

  const std::string part1 = "<MAP-event-report version=\"1.0\">";
  const std::string part2 =
      "<event type=\"NewMessage\" handle=\"20000100001\"/></MAP-event-report>";
  SendBytes(*mns_link, Packet(0x02, Cat({Cid(1), Type("x-bt/MAP-event-report"),
                                         ByteSeq(0x4C, {0x0F, 0x01, 0x00}),
                                         ByteSeq(0x48, Text(part1, false))})));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_NS_EVENT_REPORT_IND, &ev, 1));
  EXPECT_EQ(ev.result, 0x90);
  EXPECT_EQ(ev.body, part1);
  ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_EVENT_REPORT_IND, 0x90), 0);
  EXPECT_EQ(ReadPacket(*mns_link), Packet(0x90, {}));
  SendBytes(*mns_link, Packet(0x82, Cat({Cid(1), ByteSeq(0x49, Text(part2, false))})));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_NS_EVENT_REPORT_IND, &ev, 2));
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_EQ(ev.body, part2);
  ASSERT_EQ(BT_map_mce_send_response(&mns_, MAP_MCE_NS_EVENT_REPORT_IND, 0xA0), 0);
  EXPECT_EQ(ReadPacket(*mns_link), Packet(0xA0, {}));

  // Push a message larger than the phone's packets.
  std::string message;
  for (int i = 0; message.size() < 1200; ++i) message += "BODY line " + std::to_string(i) + "\r\n";
  MAP_MCE_HEADER body{reinterpret_cast<uint8_t*>(message.data()),
                      static_cast<uint16_t>(message.size())};
  MAP_MCE_HEADER folder{};
  MAP_MCE_APPL_PARAMS push_params{};
  push_params.Charset = 1;
  MAP_MCE_SET_APPL_PARAM(&push_params, MAP_MCE_TAG_CHARSET);
  MAP_MCE_REQUEST push{};
  push.body = &body;
  push.name = &folder;
  push.appl_params = &push_params;
  uint16_t sent = 0;
  ASSERT_EQ(BT_map_mce_push_message(&mas_, &push, 0, &sent), 0);
  size_t offset = sent;
  std::string received;
  for (size_t round = 1;; ++round) {
    ASSERT_LT(round, 10u);
    const Bytes packet = ReadPacket(*mas_link);
    ASSERT_LE(packet.size(), 0x0200u);
    const Bytes part = BodyOf(packet);
    received.append(part.begin(), part.end());
    if (packet[0] == 0x82) {
      SendBytes(*mas_link, Packet(0xA0, {}));
      ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_PUSH_MESSAGE_CNF, &ev, round));
      EXPECT_EQ(ev.result, 0xA0);
      break;
    }
    ASSERT_EQ(packet[0], 0x02);
    SendBytes(*mas_link, Packet(0x90, {}));
    ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_PUSH_MESSAGE_CNF, &ev, round));
    ASSERT_EQ(ev.result, 0x90);
    MAP_MCE_HEADER rest{reinterpret_cast<uint8_t*>(message.data()) + offset,
                        static_cast<uint16_t>(message.size() - offset)};
    MAP_MCE_REQUEST next{};
    next.body = &rest;
    MAP_MCE_REQUEST* next_ptr = &next;
    ASSERT_EQ(BT_map_mce_send_request(&mas_, MAP_MCE_PUSH_MESSAGE_CNF, &next_ptr, 0, &sent), 0);
    offset += sent;
  }
  EXPECT_EQ(received, message);

  // The phone ends the notification link; then the client disconnects.
  SendBytes(*mns_link, Packet(0x81, Cid(1)));
  EXPECT_EQ(ReadPacket(*mns_link), Packet(0xA0, Cid(1)));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_NS_DISCONNECT_IND, nullptr));
  mns_link->Close();
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_NS_TRANSPORT_CLOSE_IND, nullptr));

  ASSERT_EQ(BT_map_mce_disconnect(&mas_), 0);
  EXPECT_EQ(ReadPacket(*mas_link), Packet(0x81, Cid(9)));
  SendBytes(*mas_link, Packet(0xA0, {}));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_DISCONNECT_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_TRUE(EndedByService(*mas_link));
  ASSERT_TRUE(recorder_.WaitFor(MAP_MCE_TRANSPORT_CLOSE_CNF, nullptr));
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MAS), MAP_MCE_STATE_STARTED);
  EXPECT_EQ(BT_map_mce_get_state(MAP_MCE_SERVICE_MNS), MAP_MCE_STATE_STARTED);

  ASSERT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MNS, &mns_), 0);
  ASSERT_EQ(BT_map_mce_stop(MAP_MCE_SERVICE_MAS, &mas_), 0);
  EXPECT_EQ(BT_map_mce_shutdown(), 0);
}

}  // namespace
}  // namespace map_test
