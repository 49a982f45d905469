// The exported profile functions against a fake service: the command frame
// each one sends, the checks made before anything is sent, and the results
// they return.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_sdk_dll/qev_profile.h"
#include "win_audio/bin/qev_sdk_dll/testing/sdk_dll_test_fixture.h"

namespace {

// Takes a std::string so that zero bytes survive, provided the caller builds it with an explicit
// length. A bare literal would end at its first zero byte.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Gives the expected wire form of a 32-bit value: 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> Le32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  plat::bytes::StoreLe32(bytes.data(), value);
  return bytes;
}

// Runs an export that may block; false when it did not return in time.
bool RunBounded(std::function<uint32_t()> call, uint32_t* result) {
  // std::launch::async forces a separate thread. A deferred call would never start during
  // wait_for, and the check below would not see it become ready.
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  *result = done.get();
  // The result is written only on this path, so callers assert on the return value before they
  // look at it.
  return true;
}

class ProfileExportsTest : public SdkDllTest {
 protected:
  // Initializes the profile client for each test, since the exports answer QEV_SDK_ERR_SDK_NOT_RDY
  // without it. Tests of the uninitialized state use SdkDllTest directly.
  void SetUp() override {
    SdkDllTest::SetUp();
    ASSERT_EQ(InitializeProfile(), QEV_SDK_ERR_NONE);
  }
  // Both profiles go to the same device because requests consider only the lowest reserved one.
  // The helper returns void, as ASSERT_EQ requires, and a failure in it ends only the helper, not
  // the calling test.
  void ReserveA() {
    ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
    ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  }
};

// One expected command frame. The profile type, command and data type are written as plain numbers
// in the table, so a renumbered constant makes the test fail where a comparison with the constant
// itself would follow the change.
struct FrameCase {
  const char* name;
  std::function<uint32_t()> call;
  uint32_t profile_type;
  uint32_t command;
  uint32_t data_type;
  std::vector<uint8_t> data;
};

