// The shared library as an application uses it (public header, C exports)
// against the service's real SDK pipes server, started in this process in a
// private runtime directory. The library carries its own copy of the common
// code and platform layer; the two meet only on the pipes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/sdk_codec.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/os/bytes.h"
#include "platform/os/paths.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "private/protocols/map_client/bt_map_mce.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"
#include "win_audio/bin/qev_audio_srv/service/profile_event_queue.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_profile.h"

// The public header beside the service's: both take their numbers from the
// one wire header.
#include "qev_client_sdk.h"

// Drives the C exports end to end and checks each step twice: by the code the call returns and by
// the state of the device manager behind the server. Commands go from an export over the pipes to
// CompletingDeviceManager and its fake profiles; events start at DeviceProfileEvent and come back
// to OnEvent, which stores them in globals the tests wait on. The fixture must set the environment
// and the service's hooks before it asks for the server, and takes them away only after both ends
// are closed. The PublicHeader tests use neither server nor pipes: they compare numbers, row by
// row.
std::vector<uint32_t> PublicSdkConstants();

namespace {

// The two addresses differ only in the low byte, A0 against B0, so a comparison that ignored that
// byte would mix up the phones. The 0x77 used further down as an unknown device equals neither.
constexpr uint64_t kPhoneA = 0x00001122334455A0ull;
constexpr uint64_t kPhoneB = 0x00001122334455B0ull;

// The service's SDK device manager, which answers a hands-free command's
// completion at once (the phone answers before the command's response is
// even sent) unless told otherwise, and lets a test wait for the commands.
class CompletingDeviceManager : public QevSdkDeviceManager {
 public:
  // Lets the real manager run the command first, then raises event 243 for the same device and
  // profile before returning. The caller gets the command's result only after that, so the library
  // has to cope with a completion that overtakes the response. A command that fails, or one sent
  // while complete_ is false, raises no event.
  uint32_t DeviceProfileInstCmd(const SdkCmdPrfInstCmdBody& command, SdkPrfInstCmdOutcome* outcome,
                                uint32_t client_id) override {
    const uint32_t result = QevSdkDeviceManager::DeviceProfileInstCmd(command, outcome, client_id);
    if (result == 0 && complete_) {
      QevSdkPrfEvtRecord event;
      event.PrfEvt = 243;
      QevSdkPrfEvtData data;
      DeviceProfileEvent(command.DevUid, command.PrfId, &event, &data);
    }
    {
      // Counts failed commands too, and only after the completion was raised: a test that sees the
      // count go up knows that the event, if there was to be one, is already on its way.
      std::lock_guard<std::mutex> lock(mutex_);
      ++commands_;
    }
    changed_.notify_all();
    return result;
  }
  // Here n is the total since the fixture was made, not a number of further commands, so a command
  // that arrived before this call counts as well. Gives false after 10 seconds without reaching n.
  bool WaitForCommands(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return commands_ >= n; });
  }
  // Atomic because the test clears it on its own thread while commands are handled on another.
  // Clear it before sending the command it is meant for; a later change may miss it.
  std::atomic<bool> complete_{true};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t commands_ = 0;
};

class AcceptTimeout : public QevSdkTimeoutTarget {
 public:
  // Accepts 5 seconds and more and refuses anything shorter: 5 gives 0, 4 gives 0x80070057.
  uint32_t SetTimeout(uint32_t seconds) override { return seconds >= 5 ? 0 : 0x80070057u; }
};

// Guards g_events. The events are kept in globals because OnEvent is a plain function whose
// parameters carry no pointer back to the fixture.
std::mutex g_events_mutex;
std::condition_variable g_events_changed;
// Each entry is the event's id and a copy of the first 16 bytes of its body, in order of arrival.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_events;

// Runs on a thread of the library, not on the test's, hence the lock and the notification. It
// reads 16 bytes whatever the id is, so a body must be at least that long.
void OnEvent(uint32_t id, const void* body) {
  const uint8_t* bytes = static_cast<const uint8_t*>(body);
  {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    // Copies the bytes, so that an entry does not depend on how long the body lives after the
    // callback returns.
    g_events.emplace_back(id, std::vector<uint8_t>(bytes, bytes + 16));
  }
  g_events_changed.notify_all();
}

