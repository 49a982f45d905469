/*
 * Exercises the device manager at two levels. One fixture runs a pipes server and lets test
 * clients send command frames to it, so reservations, responses and events are checked as a client
 * sees them. The other calls the manager directly and compares the outcome of each profile command
 * with the calls that a fake profile recorded. Both follow the order the manager needs: list the
 * device, add a profile instance to it, reserve that instance for a client, then send commands.
 * Tables of cases cover the hands-free, message-access, audio sink and remote control commands,
 * with refused input beside accepted input.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"

#include <cstring>
#include <string>

#include "common/registry_manager.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/bytes.h"
#include "platform/os/registry.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/sdk/sdk_server_test_fixture.h"
#include "win_audio/bin/qev_audio_srv/testing/fake_profile.h"

namespace {

namespace reg = plat::registry;

// The low byte matters to the name check: 0xB3 is 179, so AddProfile names this device "Phone
// 179". kOther equals kPhone + 17, so a test that lists a run of addresses from kPhone upwards can
// include it; it counts as unknown only where nothing has listed it.
constexpr uint64_t kPhone = 0x0022D0F1A2B3ull;
constexpr uint64_t kOther = 0x0022D0F1A2C4ull;

// A device manager serving a running pipes server; fake profiles stand in
// for the profile objects.
class DeviceManagerTest : public SdkServerTest {
 protected:
  // The in-memory store is put in place before the server starts, so reservations mirrored during
  // the test land there and Mirrored can read them back. The dispatcher is handed over without
  // ownership because manager_ is a member of the fixture and is destroyed with it.
  void SetUp() override {
    store_ = reg::Store::InMemory();
    RegistryManager::UseStore(store_);
    SdkServerTest::SetUp();
    QevSdkSetDeviceDispatcher(QevSdkNonOwning<QevSdkDeviceDispatcher>(&manager_));
  }
  // The registry store is switched back last, once no server thread is left that could still write
  // a reservation.
  void TearDown() override {
    SdkServerTest::TearDown();  // joins the server threads before the manager goes
    RegistryManager::UseStore(nullptr);
  }

  // Can be called again for the same address to add another profile type: AddDevice then answers
  // 13, which is ignored, and just the instance is new. A repeated type would fail the expectation
  // below. The caller and the manager each hold a reference to the returned profile, so a test
  // that checks the profile's release must not keep the result.
  std::shared_ptr<FakeProfile> AddProfile(uint64_t address, uint32_t type, uint16_t uuid) {
    auto profile = std::make_shared<FakeProfile>(uuid);
    profile->SetReady(true);
    SdkDeviceRecord record;
    record.DevUid = address;
    record.SetName("Phone " + std::to_string(address & 0xFF));
    manager_.AddDevice(record);  // 13 when present already
    EXPECT_EQ(manager_.AddDeviceProfileInst(address, type, profile), QEV_SDK_ERR_NONE);
    return profile;
  }

  // Looks for the reservation in the settings, not in the manager: a key named by the address in
  // 16 hex digits holds a value named by the type in 8. For kPhone the key ends in
  // 00000022d0f1a2b3. A missing key, a missing value or a value other than 0 gives false.
  bool Mirrored(uint64_t address, uint32_t type) {
    char key[96];
    std::snprintf(key, sizeof(key), "%s\\ReservationList\\%016llx",
                  RegistryManager::kSettingsKeyPath, static_cast<unsigned long long>(address));
    char value[16];
    std::snprintf(value, sizeof(value), "%08x", type);
    reg::Key k;
    if (store_->OpenKey(reg::Root::LocalMachine, key, reg::KEY_READ, &k) != 0) return false;
    uint32_t v = 1;
    return k.QueryDword(value, &v) == 0 && v == 0;
  }

  // Reads frames until one with the identifier arrives.
  bool ReceiveId(SdkPipeTestClient& client, uint32_t id, SdkMessage* message) {
    // Frames with other identifiers are read and dropped, so a test must ask for events in the
    // order they were sent. The limit of 50 ends the search if the wanted frame does not come
    // while others keep arriving.
    for (int i = 0; i < 50; ++i) {
      if (!client.Receive(message)) return false;
      if (message->Id() == id) return true;
    }
    return false;
  }

  // Serves both reserve and release, since the two commands share one request body and one
  // response body; the command also selects the response identifier to wait for. The response is
  // expected to repeat the profile type even when the Result is an error.
  uint32_t Reserve(SdkPipeTestClient& client, uint64_t address, uint32_t type,
                   uint32_t command = QEV_SDK_CMD_PRF_INST_GET) {
    SdkCmdPrfInstBody cmd;
    cmd.DevUid = address;
    cmd.PrfType = type;
    SdkMessage rsp;
    Exchange(
        client, command, cmd,
        command == QEV_SDK_CMD_PRF_INST_GET ? QEV_SDK_RSP_PRF_INST_GET : QEV_SDK_RSP_PRF_INST_REL,
        &rsp);
    const SdkRspPrfInstBody body = SdkRspPrfInstBody::Load(rsp.Body());
    EXPECT_EQ(body.PrfType, type);
    return body.Result;
  }
  uint32_t Release(SdkPipeTestClient& client, uint64_t address, uint32_t type) {
    return Reserve(client, address, type, QEV_SDK_CMD_PRF_INST_REL);
  }

  // Returns the fixed part of the response and, when data is given, copies the variable part out
  // of rsp, which is gone after the return. The request just points at the bytes of in, which stay
  // alive until the exchange is over. Empty input is sent as a null pointer with size 0.
  SdkRspPrfInstCmdBody Command(SdkPipeTestClient& client, uint64_t address, uint32_t type,
                               uint32_t command, std::vector<uint8_t>* data = nullptr,
                               uint32_t data_type = 0, const std::vector<uint8_t>& in = {}) {
    SdkCmdPrfInstCmdBody cmd;
    cmd.DevUid = address;
    cmd.PrfId = type;
    cmd.Command = command;
    cmd.DataType = data_type;
    cmd.DataSize = static_cast<uint32_t>(in.size());
    cmd.Data = in.empty() ? nullptr : in.data();
    SdkMessage rsp;
    Exchange(client, QEV_SDK_CMD_PRF_INST_CMD, cmd, QEV_SDK_RSP_PRF_INST_CMD, &rsp);
    const SdkRspPrfInstCmdBody body = SdkRspPrfInstCmdBody::Load(rsp.Body());
    if (data != nullptr) {
      data->assign(rsp.TailData(), rsp.TailData() + rsp.TailSize());
    }
    return body;
  }

  std::shared_ptr<reg::Store> store_;
  QevSdkDeviceManager manager_;
};

// Follows one instance through its whole life with two clients. Both connect before the device is
// added, because device events are broadcast as they happen and the loop below expects them in
// both pipes.
TEST_F(DeviceManagerTest, ListReserveCommandReleaseThroughThePipes) {
  SdkPipeTestClient first, second;
  uint32_t first_id = 0;
  Connect(&first, &first_id);
  Connect(&second);
  auto sink = AddProfile(kPhone, QEV_SDK_PROFILE_A2DP_SINK, 0x110B);
  // State 8 has to be reported as connected: command 0 further down answers 2 for it, the same
  // value that state 4 gives in the audio sink test.
  sink->SetState(8);  // streaming

  // Both clients learn of the device and its profile instance.
  for (SdkPipeTestClient* client : {&first, &second}) {
    SdkMessage evt;
    ASSERT_TRUE(ReceiveId(*client, QEV_SDK_EVT_DEV_EVT, &evt));
    EXPECT_EQ(SdkEvtDevEvtBody::Load(evt.Body()).EvtCode, QEV_SDK_DEV_EVT_ADDED);
    ASSERT_TRUE(ReceiveId(*client, QEV_SDK_EVT_DEV_EVT, &evt));
    EXPECT_EQ(SdkEvtDevEvtBody::Load(evt.Body()).EvtCode, QEV_SDK_DEV_EVT_PROFILE_ADDED);
    EXPECT_EQ(SdkEvtDevEvtBody::Load(evt.Body()).DevUid, kPhone);
  }

  SdkCmdGetDeviceBody get;
  SdkMessage rsp;
  Exchange(first, QEV_SDK_CMD_GET_DEVICE, get, QEV_SDK_RSP_GET_DEVICE, &rsp);
  SdkRspGetDeviceBody devices = SdkRspGetDeviceBody::Load(rsp.Body());
  ASSERT_EQ(devices.Result, QEV_SDK_ERR_NONE);
  ASSERT_EQ(devices.Total, 1u);
  // The device records follow the fixed response body, so they are loaded from the tail of the
  // frame.
  const SdkDeviceRecord record = SdkDeviceRecord::Load(rsp.TailData());
  EXPECT_EQ(record.DevUid, kPhone);
  EXPECT_STREQ(record.Name, "Phone 179");

  SdkCmdPrfInstLstBody list;
  list.DevUid = kPhone;
  Exchange(first, QEV_SDK_CMD_PRF_INST_LST, list, QEV_SDK_RSP_PRF_INST_LST, &rsp);
  ASSERT_EQ(SdkRspPrfInstLstBody::Load(rsp.Body()).Total, 1u);
  EXPECT_EQ(SdkPrfInstRecord::Load(rsp.TailData()).Reserved, 0u);

  EXPECT_EQ(Reserve(first, kPhone, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_NONE);
  EXPECT_EQ(Reserve(first, kPhone, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_NONE);  // again: fine
  // The second reservation by the same client succeeded and left the holder unchanged, so
  // reserving is repeatable for the client that already has the instance.
  EXPECT_EQ(manager_.ReservingClient(kPhone, QEV_SDK_PROFILE_A2DP_SINK), first_id);
  EXPECT_TRUE(Mirrored(kPhone, QEV_SDK_PROFILE_A2DP_SINK));
  // The list is asked for by the second client, which shows that the Reserved flag tells of a
  // reservation held by anybody, not just by the asking client.
  Exchange(second, QEV_SDK_CMD_PRF_INST_LST, list, QEV_SDK_RSP_PRF_INST_LST, &rsp);
  EXPECT_EQ(SdkPrfInstRecord::Load(rsp.TailData()).Reserved, 1u);

  std::vector<uint8_t> data;
  SdkRspPrfInstCmdBody answer = Command(first, kPhone, QEV_SDK_PROFILE_A2DP_SINK, 0, &data);
  EXPECT_EQ(answer.Result, QEV_SDK_ERR_NONE);
  EXPECT_EQ(answer.PrfId, QEV_SDK_PROFILE_A2DP_SINK);
  EXPECT_EQ(answer.DataType, QEV_SDK_DATA_U32);
  EXPECT_EQ(data, (std::vector<uint8_t>{2, 0, 0, 0}));  // started counts as connected

  // The other client is refused and the profile is not called.
  const size_t calls = sink->Calls().size();
  EXPECT_EQ(Reserve(second, kPhone, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_PRF_RESERVED);
  EXPECT_EQ(Command(second, kPhone, QEV_SDK_PROFILE_A2DP_SINK, 1).Result, QEV_SDK_ERR_PRF_RESERVED);
  // The refusals differ by command. While another client holds the instance, reserving it and
  // sending it a command answer "reserved", but releasing it answers "not reserved", since this
  // client has nothing to give back.
  EXPECT_EQ(Release(second, kPhone, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_PRF_NOT_RESERVED);
  EXPECT_EQ(sink->Calls().size(), calls);

  EXPECT_EQ(Release(first, kPhone, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_NONE);
  EXPECT_FALSE(Mirrored(kPhone, QEV_SDK_PROFILE_A2DP_SINK));
  // The same command from the same client worked before the release. With no holder left the
  // answer is "not reserved" instead of the "reserved" that the second client got above.
  EXPECT_EQ(Command(first, kPhone, QEV_SDK_PROFILE_A2DP_SINK, 1).Result,
            QEV_SDK_ERR_PRF_NOT_RESERVED);
  EXPECT_EQ(Reserve(second, kPhone, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_NONE);

  // Unknown device and profile.
  EXPECT_EQ(Reserve(first, kOther, QEV_SDK_PROFILE_A2DP_SINK), QEV_SDK_ERR_UNKNOWN_DEV);
  // The device is listed but has just the audio sink, so the type is what is missing; for kOther
  // the lookup already stops at the device.
  EXPECT_EQ(Reserve(first, kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_PRF_NA);
}

TEST_F(DeviceManagerTest, ADepartingClientLosesItsReservations) {
  auto hf = AddProfile(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, 0x111E);
  SdkPipeTestClient first, second;
  uint32_t first_id = 0;
  Connect(&first, &first_id);
  Connect(&second);
  EXPECT_EQ(Reserve(first, kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  first.Close();
  // The server notices the closed pipe on its own threads, so the test waits until it has dropped
  // the client before looking at the reservation. Without the wait the holder could still be
  // first_id.
  ASSERT_TRUE(server_->WaitClientGone(first_id, SdkPipeTestClient::kBoundMs));
  EXPECT_EQ(manager_.ReservingClient(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE), 0u);
  EXPECT_EQ(Reserve(second, kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  // The mirror keeps the entries of departed clients.
  EXPECT_TRUE(Mirrored(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE));
}

// With 25 devices the unfiltered list does not fit a response frame. The client must still be
// answered, with an error Result and a Total of 0, rather than be left waiting. Indexes 0, 5, 10,
// 15 and 20 get the message-access profile, so a filter on that type leaves 5 records, which fit.
TEST_F(DeviceManagerTest, MoreDevicesThanOneResponseHoldsStillGetAnAnswer) {
  for (uint64_t i = 0; i < 25; ++i) {
    AddProfile(kPhone + i,
               (i % 5 == 0) ? QEV_SDK_PROFILE_MAP_CLIENT : QEV_SDK_PROFILE_HFP_HANDS_FREE,
               (i % 5 == 0) ? 0x1133 : 0x111E);
  }
  SdkPipeTestClient client;
  Connect(&client);
  SdkMessage rsp;
  Exchange(client, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{}, QEV_SDK_RSP_GET_DEVICE, &rsp);
  SdkRspGetDeviceBody all = SdkRspGetDeviceBody::Load(rsp.Body());
  EXPECT_EQ(all.Result, QEV_SDK_INVALID_MSG);
  EXPECT_EQ(all.Total, 0u);

  // Filtered to the message-access devices, the list fits.
  uint8_t types[4];
  // The type filter travels as an array of little-endian 32-bit values and PrfNumber counts its
  // entries, not its bytes. PrfTypes points at this local buffer, which has to live until the
  // exchange is done.
  plat::bytes::StoreLe32(types, QEV_SDK_PROFILE_MAP_CLIENT);
  SdkCmdGetDeviceBody filtered;
  filtered.PrfNumber = 1;
  filtered.PrfTypes = types;
  Exchange(client, QEV_SDK_CMD_GET_DEVICE, filtered, QEV_SDK_RSP_GET_DEVICE, &rsp);
  SdkRspGetDeviceBody some = SdkRspGetDeviceBody::Load(rsp.Body());
  EXPECT_EQ(some.Result, QEV_SDK_ERR_NONE);
  ASSERT_EQ(some.Total, 5u);
  // Records lie one after another in the tail, kSize bytes apart, in ascending address order: the
  // manager keeps its devices in a map keyed by address. The five are therefore kPhone + 0, 5, 10,
  // 15 and 20.
  for (uint32_t i = 0; i < some.Total; ++i) {
    EXPECT_EQ(SdkDeviceRecord::Load(rsp.TailData() + i * SdkDeviceRecord::kSize).DevUid,
              kPhone + 5 * i);
  }
  // A single device by its address.
  SdkCmdGetDeviceBody one;
  one.DevUid = kPhone + 7;
  Exchange(client, QEV_SDK_CMD_GET_DEVICE, one, QEV_SDK_RSP_GET_DEVICE, &rsp);
  EXPECT_EQ(SdkRspGetDeviceBody::Load(rsp.Body()).Total, 1u);
  // An address that is not listed is an error, not an empty list.
  one.DevUid = 1;
  Exchange(client, QEV_SDK_CMD_GET_DEVICE, one, QEV_SDK_RSP_GET_DEVICE, &rsp);
  EXPECT_EQ(SdkRspGetDeviceBody::Load(rsp.Body()).Result, QEV_SDK_ERR_UNKNOWN_DEV);
}

// Walks through the refusals of DeviceProfileEvent before a client holds the instance, then checks
// the delivered frame field by field.
TEST_F(DeviceManagerTest, ProfileEventsGoToTheReservingClientOnly) {
  AddProfile(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, 0x111E);
  SdkPipeTestClient first, second;
  Connect(&first);
  Connect(&second);
  const uint8_t payload[3] = {'a', 'b', 'c'};
  QevSdkPrfEvtRecord record{17, 3};
  QevSdkPrfEvtData data{3, payload};
  EXPECT_EQ(manager_.DeviceProfileEvent(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, &record, &data),
            QEV_SDK_ERR_PRF_NOT_RESERVED);
  EXPECT_EQ(manager_.DeviceProfileEvent(kOther, QEV_SDK_PROFILE_HFP_HANDS_FREE, &record, &data),
            QEV_SDK_ERR_UNKNOWN_DEV);
  EXPECT_EQ(manager_.DeviceProfileEvent(kPhone, QEV_SDK_PROFILE_MAP_CLIENT, &record, &data),
            QEV_SDK_ERR_PRF_NA);
  // Nobody has reserved this instance yet, and still the answer is the bad-parameter code and not
  // "not reserved": the null arguments are checked before the reservation.
  EXPECT_EQ(manager_.DeviceProfileEvent(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, nullptr, &data),
            QEV_SDK_ERR_BAD_PARM);

  ASSERT_EQ(Reserve(second, kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  EXPECT_EQ(manager_.DeviceProfileEvent(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, &record, &data),
            QEV_SDK_ERR_NONE);
  SdkMessage evt;
  // Takes the very next frame instead of searching with ReceiveId, so the test also fails if
  // something else arrives between the answer to the reservation and the event.
  ASSERT_TRUE(second.Receive(&evt));
  ASSERT_EQ(evt.Id(), QEV_SDK_EVT_PRF_INST_EVT);
  const SdkEvtPrfInstEvtBody body = SdkEvtPrfInstEvtBody::Load(evt.Body());
  EXPECT_EQ(body.DevUid, kPhone);
  // A device has one instance per profile type, so the type serves as the instance identifier.
  EXPECT_EQ(body.PrfInstId, QEV_SDK_PROFILE_HFP_HANDS_FREE);
  EXPECT_EQ(body.PrfEvt, 17u);
  EXPECT_EQ(body.DataType, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(evt.TailData()), evt.TailSize()), "abc");

  // An event too large for a frame reports the encoder's refusal.
  std::vector<uint8_t> big(4000, 'x');
  QevSdkPrfEvtData big_data{static_cast<uint32_t>(big.size()), big.data()};
  EXPECT_EQ(manager_.DeviceProfileEvent(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, &record, &big_data),
            QEV_SDK_INVALID_MSG);

  // The first client got nothing but the device events: its next frame is
  // the answer to its own command.
  SdkMessage rsp;
  Exchange(first, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{}, QEV_SDK_RSP_GET_DEVICE, &rsp);
}

TEST_F(DeviceManagerTest, RemovingADeviceRemovesAllItsInstancesWithOneEvent) {
  SdkPipeTestClient client;
  Connect(&client);
  // The shared pointer that AddProfile returns is a temporary and ends with this statement. From
  // here on the manager's reference is what keeps the profile alive, so an expired weak pointer
  // after RemoveDevice proves that the manager let go of it before returning.
  std::weak_ptr<FakeProfile> hf = AddProfile(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE, 0x111E);
  std::weak_ptr<FakeProfile> map = AddProfile(kPhone, QEV_SDK_PROFILE_MAP_CLIENT, 0x1133);
  // A null profile does for these two calls because both are refused before an instance is made:
  // here the type is present already, and in the next call the device is not listed. Both cases
  // share one error code.
  EXPECT_EQ(manager_.AddDeviceProfileInst(kPhone, QEV_SDK_PROFILE_MAP_CLIENT, nullptr),
            QEV_SDK_ERR_PRF_EXITS);
  EXPECT_EQ(manager_.AddDeviceProfileInst(kOther, QEV_SDK_PROFILE_MAP_CLIENT, nullptr),
            QEV_SDK_ERR_PRF_EXITS);
  EXPECT_EQ(manager_.RemoveDevice(kPhone), QEV_SDK_ERR_NONE);
  EXPECT_TRUE(hf.expired());  // the manager held the last references
  EXPECT_TRUE(map.expired());
  EXPECT_EQ(manager_.RemoveDevice(kPhone), QEV_SDK_ERR_UNKNOWN_DEV);
  // The type was there until the removal; now the answer names the device as unknown, since the
  // device is looked up before the profile.
  EXPECT_EQ(manager_.DeviceProfileExists(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE),
            QEV_SDK_ERR_UNKNOWN_DEV);

  std::vector<uint32_t> codes;
  SdkMessage evt;
  // Stops after four device events or when nothing more can be read. If an event is missing, the
  // comparison below fails on the shorter list.
  while (codes.size() < 4 && client.Receive(&evt)) {
    if (evt.Id() == QEV_SDK_EVT_DEV_EVT)
      codes.push_back(SdkEvtDevEvtBody::Load(evt.Body()).EvtCode);
  }
  // Added (the second AddDevice gave 13 and sent nothing), two instances, removed.
  EXPECT_EQ(codes, (std::vector<uint32_t>{1, 3, 3, 2}));
}

// The manager's own list decides who holds an instance; the settings are a copy. A mirror that
// reports failure therefore leads to a trace, while reserving and releasing still answer 0 and
// take effect. Client 4 need not exist, because these calls do not go through a pipe.
TEST_F(DeviceManagerTest, MirrorFailureKeepsTheReservation) {
  AddProfile(kPhone, QEV_SDK_PROFILE_MAP_CLIENT, 0x1133);
  manager_.SetReservationMirror(
      [](const uint64_t&, const uint32_t&, bool) { return plat::ERROR_ACCESS_DENIED; });
  EXPECT_EQ(manager_.ReserveDeviceProfileInst(kPhone, QEV_SDK_PROFILE_MAP_CLIENT, 4),
            QEV_SDK_ERR_NONE);
  EXPECT_EQ(manager_.ReservingClient(kPhone, QEV_SDK_PROFILE_MAP_CLIENT), 4u);
  EXPECT_TRUE(capture_.Contains("RegWriteDeviceRegistration failed with status 0x5"));
  EXPECT_EQ(manager_.ReleaseDeviceProfileInst(kPhone, QEV_SDK_PROFILE_MAP_CLIENT, 4),
            QEV_SDK_ERR_NONE);
  EXPECT_EQ(manager_.ReservingClient(kPhone, QEV_SDK_PROFILE_MAP_CLIENT), 0u);
}

// ---- Profile commands, called directly --------------------------------------

class ProfileCommandTest : public ::testing::Test {
 protected:
  // This fixture starts no server, so the number belongs to no connected client. Add reserves with
  // it and Run sends with it; they have to agree, or each command would be refused before it
  // reached the profile.
  static constexpr uint32_t kClient = 7;

  // Lists the device, adds the instance and reserves it, so that a test can go straight to Run.
  // The results are not checked: for a second type on the same device AddDevice answers 13, and a
  // failed setup shows up in the Result of the first command.
  std::shared_ptr<FakeProfile> Add(uint32_t type, uint16_t uuid) {
    auto profile = std::make_shared<FakeProfile>(uuid);
    profile->SetReady(true);
    SdkDeviceRecord record;
    record.DevUid = kPhone;
    manager_.AddDevice(record);
    manager_.AddDeviceProfileInst(kPhone, type, profile);
    manager_.ReserveDeviceProfileInst(kPhone, type, kClient);
    return profile;
  }

  // Runs one command; returns the Result.
  uint32_t Run(uint32_t type, uint32_t command, uint32_t data_type = 0,
               const std::vector<uint8_t>& data = {}) {
    // The returned Result tells whether the command was accepted at all; how the profile operation
    // went is in out_.CallResult. out_ is shared by all runs of a test, so it has to be read
    // before the next Run.
    SdkCmdPrfInstCmdBody cmd;
    cmd.DevUid = kPhone;
    cmd.PrfId = type;
    cmd.Command = command;
    cmd.DataType = data_type;
    cmd.DataSize = static_cast<uint32_t>(data.size());
    cmd.Data = data.empty() ? nullptr : data.data();
    return manager_.DeviceProfileInstCmd(cmd, &out_, kClient);
  }
  static std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }
  static std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> b(4);
    plat::bytes::StoreLe32(b.data(), v);
    return b;
  }

  // Members are destroyed in reverse order, so the temporary root and the trace capture, being
  // declared before manager_, are in place for its whole life.
  plat::paths::ScopedTempRoot temp_;
  plat::debug_output::Capture capture_;
  QevSdkDeviceManager manager_;
  SdkPrfInstCmdOutcome out_;
};

TEST_F(ProfileCommandTest, HandsFreeCommandsAndTheirData) {
  auto hf = Add(QEV_SDK_PROFILE_HFP_HANDS_FREE, 0x111E);
  struct Case {
    uint32_t command;
    uint32_t data_type;
    std::vector<uint8_t> data;
    uint32_t result;
    uint32_t call_result;
    std::string call;  // "" when the profile must not be called
  };
  // Two kinds of bad input are told apart. A wrong data type, missing data or too few bytes for a
  // number give Result 0 with CallResult 2. Text with a character that is not allowed, or longer
  // than 255 characters, gives Result 9 with CallResult 0. In both the profile is not called.
  // Command 4 takes a number and passes it on as text: 123 becomes "123" with length 3.
  const std::vector<Case> cases = {
      {0, 0, {}, 0, 0, "HfConnect(" + std::to_string(kPhone) + ",3,0)"},
      {1, 0, {}, 0, 0, "HfDisconnect(0)"},
      {2, 2, Text("+4930123#*"), 0, 0, "HfDial(+4930123#*,10)"},
      {2, 2, Text(">12"), 0, 0, "HfDial(>12,3)"},
      {2, 1, Text("123"), 0, 2, ""},      // wrong data type
      {2, 2, {}, 0, 2, ""},               // no number
      {2, 2, Text("123;ATH"), 9, 0, ""},  // would extend the command
      {2, 2, Text("12\r"), 9, 0, ""},
      {2, 2, Text(">1A"), 9, 0, ""},
      {2, 2, Text(std::string(256, '1')), 9, 0, ""},  // longer than its length byte
      {2, 2, Text(std::string(255, '1')), 0, 0, "HfDial(" + std::string(255, '1') + ",255)"},
      {3, 0, {}, 0, 0, "HfRedial()"},
      {4, 1, U32(123), 0, 0, "HfMemoryDial(123,3)"},
      {4, 1, {1, 2}, 0, 2, ""},
      {5, 0, {}, 0, 0, "HfCallAccept()"},
      {6, 0, {}, 0, 0, "HfCallHangUp()"},
      {7, 1, U32(2), 0, 0, "HfCallMerge(2)"},
      {8, 1, U32(1), 0, 0, "HfCallHold(1)"},
      {8, 3, U32(1), 0, 2, ""},
      {9, 2, Text("0123456789*#ABCD"), 0, 0, "HfSendDtmf(0123456789*#ABCD,16)"},
      {9, 2, Text("+1"), 9, 0, ""},  // '+' is no DTMF digit
      {10, 0, {}, 0, 0, "HfCreateAudioChannel()"},
      {11, 0, {}, 0, 0, "HfRemoveAudioChannel()"},
      {12, 0, {}, 0, 0, "HfRemoveSelf()"},
      {13, 0, {}, QEV_SDK_ERR_INVALID_PRF_COMMAND, 0, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const size_t before = hf->Calls().size();
    EXPECT_EQ(Run(QEV_SDK_PROFILE_HFP_HANDS_FREE, c.command, c.data_type, c.data), c.result);
    EXPECT_EQ(out_.CallResult, c.call_result);
    // An accepted command is repeated in the outcome even if its CallResult is 2; a refused one
    // leaves 0 there.
    EXPECT_EQ(out_.Command, c.result == 0 ? c.command : 0u);
    const std::vector<std::string> calls = hf->Calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      // Exactly one new call is required, so a command carried out twice fails as well as one that
      // is not carried out.
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  // Both texts come from rows of the table: the refused dial strings and the unknown command 13,
  // which is 0xd. Traces are rate limited per text, so the test asks whether a text was seen and
  // not how often.
  EXPECT_TRUE(capture_.Contains("Invalid number"));
  EXPECT_TRUE(capture_.Contains("Unsupported HFP HF Command: 0xd"));

  // A failed operation gives CallResult 2, a failed connect too, whatever
  // refused it.
  hf->SetOk(false);
  EXPECT_EQ(Run(QEV_SDK_PROFILE_HFP_HANDS_FREE, 3), QEV_SDK_ERR_NONE);
  EXPECT_EQ(out_.CallResult, QEV_SDK_CALL_FAILED);
  EXPECT_EQ(Run(QEV_SDK_PROFILE_HFP_HANDS_FREE, 0), QEV_SDK_ERR_NONE);
  EXPECT_EQ(out_.CallResult, QEV_SDK_CALL_FAILED);
  hf->SetOk(true);
  EXPECT_EQ(Run(QEV_SDK_PROFILE_HFP_HANDS_FREE, 0), QEV_SDK_ERR_NONE);
  EXPECT_EQ(out_.CallResult, QEV_SDK_CALL_OK);
}

// DTMF digits may be a PIN or a code typed during a call, so the trace of the data shows '*' in
// their place. For "1379" the entry [3] reads '*' (0x2a) instead of '9'. A dialled number is
// traced as it is, so [2] of "246" reads '6' (0x36).
TEST_F(ProfileCommandTest, DtmfDigitsAreNotTraced) {
  Add(QEV_SDK_PROFILE_HFP_HANDS_FREE, 0x111E);
  EXPECT_EQ(Run(QEV_SDK_PROFILE_HFP_HANDS_FREE, 9, 2, Text("1379")), QEV_SDK_ERR_NONE);
  EXPECT_TRUE(capture_.Contains("[3]: '*' (0x2a)"));
  // The quotes are part of the searched text, so a 7 elsewhere in the traces, for instance in a
  // client number, does not count as a leaked digit.
  EXPECT_FALSE(capture_.Contains("'7'"));
  EXPECT_EQ(Run(QEV_SDK_PROFILE_HFP_HANDS_FREE, 2, 2, Text("246")), QEV_SDK_ERR_NONE);
  EXPECT_TRUE(capture_.Contains("[2]: '6' (0x36)"));
}

TEST_F(ProfileCommandTest, MessageAccessCommandsAndTheirData) {
  auto map = Add(QEV_SDK_PROFILE_MAP_CLIENT, 0x1133);
  struct Case {
    uint32_t command;
    uint32_t data_type;
    std::vector<uint8_t> data;
    uint32_t result;
    uint32_t call_result;
    std::string call;
  };
  // Command 6 reads its number from at most the first four bytes, lowest byte first, and accepts
  // fewer: {1} gives 1, while {0x01, 0x02, 0x00, 0x00, 0xFF} gives 1 + 2 * 256 = 513 with the
  // fifth byte ignored. Commands 5 and 10 insist on data type 3, whereas command 8 is accepted
  // with type 0. Empty data gives CallResult 2 for commands 5, 6 and 7.
  const std::vector<Case> cases = {
      {0, 0, {}, 0, 0, "MceConnect(5," + std::to_string(kPhone) + ",1024,9)"},
      {1, 0, {}, 0, 0, "MceDisconnect0(5)"},
      {2, 0, {}, 0, 0, "MceUpdateInbox(5)"},
      {3, 0, {}, 0, 0, "MceGetMessageList(5)"},
      {4, 0, {}, 0, 0, "MceGetFolderListing(5)"},
      {5, 3, Text("inbox"), 0, 0, "MceSetFolder(5,inbox)"},
      {5, 2, Text("inbox"), 0, 2, ""},
      {5, 3, {}, 0, 2, ""},
      {6, 1, {1}, 0, 0, "MceMnsServerRegistration1(5)"},
      {6, 1, {0x01, 0x02, 0x00, 0x00, 0xFF}, 0, 0, "MceMnsServerRegistration513(5)"},
      {6, 1, {}, 0, 2, ""},
      {7, 3, Text("h1"), 0, 0, "MceSetMessageStatus(5,h1)"},
      {7, 3, {}, 0, 2, ""},
      {8, 0, Text("h2"), 0, 0, "MceGetMessage(5,h2)"},
      {9, 0, {}, 0, 0, "MceAbort(5)"},
      {10, 3, Text("BEGIN:BMSG"), 0, 0, "McePushMessage(5,BEGIN:BMSG)"},
      {10, 1, Text("BEGIN:BMSG"), 0, 2, ""},
      {11, 0, {}, QEV_SDK_ERR_INVALID_PRF_COMMAND, 0, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const size_t before = map->Calls().size();
    EXPECT_EQ(Run(QEV_SDK_PROFILE_MAP_CLIENT, c.command, c.data_type, c.data), c.result);
    EXPECT_EQ(out_.CallResult, c.call_result);
    const std::vector<std::string> calls = map->Calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.call);
    }
  }
}

// Both profiles sit on the same device under one client, so the type in the command is what
// selects the object.
TEST_F(ProfileCommandTest, AudioSinkAndRemoteControlResults) {
  auto sink = Add(QEV_SDK_PROFILE_A2DP_SINK, 0x110B);
  auto remote = Add(QEV_SDK_PROFILE_AVRCP_CONTROLLER, 0x110F);
  struct Case {
    uint32_t type;
    uint32_t command;
    bool ok;
    uint32_t result;
    uint32_t call_result;
  };
  // The CallResult of a failure depends on the operation: a failed connect or disconnect gives 2,
  // while a failed remote control key such as command 4, which calls Play, gives 6. Result 20
  // marks commands refused without trying the profile, hence CallResult 0.
  const std::vector<Case> cases = {
      {QEV_SDK_PROFILE_A2DP_SINK, 1, true, 0, 0},
      {QEV_SDK_PROFILE_A2DP_SINK, 1, false, 0, 2},
      {QEV_SDK_PROFILE_A2DP_SINK, 2, false, 0, 2},
      {QEV_SDK_PROFILE_A2DP_SINK, 4, true, 20, 0},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 1, false, 0, 2},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 2, true, 0, 0},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 4, false, 0, 6},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 8, false, 0, 6},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 9, false, 0, 6},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 12, true, 0, 0},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 16, false, 0, 6},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 3, true, 20, 0},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 13, true, 20, 0},
      {QEV_SDK_PROFILE_AVRCP_CONTROLLER, 17, true, 20, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    sink->SetOk(c.ok);
    remote->SetOk(c.ok);
    EXPECT_EQ(Run(c.type, c.command), c.result);
    EXPECT_EQ(out_.CallResult, c.call_result);
  }
  // Seven of the ten remote control rows reach the profile, in table order; commands 3, 13 and 17
  // leave no entry. The fake records a call even when it is set to fail, so the failing rows
  // appear too.
  EXPECT_EQ(remote->Calls(),
            (std::vector<std::string>{"AvrcpConnect()", "AvrcpDisconnect()", "Play()", "Backward()",
                                      "FastForward(1)", "Rewind(0)", "VolumeDown()"}));

  // Command 0 turns the profile's internal state into 2 for connected or 1 for not connected, sent
  // as four little-endian bytes. For the remote control, state 3 gives 2 and state 1 gives 1.
  for (uint32_t state : {3u, 1u}) {
    remote->SetState(state);
    EXPECT_EQ(Run(QEV_SDK_PROFILE_AVRCP_CONTROLLER, 0), QEV_SDK_ERR_NONE);
    EXPECT_EQ(out_.Data, U32(state == 3 ? 2 : 1));
  }
  // The sink has its own states: 4 gives 2 and 5 gives 1. Since state 8 counts as connected as
  // well, the mapping is not a simple threshold.
  for (uint32_t state : {4u, 5u}) {
    sink->SetState(state);
    EXPECT_EQ(Run(QEV_SDK_PROFILE_A2DP_SINK, 0), QEV_SDK_ERR_NONE);
    EXPECT_EQ(out_.Data, U32(state == 4 ? 2 : 1));
  }
}

// A profile that is not ready is no protocol error: Result stays 0 and the command is repeated,
// and the client learns the reason from CallResult 1. The profile must not be called in that case.
TEST_F(ProfileCommandTest, ProfileNotReadyAnswersCallResultOne) {
  auto hf = Add(QEV_SDK_PROFILE_HFP_HANDS_FREE, 0x111E);
  hf->SetReady(false);
  EXPECT_EQ(Run(QEV_SDK_PROFILE_HFP_HANDS_FREE, 6), QEV_SDK_ERR_NONE);
  EXPECT_EQ(out_.Command, 6u);
  EXPECT_EQ(out_.CallResult, QEV_SDK_CALL_NOT_READY);
  EXPECT_TRUE(hf->Calls().empty());
  EXPECT_TRUE(capture_.Contains("HPF HF profile is not ready!"));
}

// Runs the sink against a simulated driver interface, whose remote name includes a non-ASCII
// letter, to check how the name is encoded for the client.
TEST_F(ProfileCommandTest, RemoteNameOfAnInitialisedSink) {
  namespace drv = plat::bt_profile_driver;
  const std::wstring path =
      L"\\\\?\\bthenum#{0000110a-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#sim&devmgr";
  auto driver = drv::AddProfileInterface(L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", path, kPhone,
                                         u"Car \u00e9");
  ASSERT_TRUE(driver);
  struct NullRecipient : plat::devio::NotificationRecipient {
    void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
  } recipient;
  // The profile gets a plain pointer to the recipient, which is declared first and therefore
  // outlives it.
  auto sink = std::make_shared<FakeProfile>(0x110B, path, &recipient);
  ASSERT_TRUE(sink->Initialize(L""));
  SdkDeviceRecord record;
  record.DevUid = kPhone;
  manager_.AddDevice(record);
  manager_.AddDeviceProfileInst(kPhone, QEV_SDK_PROFILE_A2DP_SINK, sink);
  manager_.ReserveDeviceProfileInst(kPhone, QEV_SDK_PROFILE_A2DP_SINK, kClient);
  EXPECT_EQ(Run(QEV_SDK_PROFILE_A2DP_SINK, 3), QEV_SDK_ERR_NONE);
  EXPECT_EQ(out_.DataType, QEV_SDK_DATA_BLOCK);
  // The block has a fixed size whatever the length of the name. The name is UTF-16 with the low
  // byte first: the five characters of the name take 10 bytes, with é as E9 00, and a two-byte
  // terminator follows. Just these 12 bytes are compared, not the rest of the block.
  ASSERT_EQ(out_.Data.size(), kQevSdkRemoteNameBytes);
  const std::vector<uint8_t> expected = {'C', 0, 'a', 0, 'r', 0, ' ', 0, 0xE9, 0, 0, 0};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out_.Data.begin()));
  // Taken down from the outside in: the manager drops its reference first, so no command can reach
  // the sink any more, then the sink shuts down while its driver interface still exists, and the
  // interface goes last.
  manager_.RemoveAllDevices();
  sink->Shutdown();
  plat::devio::RemoveInterface(path);
}

}  // namespace