TEST_F(ProfileExportsTest, EachRequestSendsItsCommandFrame) {
  // Without the reservations each request would stop with an error before it sends a frame.
  ReserveA();
  // The MapGetMessage and MapSetMessageStatus tails are joined from two strings. The explicit
  // length keeps the zero byte, and the split keeps the digits of a handle from being read as part
  // of the hex escape. "\x02inbox" needs no split because i is not a hex digit.
  const std::vector<FrameCase> cases = {
      {"HfpAcceptCall", [] { return QevProfileHfpAcceptCall(); }, 0x111E, 5, 0, {}},
      {"HfpConnect", [] { return QevProfileHfpConnect(); }, 0x111E, 0, 0, {}},
      {"HfpCreateAudioChannel",
       [] { return QevProfileHfpCreateAudioChannel(); },
       0x111E,
       10,
       0,
       {}},
      {"HfpDial", [] { return QevProfileHfpDial("+4930123#", 9); }, 0x111E, 2, 2,
       Bytes("+4930123#")},
      {"HfpDialMemory", [] { return QevProfileHfpDial(">12", 3); }, 0x111E, 2, 2, Bytes(">12")},
      {"HfpDisconnect", [] { return QevProfileHfpDisconnect(); }, 0x111E, 1, 0, {}},
      {"HfpHangup", [] { return QevProfileHfpHangup(); }, 0x111E, 6, 0, {}},
      {"HfpHoldCall", [] { return QevProfileHfpHoldCall(); }, 0x111E, 8, 1, Le32(0)},
      {"HfpMemoryDial", [] { return QevProfileHfpMemoryDial(0x01020304); }, 0x111E, 4, 1,
       Le32(0x01020304)},
      {"HfpMerge", [] { return QevProfileHfpMerge(); }, 0x111E, 7, 1, Le32(3)},
      {"HfpRedial", [] { return QevProfileHfpRedial(); }, 0x111E, 3, 0, {}},
      {"HfpRemoveAudioChannel",
       [] { return QevProfileHfpRemoveAudioChannel(); },
       0x111E,
       11,
       0,
       {}},
      {"HfpRemoveSelfFromConference",
       [] { return QevProfileHfpRemoveSelfFromConference(); },
       0x111E,
       12,
       0,
       {}},
      {"HfpSendDTMF", [] { return QevProfileHfpSendDTMF("1*#AD", 5); }, 0x111E, 9, 2,
       Bytes("1*#AD")},
      {"MapAbort", [] { return QevProfileMapAbort(); }, 0x1134, 9, 0, {}},
      {"MapConnect", [] { return QevProfileMapConnect(); }, 0x1134, 0, 0, {}},
      {"MapDisconnect", [] { return QevProfileMapDisconnect(); }, 0x1134, 1, 0, {}},
      {"MapGetFolderListing", [] { return QevProfileMapGetFolderListing(); }, 0x1134, 4, 0, {}},
      {"MapGetMessage", [] { return QevProfileMapGetMessage("20000100001", 11, 1, 0); }, 0x1134, 8,
       3, Bytes(std::string("\x01\x00", 2) + "20000100001")},
      {"MapGetMessagesList", [] { return QevProfileMapGetMessagesList(); }, 0x1134, 3, 0, {}},
      {"MapSendMessage", [] { return QevProfileMapSendMessage("BEGIN:BMSG\r\n", 12); }, 0x1134, 10,
       3, Bytes("BEGIN:BMSG\r\n")},
      {"MapSendMessageEmpty",
       [] { return QevProfileMapSendMessage(nullptr, 0); },
       0x1134,
       10,
       3,
       {}},
      {"MapSetFolder", [] { return QevProfileMapSetFolder(2, "inbox", 5); }, 0x1134, 5, 3,
       Bytes("\x02inbox")},
      {"MapSetFolderRoot", [] { return QevProfileMapSetFolder(0, nullptr, 0); }, 0x1134, 5, 3,
       Bytes(std::string("\x00", 1))},
      {"MapSetMessageStatus", [] { return QevProfileMapSetMessageStatus("h1", 2, 0, 1); }, 0x1134,
       7, 3, Bytes(std::string("\x00\x01", 2) + "h1")},
      {"MapSetNtfRegistration", [] { return QevProfileMapSetNtfRegistration(1); }, 0x1134, 6, 2,
       Bytes("\x01")},
      {"MapUpdateInbox", [] { return QevProfileMapUpdateInbox(); }, 0x1134, 2, 0, {}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps the commands of the earlier cases, so each case is measured against the
    // count just before its call.
    const size_t before = service_.CommandsOf(QEV_SDK_CMD_PRF_INST_CMD).size();
    // Starts at a value other than QEV_SDK_ERR_NONE (0), so a result that was never stored cannot
    // pass as success.
    uint32_t result = 0xFFFF;
    // These calls wait for a completion. A lost one then fails the case with its name instead of
    // stalling the test thread at the call.
    ASSERT_TRUE(RunBounded(c.call, &result));
    EXPECT_EQ(result, QEV_SDK_ERR_NONE);
    const auto sent = service_.CommandsOf(QEV_SDK_CMD_PRF_INST_CMD);
    // Exactly one more: this catches a request that is sent twice as well as one that is not sent.
    // It is an ASSERT because the next line takes the last element.
    ASSERT_EQ(sent.size(), before + 1);
    const RecordedCommand& frame = sent.back();
    // The fixed body has 40 bytes: the device at 0, profile type at 8, command at 12, data type at
    // 16 and data size at 24. The data itself is outside this size and follows as the tail.
    EXPECT_EQ(frame.header.BodySize, 40u);
    EXPECT_EQ(frame.U64(0), kDeviceA);
    EXPECT_EQ(frame.U32(8), c.profile_type);
    EXPECT_EQ(frame.U32(12), c.command);
    EXPECT_EQ(frame.U32(16), c.data_type);
    // The four bytes between the data type and the size have to be zero, so nothing left over in
    // memory goes out with the frame.
    EXPECT_EQ(frame.U32(20), 0u);
    EXPECT_EQ(frame.U32(24), c.data.size());
    EXPECT_EQ(frame.tail, c.data);
  }
}

// Expectation for commands with other bodies. Only the leading bytes listed in body_prefix are
// compared; the total length is checked separately against the size known for the id.
struct OtherCase {
  const char* name;
  std::function<uint32_t()> call;
  uint32_t id;
  std::vector<uint8_t> body_prefix;
  std::vector<uint8_t> tail;
};

TEST_F(ProfileExportsTest, OtherFunctionsSendTheirBodies) {
  // The variables are static so that the lambdas can use them without a capture. They also outlive
  // each call, which matters for the addresses handed to the exports.
  static const uint32_t kTypes[2] = {0x111E, 0x1134};
  static uint32_t server_version = 0;
  static QevDeviceRecord* records = nullptr;
  static QevProfileEntry* entries = nullptr;
  static uint32_t count = 0;
  // The expected tail of the device list: the two filter types as 1E 11 00 00 34 11 00 00.
  std::vector<uint8_t> types(8);
  plat::bytes::StoreLe32(types.data(), 0x111E);
  plat::bytes::StoreLe32(types.data() + 4, 0x1134);
  std::vector<uint8_t> dev_b(8);
  plat::bytes::StoreLe64(dev_b.data(), kDeviceB);
  // The first vector is taken by value, so dev_b is extended in a copy and can serve several
  // cases.
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The expected bytes are spelled out to fix field widths and order. In AddHfpSdpRecord the type
  // takes four bytes, the channel 5 takes two, 0x1234 appears as 34 12, and the last four bytes
  // stay zero.
  const std::vector<OtherCase> cases = {
      {"AddHfpSdpRecord",
       [] { return QevProfileAddHfpSdpRecord(5, 0x1234); },
       QEV_SDK_CMD_ADD_SDP_SVC_RECORD,
       {1, 0, 0, 0, 5, 0, 0x34, 0x12, 0, 0, 0, 0},
       {}},
      {"AddMapSdpRecord",
       [] { return QevProfileAddMapSdpRecord(7, 0x0102, 0xA0B0C0D0); },
       QEV_SDK_CMD_ADD_SDP_SVC_RECORD,
       {0, 0, 0, 0, 7, 0, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0},
       {}},
      {"RemoveHfpSdpRecord",
       [] { return QevProfileRemoveHfpSdpRecord(); },
       QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD,
       {1, 0, 0, 0},
       {}},
      {"RemoveMapSdpRecord",
       [] { return QevProfileRemoveMapSdpRecord(); },
       QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD,
       {0, 0, 0, 0},
       {}},
      {"Version",
       [] { return QevProfileVersion(1, &server_version); },
       QEV_SDK_CMD_GET_VERSION_MSGVER,
       {1, 0, 0, 0},
       {}},
      {"GetDeviceList",
       [] {
         // A local filter is enough because the export has finished with it when it returns. The
         // count 2 goes into the body and the 8 bytes of kTypes into the tail.
         const QevProfileFilter filter{2, 0, kTypes};
         return QevProfileGetDeviceList(kDeviceB, &filter, &records, &count);
       },
       QEV_SDK_CMD_GET_DEVICE, cat(dev_b, {2, 0, 0, 0, 0, 0, 0, 0}), types},
      {"GetDeviceProfileList",
       [] { return QevProfileGetDeviceProfileList(kDeviceB, &entries, &count); },
       QEV_SDK_CMD_PRF_INST_LST,
       dev_b,
       {}},
      {"ReserveProfile",
       [] { return QevProfileReserveProfile(kDeviceB, 0x110B); },
       QEV_SDK_CMD_PRF_INST_GET,
       cat(dev_b, {0x0B, 0x11, 0, 0, 0, 0, 0, 0}),
       {}},
      {"ReleaseProfile",
       [] { return QevProfileReleaseProfile(kDeviceB, 0x110B); },
       QEV_SDK_CMD_PRF_INST_REL,
       cat(dev_b, {0x0B, 0x11, 0, 0, 0, 0, 0, 0}),
       {}},
  };
  for (const OtherCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts commands of every id here, so an additional command of another kind would be noticed
    // too.
    const size_t before = service_.CommandCount();
    EXPECT_EQ(c.call(), QEV_SDK_ERR_NONE);
    ASSERT_EQ(service_.CommandCount(), before + 1);
    // Copied, not bound by reference, so the frame stays usable even if Commands() returns a
    // temporary list.
    const RecordedCommand frame = service_.Commands().back();
    EXPECT_EQ(frame.header.Id, c.id);
    EXPECT_EQ(frame.header.BodySize, SdkMsgBodySize(c.id));
    // Guards the iterator range below, which would run past the end of a shorter body.
    ASSERT_GE(frame.body.size(), c.body_prefix.size());
    EXPECT_EQ(std::vector<uint8_t>(frame.body.begin(), frame.body.begin() + c.body_prefix.size()),
              c.body_prefix);
    EXPECT_EQ(frame.tail, c.tail);
  }
  // The variable started at 0, so 1 shows that the Version case stored the server's answer.
  EXPECT_EQ(server_version, 1u);
  // Initialize sent the time-out first.
  const auto timeouts = service_.CommandsOf(QEV_SDK_CMD_PRF_INST_SET_TIMEOUT);
  // Exactly one time-out command means that none of the calls above sent another. Its first field
  // holds the 10 seconds.
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].U32(0), 10u);
}