// The server runs in the test's own process, so a test can look straight into devices_ to see what
// a library call has changed on the service's side.
class LibraryWithServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters in place.
    char pattern[] = "/tmp/qev-sdkdll-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The library reads the runtime directory from the environment (its
    // own copy of the platform layer); so does the server's.
    setenv("QEV_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    // The mirror keeps nothing and returns 0 to each call; the tests read reservations from
    // devices_ through ReservingClient.
    devices_.SetReservationMirror([](const uint64_t&, const uint32_t&, bool) { return 0u; });
    SdkDeviceRecord a;
    a.DevUid = kPhoneA;
    a.SetName("Phone A");
    SdkDeviceRecord b;
    b.DevUid = kPhoneB;
    b.SetName("Phone B");
    ASSERT_EQ(devices_.AddDevice(a), 0u);
    ASSERT_EQ(devices_.AddDevice(b), 0u);
    // Kept as a member, unlike the sink below, because the dial test reads back the calls this
    // profile received.
    hands_free_ = std::make_shared<FakeProfile>(0x111E);
    hands_free_->SetReady(true);
    ASSERT_EQ(devices_.AddDeviceProfileInst(kPhoneA, 0x111E, hands_free_), 0u);
    auto sink = std::make_shared<FakeProfile>(0x110B);
    sink->SetReady(true);
    ASSERT_EQ(devices_.AddDeviceProfileInst(kPhoneB, 0x110B, sink), 0u);
    // The service gets a pointer that does not own devices_; the fixture does. TearDown therefore
    // has to take the dispatcher and the timeout target away before the fixture is destroyed.
    QevSdkSetDeviceDispatcher(QevSdkNonOwning(&devices_));
    QevSdkSetTimeoutTarget(QevSdkNonOwning(&timeout_));
    QevSdkInstallCommandHandlers();
    // Asked for last, so that the runtime directory, the devices and the command handlers are in
    // place before a client can connect.
    ASSERT_NE(QevSdkPipesServer::GetGlobal(), nullptr);
    std::lock_guard<std::mutex> lock(g_events_mutex);
    // The list outlives each test. An event left from an earlier one would end the dial test's
    // wait at once and be checked in place of the right one.
    g_events.clear();
  }
  // Closes the library first and the server next, and only then removes what the server's handlers
  // use. A test may already have closed either end itself, so both closing calls can be repeats
  // here.
  void TearDown() override {
    QevProfileUninitialize();
    QevSdkPipesServer::CloseDownServer();
    QevSdkSetDeviceDispatcher(nullptr);
    QevSdkSetTimeoutTarget(nullptr);
    devices_.RemoveAllDevices();
    unsetenv("QEV_RUNTIME_DIR");
    plat::paths::RemoveTree(dir_);
  }

  std::string dir_;
  CompletingDeviceManager devices_;
  std::shared_ptr<FakeProfile> hands_free_;
  AcceptTimeout timeout_;
};

