/*
 * Tests the SDK service manager end to end: events published on the bus go in, and frames read
 * from SDK pipe clients, status codes, reference counts and captured debug output are checked.
 * Each test gets a new manager over an in-memory registry and an emptied Bluetooth world. The bus
 * delivers on its own time, so a test waits either for a frame or for a marker event sent after
 * the others. Frames must be read in the order they were sent, since the helpers take whatever
 * comes next as the expected one. The later tests cover clean-up and lock order with several
 * threads at work.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_service_manager.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "common/registry_manager.h"
#include "common/sdk_msg_ids.h"
#include "platform/bt/bt.h"
#include "platform/os/bytes.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/sdk_server_test_fixture.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_profile.h"

namespace {

// The addresses just above this one serve as further devices, up to kPhone + 5 in the test with
// six devices.
constexpr uint64_t kPhone = 0x0022D0F1A2B3ull;
constexpr uint64_t kRadio = 0x00AABBCCDDEEull;

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store and the Bluetooth world are replaced before the manager is created, so whatever
    // its start-up sets going finds the test's data from the start.
    RegistryManager::UseStore(plat::registry::Store::InMemory());
    plat::bt::ResetWorld();
    manager_ = QevSdkServiceManager::GetGlobal();
    ASSERT_NE(manager_, nullptr);
    // A running pipes server is what Connect needs; without one the test stops here and not at a
    // confusing later step.
    ASSERT_NE(QevSdkPipesServer::Acquire(), nullptr);
  }
  void TearDown() override {
    // The clean-up comes first, while the world and store that the manager's threads may use are
    // still in place. It also runs after tests that have cleaned up already and left no manager.
    QevSdkServiceManager::CleanUp();
    plat::bt::ResetWorld();
    RegistryManager::UseStore(nullptr);
  }

  // The server greets a new client with a debug event. It is read here so that the next frame a
  // test sees is one it caused.
  void Connect(SdkPipeTestClient* client) {
    ASSERT_EQ(client->Connect(), plat::ERROR_SUCCESS);
    SdkMessage hello;
    ASSERT_TRUE(client->Receive(&hello));
    ASSERT_EQ(hello.Id(), QEV_SDK_EVT_DEBUG);
  }

  // Each word becomes 8 little-endian bytes of the data block: two words give 16 bytes, the second
  // at offset 8. No words give a block of size 0.
  static void Publish(uint64_t address, uint64_t major, uint64_t minor,
                      const std::vector<uint64_t>& words = {}) {
    auto event =
        std::make_unique<Event>(address, major, minor, static_cast<uint32_t>(8 * words.size()));
    for (size_t i = 0; i < words.size(); ++i)
      plat::bytes::StoreLe64(event->m_pData + 8 * i, words[i]);
    ASSERT_TRUE(EventManager::Instance()->SendEvent(std::move(event)));
  }
  // The event carries only the raw number, so the caller must keep the profile until the event is
  // delivered. The cast to Profile* comes first because the receiver turns the number back into a
  // Profile*, and a base pointer need not equal the derived one.
  static void Arrive(uint64_t address, const std::shared_ptr<FakeProfile>& profile) {
    Publish(address, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_ARRIVAL,
            {reinterpret_cast<uintptr_t>(static_cast<Profile*>(profile.get()))});
  }

  // Waits until the bus has delivered every event published so far for the
  // address (one address's events are delivered in order).
  static void Drain(uint64_t address) {
    constexpr uint64_t kMarkerMajor = 0x80;
    plat::Event seen(plat::Event::ResetMode::Manual, false);
    EventManager* bus = EventManager::Instance();
    // The registration is limited to this address and the marker's major, so only the marker
    // published below sets the event.
    const uint64_t handle = bus->RegisterForEvents(EventRegistration(
        address, kMarkerMajor, EVENT_MINOR_ALL,
        [](const Event*, void* context) { static_cast<plat::Event*>(context)->Set(); }, &seen));
    ASSERT_NE(handle, 0u);
    Publish(address, kMarkerMajor, 0x1);
    // An EXPECT, so that a timeout still reaches the unregistering: the registration points to
    // seen, which lives on this stack.
    EXPECT_EQ(seen.Wait(SdkPipeTestClient::kBoundMs), plat::WAIT_OBJECT_0);
    // Unregistering waits for a delivery in progress, after which nothing can touch seen any more.
    bus->UnregisterForEvents(handle);
  }

  // The next frame's identifier and body.
  static SdkMessage Next(SdkPipeTestClient& client) {
    SdkMessage message;
    // ASSERT cannot be used in a function that returns a value, so on failure the caller gets an
    // empty message and goes on.
    EXPECT_TRUE(client.Receive(&message));
    return message;
  }
  // Reads exactly one frame and skips nothing, so a run of these calls also checks the order of
  // the events.
  static uint32_t NextDevEvt(SdkPipeTestClient& client) {
    SdkMessage message = Next(client);
    EXPECT_EQ(message.Id(), QEV_SDK_EVT_DEV_EVT);
    return SdkEvtDevEvtBody::Load(message.Body()).EvtCode;
  }
  // The very next frame must be the answer. A test therefore reads all events it has caused before
  // it asks, or the identifier check fails.
  template <typename Cmd>
  static SdkMessage Ask(SdkPipeTestClient& client, uint32_t id, const Cmd& body, uint32_t rsp_id) {
    EXPECT_TRUE(client.SendCommand(id, body, 0x77));
    SdkMessage rsp = Next(client);
    EXPECT_EQ(rsp.Id(), rsp_id);
    return rsp;
  }
  // Returns the result code of the reservation, QEV_SDK_ERR_NONE on success, so that callers can
  // assert on it.
  static uint32_t Reserve(SdkPipeTestClient& client, uint64_t address, uint32_t type) {
    SdkCmdPrfInstBody cmd;
    cmd.DevUid = address;
    cmd.PrfType = type;
    return SdkRspPrfInstBody::Load(
               Ask(client, QEV_SDK_CMD_PRF_INST_GET, cmd, QEV_SDK_RSP_PRF_INST_GET).Body())
        .Result;
  }

  // As members, these exist before SetUp starts the manager and go after TearDown has cleaned it
  // up, so output from start-up and clean-up is captured too.
  plat::paths::ScopedTempRoot temp_;
  plat::debug_output::Capture capture_;
  // Not owned. It dangles once the manager is cleaned up, so a test that does so must fetch it
  // again before using it.
  QevSdkServiceManager* manager_ = nullptr;
};

// The first arrival gives two events, device and profile; a second profile of the same device
// gives only the profile event. A removal that names one profile takes both away with the device.
TEST_F(ServiceManagerTest, ArrivalAndRemovalReachEveryClient) {
  plat::bt::AddRadio(kRadio, L"PC");
  plat::bt::DeviceInfo info;
  info.address = kPhone;
  info.name = L"Ph\u00f6ne \u0141";  // one unit beyond 8 bits
  plat::bt::AddDevice(info, {});

  SdkPipeTestClient first, second;
  Connect(&first);
  Connect(&second);
  auto hf = std::make_shared<FakeProfile>(0x111E);
  auto map = std::make_shared<FakeProfile>(0x1133);
  Arrive(kPhone, hf);
  for (SdkPipeTestClient* client : {&first, &second}) {
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_ADDED);
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_PROFILE_ADDED);
  }
  Arrive(kPhone, map);
  for (SdkPipeTestClient* client : {&first, &second}) {
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_PROFILE_ADDED);  // listed once
  }
  // The second arrival finds the device already listed. That is logged, yet its profile is still
  // added. The message precedes the event just read, so no drain is needed.
  EXPECT_TRUE(capture_.Contains("Error on device addition"));

  SdkMessage rsp =
      Ask(first, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{}, QEV_SDK_RSP_GET_DEVICE);
  // An ASSERT, because the record below is read from the tail, which holds one only if the total
  // says so.
  ASSERT_EQ(SdkRspGetDeviceBody::Load(rsp.Body()).Total, 1u);
  const SdkDeviceRecord record = SdkDeviceRecord::Load(rsp.TailData());
  EXPECT_EQ(record.DevUid, kPhone);
  EXPECT_EQ(record.Tag, kSdkDeviceRecordTag);
  // Only the low byte of each unit is kept: U+00F6 becomes 0xF6, and U+0141 becomes 0x41, the
  // letter A.
  EXPECT_EQ(std::string(record.Name), "Ph\xf6ne \x41");

  SdkCmdPrfInstLstBody list;
  list.DevUid = kPhone;
  // A decoded message's tail lies in its own bytes, where its pointer field
  // points: a message copied over another would point into the copy's
  // source, so each answer is a message of its own.
  const SdkMessage listed = Ask(first, QEV_SDK_CMD_PRF_INST_LST, list, QEV_SDK_RSP_PRF_INST_LST);
  ASSERT_EQ(SdkRspPrfInstLstBody::Load(listed.Body()).Total, 2u);
  EXPECT_EQ(SdkPrfInstRecord::Load(listed.TailData()).Profile, QEV_SDK_PROFILE_HFP_HANDS_FREE);
  // Instance records are 16 bytes each, so the second starts at offset 16. They come in order of
  // arrival.
  EXPECT_EQ(SdkPrfInstRecord::Load(listed.TailData() + 16).Profile, QEV_SDK_PROFILE_MAP_CLIENT);

  // The removal takes the whole device; the completion event is set once the
  // manager holds no reference any more.
  plat::Event completion(plat::Event::ResetMode::Manual, false);
  // The first word names only the hands-free profile; the second, at bytes 8 to 15, is the
  // completion event.
  Publish(kPhone, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_REMOVAL,
          {reinterpret_cast<uintptr_t>(static_cast<Profile*>(hf.get())),
           reinterpret_cast<uintptr_t>(&completion)});
  ASSERT_EQ(completion.Wait(SdkPipeTestClient::kBoundMs), plat::WAIT_OBJECT_0);
  // Only the test's own pointer is left. The count may be read now because the manager drops its
  // references before it sets the completion event.
  EXPECT_EQ(hf.use_count(), 1);
  EXPECT_EQ(map.use_count(), 1);
  for (SdkPipeTestClient* client : {&first, &second}) {
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_REMOVED);
  }
  EXPECT_EQ(manager_->DeviceExists(kPhone), QEV_SDK_ERR_UNKNOWN_DEV);
}

// A hands-free arrival sends, besides the list events, profile event 240 to the client that has
// reserved the instance. The first arrival here comes before any reservation and the second after
// it, which shows both outcomes.
TEST_F(ServiceManagerTest, HandsFreeArrivalAnnouncesToAnExistingReservation) {
  SdkPipeTestClient client;
  Connect(&client);
  auto hf = std::make_shared<FakeProfile>(0x111E);
  Arrive(kPhone, hf);
  EXPECT_EQ(NextDevEvt(client), QEV_SDK_DEV_EVT_ADDED);
  EXPECT_EQ(NextDevEvt(client), QEV_SDK_DEV_EVT_PROFILE_ADDED);
  Drain(kPhone);  // the 240 that nobody could receive follows the instance's event
  // The logged status belongs to the 240 of the first arrival, refused because no client held the
  // instance.
  EXPECT_TRUE(capture_.Contains("QevSdkServiceManager::DeviceProfileEvent failed, Status: 0x12"));
  ASSERT_EQ(Reserve(client, kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);

  Arrive(kPhone, hf);  // the instance is present and reserved: only the 240 goes out
  SdkMessage evt = Next(client);
  ASSERT_EQ(evt.Id(), QEV_SDK_EVT_PRF_INST_EVT);
  const SdkEvtPrfInstEvtBody body = SdkEvtPrfInstEvtBody::Load(evt.Body());
  EXPECT_EQ(body.PrfInstId, QEV_SDK_PROFILE_HFP_HANDS_FREE);
  EXPECT_EQ(body.PrfEvt, 240u);
  EXPECT_EQ(body.DataType, 0u);

  // An arrival without the profile pointer lists the device and stops.
  Publish(kPhone + 1, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_ARRIVAL);
  EXPECT_EQ(NextDevEvt(client), QEV_SDK_DEV_EVT_ADDED);
  // Here the block is present but its pointer is null. The device is listed all the same, without
  // a profile event.
  Publish(kPhone + 2, EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_ARRIVAL, {0});
  EXPECT_EQ(NextDevEvt(client), QEV_SDK_DEV_EVT_ADDED);
  SdkMessage rsp =
      Ask(client, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{}, QEV_SDK_RSP_GET_DEVICE);
  EXPECT_EQ(SdkRspGetDeviceBody::Load(rsp.Body()).Total, 3u);
  // This test adds no radio, so the name look-up finds nothing and the default name is listed.
  EXPECT_STREQ(SdkDeviceRecord::Load(rsp.TailData() + 96).Name, "Unknown Device");
  // The device event goes out before the profile pointer is looked at, so having read it does not
  // mean that the message is written. The drains make sure of that.
  Drain(kPhone + 1);
  Drain(kPhone + 2);
  // The empty block gives the first message, the null pointer the second.
  EXPECT_TRUE(capture_.Contains("Failed to retrieve profile handle"));
  EXPECT_TRUE(capture_.Contains("Profile is NULL!"));
}

TEST_F(ServiceManagerTest, DeviceNamesAreLookedUpOnEveryRadio) {
  EXPECT_EQ(QevSdkGetBthDeviceName(kPhone), "Unknown Device");
  // With no radio at all the search ends with 0x103, which is 259, ERROR_NO_MORE_ITEMS.
  EXPECT_TRUE(capture_.Contains("QevSdkGetBthDeviceName Failed to find radio with status 0x103"));
  ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
  ASSERT_TRUE(plat::bt::AddRadio(kRadio + 1, L"Dongle"));
  plat::bt::AddDevice({kPhone, L"Ph\u0151ne", true, true, false}, {});
  // The first radio cannot tell its information: the second one is asked.
  plat::bt::SetRadioInfoFailure(kRadio, plat::ERROR_GEN_FAILURE);
  // U+0151 keeps only its low byte 0x51, the letter Q.
  EXPECT_EQ(QevSdkGetBthDeviceName(kPhone), "Ph\x51ne");
  // 0x1f is 31, the ERROR_GEN_FAILURE set for the first radio above.
  EXPECT_TRUE(
      capture_.Contains("QevSdkGetBthDeviceName Failed to retrieve radio info with status 0x1f"));
  EXPECT_EQ(QevSdkGetBthDeviceName(kPhone + 1), "Unknown Device");
  // Checked last, so it covers the handles of every path taken above: found, not found, and a
  // radio whose information fails.
  EXPECT_EQ(plat::bt::OpenRadioHandles(), 0u);
}

// Profile events go only to the client that reserved the instance, unlike device events, which
// both clients receive.
TEST_F(ServiceManagerTest, AudioEventsGoToTheReservingClient) {
  SdkPipeTestClient first, second;
  Connect(&first);
  Connect(&second);
  auto sink = std::make_shared<FakeProfile>(0x110B);
  auto remote = std::make_shared<FakeProfile>(0x110F);
  Arrive(kPhone, sink);
  Arrive(kPhone, remote);
  for (SdkPipeTestClient* client : {&first, &second}) {
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_ADDED);
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_PROFILE_ADDED);
    EXPECT_EQ(NextDevEvt(*client), QEV_SDK_DEV_EVT_PROFILE_ADDED);
  }
  // The clients reserve crosswise, the second the sink and the first the remote control, so an
  // event sent to the wrong one is noticed.
  ASSERT_EQ(Reserve(second, kPhone, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_NONE);
  ASSERT_EQ(Reserve(first, kPhone, QEV_SDK_PROFILE_AVRCP_CONTROLLER), QEV_SDK_ERR_NONE);

  struct Case {
    uint64_t major, minor;
    // The client that must receive the event. With null, no frame may go out and the expected
    // values after it are unused.
    SdkPipeTestClient* to;  // null: nobody
    uint32_t prf_evt, data_type, type;
  };
  // The two profiles number their events differently: connected is 2 for A2DP but 1 for AVRCP, and
  // disconnected is 1 and 2. A2DP events have data type 1, AVRCP events 0. Two rows hold minors
  // that produce no SDK event.
  const Case cases[] = {
      {EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_STREAM_STARTED, &second, 4, 1, 0x110B},
      {EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_STREAM_STOPPED, &second, 3, 1, 0x110B},
      {EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_CONNECTED, &second, 2, 1, 0x110B},
      {EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_DISCONNECTED, &second, 1, 1, 0x110B},
      {EVENT_MAJOR_A2DPPROFILE, 0x10, nullptr, 0, 0, 0},
      {EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_AVRCP_CONNECTED, &first, 1, 0, 0x110F},
      {EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_AVRCP_DISCONNECTED, &first, 2, 0, 0x110F},
      {EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("minor " + std::to_string(c.minor));
    Publish(kPhone, c.major, c.minor);
    // Makes sure the event has been handled before the next one, also in the rows where no frame
    // shows it.
    Drain(kPhone);
    for (SdkPipeTestClient* client : {&first, &second}) {
      // Reading from a client that expects nothing would only run into the timeout. A stray frame
      // stays queued and fails that client's next read instead.
      if (client != c.to) continue;
      SdkMessage evt = Next(*client);
      ASSERT_EQ(evt.Id(), QEV_SDK_EVT_PRF_INST_EVT);
      const SdkEvtPrfInstEvtBody body = SdkEvtPrfInstEvtBody::Load(evt.Body());
      EXPECT_EQ(body.PrfEvt, c.prf_evt);
      EXPECT_EQ(body.DataType, c.data_type);
      EXPECT_EQ(body.PrfInstId, c.type);
    }
  }
  // Nothing else was queued for either client: the next frame answers a command.
  for (SdkPipeTestClient* client : {&first, &second}) {
    Ask(*client, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{}, QEV_SDK_RSP_GET_DEVICE);
  }
}

// Remembers the last value and reports every change as stored, so the test can see directly
// whether a command got through.
class FakeSinkSwitch : public QevSdkSinkSwitch {
 public:
  bool AllowSinkProfile(bool allow) override {
    allowed = allow;
    return true;
  }
  bool IsSinkProfileAllowed() override { return allowed; }
  bool allowed = true;
};

TEST_F(ServiceManagerTest, ControlReachesTheSinkSwitchOnceTheServiceIsSet) {
  SdkPipeTestClient client;
  Connect(&client);
  auto query = [&]() {
    SdkCmdQevControlBody cmd;
    // Subcommand 2 asks for the current state; its answer is a single byte in the tail.
    cmd.SubCmd = 2;
    SdkMessage rsp = Ask(client, QEV_SDK_CMD_QEV_CONTROL, cmd, QEV_SDK_RSP_QEV_CONTROL);
    EXPECT_EQ(SdkRspQevControlBody::Load(rsp.Body()).Result, QEV_SDK_ERR_NONE);
    // 0xFF stands for a tail of the wrong size and matches neither answer the test expects.
    return rsp.TailSize() == 1 ? rsp.TailData()[0] : 0xFF;
  };
  // The number is the reverse of the state: 1 forbids the sink profile, after which the query
  // gives 0, and 0 allows it again.
  auto set = [&](uint32_t sub) {
    SdkCmdQevControlBody cmd;
    cmd.SubCmd = sub;
    // Waiting for the answer means that the command has run when set returns, so the switch can be
    // read on this thread.
    Ask(client, QEV_SDK_CMD_QEV_CONTROL, cmd, QEV_SDK_RSP_QEV_CONTROL);
  };
  FakeSinkSwitch sink_switch;
  set(1);  // no service object yet: nothing happens
  EXPECT_TRUE(sink_switch.allowed);
  // Without a service object the query answers "allowed".
  EXPECT_EQ(query(), 1);
  // The service object is only held, never used here.
  manager_->SetServiceObject(reinterpret_cast<QevAudioService*>(&sink_switch), &sink_switch);
  set(1);
  EXPECT_FALSE(sink_switch.allowed);
  EXPECT_EQ(query(), 0);
  set(0);
  EXPECT_EQ(query(), 1);
  // The cast picks the overload, as a plain nullptr would fit both pointer types.
  manager_->SetServiceObject(nullptr, static_cast<QevSdkSinkSwitch*>(nullptr));
  EXPECT_EQ(query(), 1);

  // Through a Plug and Play manager that has no parent yet: the switch does
  // nothing and the query answers "allowed".
  _QevPnPManager pnp;
  manager_->SetServiceObject(reinterpret_cast<QevAudioService*>(&sink_switch), &pnp);
  set(1);
  EXPECT_EQ(query(), 1);
  EXPECT_TRUE(capture_.Contains("Parent is NULL"));
  // Detaches the manager from pnp, which ends with this test body while the manager lives until
  // TearDown.
  manager_->SetServiceObject(nullptr, static_cast<_QevPnPManager*>(nullptr));
}

TEST_F(ServiceManagerTest, CleanUpUnsubscribesBeforeTheManagerGoes) {
  auto hf = std::make_shared<FakeProfile>(0x111E);
  Arrive(kPhone, hf);
  // The arrival is deliberately not waited for: it may be delivered, under way or still queued
  // when the clean-up starts, and the checks below hold in each case.
  QevSdkServiceManager::CleanUp();
  EXPECT_EQ(QevSdkServiceManager::Existing(), nullptr);
  EXPECT_EQ(QevSdkPipesServer::Acquire(), nullptr);
  EXPECT_EQ(QevSdkGetControlTarget(), nullptr);
  EXPECT_EQ(QevSdkGetSdpRecordTarget(), nullptr);
  EXPECT_EQ(hf.use_count(), 1);  // the list went with the manager
  // Events published now reach no subscriber of the deleted manager.
  Arrive(kPhone, hf);
  Publish(kPhone, EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_CONNECTED);
  // Drain has its own registration and so works without a manager. It must come before the new
  // manager subscribes, or the arrival above could still reach that one and list the phone.
  Drain(kPhone);
  // A new manager starts afresh.
  manager_ = QevSdkServiceManager::GetGlobal();
  EXPECT_EQ(manager_->DeviceExists(kPhone), QEV_SDK_ERR_UNKNOWN_DEV);
}

// A caller that holds the manager (the profile events' way up) keeps it
// through a clean-up that runs meanwhile; it goes with the last holder.
TEST_F(ServiceManagerTest, AHeldManagerOutlivesTheCleanUp) {
  std::shared_ptr<QevSdkServiceManager> held = QevSdkServiceManager::Shared();
  ASSERT_EQ(held.get(), manager_);
  // The weak pointer shows when the manager is destroyed without keeping it alive itself.
  std::weak_ptr<QevSdkServiceManager> watch = held;
  QevSdkServiceManager::CleanUp();
  // Neither look-up hands the manager out any more, although the held object still exists.
  EXPECT_EQ(QevSdkServiceManager::Existing(), nullptr);
  EXPECT_EQ(QevSdkServiceManager::Shared(), nullptr);
  // Still usable: an event for a device it no longer lists is refused.
  QevSdkPrfEvtRecord record;
  QevSdkPrfEvtData data;
  EXPECT_NE(held->DeviceProfileEvent(kPhone, 1, &record, &data), QEV_SDK_ERR_NONE);
  held.reset();
  EXPECT_TRUE(watch.expired());
  // The old pointer now refers to a deleted object, so it is replaced by a new manager.
  manager_ = QevSdkServiceManager::GetGlobal();
}

// Devices come and go on the bus while clients list, reserve, command and
// release them and one client leaves: every command is answered and nothing
// deadlocks (the event, client-map and device-manager locks are taken in one
// order).
TEST_F(ServiceManagerTest, DevicesComeAndGoWhileClientsWork) {
  constexpr int kDevices = 6;
  constexpr int kRounds = 15;
  std::vector<std::shared_ptr<FakeProfile>> profiles;
  for (int i = 0; i < kDevices; ++i) {
    // Even devices are sinks, odd ones hands-free. The workers below choose the type they reserve
    // by the same parity.
    profiles.push_back(std::make_shared<FakeProfile>(i % 2 == 0 ? 0x110B : 0x111E));
    profiles.back()->SetReady(true);
  }
  // Both clients are connected (and have their hello) before devices move.
  SdkPipeTestClient clients[2];
  Connect(&clients[0]);
  Connect(&clients[1]);
  std::thread publisher([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kDevices; ++i) {
        Arrive(kPhone + static_cast<uint64_t>(i), profiles[static_cast<size_t>(i)]);
        // Odd rounds remove the device right after its arrival; even rounds leave it listed. With
        // 15 rounds the last is round 14, so every device is still listed at the end.
        if (round % 2 == 1) {
          // The completion pointer is 0: nobody waits for this removal. The profiles stay alive
          // through the vector instead.
          Publish(kPhone + static_cast<uint64_t>(i), EVENT_MAJOR_DEVICE, EVENT_MINOR_DEVICE_REMOVAL,
                  {reinterpret_cast<uintptr_t>(
                       static_cast<Profile*>(profiles[static_cast<size_t>(i)].get())),
                   0});
        }
      }
    }
  });
  auto work = [&](SdkPipeTestClient& client, bool leave) {
    for (int round = 0; round < kRounds; ++round) {
      // Round 7, for example, takes device 1, an odd one, and therefore the hands-free type.
      const uint64_t address = kPhone + static_cast<uint64_t>(round % kDevices);
      const uint32_t type =
          (round % kDevices) % 2 == 0 ? QEV_SDK_PROFILE_A2DP_SINK : QEV_SDK_PROFILE_HFP_HANDS_FREE;
      // Reserve, command, list and release follow one another. Their results are not checked,
      // since the device may vanish between any two of them; only the arrival of the right answer
      // counts.
      const uint32_t commands[] = {QEV_SDK_CMD_PRF_INST_GET, QEV_SDK_CMD_PRF_INST_CMD,
                                   QEV_SDK_CMD_GET_DEVICE, QEV_SDK_CMD_PRF_INST_REL};
      for (uint32_t id : commands) {
        SdkMessage message;
        if (id == QEV_SDK_CMD_PRF_INST_CMD) {
          SdkCmdPrfInstCmdBody cmd;
          cmd.DevUid = address;
          cmd.PrfId = type;
          cmd.Command = type == QEV_SDK_PROFILE_A2DP_SINK ? 0 : 3;
          ASSERT_EQ(QevSdkMsgEncodeBody(&message, id, cmd, round), 0u);
        } else if (id == QEV_SDK_CMD_GET_DEVICE) {
          ASSERT_EQ(QevSdkMsgEncodeBody(&message, id, SdkCmdGetDeviceBody{}, round), 0u);
        } else {
          SdkCmdPrfInstBody cmd;
          cmd.DevUid = address;
          cmd.PrfType = type;
          ASSERT_EQ(QevSdkMsgEncodeBody(&message, id, cmd, round), 0u);
        }
        ASSERT_TRUE(client.Send(message));
        // Events may come first; the answer must come.
        SdkMessage rsp;
        do {
          ASSERT_TRUE(client.Receive(&rsp));
        } while (rsp.Id() == QEV_SDK_EVT_DEV_EVT || rsp.Id() == QEV_SDK_EVT_PRF_INST_EVT);
        // An answer carries its command's identifier with the class bits changed to those of a
        // response.
        EXPECT_EQ(rsp.Id(), (id & ~QEV_SDK_MSG_CLASS_MASK) | QEV_SDK_MSG_CLASS_RSP);
      }
      // 15 / 2 is 7, so the leaving client closes after its eighth round while the other one
      // carries on.
      if (leave && round == kRounds / 2) {
        client.Close();  // goes without releasing
        return;
      }
    }
  };
  // std::thread copies its arguments; std::ref passes the client itself.
  std::thread first(work, std::ref(clients[0]), false);
  std::thread second(work, std::ref(clients[1]), true);
  first.join();
  second.join();
  publisher.join();
  // The publisher has been joined, so no event can follow the markers. The drains must precede the
  // end of the test body, because queued events hold raw pointers to the profiles in the vector.
  for (int i = 0; i < kDevices; ++i) Drain(kPhone + static_cast<uint64_t>(i));
}

// A hands-free profile whose redial, on the SDK message-handler thread,
// looks the manager up and sends an event, as the profiles' own event paths
// do, once the test lets it go.
class LookingUpProfile : public FakeProfile {
 public:
  LookingUpProfile() : FakeProfile(0x111E) { SetReady(true); }
  // Reports that the command has arrived and then holds its thread until the test sets go, which
  // keeps a command running while the clean-up starts.
  bool HfRedial(uint32_t) override {
    entered.Set();
    go.Wait(SdkPipeTestClient::kBoundMs);
    // Null is a valid outcome here, as the clean-up may already have withdrawn the manager. A
    // pointer that is returned stays valid during this call, because the clean-up joins the
    // command threads before it deletes the manager.
    if (QevSdkServiceManager* manager = QevSdkServiceManager::Existing()) {
      QevSdkPrfEvtRecord record{242, 0};
      QevSdkPrfEvtData data;
      manager->DeviceProfileEvent(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, &record, &data);
    }
    return true;
  }
  // Manual reset keeps both events set, so it does not matter whether the wait or the set comes
  // first.
  plat::Event entered{plat::Event::ResetMode::Manual, false};
  plat::Event go{plat::Event::ResetMode::Manual, false};
};

// The clean-up joins the thread that runs the redial, and the redial looks the manager up. If the
// clean-up held a lock that the look-up needs while it joins, neither would ever finish.
TEST_F(ServiceManagerTest, CleanUpWhileACommandLooksTheManagerUp) {
  SdkPipeTestClient client;
  Connect(&client);
  auto hf = std::make_shared<LookingUpProfile>();
  Arrive(kPhone, hf);
  EXPECT_EQ(NextDevEvt(client), QEV_SDK_DEV_EVT_ADDED);
  EXPECT_EQ(NextDevEvt(client), QEV_SDK_DEV_EVT_PROFILE_ADDED);
  Drain(kPhone);  // the arrival's 240 goes out before anyone has reserved
  ASSERT_EQ(Reserve(client, kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  SdkCmdPrfInstCmdBody cmd;
  cmd.DevUid = kPhone;
  cmd.PrfId = QEV_SDK_PROFILE_HFP_HANDS_FREE;
  cmd.Command = 3;  // redial
  ASSERT_TRUE(client.SendCommand(QEV_SDK_CMD_PRF_INST_CMD, cmd, 1));
  // Only once the redial is running may the clean-up start; otherwise it could close the server
  // before the command is carried out.
  ASSERT_EQ(hf->entered.Wait(SdkPipeTestClient::kBoundMs), plat::WAIT_OBJECT_0);

  // A thread's join has no time limit, so the promise lets the test report a clean-up that does
  // not finish within kBoundMs.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread cleaner([&done] {
    QevSdkServiceManager::CleanUp();
    done.set_value();
  });
  // Set without waiting for the cleaner, so the look-up may fall before or during the clean-up.
  // The test must pass either way.
  hf->go.Set();
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(SdkPipeTestClient::kBoundMs)),
            std::future_status::ready);
  cleaner.join();
  EXPECT_EQ(QevSdkServiceManager::Existing(), nullptr);
}

}  // namespace