TEST_F(ProfileExportsTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  // With both profiles reserved, a request whose argument check did not fire would really be sent,
  // and the command count at the end would show it.
  ReserveA();
  static QevDeviceRecord* records = nullptr;
  static QevProfileEntry* entries = nullptr;
  static uint32_t count = 0;
  static const QevProfileFilter filter{0, 0, nullptr};
  static const QevProfileFilter no_types{2, 0, nullptr};
  // The blocks carry {command, data type}: 2 is dial and 9 is send DTMF, both with string data.
  // They let the generic export be tested with the same numbers the dedicated functions send.
  static const QevCommandBlock dial{2, 2};
  static const QevCommandBlock dtmf{9, 2};
  static QevStatusBlock status;
  static QevDataBlock out;
  // Seven characters, matching the size in bad_dial. The array is not const because the data block
  // takes a non-const pointer.
  static char bad_number[] = "12;ATD9";
  static const QevDataBlock bad_dial{7, 0, bad_number};
  static const QevDataBlock no_data{4, 0, nullptr};
  // Below the limit on its own, but the two prefix bytes bring it to kQevSdkMaxCommandData + 1.
  // This shows that the limit applies to the whole block and not only to the handle.
  static std::string long_handle(kQevSdkMaxCommandData - 1, '1');
  // Cases with 0x111E exercise the number and digit checks of the generic export. Those with
  // 0x110B skip these checks, so there the refusal must come from the null tests. "dial zero byte"
  // passes length 3 to bring the zero byte into the text.
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
      {"dial null", [] { return QevProfileHfpDial(nullptr, 3); }},
      {"dial empty", [] { return QevProfileHfpDial("1", 0); }},
      {"dial separator", [] { return QevProfileHfpDial("12;AT", 5); }},
      {"dial line end", [] { return QevProfileHfpDial("1\r2", 3); }},
      {"dial lower case", [] { return QevProfileHfpDial("12a", 3); }},
      {"dial memory letters", [] { return QevProfileHfpDial(">1a", 3); }},
      {"dial memory empty", [] { return QevProfileHfpDial(">", 1); }},
      {"dial zero byte", [] { return QevProfileHfpDial("12\0", 3); }},
      {"dtmf plus", [] { return QevProfileHfpSendDTMF("1+", 2); }},
      {"dtmf letter", [] { return QevProfileHfpSendDTMF("E", 1); }},
      {"dtmf null", [] { return QevProfileHfpSendDTMF(nullptr, 1); }},
      {"dtmf empty", [] { return QevProfileHfpSendDTMF("1", 0); }},
      {"send dial",
       [] { return QevProfileSendCommand(kDeviceA, 0x111E, &dial, &bad_dial, &status, &out); }},
      {"send dtmf",
       [] { return QevProfileSendCommand(kDeviceA, 0x111E, &dtmf, &bad_dial, &status, &out); }},
      {"send null data",
       [] { return QevProfileSendCommand(kDeviceA, 0x110B, &dial, &no_data, &status, &out); }},
      {"send null block",
       [] { return QevProfileSendCommand(kDeviceA, 0x110B, nullptr, &bad_dial, &status, &out); }},
      {"send null status",
       [] { return QevProfileSendCommand(kDeviceA, 0x110B, &dial, &bad_dial, nullptr, &out); }},
      {"message null", [] { return QevProfileMapSendMessage(nullptr, 4); }},
      {"get message null", [] { return QevProfileMapGetMessage(nullptr, 3, 0, 0); }},
      {"get message too long",
       [] {
         return QevProfileMapGetMessage(long_handle.data(),
                                        static_cast<uint32_t>(long_handle.size()), 0, 0);
       }},
      {"status null", [] { return QevProfileMapSetMessageStatus(nullptr, 1, 0, 0); }},
      {"folder null", [] { return QevProfileMapSetFolder(0, nullptr, 2); }},
      {"device list no filter",
       [] { return QevProfileGetDeviceList(0, nullptr, &records, &count); }},
      {"device list no out", [] { return QevProfileGetDeviceList(0, &filter, nullptr, &count); }},
      {"device list no types",
       [] { return QevProfileGetDeviceList(0, &no_types, &records, &count); }},
      {"profile list no out", [] { return QevProfileGetDeviceProfileList(0, &entries, nullptr); }},
      {"version no out", [] { return QevProfileVersion(1, nullptr); }},
  };
  // Taken after ReserveA, whose own commands must not count.
  const size_t before = service_.CommandCount();
  for (const auto& [name, call] : calls) {
    // The case name is appended so that a failure in the loop can be told apart.
    EXPECT_EQ(call(), QEV_SDK_ERR_BAD_PARM) << name;
  }
  EXPECT_EQ(service_.CommandCount(), before);
  // Not in the table, because it answers with its own code even for arguments that are well
  // formed.
  EXPECT_EQ(QevProfileMapDeleteMessage("1", 1), QEV_SDK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(service_.CommandCount(), before);
}