TEST_F(LibraryWithServerTest, InitializeReserveAndRelease) {
  ASSERT_EQ(QevProfileInitialize(&OnEvent, 10), QEV_SDK_ERR_NONE);
  uint32_t server_version = 0;
  EXPECT_EQ(QevProfileVersion(1, &server_version), QEV_SDK_ERR_NONE);
  EXPECT_EQ(server_version, 1u);

  const QevProfileFilter all{0, 0, nullptr};
  QevDeviceRecord* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(QevProfileGetDeviceList(0, &all, &records, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 2u);
  // The checks by index rely on the list keeping the order of the AddDevice calls in SetUp: phone
  // A first, phone B second.
  EXPECT_EQ(records[0].address, kPhoneA);
  EXPECT_STREQ(records[1].name, "Phone B");

  QevProfileEntry* entries = nullptr;
  ASSERT_EQ(QevProfileGetDeviceProfileList(kPhoneA, &entries, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].profile_type, 0x111Eu);
  EXPECT_EQ(entries[0].reserved, 0u);

  ASSERT_EQ(QevProfileReserveProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  // ReservingClient gives the id of the holding client, or 0 when nobody holds the profile. The
  // test does not know which id the service gave the library, so it asks only for a nonzero one.
  EXPECT_NE(devices_.ReservingClient(kPhoneA, 0x111E), 0u);
  const uint32_t unknown = QevProfileReserveProfile(0x77, 0x111E);
  EXPECT_EQ(unknown, QEV_SDK_ERR_UNKNOWN_DEV);
  EXPECT_STREQ(QevProfileResultName(unknown), "QEV_SDK_ERR_UNKNOWN_DEV");
  // Only 0x111E is reserved at this point, so the map call finds no reservation of its own to work
  // with.
  EXPECT_EQ(QevProfileMapConnect(), QEV_SDK_ERR_PRF_NOT_RESERVED);
  ASSERT_EQ(QevProfileGetDeviceProfileList(kPhoneA, &entries, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].reserved, 1u);

  EXPECT_EQ(QevProfileReleaseProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  EXPECT_EQ(devices_.ReservingClient(kPhoneA, 0x111E), 0u);
  EXPECT_NE(QevProfileReleaseProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  // The same kind of mistake gives another code here: with the hands-free reservation released,
  // the connect call ends with the unknown-device result, not the not-reserved one of the map call
  // above.
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_UNKNOWN_DEV);

  // Closing the library ends the client; the service drops what it held.
  ASSERT_EQ(QevProfileReserveProfile(kPhoneB, 0x110B), QEV_SDK_ERR_NONE);
  EXPECT_NE(devices_.ReservingClient(kPhoneB, 0x110B), 0u);
  EXPECT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_NONE);
  // The shared pointer keeps the server object alive during the wait below.
  std::shared_ptr<QevSdkPipesServer> server = QevSdkPipesServer::Acquire();
  ASSERT_TRUE(server);
  // The service notices the client's departure on its own threads, so the reservation may still
  // stand when QevProfileUninitialize returns. Checking it without this wait, at most 10,000 ms,
  // would be a race.
  EXPECT_TRUE(server->WaitNoClients(10000));
  EXPECT_EQ(devices_.ReservingClient(kPhoneB, 0x110B), 0u);
}

TEST_F(LibraryWithServerTest, DialCompletesAndEventsReachTheApplication) {
  ASSERT_EQ(QevProfileInitialize(&OnEvent, 10), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  EXPECT_EQ(QevProfileHfpDial("5551234", 7), QEV_SDK_ERR_NONE);
  // The semicolon makes the number invalid. The single entry expected in Calls below shows that
  // this second dial never reached the phone.
  EXPECT_EQ(QevProfileHfpDial("555;1234", 8), QEV_SDK_ERR_BAD_PARM);
  ASSERT_TRUE(devices_.WaitForCommands(1));
  const std::vector<std::string> calls = hands_free_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("HfDial"), std::string::npos);
  EXPECT_NE(calls[0].find("5551234"), std::string::npos);

  // Another event of the hands-free profile reaches the callback.
  QevSdkPrfEvtRecord event;
  // Any code other than 243 would do: it must not look like the completion of a command.
  event.PrfEvt = 7;
  QevSdkPrfEvtData data;
  // Raised directly on the manager, with no command behind it; from there it takes the normal way
  // over the pipes to OnEvent.
  ASSERT_EQ(devices_.DeviceProfileEvent(kPhoneA, 0x111E, &event, &data), 0u);
  std::unique_lock<std::mutex> lock(g_events_mutex);
  ASSERT_TRUE(
      g_events_changed.wait_for(lock, std::chrono::seconds(10), [] { return !g_events.empty(); }));
  // The completion was raised before event 7, so if it were forwarded, either this count or the
  // checks of the first entry would show it.
  ASSERT_EQ(g_events.size(), 1u);  // the dial's completion is not forwarded
  EXPECT_EQ(g_events[0].first, QEV_SDK_EVT_PRF_INST_EVT);
  // The 16 stored bytes are little-endian: the address in bytes 0 to 7, the profile in 8 to 11 and
  // the event code in 12 to 15.
  EXPECT_EQ(plat::bytes::LoadLe64(g_events[0].second.data()), kPhoneA);
  EXPECT_EQ(plat::bytes::LoadLe32(g_events[0].second.data() + 8), 0x111Eu);
  EXPECT_EQ(plat::bytes::LoadLe32(g_events[0].second.data() + 12), 7u);
}

TEST_F(LibraryWithServerTest, ServiceStopDuringACompletionWaitEndsIt) {
  ASSERT_EQ(QevProfileInitialize(&OnEvent, 10), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kPhoneA, 0x111E), QEV_SDK_ERR_NONE);
  // Must come before the connect call: with no completion raised, the call is left waiting and the
  // server's stop has something to interrupt.
  devices_.complete_ = false;
  // Runs on its own thread, since the call blocks while the test stops the server. The future's
  // destructor waits for that thread, so even a failed assertion below does not leave the call
  // running behind the test.
  auto call = std::async(std::launch::async, [] { return QevProfileHfpConnect(); });
  // Makes sure the command has reached the service before the server is closed; otherwise the stop
  // could come before the call had sent anything.
  ASSERT_TRUE(devices_.WaitForCommands(1));
  QevSdkPipesServer::CloseDownServer();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The server may go before the command's response has reached the
  // library (14) or while the library waits for the completion (20); either
  // way the call ends. (The fake-service tests pin each case down.)
  const uint32_t result = call.get();
  EXPECT_TRUE(result == QEV_SDK_ERR_INVALID_PRF_COMMAND || result == QEV_SDK_ERR_DEV_NOT_RDY)
      << result;
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_SDK_NOT_RDY);
}

