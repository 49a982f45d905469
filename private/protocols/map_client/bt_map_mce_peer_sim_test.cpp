// The MAP client against tools/peer_sim playing the phone in another
// process, over the simulated air's Unix sockets: the scripted phone serves
// the message-access side, opens the notification link and reports a new
// message; the user here answers as the service's profile does.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/paths.h"
#include "platform/sim/bt_air.h"
#include "private/protocols/map_client/map_test_phone.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "tools/peer_sim/peer_process.h"

namespace map_test {
namespace {

namespace air = plat::bt_air;
using plat::bt::Address;

// Runs the MAP client end to end against a phone simulated in a second process, once for
// notifications and once for browsing and pushing. The fixture brings up the simulated air, OBEX,
// RFCOMM and the client, and each test then spawns a scripted phone and waits until it is on the
// air. Client calls return at once and their outcomes arrive as events on another thread, where
// User answers the server's indications and stores everything under a mutex. The test thread
// blocks in WaitFor until the event it needs has been stored, and events are kept for the whole
// test.
constexpr Address kRadio = 0x0000C0FFEE000001ULL;
constexpr Address kPhoneAddress = 0x0000665544332211ULL;  // kPhone, least significant first
// Upper limit of every single wait for an event, so a missing event fails the test after ten
// seconds instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

using peer_sim_testing::PeerProcess;
using peer_sim_testing::PeerSimPath;
using peer_sim_testing::ScriptPath;

// The user's side: records every event and answers the notification
// server's events on the reporting thread, as the service's profile does.
class User {
 public:
  static User* current;
  // Runs on the reporting thread. An indication is answered before it is stored, so a test that
  // WaitFor has woken knows the answer was already attempted. The answer is sent without holding
  // mutex_.
  static uint16_t Callback(MAP_MCE_HANDLE_INFO* handle, uint8_t event, uint16_t result, void* data,
                           uint16_t length) {
    SeenEvent seen = CaptureEvent(handle, event, result, data, length);
    if (event == MAP_MCE_NS_CONNECT_IND) {
      // Handle 0 names the notification server: there is one instance per service and its index is
      // 0.
      uint8_t h = 0;
      current->answers_ok_ &= BT_map_mce_send_response(&h, event, 0xA0) == 0;
    } else if (event == MAP_MCE_NS_EVENT_REPORT_IND) {
      uint8_t h = 0;
      // The event's result doubles as the response code: a part with more to follow arrives as
      // 0x90 (Continue) and is answered 0x90, the last part arrives as 0xA0 (Success) and is
      // answered 0xA0.
      current->answers_ok_ &=
          BT_map_mce_send_response(&h, event, static_cast<uint8_t>(result)) == 0;
    }
    // Taking the lock after answers_ok_ has been updated orders that write before any reader that
    // finds this event through WaitFor.
    std::lock_guard<std::mutex> lock(current->mutex_);
    current->events_.push_back(seen);
    current->changed_.notify_all();
    return 0;
  }
  // Waits for the n-th event of this kind since the start of the test, counting from 1, and copies
  // that one to out. An event that came before the call counts too, so there is no race between a
  // request and its wait. On a timeout it returns false and leaves out as it was.
  bool WaitFor(uint8_t event, SeenEvent* out = nullptr, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = changed_.wait_for(lock, kBound, [&] { return Count(event) >= n; });
    if (ok && out != nullptr) {
      size_t seen = 0;
      for (const SeenEvent& e : events_) {
        if (e.event == event && ++seen == n) *out = e;
      }
    }
    return ok;
  }
  // Waits for the first event of either kind.
  bool WaitForEither(uint8_t a, uint8_t b) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return Count(a) + Count(b) != 0; });
  }
  bool answers_ok() const { return answers_ok_; }

 private:
  // The caller must hold mutex_; the wait predicates do, because wait_for evaluates them with the
  // lock taken.
  size_t Count(uint8_t event) {
    size_t n = 0;
    for (const SeenEvent& e : events_) n += e.event == event;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenEvent> events_;
  // Drops to false at the first response the client refuses and stays there. It is not guarded by
  // mutex_, so read it after waiting for the last event that needs an answer.
  bool answers_ok_ = true;
};
User* User::current = nullptr;