TEST_F(ProfileExportsTest, RequestsNeedTheLowestReservedDeviceToHoldTheProfile) {
  // Nothing is reserved yet, so no lowest device exists and the request fails as an unknown
  // device, not as a missing profile.
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_UNKNOWN_DEV);
  EXPECT_EQ(QevProfileMapConnect(), QEV_SDK_ERR_UNKNOWN_DEV);
  // Device A gets only messages and device B only hands-free. The expectations below rely on
  // kDeviceA being the lower address.
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  ASSERT_EQ(QevProfileReserveProfile(kDeviceB, QEV_SDK_PROFILE_HFP_HANDS_FREE), QEV_SDK_ERR_NONE);
  // B holds hands-free, but the choice of device falls on A before the profile is examined, so the
  // request is refused.
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_PRF_NOT_RESERVED);
  EXPECT_EQ(QevProfileMapConnect(), QEV_SDK_ERR_NONE);
  EXPECT_EQ(service_.CommandsOf(QEV_SDK_CMD_PRF_INST_CMD).back().U64(0), kDeviceA);
  // One command in total: the successful message connect. The three refused requests sent none.
  EXPECT_EQ(service_.CommandsOf(QEV_SDK_CMD_PRF_INST_CMD).size(), 1u);

  // A pair the service grants again but that is held already stays one entry.
  ASSERT_EQ(QevProfileReserveProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  EXPECT_TRUE(capture_.Contains("Profile is already reserved!"));
  ASSERT_EQ(QevProfileReleaseProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  // A single release empties device A, which proves that the repeated reservation did not add a
  // second entry.
  EXPECT_FALSE(QevProfile::Existing()->IsDeviceReserved(kDeviceA));
  // Releasing once more still succeeds, because the service agrees and the local list is already
  // in the wanted state.
  EXPECT_EQ(QevProfileReleaseProfile(kDeviceA, QEV_SDK_PROFILE_MAP_CLIENT), QEV_SDK_ERR_NONE);
  EXPECT_TRUE(capture_.Contains("Profile is already released!"));
  // With A gone, B is the lowest reserved device, so the request refused earlier now works without
  // any new reservation.
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_NONE);
}