TEST(PublicHeader, ConstantsMatchTheLibrary) {
  // Compared position by position with what PublicSdkConstants returns, so a constant added,
  // removed or moved here needs the same change at the same place there. A difference in length
  // fails as well.
  const std::vector<uint32_t> library = {
      QEV_SDK_ERR_NONE,
      1u,
      QEV_SDK_ERR_INIT_FAIL,
      QEV_SDK_ERR_CLOSE_FAIL,
      QEV_SDK_ERR_SDK_NOT_RDY,
      QEV_SDK_VER_MISMATCH,
      QEV_SDK_INVALID_MSG,
      QEV_SDK_ERR_UNKNOWN_MSG_ID,
      QEV_SDK_ERR_UNKNOWN_PARM,
      QEV_SDK_ERR_BAD_PARM,
      QEV_SDK_ERR_NOT_IMPLEMENTED,
      QEV_SDK_ERR_QUEUE_FULL,
      QEV_SDK_ERR_UNKNOWN_DEV,
      QEV_SDK_ERR_DEV_EXITS,
      QEV_SDK_ERR_DEV_NOT_RDY,
      QEV_SDK_ERR_BAD_PRF_ID,
      QEV_SDK_ERR_PRF_NA,
      QEV_SDK_ERR_PRF_EXITS,
      QEV_SDK_ERR_PRF_NOT_RESERVED,
      QEV_SDK_ERR_PRF_RESERVED,
      QEV_SDK_ERR_INVALID_PRF_COMMAND,
      23u,
      QEV_SDK_CMD_DEBUG,
      QEV_SDK_CMD_GET_VERSION_MSGVER,
      QEV_SDK_CMD_GET_DEVICE,
      QEV_SDK_CMD_PRF_INST_LST,
      QEV_SDK_CMD_PRF_INST_GET,
      QEV_SDK_CMD_PRF_INST_CMD,
      QEV_SDK_CMD_PRF_INST_REL,
      QEV_SDK_CMD_QEV_CONTROL,
      QEV_SDK_CMD_ADD_SDP_SVC_RECORD,
      QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD,
      QEV_SDK_CMD_PRF_INST_SET_TIMEOUT,
      QEV_SDK_RSP_INVALID,
      QEV_SDK_EVT_INVALID,
      QEV_SDK_EVT_DEBUG,
      QEV_SDK_EVT_DEV_EVT,
      QEV_SDK_EVT_PRF_INST_EVT,
      QEV_SDK_EVT_PRF_INST_REL,
  };
  EXPECT_EQ(PublicSdkConstants(), library);
}