// Builds the whole stack anew for each test, with the real transport thread running underneath.
// When the simulator program is absent SetUp skips before building anything, and the empty
// program_ tells TearDown that there is nothing to take down.
class MapPeerSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = PeerSimPath();
    if (program_.empty()) GTEST_SKIP() << "tools/peer_sim/peer_sim is not built";
    root_ = std::make_unique<plat::paths::ScopedTempRoot>();
    plat::bt::ResetWorld();
    plat::bt::AddRadio(kRadio, L"radio");
    ASSERT_EQ(air::StartUnixAir(), 0);
    // Must be set before any instance is started, because Callback uses it without a null check.
    User::current = &user_;
    BT_fsm_reset();
    BT_obex_set_transport(nullptr);
    BT_obex_init();
    ASSERT_EQ(BT_rfcomm_al_init(), BT_SUCCESS);
    BT_obex_reset_sessions();
    ASSERT_EQ(BT_map_mce_init(), 0);
  }
  void TearDown() override {
    if (program_.empty()) return;
    // The transport goes down first, then the client, then OBEX. User::current is cleared after
    // them, so an event raised during the shutdown still finds its user, and the temporary root
    // outlives the air.
    BT_rfcomm_al_shutdown();
    BT_map_mce_testing_reset();
    BT_obex_testing_shutdown();
    BT_fsm_reset();
    air::StopUnixAir();
    plat::bt::ResetWorld();
    User::current = nullptr;
    root_.reset();
  }

  std::string program_;
  std::unique_ptr<plat::paths::ScopedTempRoot> root_;
  User user_;
};

TEST_F(MapPeerSimTest, ScriptedPhoneReportsANewMessage) {
  PeerProcess phone(
      program_, ScriptPath("map_phone_notifies.txt"),
      {"--address", "66:55:44:33:22:11", "--name", "Phone", "--listen", "4", "--record", "1132=4"});
  ASSERT_TRUE(phone.started());
  ASSERT_TRUE(air::WaitForUnixPeer(kPhoneAddress, 10000));

  uint8_t mas = 0xEE;
  uint8_t mns = 0xEE;
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, User::Callback, &mas), 0);
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MNS, User::Callback, &mns), 0);
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kPhone);
  params.max_packet_length = 1024;
  params.server_channel = kMasChannel;
  ASSERT_EQ(BT_map_mce_connect(&mas, &params), 0);
  SeenEvent ev;
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_CONNECT_CNF, &ev));
  ASSERT_EQ(ev.result, 0xA0);

  // The phone connects to the notification server as soon as it has answered
  // the registration; the server listens once its accept has started on the
  // transport's thread.
  ASSERT_TRUE(air::WaitForListeningPort(MAP_MCE_MNS_SERVER_CHANNEL, 10000));
  MAP_MCE_APPL_PARAMS ntf{};
  ntf.NotificationStatus = 1;
  // A value counts as given once its presence bit is set; assigning the field alone is not enough.
  MAP_MCE_SET_APPL_PARAM(&ntf, MAP_MCE_TAG_NOTIFICATION_STATUS);
  MAP_MCE_REQUEST registration{};
  registration.appl_params = &ntf;
  ASSERT_EQ(BT_map_mce_set_ntf_registration(&mas, &registration), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_SET_NTF_REGISTRATION_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);

  ASSERT_TRUE(user_.WaitFor(MAP_MCE_NS_CONNECT_IND, &ev));
  EXPECT_EQ(ev.address, Bytes(kPhone, kPhone + 6));
  // The report comes in two parts. The first carries 0x90 and the opening tag, the second 0xA0 and
  // the message handle; the counts 1 and 2 select them.
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_NS_EVENT_REPORT_IND, &ev, 1));
  EXPECT_EQ(ev.result, 0x90);
  EXPECT_EQ(ev.body, "<MAP-event-report version='1.0'>");
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_NS_EVENT_REPORT_IND, &ev, 2));
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_NE(ev.body.find("handle='20000100001'"), std::string::npos);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_NS_DISCONNECT_IND));
  // The client refuses to disconnect while the notification link is up, so this wait has to come
  // before the disconnect below.
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_NS_TRANSPORT_CLOSE_IND));
  EXPECT_TRUE(user_.answers_ok());

  ASSERT_EQ(BT_map_mce_disconnect(&mas), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_DISCONNECT_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);
  // The client closes the transport, and the script's end closes it too.
  ASSERT_TRUE(user_.WaitForEither(MAP_MCE_TRANSPORT_CLOSE_CNF, MAP_MCE_TRANSPORT_CLOSE_IND));
  ASSERT_TRUE(phone.Wait());
  EXPECT_EQ(phone.ExitCode(), 0);
}