TEST_F(ProfileExportsTest, ResultsOfTheServiceAndOfTheCompletion) {
  ReserveA();
  // The service refuses the command: its Status is returned, no wait.
  service_.SetResponder([this](const RecordedCommand& command) {
    // Returning false leaves the command to the fake's normal handling; true means that the
    // responder has answered it.
    if (command.header.Id != QEV_SDK_CMD_PRF_INST_CMD) return false;
    SdkRspPrfInstCmdBody body;
    body.PrfId = command.U32(8);
    body.Command = command.U32(12);
    // Only CallResult is set, so the exchange itself succeeds and the 2 has to travel through the
    // status block to become the return value.
    body.CallResult = 2;
    // The context of the command is sent back so that the client can match this response to its
    // request.
    service_.SendBody(QEV_SDK_RSP_PRF_INST_CMD, body, command.header.Context);
    return true;
  });
  uint32_t result = 0;
  // The responder sends no completion event. A call that waited in spite of the refusal would not
  // come back with 2.
  ASSERT_TRUE(RunBounded([] { return QevProfileHfpHangup(); }, &result));
  EXPECT_EQ(result, 2u);
  ASSERT_TRUE(RunBounded([] { return QevProfileMapAbort(); }, &result));
  EXPECT_EQ(result, 2u);

  // The service refuses the reservation: the Result, nothing held locally.
  service_.SetResponder([this](const RecordedCommand& command) {
    if (command.header.Id != QEV_SDK_CMD_PRF_INST_GET) return false;
    SdkRspPrfInstBody body;
    body.Result = QEV_SDK_ERR_PRF_RESERVED;
    service_.SendBody(QEV_SDK_RSP_PRF_INST_GET, body, command.header.Context);
    return true;
  });
  EXPECT_EQ(QevProfileReserveProfile(kDeviceB, QEV_SDK_PROFILE_HFP_HANDS_FREE),
            QEV_SDK_ERR_PRF_RESERVED);
  // The refusal must not leave an entry behind, since a later request would then pick a device
  // that the service never granted.
  EXPECT_FALSE(QevProfile::Existing()->IsDeviceReserved(kDeviceB));
  service_.SetResponder(nullptr);

  // No answer from the phone: 242 gives 20 for both profiles.
  service_.set_completion_indicator(242);
  ASSERT_TRUE(RunBounded([] { return QevProfileHfpRedial(); }, &result));
  EXPECT_EQ(result, QEV_SDK_ERR_INVALID_PRF_COMMAND);
  ASSERT_TRUE(RunBounded([] { return QevProfileMapUpdateInbox(); }, &result));
  EXPECT_EQ(result, QEV_SDK_ERR_INVALID_PRF_COMMAND);
  // The same command now gives 0, so the earlier 20 came from the indicator 242 and not from the
  // command.
  service_.set_completion_indicator(243);
  ASSERT_TRUE(RunBounded([] { return QevProfileHfpRedial(); }, &result));
  EXPECT_EQ(result, QEV_SDK_ERR_NONE);

  // A command the service refuses at once after sending 242 (the phone's
  // unit refused it): the next command waits for its own completion.
  service_.SetResponder([this](const RecordedCommand& command) {
    if (command.header.Id != QEV_SDK_CMD_PRF_INST_CMD) return false;
    // The event goes out before the response, so a completion is already pending when the export
    // sees the refusal and returns without waiting for it.
    service_.SendProfileEvent(command.U64(0), command.U32(8), 242);
    SdkRspPrfInstCmdBody body;
    body.PrfId = command.U32(8);
    body.Command = command.U32(12);
    body.CallResult = 2;
    service_.SendBody(QEV_SDK_RSP_PRF_INST_CMD, body, command.header.Context);
    return true;
  });
  ASSERT_TRUE(RunBounded([] { return QevProfileHfpHangup(); }, &result));
  EXPECT_EQ(result, 2u);
  // Atomic because the responder may run on a different thread from the one that reads the flag.
  std::atomic<bool> answered{false};
  service_.SetResponder([&](const RecordedCommand& command) {
    if (command.header.Id != QEV_SDK_CMD_PRF_INST_CMD) return false;
    SdkRspPrfInstCmdBody body;
    body.PrfId = command.U32(8);
    body.Command = command.U32(12);
    // An accepted command with no completion event after it. The call can finish only through the
    // event sent by hand further down.
    service_.SendBody(QEV_SDK_RSP_PRF_INST_CMD, body, command.header.Context);
    answered = true;
    return true;
  });
  // Started on another thread because the call has to block while this test sends its completion.
  // If the leftover 242 were taken for this command, the call would end early with 20.
  auto redial = std::async(std::launch::async, [] { return QevProfileHfpRedial(); });
  // Answered, but not completed: the call keeps waiting.
  EXPECT_EQ(std::future_status::timeout, redial.wait_for(std::chrono::milliseconds(300)));
  // Shows that the time-out above was spent waiting for the completion and not for the response.
  EXPECT_TRUE(answered.load());
  service_.SendProfileEvent(kDeviceA, QEV_SDK_PROFILE_HFP_HANDS_FREE, 243);
  // Bounded, so that get() is reached only when the call is done and cannot block.
  ASSERT_EQ(std::future_status::ready, redial.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(redial.get(), QEV_SDK_ERR_NONE);
  // The responder refers to the local flag, so it is removed before the flag goes out of scope.
  service_.SetResponder(nullptr);

  // Version mismatch: 5, with the server's version.
  uint32_t server_version = 0;
  // The mismatch is an error result, yet the output is filled: client version 2 meets server
  // version 1, and the caller learns the 1.
  EXPECT_EQ(QevProfileVersion(2, &server_version), QEV_SDK_VER_MISMATCH);
  EXPECT_EQ(server_version, 1u);
}

TEST_F(ProfileExportsTest, ListsAndGenericCommandReturnTheServiceData) {
  SdkDeviceRecord phone_a;
  phone_a.DevUid = kDeviceA;
  phone_a.SetName("Phone A");
  SdkDeviceRecord phone_b;
  phone_b.DevUid = kDeviceB;
  // A long name, to show that 80 characters pass through the fixed-size field uncut.
  phone_b.SetName(std::string(80, 'n'));
  service_.SetDevices({phone_a, phone_b});
  service_.SetProfileEntries({{kDeviceA, 0x111E, 1}, {kDeviceA, 0x110B, 0}});

  // A count of 0 with no types is a valid filter, in contrast to a count of 2 with a null pointer.
  const QevProfileFilter filter{0, 0, nullptr};
  QevDeviceRecord* records = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(QevProfileGetDeviceList(0, &filter, &records, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(records[0].address, kDeviceA);
  EXPECT_EQ(records[0].tag, 0x1234u);
  EXPECT_STREQ(records[0].name, "Phone A");
  // Building the string from the char array reads up to the terminator, so equality confirms both
  // the content and its end.
  EXPECT_EQ(std::string(records[1].name), std::string(80, 'n'));

  QevProfileEntry* entries = nullptr;
  ASSERT_EQ(QevProfileGetDeviceProfileList(kDeviceA, &entries, &count), QEV_SDK_ERR_NONE);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].address, kDeviceA);
  // Entries keep the order in which the service sent them, and the reserved flag comes from the
  // service, since this test has reserved nothing itself.
  EXPECT_EQ(entries[0].profile_type, 0x111Eu);
  EXPECT_EQ(entries[0].reserved, 1u);
  EXPECT_EQ(entries[1].profile_type, 0x110Bu);
  EXPECT_EQ(entries[1].reserved, 0u);

  // An audio-sink command through the generic path: status and data come
  // back from the response.
  service_.SetResponder([this](const RecordedCommand& command) {
    if (command.header.Id != QEV_SDK_CMD_PRF_INST_CMD) return false;
    static const uint8_t state[4] = {2, 0, 0, 0};
    SdkRspPrfInstCmdBody body;
    body.PrfId = command.U32(8);
    body.Command = command.U32(12);
    body.CallResult = 0;
    body.DataType = 1;
    body.DataSize = 4;
    body.Data = state;
    service_.SendBody(QEV_SDK_RSP_PRF_INST_CMD, body, command.header.Context);
    return true;
  });
  // No reservation was made in this test, so success here also shows that the generic export does
  // not ask for one. Nor does it wait for a completion, which the responder never sends.
  const QevCommandBlock command{0, 0};
  const QevDataBlock none{0, 0, nullptr};
  QevStatusBlock status{};
  QevDataBlock out{};
  ASSERT_EQ(QevProfileSendCommand(kDeviceA, 0x110B, &command, &none, &status, &out),
            QEV_SDK_ERR_NONE);
  EXPECT_EQ(status.command, 0u);
  EXPECT_EQ(status.status, 0u);
  EXPECT_EQ(status.data_type, 1u);
  ASSERT_EQ(out.size, 4u);
  // An ASSERT, because the next line reads through the pointer.
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(static_cast<const uint8_t*>(out.data)[0], 2);
}

// Every code the library returns has its constant's name; any other value,
// the gaps among them included, reads as unknown.
TEST(ProfileResultName, NamesEveryResultCode) {
  // A plain TEST without the fixture: the lookup needs neither a session nor a service. The values
  // 21, 22 and 24 surround QEV_SDK_ERR_NO_MEMORY, so a lookup that simply raised its upper limit
  // to 23 would fail here.
  const struct {
    uint32_t result;
    const char* name;
  } cases[] = {
      {QEV_SDK_ERR_NONE, "QEV_SDK_ERR_NONE"},
      {QEV_SDK_ERR_WAIT_FAILED, "QEV_SDK_ERR_WAIT_FAILED"},
      {QEV_SDK_ERR_INIT_FAIL, "QEV_SDK_ERR_INIT_FAIL"},
      {QEV_SDK_ERR_CLOSE_FAIL, "QEV_SDK_ERR_CLOSE_FAIL"},
      {QEV_SDK_ERR_SDK_NOT_RDY, "QEV_SDK_ERR_SDK_NOT_RDY"},
      {QEV_SDK_VER_MISMATCH, "QEV_SDK_VER_MISMATCH"},
      {QEV_SDK_INVALID_MSG, "QEV_SDK_INVALID_MSG"},
      {QEV_SDK_ERR_UNKNOWN_MSG_ID, "QEV_SDK_ERR_UNKNOWN_MSG_ID"},
      {QEV_SDK_ERR_UNKNOWN_PARM, "QEV_SDK_ERR_UNKNOWN_PARM"},
      {QEV_SDK_ERR_BAD_PARM, "QEV_SDK_ERR_BAD_PARM"},
      {QEV_SDK_ERR_NOT_IMPLEMENTED, "QEV_SDK_ERR_NOT_IMPLEMENTED"},
      {QEV_SDK_ERR_QUEUE_FULL, "QEV_SDK_ERR_QUEUE_FULL"},
      {QEV_SDK_ERR_UNKNOWN_DEV, "QEV_SDK_ERR_UNKNOWN_DEV"},
      {QEV_SDK_ERR_DEV_EXITS, "QEV_SDK_ERR_DEV_EXITS"},
      {QEV_SDK_ERR_DEV_NOT_RDY, "QEV_SDK_ERR_DEV_NOT_RDY"},
      {QEV_SDK_ERR_BAD_PRF_ID, "QEV_SDK_ERR_BAD_PRF_ID"},
      {QEV_SDK_ERR_PRF_NA, "QEV_SDK_ERR_PRF_NA"},
      {QEV_SDK_ERR_PRF_EXITS, "QEV_SDK_ERR_PRF_EXITS"},
      {QEV_SDK_ERR_PRF_NOT_RESERVED, "QEV_SDK_ERR_PRF_NOT_RESERVED"},
      {QEV_SDK_ERR_PRF_RESERVED, "QEV_SDK_ERR_PRF_RESERVED"},
      {QEV_SDK_ERR_INVALID_PRF_COMMAND, "QEV_SDK_ERR_INVALID_PRF_COMMAND"},
      {21, "QEV_SDK_ERR_UNKNOWN_RESULT"},
      {22, "QEV_SDK_ERR_UNKNOWN_RESULT"},
      {QEV_SDK_ERR_NO_MEMORY, "QEV_SDK_ERR_NO_MEMORY"},
      {24, "QEV_SDK_ERR_UNKNOWN_RESULT"},
      {0x80070057u, "QEV_SDK_ERR_UNKNOWN_RESULT"},
  };
  // Compares the characters, not the addresses of the strings. The number is printed because
  // several cases share the unknown name.
  for (const auto& c : cases) EXPECT_STREQ(c.name, QevProfileResultName(c.result)) << c.result;
}

// No connection threads run here: the trace level is a plain global.
TEST(ProfileExternalTrace, CapsTheLevelAndIgnoresANullText) {
  plat::debug_output::Capture capture;
  // The level is global to the process, so it is saved here and put back at the end for the tests
  // that follow.
  const uint32_t saved = DebugLevel;
  DebugLevel = 5;
  // Level 9 is treated as verbose and passes at a threshold of 5. Without the cap it would be
  // above the threshold and be dropped.
  QevProfileExternalTrace(9, "app text nine");
  EXPECT_TRUE(capture.Contains("app text nine"));
  DebugLevel = 4;
  // The same level at a threshold of 4 has to vanish, while the level 4 text just fits. Together
  // the two thresholds pin the cap to 5.
  QevProfileExternalTrace(9, "app text capped");
  QevProfileExternalTrace(4, "app text four");
  QevProfileExternalTrace(4, nullptr);
  EXPECT_FALSE(capture.Contains("app text capped"));
  EXPECT_TRUE(capture.Contains("app text four"));
  // Two messages in all: "nine" and "four". The null text therefore produced no output, not even
  // an empty line.
  EXPECT_EQ(capture.Messages().size(), 2u);
  DebugLevel = saved;
}

// Based on SdkDllTest and not on ProfileExportsTest, so no Initialize has run when the exports are
// called.
TEST_F(SdkDllTest, ExportsBeforeInitializeSendNothing) {
  EXPECT_EQ(QevProfileHfpConnect(), QEV_SDK_ERR_SDK_NOT_RDY);
  // The zero length is found in the export before the request reaches the client, so the argument
  // error comes ahead of the missing session.
  EXPECT_EQ(QevProfileHfpDial("5", 0), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(QevProfileMapSetNtfRegistration(1), QEV_SDK_ERR_SDK_NOT_RDY);
  uint32_t server_version = 0;
  EXPECT_EQ(QevProfileVersion(1, &server_version), QEV_SDK_ERR_SDK_NOT_RDY);
  // Reserving fails in the exchange, before the local list is consulted or changed.
  EXPECT_EQ(QevProfileReserveProfile(kDeviceA, 0x111E), QEV_SDK_ERR_SDK_NOT_RDY);
  EXPECT_EQ(QevProfileUninitialize(), QEV_SDK_ERR_SDK_NOT_RDY);
  EXPECT_EQ(QevProfileMapDeleteMessage(nullptr, 0), QEV_SDK_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(service_.CommandCount(), 0u);
  // No export opens the connection on its own account; that is left to QevProfileInitialize.
  EXPECT_EQ(service_.ConnectionCount(), 0u);
}

}  // namespace