// The event codes an application reads in the public header are the numbers
// the service's profiles send.
TEST(PublicHeader, EventCodesMatchTheService) {
  // Each row pairs the public name of a code with the service's own; the text only tells which row
  // failed. A new public code is checked only once it has a row here.
  const struct {
    uint32_t public_value;
    uint32_t service_value;
    const char* name;
  } cases[] = {
      {QEV_SDK_DEBUG_EVT_HELLO, kQevSdkHelloEventType, "hello"},
      {QEV_SDK_HFP_EVT_CONNECTED, HFP_UNIT_CONNECT_CNF, "connected"},
      {QEV_SDK_HFP_EVT_PHONE_CONNECTED, HFP_UNIT_CONNECT_IND, "phone connected"},
      {QEV_SDK_HFP_EVT_DISCONNECTED, HFP_UNIT_DISCONNECT_CNF, "disconnected"},
      {QEV_SDK_HFP_EVT_LINK_LOST, HFP_UNIT_DISCONNECT_IND, "link lost"},
      {QEV_SDK_HFP_EVT_STOPPED, HFP_UNIT_STOP_CNF, "stopped"},
      {QEV_SDK_HFP_EVT_RING, HFP_UNIT_RING_IND, "ring"},
      {QEV_SDK_HFP_EVT_CALLER, HFP_UNIT_CLIP_IND, "caller"},
      {QEV_SDK_HFP_EVT_CALL_WAITING, HFP_UNIT_CCWA_IND, "call waiting"},
      {QEV_SDK_HFP_EVT_CALLSETUP, HFP_UNIT_CALLSETUP_IND, "callsetup"},
      {QEV_SDK_HFP_EVT_CALL_ENDED, HFP_UNIT_CALL_INACTIVE_IND, "call ended"},
      {QEV_SDK_HFP_EVT_CALL_ACTIVE, HFP_UNIT_CALL_ACTIVE_IND, "call active"},
      {QEV_SDK_HFP_EVT_DTMF_DONE, HFP_UNIT_SEND_DTMF_CNF, "dtmf"},
      {QEV_SDK_HFP_EVT_CHLD_DONE, HFP_UNIT_CHLD_CNF, "chld"},
      {QEV_SDK_HFP_EVT_HANGUP_DONE, HFP_UNIT_HANGUP_CNF, "hangup"},
      {QEV_SDK_HFP_EVT_DIAL_DONE, HFP_UNIT_DIAL_CNF, "dial"},
      {QEV_SDK_HFP_EVT_ANSWER_DONE, HFP_UNIT_ANSWER_CNF, "answer"},
      {QEV_SDK_HFP_EVT_ERROR, HFP_UNIT_ERROR_IND, "error"},
      {QEV_SDK_HFP_EVT_INBAND_RING, HFP_UNIT_BSIR_IND, "in-band ring"},
      {QEV_SDK_HFP_EVT_MIC_GAIN, HFP_UNIT_VGM_IND, "mic gain"},
      {QEV_SDK_HFP_EVT_SPEAKER_GAIN, HFP_UNIT_VGS_IND, "speaker gain"},
      {QEV_SDK_HFP_EVT_VOICE_RECOGNITION, HFP_UNIT_BVRA_IND, "voice recognition"},
      {QEV_SDK_HFP_EVT_VOICE_TAG_NUMBER, HFP_UNIT_BINP_IND, "voice tag"},
      {QEV_SDK_HFP_EVT_SERVICE, HFP_UNIT_SERVICE_IND, "service"},
      {QEV_SDK_HFP_EVT_SIGNAL, HFP_UNIT_SIGNAL_IND, "signal"},
      {QEV_SDK_HFP_EVT_ROAM, HFP_UNIT_ROAM_IND, "roam"},
      {QEV_SDK_HFP_EVT_BATTERY, HFP_UNIT_BATTCHG_IND, "battery"},
      {QEV_SDK_HFP_EVT_INDICATORS_DONE, HFP_UNIT_PEER_IND_STATUS_CNF, "indicators done"},
      {QEV_SDK_HFP_EVT_INDICATORS, HFP_UNIT_PEER_IND_STATUS_IND, "indicators"},
      {QEV_SDK_HFP_EVT_OK, HFP_UNIT_OK_IND, "ok"},
      {QEV_SDK_HFP_EVT_RESPONSE_AND_HOLD, HFP_UNIT_BTRH_IND, "btrh"},
      {QEV_SDK_HFP_EVT_SUBSCRIBER, HFP_UNIT_CNUM_IND, "subscriber"},
      {QEV_SDK_HFP_EVT_OPERATOR, HFP_UNIT_COPS_IND, "operator"},
      {QEV_SDK_HFP_EVT_CALL_LIST, HFP_UNIT_CLCC_IND, "call list"},
      {QEV_SDK_HFP_EVT_CALLHELD, HFP_UNIT_CALLHELD_IND, "callheld"},
      {QEV_SDK_HFP_EVT_CME_ERROR, HFP_UNIT_CME_ERROR_IND, "cme error"},
      {QEV_SDK_HFP_EVT_CODEC, HFP_UNIT_BCS_IND, "codec"},
      {QEV_SDK_HFP_EVT_AUDIO_ESTABLISHED, HFP_SCO_AUDIO_ESTABLISHED_IND, "audio up"},
      {QEV_SDK_HFP_EVT_AUDIO_RELEASED, HFP_SCO_AUDIO_RELEASED_IND, "audio released"},
      {QEV_SDK_HFP_EVT_AUDIO_FAILED, HFP_SCO_AUDIO_FAILED_IND, "audio failed"},
      {QEV_SDK_HFP_EVT_TEXT_SENT, HFP_UNIT_SEND_STRING_CNF, "text sent"},
      {QEV_SDK_HFP_EVT_TEXT_UNKNOWN, HFP_UNIT_INVALID_RESPONSE_IND, "text unknown"},
      {QEV_SDK_MAP_EVT_CONNECTED, MAP_MCE_CONNECT_CNF, "map connected"},
      {QEV_SDK_MAP_EVT_DISCONNECTED, MAP_MCE_DISCONNECT_CNF, "map disconnected"},
      {QEV_SDK_MAP_EVT_TRANSPORT_CLOSED, MAP_MCE_TRANSPORT_CLOSE_CNF, "map closed"},
      {QEV_SDK_MAP_EVT_TRANSPORT_LOST, MAP_MCE_TRANSPORT_CLOSE_IND, "map lost"},
      {QEV_SDK_MAP_EVT_INBOX_UPDATED, MAP_MCE_UPDATE_INBOX_CNF, "inbox"},
      {QEV_SDK_MAP_EVT_FOLDER_SET, MAP_MCE_SET_FOLDER_CNF, "folder set"},
      {QEV_SDK_MAP_EVT_FOLDER_LISTING, MAP_MCE_GET_FOLDER_LISTING_CNF, "folder listing"},
      {QEV_SDK_MAP_EVT_MESSAGES_LISTING, MAP_MCE_GET_MESSAGES_LISTING_CNF, "messages listing"},
      {QEV_SDK_MAP_EVT_MESSAGE, MAP_MCE_GET_MESSAGE_CNF, "message"},
      {QEV_SDK_MAP_EVT_STATUS_SET, MAP_MCE_SET_MESSAGE_STATUS_CNF, "status set"},
      {QEV_SDK_MAP_EVT_MESSAGE_PUSHED, MAP_MCE_PUSH_MESSAGE_CNF, "pushed"},
      {QEV_SDK_MAP_EVT_NOTIFICATIONS_SET, MAP_MCE_SET_NTF_REGISTRATION_CNF, "ntf set"},
      {QEV_SDK_MAP_EVT_NOTIFY_CONNECTED, MAP_MCE_NS_CONNECT_IND, "ns connected"},
      {QEV_SDK_MAP_EVT_NOTIFY_DISCONNECTED, MAP_MCE_NS_DISCONNECT_IND, "ns disconnected"},
      {QEV_SDK_MAP_EVT_NOTIFY_TRANSPORT_CLOSED, MAP_MCE_NS_TRANSPORT_CLOSE_IND, "ns closed"},
      {QEV_SDK_MAP_EVT_EVENT_REPORT, MAP_MCE_NS_EVENT_REPORT_IND, "event report"},
      {QEV_SDK_MAP_EVT_ABORTED, MAP_MCE_ABORT_CNF, "aborted"},
      {QEV_SDK_EVT_DATA_NONE, kPrfEvtDataNone, "data none"},
      {QEV_SDK_EVT_DATA_BYTES, kPrfEvtDataBlock, "data bytes"},
      {QEV_SDK_EVT_DATA_CALLER, kPrfEvtDataCallingLine, "data caller"},
      {QEV_SDK_EVT_DATA_CALL_WAITING, kPrfEvtDataCallWaiting, "data call waiting"},
      {QEV_SDK_EVT_DATA_SUBSCRIBER, kPrfEvtDataSubscriberNumber, "data subscriber"},
      {QEV_SDK_EVT_DATA_CALL_LIST, kPrfEvtDataCurrentCall, "data call list"},
      {QEV_SDK_EVT_DATA_OPERATOR, kPrfEvtDataOperator, "data operator"},
      {QEV_SDK_EVT_DATA_INDICATORS, kPrfEvtDataIndicatorRead, "data indicators"},
      {QEV_SDK_EVT_DATA_AUDIO_STATUS, kPrfEvtDataScoStatus, "data audio status"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(c.public_value, c.service_value) << c.name;
}

}  // namespace