TEST_F(MapPeerSimTest, ScriptedPhoneIsBrowsedAndTakesAPush) {
  PeerProcess phone(
      program_, ScriptPath("map_phone_browses.txt"),
      {"--address", "66:55:44:33:22:11", "--name", "Phone", "--listen", "4", "--record", "1132=4"});
  ASSERT_TRUE(phone.started());
  ASSERT_TRUE(air::WaitForUnixPeer(kPhoneAddress, 10000));

  uint8_t mas = 0xEE;
  ASSERT_EQ(BT_map_mce_start(MAP_MCE_SERVICE_MAS, User::Callback, &mas), 0);
  MAP_MCE_CONNECT_PARAMS params{};
  params.device_address = const_cast<uint8_t*>(kPhone);
  params.max_packet_length = 1024;
  params.server_channel = kMasChannel;
  ASSERT_EQ(BT_map_mce_connect(&mas, &params), 0);
  SeenEvent ev;
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_CONNECT_CNF, &ev));
  ASSERT_EQ(ev.result, 0xA0);
  // The client offered 1024 but the phone's smaller size wins. A phone maximum of 255 less the
  // 3-byte packet prefix is 252, and the Connection Id header takes 5 more, leaving 247.
  EXPECT_EQ(ev.max_packet_length, 252 - 5);

  size_t folders = 0;
  for (const char* folder : {"telecom", "msg"}) {
    // The terminating zero belongs to the name and is counted in its length, so "telecom" is
    // passed as 8 bytes.
    std::string name = std::string(folder) + '\0';
    MAP_MCE_HEADER header{reinterpret_cast<uint8_t*>(name.data()),
                          static_cast<uint16_t>(name.size())};
    MAP_MCE_REQUEST down{};
    down.name = &header;
    down.setpath_mode = MAP_MCE_SETPATH_DOWN;
    ASSERT_EQ(BT_map_mce_set_folder(&mas, &down), 0);
    // Events accumulate, so the second folder has to wait for the second confirmation; waiting for
    // the first again would succeed at once with the old event.
    ASSERT_TRUE(user_.WaitFor(MAP_MCE_SET_FOLDER_CNF, &ev, ++folders));
    EXPECT_EQ(ev.result, 0xA0);
  }

  ASSERT_EQ(BT_map_mce_get_folder_listing(&mas, nullptr), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_GET_FOLDER_LISTING_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_NE(ev.body.find("<folder name='inbox'/>"), std::string::npos);

  std::string inbox = std::string("inbox") + '\0';
  MAP_MCE_HEADER inbox_header{reinterpret_cast<uint8_t*>(inbox.data()),
                              static_cast<uint16_t>(inbox.size())};
  MAP_MCE_APPL_PARAMS listing_params{};
  listing_params.MaxListCount = 5;
  MAP_MCE_SET_APPL_PARAM(&listing_params, MAP_MCE_TAG_MAX_LIST_COUNT);
  MAP_MCE_REQUEST listing{};
  listing.name = &inbox_header;
  listing.appl_params = &listing_params;
  ASSERT_EQ(BT_map_mce_get_messages_listing(&mas, &listing), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_GET_MESSAGES_LISTING_CNF, &ev, 1));
  ASSERT_EQ(ev.result, 0x90);
  std::string listed = ev.body;
  uint16_t sent = 0;
  // Asks for the next part of the listing: the event code names the operation to continue, and a
  // GET needs no further request data.
  ASSERT_EQ(BT_map_mce_send_request(&mas, MAP_MCE_GET_MESSAGES_LISTING_CNF, nullptr, 0, &sent), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_GET_MESSAGES_LISTING_CNF, &ev, 2));
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_EQ(ev.params.MessagesListingSize, 1);
  // The parts may be split anywhere, so the text is compared after joining them.
  listed += ev.body;
  EXPECT_EQ(listed,
            "<MAP-msg-listing version='1.0'><msg handle='20000100001' subject='Hello' "
            "type='SMS_GSM'/></MAP-msg-listing>");

  std::string handle = std::string("20000100001") + '\0';
  MAP_MCE_HEADER handle_header{reinterpret_cast<uint8_t*>(handle.data()),
                               static_cast<uint16_t>(handle.size())};
  MAP_MCE_APPL_PARAMS get_params{};
  // Zero is a real value here; the presence bit set below is what puts it in the request.
  get_params.Attachment = 0;
  get_params.Charset = 1;
  MAP_MCE_SET_APPL_PARAM(&get_params, MAP_MCE_TAG_ATTACHMENT);
  MAP_MCE_SET_APPL_PARAM(&get_params, MAP_MCE_TAG_CHARSET);
  MAP_MCE_REQUEST get{};
  get.name = &handle_header;
  get.appl_params = &get_params;
  ASSERT_EQ(BT_map_mce_get_message(&mas, &get), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_GET_MESSAGE_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);
  EXPECT_EQ(ev.body, "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nEND:BMSG\r\n");

  MAP_MCE_APPL_PARAMS status_params{};
  status_params.StatusIndicator = 0;
  status_params.StatusValue = 1;
  MAP_MCE_SET_APPL_PARAM(&status_params, MAP_MCE_TAG_STATUS_INDICATOR);
  MAP_MCE_SET_APPL_PARAM(&status_params, MAP_MCE_TAG_STATUS_VALUE);
  MAP_MCE_REQUEST status{};
  status.name = &handle_header;
  status.appl_params = &status_params;
  ASSERT_EQ(BT_map_mce_set_message_status(&mas, &status), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_SET_MESSAGE_STATUS_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);

  // The push takes two packets of the phone's size.
  std::string message;
  // Ten lines of 29 bytes and a last one of 8 make 298 bytes, more than one packet can take.
  for (int i = 0; i < 10; ++i) {
    message += "line 0" + std::to_string(i) + " of a pushed message.\n";
  }
  message += "the end\n";
  MAP_MCE_HEADER body{reinterpret_cast<uint8_t*>(message.data()),
                      static_cast<uint16_t>(message.size())};
  // A push needs a name record, but an empty one is accepted.
  MAP_MCE_HEADER outbox{};
  MAP_MCE_APPL_PARAMS push_params{};
  push_params.Charset = 1;
  MAP_MCE_SET_APPL_PARAM(&push_params, MAP_MCE_TAG_CHARSET);
  MAP_MCE_REQUEST push{};
  push.body = &body;
  push.name = &outbox;
  push.appl_params = &push_params;
  ASSERT_EQ(BT_map_mce_push_message(&mas, &push, 0, &sent), 0);
  // Of 255 bytes, 3 go to the packet prefix, 5 to the Connection Id, 16 to the Type, 3 to the
  // empty Name, 6 to the parameters and 3 to the Body header, which leaves 219.
  EXPECT_EQ(sent, 219);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_PUSH_MESSAGE_CNF, &ev, 1));
  ASSERT_EQ(ev.result, 0x90);
  // The caller keeps track of the offset: the remaining 298 - 219 = 79 bytes are handed over as a
  // new body.
  MAP_MCE_HEADER rest{body.value + sent, static_cast<uint16_t>(message.size() - sent)};
  MAP_MCE_REQUEST next{};
  next.body = &rest;
  MAP_MCE_REQUEST* next_ptr = &next;
  ASSERT_EQ(BT_map_mce_send_request(&mas, MAP_MCE_PUSH_MESSAGE_CNF, &next_ptr, 0, &sent), 0);
  EXPECT_EQ(sent, rest.length);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_PUSH_MESSAGE_CNF, &ev, 2));
  EXPECT_EQ(ev.result, 0xA0);
  // The phone returns the handle of the new message as the Name of its last answer, reported with
  // its terminating zero.
  EXPECT_EQ(ev.name, std::string("20000100002") + '\0');

  ASSERT_EQ(BT_map_mce_disconnect(&mas), 0);
  ASSERT_TRUE(user_.WaitFor(MAP_MCE_DISCONNECT_CNF, &ev));
  EXPECT_EQ(ev.result, 0xA0);
  ASSERT_TRUE(user_.WaitForEither(MAP_MCE_TRANSPORT_CLOSE_CNF, MAP_MCE_TRANSPORT_CLOSE_IND));
  ASSERT_TRUE(phone.Wait());
  EXPECT_EQ(phone.ExitCode(), 0);
}

}  // namespace
}  // namespace map_test
