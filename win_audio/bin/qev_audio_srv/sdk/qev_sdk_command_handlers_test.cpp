/*
 * Drives the SDK command handlers end to end: a test client sends an encoded command over a pipe,
 * and the test checks the body of the response it gets back. What a handler would ask of the rest
 * of the service is replaced by fakes, which a test installs through the QevSdkSet functions;
 * before that, it sees the answers given when nothing is installed. Handlers run on the server's
 * threads while the test thread sets up and inspects the fakes, so the fakes defined here guard
 * their fields with a mutex or make them atomic. The last test calls the functions directly,
 * partly with the server closed down.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/os/bytes.h"
#include "win_audio/bin/qev_audio_srv/sdk/sdk_server_test_fixture.h"

namespace {

using CommandHandlersTest = SdkServerTest;

// Gives an owned copy, so the result stays usable after the message it was read from is gone. A
// null pointer yields an empty vector whatever the size, which lets an absent tail compare equal
// to {}.
std::vector<uint8_t> Bytes(const uint8_t* data, uint64_t size) {
  return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
}

// A device dispatcher with canned answers that records what it was asked.
class FakeDispatcher : public QevSdkDeviceDispatcher {
 public:
  // The type filter is only recorded, not applied: the canned list comes back whole, and it is
  // filled in even when result is an error.
  uint32_t GetDeviceList(uint64_t dev_uid, const std::vector<uint32_t>& types,
                         std::vector<SdkDeviceRecord>* records) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked_uid = dev_uid;
    asked_types = types;
    *records = devices;
    return result;
  }
  uint32_t GetDeviceProfileInstList(uint64_t dev_uid,
                                    std::vector<SdkPrfInstRecord>* records) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked_uid = dev_uid;
    *records = profiles;
    return result;
  }
  // Keeps no reservation of its own; the answer is whatever result holds, so a test decides
  // whether the instance counts as taken.
  uint32_t ReserveDeviceProfileInst(uint64_t dev_uid, uint32_t type, uint32_t client) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked_uid = dev_uid;
    asked_type = type;
    asked_client = client;
    return result;
  }
  // Must not lock here: the call it forwards to takes the same mutex, which is not recursive, so a
  // second lock would deadlock. As both record into the same fields, a test cannot tell a release
  // from a reservation by them.
  uint32_t ReleaseDeviceProfileInst(uint64_t dev_uid, uint32_t type, uint32_t client) override {
    return ReserveDeviceProfileInst(dev_uid, type, client);
  }
  uint32_t DeviceProfileInstCmd(const SdkCmdPrfInstCmdBody& command, SdkPrfInstCmdOutcome* out,
                                uint32_t client) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked_uid = command.DevUid;
    asked_type = command.PrfId;
    asked_client = client;
    // The command holds only a pointer to its data, so the bytes are copied for the test to
    // compare after the call has returned.
    asked_data = Bytes(command.Data, command.DataSize);
    asked_data_type = command.DataType;
    *out = outcome;
    return result;
  }

  // The test reads and writes the fields below under this lock too.
  template <typename F>
  auto With(F f) {
    // Returns by value, so what f hands back is copied before the lock is released. f must not
    // call the dispatcher's methods or With again, nor wait for a response that needs this
    // dispatcher, since each of these would block on the mutex held here.
    std::lock_guard<std::mutex> lock(mutex);
    return f(*this);
  }

  std::mutex mutex;
  // Shared by all the methods above, so a test that sets an error must put 0 back before it
  // expects a later call to succeed.
  uint32_t result = 0;
  std::vector<SdkDeviceRecord> devices;
  std::vector<SdkPrfInstRecord> profiles;
  SdkPrfInstCmdOutcome outcome;
  // The asked fields keep only the latest value; a call that does not take a given argument leaves
  // the older one standing.
  uint64_t asked_uid = 0;
  uint32_t asked_type = 0;
  uint32_t asked_client = 0;
  uint32_t asked_data_type = 0;
  std::vector<uint32_t> asked_types;
  std::vector<uint8_t> asked_data;
};

// The name is built from the uid in decimal, so 0x1000 becomes "Phone 4096" and each record in a
// list can be told apart.
SdkDeviceRecord Device(uint64_t uid) {
  SdkDeviceRecord r;
  r.DevUid = uid;
  r.SetName("Phone " + std::to_string(uid));
  return r;
}

TEST_F(CommandHandlersTest, DebugEchoesItsDataOnlyForCommandOneOfTypeOne) {
  SdkPipeTestClient client;
  Connect(&client);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    uint32_t cmd, type;
    bool echoes;
  } cases[] = {{1, 1, true}, {2, 1, false}, {1, 2, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SdkMessage m;
    // The last argument differs for each case (11, 21, 12 and 0). A pair other than 1 and 1 is
    // still answered with Result 0, but with zero fields and no tail.
    Exchange(client, QEV_SDK_CMD_DEBUG, SdkCmdDebugBody{c.cmd, c.type, 10, ten}, QEV_SDK_RSP_DEBUG,
             &m, c.cmd * 10 + c.type);
    const SdkRspDebugBody rsp = SdkRspDebugBody::Load(m.Body());
    EXPECT_EQ(rsp.Result, 0u);
    EXPECT_EQ(rsp.DbgCmdRsp, c.echoes ? 1u : 0u);
    EXPECT_EQ(rsp.DbgDataType, c.echoes ? 1u : 0u);
    EXPECT_EQ(rsp.DataSize, c.echoes ? 10u : 0u);
    EXPECT_EQ(Bytes(rsp.Data, rsp.DataSize),
              c.echoes ? std::vector<uint8_t>(ten, ten + 10) : std::vector<uint8_t>());
  }
}

TEST_F(CommandHandlersTest, AResponseThatDoesNotFitAFrameGetsResultSixAndNoTail) {
  SdkPipeTestClient client;
  Connect(&client);
  // The response body is 8 bytes longer than the command's: a tail of 1967
  // bytes still fits the 2023 payload bytes, 1975 (the longest command tail)
  // does not.
  for (uint32_t size : {1967u, 1975u}) {
    // A longest tail of 1975 in 2023 payload bytes leaves 48 for the command's fixed part, so the
    // response's takes 56. 56 + 1967 is exactly 2023, while 56 + 1975 is 2031, 8 too many.
    std::vector<uint8_t> data(size, 0x5C);
    SdkMessage m;
    Exchange(client, QEV_SDK_CMD_DEBUG, SdkCmdDebugBody{1, 1, size, data.data()}, QEV_SDK_RSP_DEBUG,
             &m, size);
    const SdkRspDebugBody rsp = SdkRspDebugBody::Load(m.Body());
    if (size == 1967) {
      EXPECT_EQ(rsp.Result, 0u);
      EXPECT_EQ(Bytes(rsp.Data, rsp.DataSize), data);
    } else {
      EXPECT_EQ(rsp.Result, QEV_SDK_INVALID_MSG);
      EXPECT_EQ(rsp.DataSize, 0u);
      EXPECT_EQ(rsp.Data, nullptr);
    }
  }

  // A device list of 21 records does not fit; 20 do.
  auto fake = std::make_shared<FakeDispatcher>();
  // The fake reports success for both counts, so the Result 6 for 21 records comes from the
  // response not fitting, and the list is dropped whole instead of being cut to 20.
  QevSdkSetDeviceDispatcher(fake);
  for (uint32_t count : {20u, 21u}) {
    fake->With([&](FakeDispatcher& f) {
      f.devices.clear();
      for (uint32_t i = 0; i < count; ++i) f.devices.push_back(Device(0x1000 + i));
    });
    SdkMessage m;
    Exchange(client, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{}, QEV_SDK_RSP_GET_DEVICE, &m,
             count);
    const SdkRspGetDeviceBody rsp = SdkRspGetDeviceBody::Load(m.Body());
    if (count == 20) {
      // Asserted, not just expected: the loop below reads 20 records from the tail and would run
      // past its end if the response held fewer.
      ASSERT_EQ(rsp.Result, 0u);
      ASSERT_EQ(rsp.Total, 20u);
      for (uint32_t i = 0; i < count; ++i) {
        const SdkDeviceRecord r = SdkDeviceRecord::Load(rsp.Dev + i * SdkDeviceRecord::kSize);
        EXPECT_EQ(r.DevUid, 0x1000u + i);
        EXPECT_EQ(r.Tag, kSdkDeviceRecordTag);
        EXPECT_EQ(std::string(r.Name), "Phone " + std::to_string(0x1000 + i));
      }
    } else {
      EXPECT_EQ(rsp.Result, QEV_SDK_INVALID_MSG);
      EXPECT_EQ(rsp.Total, 0u);
      EXPECT_EQ(rsp.Dev, nullptr);
    }
  }
}

TEST_F(CommandHandlersTest, DeviceCommandsWithoutADeviceManagerAnswerNoDevice) {
  SdkPipeTestClient client;
  Connect(&client);
  SdkMessage m;
  // With no dispatcher installed, asking without a device uid succeeds with an empty list, whereas
  // naming device 0x42 fails as unknown.
  Exchange(client, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{0, 0, nullptr},
           QEV_SDK_RSP_GET_DEVICE, &m);
  EXPECT_EQ(SdkRspGetDeviceBody::Load(m.Body()).Result, 0u);
  EXPECT_EQ(SdkRspGetDeviceBody::Load(m.Body()).Total, 0u);
  Exchange(client, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{0x42, 0, nullptr},
           QEV_SDK_RSP_GET_DEVICE, &m);
  EXPECT_EQ(SdkRspGetDeviceBody::Load(m.Body()).Result, QEV_SDK_ERR_UNKNOWN_DEV);
  Exchange(client, QEV_SDK_CMD_PRF_INST_LST, SdkCmdPrfInstLstBody{0x42}, QEV_SDK_RSP_PRF_INST_LST,
           &m);
  EXPECT_EQ(SdkRspPrfInstLstBody::Load(m.Body()).Result, QEV_SDK_ERR_UNKNOWN_DEV);
  for (uint32_t cmd : {QEV_SDK_CMD_PRF_INST_GET, QEV_SDK_CMD_PRF_INST_REL}) {
    // Flipping bits 28 and 29 turns a command identifier into that of its response, so one loop
    // serves both commands. The profile type is echoed even though the command failed.
    Exchange(client, cmd, SdkCmdPrfInstBody{0x42, 0x111E}, cmd ^ 0x30000000u, &m);
    EXPECT_EQ(SdkRspPrfInstBody::Load(m.Body()).Result, QEV_SDK_ERR_UNKNOWN_DEV);
    EXPECT_EQ(SdkRspPrfInstBody::Load(m.Body()).PrfType, 0x111Eu);
  }
  Exchange(client, QEV_SDK_CMD_PRF_INST_CMD, SdkCmdPrfInstCmdBody{0x42, 0x111E, 2, 2, 0, nullptr},
           QEV_SDK_RSP_PRF_INST_CMD, &m);
  const SdkRspPrfInstCmdBody rsp = SdkRspPrfInstCmdBody::Load(m.Body());
  EXPECT_EQ(rsp.Result, QEV_SDK_ERR_UNKNOWN_DEV);
  EXPECT_EQ(rsp.PrfId, 0x111Eu);
  EXPECT_EQ(rsp.CallResult, 0u);
  EXPECT_EQ(rsp.DataSize, 0u);
}

TEST_F(CommandHandlersTest, DeviceCommandsGoThroughTheDispatcherWithTheClientsId) {
  auto fake = std::make_shared<FakeDispatcher>();
  QevSdkSetDeviceDispatcher(fake);
  SdkPipeTestClient client;
  uint32_t id = 0;
  Connect(&client, &id);
  SdkMessage m;

  // Device list filtered by two profile types from the command's tail.
  uint8_t types[8];
  // The tail carries each type as four little-endian bytes; the dispatcher must receive them
  // decoded and in the same order.
  plat::bytes::StoreLe32(types, 0x1134);
  plat::bytes::StoreLe32(types + 4, 0x111E);
  // The fake ignores the filter, so getting one device back proves nothing about it; the check of
  // asked_types does.
  fake->With([](FakeDispatcher& f) { f.devices = {Device(7)}; });
  Exchange(client, QEV_SDK_CMD_GET_DEVICE, SdkCmdGetDeviceBody{0, 2, types}, QEV_SDK_RSP_GET_DEVICE,
           &m);
  EXPECT_EQ(fake->With([](FakeDispatcher& f) { return f.asked_types; }),
            (std::vector<uint32_t>{0x1134, 0x111E}));
  EXPECT_EQ(SdkRspGetDeviceBody::Load(m.Body()).Total, 1u);

  fake->With([](FakeDispatcher& f) {
    f.profiles = {SdkPrfInstRecord{7, 0x111E, 1}, SdkPrfInstRecord{7, 0x1134, 0}};
  });
  Exchange(client, QEV_SDK_CMD_PRF_INST_LST, SdkCmdPrfInstLstBody{7}, QEV_SDK_RSP_PRF_INST_LST, &m);
  const SdkRspPrfInstLstBody list = SdkRspPrfInstLstBody::Load(m.Body());
  ASSERT_EQ(list.Total, 2u);
  const SdkPrfInstRecord second = SdkPrfInstRecord::Load(list.PrfList + SdkPrfInstRecord::kSize);
  EXPECT_EQ(second.Device, 7u);
  EXPECT_EQ(second.Profile, 0x1134u);
  EXPECT_EQ(second.Reserved, 0u);

  // A dispatcher error must reach the client unchanged as Result. It stays set until the profile
  // command below resets it.
  fake->With([](FakeDispatcher& f) { f.result = QEV_SDK_ERR_PRF_RESERVED; });
  Exchange(client, QEV_SDK_CMD_PRF_INST_GET, SdkCmdPrfInstBody{7, 0x111E}, QEV_SDK_RSP_PRF_INST_GET,
           &m);
  EXPECT_EQ(SdkRspPrfInstBody::Load(m.Body()).Result, QEV_SDK_ERR_PRF_RESERVED);
  EXPECT_EQ(fake->With([](FakeDispatcher& f) { return f.asked_client; }), id);
  EXPECT_EQ(fake->With([](FakeDispatcher& f) { return f.asked_type; }), 0x111Eu);

  // A profile command: its data reaches the dispatcher, the outcome's data
  // comes back as the tail.
  const std::vector<uint8_t> name(496, 0x61);
  fake->With([&](FakeDispatcher& f) {
    f.result = 0;
    f.outcome.Command = 3;
    f.outcome.CallResult = 0;
    f.outcome.DataType = 3;
    f.outcome.Data = name;
  });
  const uint8_t number[] = {'1', '2', '3'};
  // The command is sent with data type 2 while the outcome holds 3, so the checks show that the
  // dispatcher sees the client's type and the response carries the outcome's.
  Exchange(client, QEV_SDK_CMD_PRF_INST_CMD, SdkCmdPrfInstCmdBody{7, 0x110B, 3, 2, 3, number},
           QEV_SDK_RSP_PRF_INST_CMD, &m);
  const SdkRspPrfInstCmdBody rsp = SdkRspPrfInstCmdBody::Load(m.Body());
  EXPECT_EQ(rsp.Result, 0u);
  EXPECT_EQ(rsp.PrfId, 0x110Bu);
  EXPECT_EQ(rsp.Command, 3u);
  EXPECT_EQ(rsp.DataType, 3u);
  EXPECT_EQ(Bytes(rsp.Data, rsp.DataSize), name);
  fake->With([&](FakeDispatcher& f) {
    EXPECT_EQ(f.asked_data, std::vector<uint8_t>(number, number + 3));
    EXPECT_EQ(f.asked_data_type, 2u);
    EXPECT_EQ(f.asked_client, id);
  });
}

TEST_F(CommandHandlersTest, ControlSwitchesAndQueriesTheSinkProfile) {
  SdkPipeTestClient client;
  Connect(&client);
  // Returns the Result with a copy of the tail, as the message it was read from ends with the
  // lambda. Sub-command 0 allows the sink profile, 1 disallows it and 2 queries it, answering with
  // one byte, 1 for allowed.
  auto control_query = [&](uint32_t sub_cmd) {
    SdkMessage m;
    Exchange(client, QEV_SDK_CMD_QEV_CONTROL, SdkCmdQevControlBody{sub_cmd, 0, nullptr},
             QEV_SDK_RSP_QEV_CONTROL, &m, 100 + sub_cmd);
    const SdkRspQevControlBody rsp = SdkRspQevControlBody::Load(m.Body());
    EXPECT_EQ(rsp.SubCmd, sub_cmd);
    return std::make_pair(rsp.Result, Bytes(rsp.Data, rsp.DataSize));
  };
  using Answer = std::pair<uint32_t, std::vector<uint8_t>>;

  // Without the service manager: Result 2.
  EXPECT_EQ(control_query(2), (Answer{QEV_SDK_ERR_INIT_FAIL, {}}));

  auto fake = std::make_shared<FakeControl>();
  QevSdkSetControlTarget(fake);
  EXPECT_EQ(control_query(1), (Answer{0, {}}));
  EXPECT_EQ(control_query(2), (Answer{0, {0}}));
  EXPECT_EQ(control_query(0), (Answer{0, {}}));
  EXPECT_EQ(control_query(2), (Answer{0, {1}}));
  // An unknown sub-command is answered with Result 0 and no data, and changes nothing: the count
  // stays at the two switches made above.
  EXPECT_EQ(control_query(9), (Answer{0, {}}));
  EXPECT_EQ(fake->switches, 2);

  // A switch the settings store could not keep is answered as failed and
  // not made.
  fake->stores = false;
  EXPECT_EQ(control_query(1), (Answer{QEV_SDK_ERR_INIT_FAIL, {}}));
  // Still 1, since the failed switch to disallowed left the earlier state in place.
  EXPECT_EQ(control_query(2), (Answer{0, {1}}));
  fake->stores = true;

  // No service object: the switches do nothing and the query says allowed.
  fake->has_service = false;
  // Set to the opposite of the expected answer, so the 1 from the query below cannot have come
  // from this field.
  fake->allowed = false;
  EXPECT_EQ(control_query(0), (Answer{0, {}}));
  EXPECT_EQ(control_query(2), (Answer{0, {1}}));
  EXPECT_EQ(fake->switches, 2);
}

// The record bytes need the mutex; the status and the type are atomic, so the test may use them
// without it.
class FakeSdp : public QevSdkSdpRecordTarget {
 public:
  uint32_t RegisterRecord(const uint8_t (&request)[12]) override {
    std::lock_guard<std::mutex> lock(mutex);
    registered.assign(request, request + 12);
    return status;
  }
  uint32_t UnregisterRecord(uint32_t type) override {
    unregistered = type;
    return status;
  }
  std::mutex mutex;
  std::atomic<uint32_t> status{0};
  std::vector<uint8_t> registered;
  // Starts at a value the test does not send, so reading 1 later shows that the call arrived.
  std::atomic<uint32_t> unregistered{0xFFFF};
};

class FakeTimeout : public QevSdkTimeoutTarget {
 public:
  uint32_t SetTimeout(uint32_t seconds) override {
    // A refused value leaves the stored time-out as it was. Accepted seconds are kept in
    // milliseconds: 7 becomes 7000.
    if (seconds < 5) return 0x80070057u;
    timeout_ms = seconds * 1000;
    return 0;
  }
  std::atomic<uint32_t> timeout_ms{5000};
};

TEST_F(CommandHandlersTest, SdpRecordAndTimeOutCommandsAnswerTwoZeroOrNine) {
  SdkPipeTestClient client;
  Connect(&client);
  // Takes any command body, and can read every answer the same way because these three responses
  // carry just a Result.
  auto result_of = [&](uint32_t cmd, auto body) {
    SdkMessage m;
    Exchange(client, cmd, body, cmd ^ 0x30000000u, &m);
    return SdkRspResultBody::Load(m.Body()).Result;
  };
  const SdkCmdAddSdpSvcRecordBody add{1, 3, 0x1F5, 0};
  const SdkCmdU32Body remove{1};

  // Absent targets.
  EXPECT_EQ(result_of(QEV_SDK_CMD_ADD_SDP_SVC_RECORD, add), QEV_SDK_ERR_INIT_FAIL);
  EXPECT_EQ(result_of(QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, remove), QEV_SDK_ERR_INIT_FAIL);
  EXPECT_EQ(result_of(QEV_SDK_CMD_PRF_INST_SET_TIMEOUT, SdkCmdU32Body{10}), QEV_SDK_ERR_INIT_FAIL);

  auto sdp = std::make_shared<FakeSdp>();
  QevSdkSetSdpRecordTarget(sdp);
  EXPECT_EQ(result_of(QEV_SDK_CMD_ADD_SDP_SVC_RECORD, add), 0u);
  // The target must be handed the same 12 bytes that the command body stores for itself.
  uint8_t expected[12];
  add.Store(expected);
  {
    std::lock_guard<std::mutex> lock(sdp->mutex);
    EXPECT_EQ(sdp->registered, std::vector<uint8_t>(expected, expected + 12));
  }
  EXPECT_EQ(result_of(QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, remove), 0u);
  EXPECT_EQ(sdp->unregistered, 1u);
  // The target's own failure code is not passed on; the client sees 9 instead.
  sdp->status = 0x80004005u;
  EXPECT_EQ(result_of(QEV_SDK_CMD_ADD_SDP_SVC_RECORD, add), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(result_of(QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, remove), QEV_SDK_ERR_BAD_PARM);

  auto timeout = std::make_shared<FakeTimeout>();
  QevSdkSetTimeoutTarget(timeout);
  // 4 is just under the fake's minimum of 5, so the command fails and the initial 5000 ms must
  // survive.
  EXPECT_EQ(result_of(QEV_SDK_CMD_PRF_INST_SET_TIMEOUT, SdkCmdU32Body{4}), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(timeout->timeout_ms, 5000u);
  EXPECT_EQ(result_of(QEV_SDK_CMD_PRF_INST_SET_TIMEOUT, SdkCmdU32Body{7}), 0u);
  EXPECT_EQ(timeout->timeout_ms, 7000u);
}

TEST_F(CommandHandlersTest, ProxyEncodeAndSendNeverCreatesAServer) {
  SdkMessage event;
  ASSERT_EQ(QevSdkMsgEncodeBody(&event, QEV_SDK_EVT_DEV_EVT, SdkEvtDevEvtBody{2, 9}, 0), 0u);
  EXPECT_EQ(ProxyEncodeAndSend(&event, 0), 0u);
  EXPECT_EQ(ProxyEncodeAndSend(nullptr, 0), QEV_SDK_ERR_BAD_PARM);
  // Works on a copy so that event stays valid for the calls further down. A BodySize of 3 does not
  // match the event's body, so encoding fails before anything is queued.
  SdkMessage bad = event;
  SdkMessageHeader header = bad.Header();
  header.BodySize = 3;
  bad.SetHeader(header);
  EXPECT_EQ(ProxyEncodeAndSend(&bad, 0), QEV_SDK_INVALID_MSG);

  QevSdkPipesServer::CloseDownServer();
  // Without a server the result is still 0, both for every client and for a single one; the null
  // from Acquire afterwards shows that neither call created one.
  EXPECT_EQ(ProxyEncodeAndSend(&event, 0), 0u);
  EXPECT_EQ(ProxyEncodeAndSend(&event, 5), 0u);
  EXPECT_EQ(QevSdkPipesServer::Acquire(), nullptr);

  // Handlers refuse a null message; other identifiers are not theirs.
  for (auto handler : {HandleDebug, HandleGetVersion, HandleGetDevice, HandlePrfInstList,
                       HandlePrfInstGet, HandlePrfInstCmd, HandlePrfInstRel, HandleControl,
                       HandleAddSdpRecord, HandleRemoveSdpRecord, HandleSetTimeout}) {
    EXPECT_EQ(handler(nullptr, 1), QEV_SDK_ERR_BAD_PARM);
  }
  // Starts as true so that the false checked below must have been written by the dispatch; the
  // message is an event, not a command.
  bool handled = true;
  EXPECT_EQ(QevSdkDispatchCommand(&event, 1, &handled), 0u);
  EXPECT_FALSE(handled);
}

}  // namespace
