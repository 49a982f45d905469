/*
 * Drives the SDP driver through its driver object and request interface, against a simulated lower
 * device and a simulated air. A fixture starts a device for each test and removes it afterwards.
 * Requests go down through one synchronous helper, and a test then compares the status, the byte
 * count and the output, and often the records the radio publishes. Refusals by the stack and odd
 * remote answers are scripted on the lower node before the request that meets them, and a script
 * stays in force until it is replaced.
 */
#include "win_audio/bin/qevsdp/sdp_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/interfaces/qevsdp.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevsdp/sdp_records.h"
#include "win_audio/bin/qevsdp/sdp_search_answer.h"
#include "win_audio/bin/qevsdp/sdp_test_bytes.h"

namespace qev::sdp {
namespace {

using testing::Hex;
using testing::Pdu;

using namespace plat;  // NTSTATUS values
using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using plat::bt_lower::Script;
using plat::bt_lower::ScriptStep;
using Bytes = std::vector<uint8_t>;

constexpr plat::bt::Address kRadio = 0x0011223344AA;
constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
constexpr plat::bt::Address kOddPhone = 0x00A1B2C3D4F0;  // answers what a test scripts
// No test joins a peer at this address, so a look-up there ends as not connected, unlike a
// reachable peer that lacks the service.
constexpr plat::bt::Address kNobody = 0x00DEADBEEF01;

// Builds the 12-byte register input, little-endian: type at 0, hands-free features at 6,
// message-access features at 8. Both feature fields are filled whatever the type, so a test can
// put a marker in the one that type must ignore. Bytes not stored stay zero.
Bytes RecordRequest(uint32_t type, uint8_t channel, uint16_t hf_features, uint32_t map_features) {
  Bytes request(SDP_RECORD_REQUEST_SIZE);
  plat::bytes::StoreLe32(&request[0], type);
  request[SDP_RECORD_REQUEST_CHANNEL_OFFSET] = channel;
  plat::bytes::StoreLe16(&request[6], hf_features);
  plat::bytes::StoreLe32(&request[8], map_features);
  return request;
}

// Look-up input: the remote address as 64 bits at offset 0, then the UUID16 at its own offset. The
// remaining bytes stay zero.
Bytes Query(uint64_t remote, uint16_t uuid16) {
  Bytes query(SDP_REMOTE_QUERY_SIZE);
  plat::bytes::StoreLe64(&query[0], remote);
  plat::bytes::StoreLe16(&query[SDP_REMOTE_QUERY_UUID_OFFSET], uuid16);
  return query;
}

// Four little-endian bytes, used both as the unregister input (a record type) and as the expected
// output of controls that answer a 32-bit value.
Bytes U32(uint32_t value) {
  Bytes out(4);
  plat::bytes::StoreLe32(out.data(), value);
  return out;
}

// What a control left behind. The output is the whole buffer as sent, so bytes the driver did not
// write still hold the filler, and the byte count can be nonzero even when the status is a
// failure.
struct Result {
  kern::Status status;
  uintptr_t bytes;
  Bytes output;
};

class SdpDriverTest : public plat::kernel::testing::PoolAccountTest {
 protected:
  // The order matters: the radio exists before the node is created, DriverEntry fills in the
  // add-device routine before it is called, and the start publishes the start-up record. Each test
  // therefore begins with exactly one local record.
  void SetUp() override {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    node_ = LowerDevice::Create(0, {u"BTHENUM\\QevSdp"}, u"");
    ASSERT_NE(node_, nullptr);
    const std::wstring path = L"\\Registry\\Machine\\qevsdp";
    ASSERT_EQ(DriverEntry(&driver_, &path), STATUS_SUCCESS);
    ASSERT_EQ(driver_.add_device(&driver_, node_->device()), STATUS_SUCCESS);
    // The driver's own device sits above the node. Controls and plug-and-play requests go to it,
    // so they reach the driver before the stack below.
    device_ = kern::AttachedDevice(node_->device());
    ASSERT_EQ(kern::SendPnp(device_, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
  }
  // Also runs when an assertion in SetUp fails, so the device may be null here, as it is after a
  // test that removed it. The device goes before the node, because withdrawing its records needs
  // the node below it.
  void TearDown() override {
    if (device_ != nullptr) Remove();
    node_.reset();
    peer_.reset();
    plat::bt::ResetWorld();
    PoolAccountTest::TearDown();
  }
  // Clears the pointer so that TearDown does not send a second removal. No control may be sent
  // until a test attaches a new device.
  void Remove() {
    EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::RemoveDevice), STATUS_SUCCESS);
    device_ = nullptr;
  }
  // The peer offers class 0x111F on channel 3 and 0x1132 on channel 5. The tests ask for 0x111E
  // and 0x1134 and expect those channels, so the UUID in a query need not be the class listed
  // here.
  void JoinPhone() {
    plat::bt_air::PeerConfig config;
    config.address = kPhone;
    config.name = "Phone";
    config.records = {{plat::bt::Guid::FromShort(0x111F), 3},
                      {plat::bt::Guid::FromShort(0x1132), 5}};
    peer_ = plat::bt_air::JoinInMemory(config);
    ASSERT_NE(peer_, nullptr);
  }
  // Sends one device control and waits for it to finish. The event, the status block and both
  // buffers are locals, so the wait must end before the request is freed and the function returns.
  // Because nothing is shared between calls, several threads can use it at once.
  Result Control(uint32_t code, Bytes input, uint32_t output_length) {
    kern::Event done;
    kern::IoStatusBlock status;
    // The 0xEE filler makes untouched output visible: a driver that wrote zeros on failure would
    // be caught.
    Bytes output(output_length, 0xEE);
    kern::Request* request = kern::BuildDeviceControl(
        code, device_, input.empty() ? nullptr : input.data(), static_cast<uint32_t>(input.size()),
        output.empty() ? nullptr : output.data(), output_length, false, &done, &status);
    kern::CallDriverAndWait(device_, request, done);
    kern::FreeRequest(request);
    return {status.status, status.information, output};
  }
  // Copies the published records in the order the simulated air lists them. Tests take the last
  // entry as the one registered most recently.
  std::vector<Bytes> LocalRecords() const {
    std::vector<Bytes> out;
    for (const auto& record : plat::bt_air::LocalRecords()) out.push_back(record.bytes);
    return out;
  }
  Result Channel(uint64_t remote, uint16_t uuid16) {
    return Control(IOCTL_SDP_GET_RFCOMM_CHANNEL, Query(remote, uuid16), 1);
  }
  Result Features(uint64_t remote, uint16_t uuid16, uint32_t output_length = 4) {
    return Control(IOCTL_SDP_GET_SUPPORTED_FEATURES, Query(remote, uuid16), output_length);
  }

  kern::DriverObject driver_{L"\\Driver\\qevsdp"};
  std::unique_ptr<LowerDevice> node_;
  kern::DeviceObject* device_ = nullptr;
  std::shared_ptr<plat::bt_air::Peer> peer_;
};

TEST_F(SdpDriverTest, TheStartUpRecordLivesAsLongAsTheDevice) {
  EXPECT_EQ(LocalRecords(), std::vector<Bytes>{BuildStartupRecord()});
  // A second record, so that the removal has to withdraw a requested record as well as the
  // start-up one.
  ASSERT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, RecordRequest(1, 5, 0x16, 0), 4).status,
            STATUS_SUCCESS);
  Remove();
  EXPECT_TRUE(LocalRecords().empty()) << "the removal withdraws every record";
}

TEST_F(SdpDriverTest, AStartWhoseRecordIsRefusedStillStarts) {
  // The fixture's device must go first, since the next assignment destroys the node beneath it.
  Remove();
  node_ = LowerDevice::Create(0, {}, u"");
  // Set before the start, because the start itself submits the record that is to be refused.
  node_->SetScript(RequestKind::SdpSubmitRecord,
                   ScriptStep{Script::CompleteNow, STATUS_UNSUCCESSFUL});
  ASSERT_EQ(driver_.add_device(&driver_, node_->device()), STATUS_SUCCESS);
  device_ = kern::AttachedDevice(node_->device());
  EXPECT_EQ(kern::SendPnp(device_, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
  EXPECT_TRUE(LocalRecords().empty());
  EXPECT_EQ(Control(IOCTL_SDP_GET_VERSION, {}, 4).status, STATUS_SUCCESS);
}

TEST_F(SdpDriverTest, ControlsCheckTheirBuffers) {
  struct Case {
    const char* name;
    uint32_t code;
    Bytes input;
    uint32_t output_length;
    kern::Status status;
    uintptr_t bytes;
  };
  // The byte count tells apart refusals with the same status. A buffer of the wrong length reports
  // 0, while a channel outside 1 to 30 is refused later and reports 4. An unknown type is an error
  // to register but not to unregister, where there is simply nothing to withdraw. The 8-byte
  // output row reports 4, the size of the value and not of the buffer.
  const Case cases[] = {
      {"version", IOCTL_SDP_GET_VERSION, {}, 4, STATUS_SUCCESS, 4},
      {"version, short output", IOCTL_SDP_GET_VERSION, {}, 3, STATUS_INVALID_PARAMETER, 0},
      {"register, short input", IOCTL_SDP_REGISTER_RECORD, Bytes(11), 4, STATUS_INVALID_PARAMETER,
       0},
      {"register, short output", IOCTL_SDP_REGISTER_RECORD, RecordRequest(1, 5, 0, 0), 3,
       STATUS_INVALID_PARAMETER, 0},
      {"register type 2", IOCTL_SDP_REGISTER_RECORD, RecordRequest(2, 5, 0, 0), 4,
       STATUS_INVALID_DEVICE_REQUEST, 0},
      {"register type 0xFFFFFFFF", IOCTL_SDP_REGISTER_RECORD, RecordRequest(0xFFFFFFFF, 5, 0, 0), 4,
       STATUS_INVALID_DEVICE_REQUEST, 0},
      {"register channel 0", IOCTL_SDP_REGISTER_RECORD, RecordRequest(1, 0, 0, 0), 4,
       STATUS_INVALID_PARAMETER, 4},
      {"register channel 31", IOCTL_SDP_REGISTER_RECORD, RecordRequest(0, 31, 0, 0), 4,
       STATUS_INVALID_PARAMETER, 4},
      {"unregister, short input", IOCTL_SDP_UNREGISTER_RECORD, Bytes(3), 4,
       STATUS_INVALID_PARAMETER, 0},
      {"unregister type 5", IOCTL_SDP_UNREGISTER_RECORD, U32(5), 4, STATUS_SUCCESS, 0},
      {"unregister a type not registered", IOCTL_SDP_UNREGISTER_RECORD, U32(1), 0, STATUS_SUCCESS,
       0},
      {"channel, short input", IOCTL_SDP_GET_RFCOMM_CHANNEL, Bytes(15), 1, STATUS_INVALID_PARAMETER,
       0},
      {"channel, no output", IOCTL_SDP_GET_RFCOMM_CHANNEL, Query(kPhone, 0x111E), 0,
       STATUS_INVALID_PARAMETER, 0},
      {"features, short output", IOCTL_SDP_GET_SUPPORTED_FEATURES, Query(kPhone, 0x111E), 3,
       STATUS_INVALID_PARAMETER, 0},
      {"features of another class, 8-byte output", IOCTL_SDP_GET_SUPPORTED_FEATURES,
       Query(kPhone, 0x110B), 8, STATUS_UNSUCCESSFUL, 4},
  };
  for (const Case& c : cases) {
    Result r = Control(c.code, c.input, c.output_length);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
  }
  Result version = Control(IOCTL_SDP_GET_VERSION, {}, 4);
  EXPECT_EQ(plat::bytes::LoadLe32(version.output.data()), 1u);
  EXPECT_EQ(LocalRecords().size(), 1u) << "only the start-up record";

  // Another control goes to the stack below unchanged.
  const uint32_t before = node_->Received(RequestKind::Other);
  // The status alone could come from the driver itself, so the node's counter is what shows that
  // the request was passed down, and just once.
  EXPECT_EQ(Control(0x22341C, {}, 8).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(node_->Received(RequestKind::Other), before + 1);
}

TEST_F(SdpDriverTest, EachRecordTypeIsRegisteredOnceAndWithdrawn) {
  struct Case {
    const char* name;
    uint32_t type;
    Bytes request;
    Bytes record;
  };
  // 0xAAAA and 0xBBBB sit in the feature field that belongs to the other type. The expected
  // records are built without them, so a driver that read the wrong field would publish different
  // bytes.
  const Case cases[] = {
      {"hands-free unit", 1, RecordRequest(1, 5, 0x0016, 0xAAAA), BuildHandsFreeRecord(5, 0x0016)},
      {"message notification server", 0, RecordRequest(0, 2, 0xBBBB, 0x7F),
       BuildMnsRecord(2, 0x7F)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result first = Control(IOCTL_SDP_REGISTER_RECORD, c.request, 4);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.bytes, 4u);
    EXPECT_EQ(first.output, U32(0));
    EXPECT_EQ(LocalRecords().back(), c.record);

    Result again = Control(IOCTL_SDP_REGISTER_RECORD, c.request, 4);
    EXPECT_EQ(again.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(again.bytes, 4u);
    EXPECT_EQ(LocalRecords().size(), 2u);

    // Withdrawing must free the slot, which the second registration proves. The last withdrawal
    // leaves only the start-up record, so the next case can again expect a count of 2.
    EXPECT_EQ(Control(IOCTL_SDP_UNREGISTER_RECORD, U32(c.type), 4).status, STATUS_SUCCESS);
    EXPECT_EQ(LocalRecords().size(), 1u);
    EXPECT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, c.request, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(LocalRecords().size(), 2u);
    EXPECT_EQ(Control(IOCTL_SDP_UNREGISTER_RECORD, U32(c.type), 4).status, STATUS_SUCCESS);
  }
}

// At the verbose level each record stream built is dumped into the trace,
// 16 bytes a line in hex; below it, nothing of it is traced.
TEST_F(SdpDriverTest, ABuiltRecordStreamIsDumpedAtTheVerboseLevel) {
  const Bytes record = BuildHandsFreeRecord(5, 0x0016);
  // Ensures at least two rows, so that the line break after 16 bytes is exercised.
  ASSERT_GT(record.size(), 16u);
  std::vector<std::string> rows;
  for (size_t row = 0; row < record.size(); row += 16) {
    std::string line = "qevsdp: ";
    for (size_t i = row; i < std::min(record.size(), row + 16); ++i) {
      // Two hex digits, a space and the terminator fill the four bytes exactly. Each expected row
      // thus ends in a space.
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02X ", record[i]);
      line += byte;
    }
    rows.push_back(line);
  }
  const std::string header = "qevsdp: record stream (" + std::to_string(record.size()) + " bytes)";
  for (const uint32_t level : {driver_trace::kVerbose, driver_trace::kInfo}) {
    SCOPED_TRACE(level);
    plat::debug_output::Capture capture;
    driver_trace::SetLevel(level);
    EXPECT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, RecordRequest(1, 5, 0x0016, 0), 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_SDP_UNREGISTER_RECORD, U32(1), 4).status, STATUS_SUCCESS);
    // Lowered before the checks, because a failed ASSERT returns from the test at once and would
    // leave the level raised for later tests.
    driver_trace::SetLevel(driver_trace::kWarning);
    const bool verbose = level == driver_trace::kVerbose;
    EXPECT_EQ(capture.Count(header), verbose ? 1u : 0u);
    // The rows follow the header in order.
    const std::vector<std::string> messages = capture.Messages();
    auto at = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.find(header) != std::string::npos;
    });
    for (const std::string& row : rows) {
      if (!verbose) {
        EXPECT_EQ(capture.Count(row), 0u) << row;
        continue;
      }
      // Checked before each step, so the iterator is never advanced past the end when the header
      // or an earlier row is absent.
      ASSERT_NE(at, messages.end());
      ++at;
      ASSERT_NE(at, messages.end()) << row;
      EXPECT_NE(at->find(row), std::string::npos) << *at << " vs " << row;
    }
  }
}

TEST_F(SdpDriverTest, RefusedSubmissionsAndRemovalsAreReported) {
  node_->SetScript(RequestKind::SdpSubmitRecord,
                   ScriptStep{Script::CompleteNow, STATUS_UNSUCCESSFUL});
  Result refused = Control(IOCTL_SDP_REGISTER_RECORD, RecordRequest(1, 5, 0x16, 0), 4);
  EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(refused.bytes, 4u);
  // An empty step replaces the refusal, and submissions succeed again.
  node_->SetScript(RequestKind::SdpSubmitRecord, ScriptStep{});
  ASSERT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, RecordRequest(1, 5, 0x16, 0), 4).status,
            STATUS_SUCCESS)
      << "the refused one left the slot free";

  node_->SetScript(RequestKind::SdpRemoveRecord,
                   ScriptStep{Script::CompleteNow, STATUS_ACCESS_DENIED});
  EXPECT_EQ(Control(IOCTL_SDP_UNREGISTER_RECORD, U32(1), 0).status, STATUS_ACCESS_DENIED);
  // The start-up record and the hands-free record are both still published. Had the driver cleared
  // its slot on the refusal, the next registration would publish a duplicate.
  EXPECT_EQ(LocalRecords().size(), 2u);
  EXPECT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, RecordRequest(1, 5, 0x16, 0), 4).status,
            STATUS_INVALID_DEVICE_REQUEST)
      << "still registered";
  // Besides the check below, the removal in TearDown also needs withdrawals to work again.
  node_->SetScript(RequestKind::SdpRemoveRecord, ScriptStep{});
  EXPECT_EQ(Control(IOCTL_SDP_UNREGISTER_RECORD, U32(1), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(LocalRecords().size(), 1u);
}

TEST_F(SdpDriverTest, RemoteSearchesFindThePeersRecordsOnTheAir) {
  JoinPhone();
  // A limit of 0 lets the answer come in one round. With 4 bytes a round it arrives in pieces that
  // the driver has to request and join, and the results must be the same.
  for (size_t round_limit : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(round_limit == 0 ? "one round" : "rounds of 4 bytes with continuations");
    node_->SetSdpRoundLimit(round_limit);
    Result hands_free = Channel(kPhone, 0x111E);
    EXPECT_EQ(hands_free.status, STATUS_SUCCESS);
    EXPECT_EQ(hands_free.bytes, 1u);
    EXPECT_EQ(hands_free.output, Bytes{3});
    EXPECT_EQ(Channel(kPhone, 0x1134).output, Bytes{5});
    // The air's records carry no features.
    Result hf_features = Features(kPhone, 0x111E);
    // The two services fail differently: missing hands-free features are an error, while missing
    // message-access features give the default 0x1F with success. The latter holds even for an
    // unreachable peer, as checked further down.
    EXPECT_EQ(hf_features.status, STATUS_UNSUCCESSFUL);
    Result map_features = Features(kPhone, 0x1134);
    EXPECT_EQ(map_features.status, STATUS_SUCCESS);
    EXPECT_EQ(map_features.output, U32(kDefaultMapFeatures));
  }
  Result absent = Channel(kPhone, 0x1105);
  EXPECT_EQ(absent.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(absent.bytes, 1u);
  Result unreachable = Channel(kNobody, 0x111E);
  EXPECT_EQ(unreachable.status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Features(kNobody, 0x1134).output, U32(kDefaultMapFeatures));
  // Look-ups that failed must also have closed their connection, not just those that found a
  // record.
  EXPECT_EQ(node_->OpenSdpConnections(), 0u);
}

TEST_F(SdpDriverTest, LookUpsRunSideBySide) {
  JoinPhone();
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10; ++n) {
        if (Channel(kPhone, 0x111E).output == Bytes{3}) ++found;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of ten look-ups each. A single answer mixed up between requests would leave the
  // count below 40.
  EXPECT_EQ(found.load(), 40);
}

TEST_F(SdpDriverTest, AnswersJoinedFromContinuationsAreRead) {
  // Hands-free features 0x003F split over three rounds.
  const Bytes lists = Hex("35 08 35 06 09 0311 09 003F");
  // The ten bytes are cut 3, 4 and 3: "35 08 35", "06 09 03 11", "09 00 3F". The first cut
  // separates the inner sequence's type byte from its length, so no round can be parsed alone. The
  // empty state in the third ends the answer.
  node_->SetSdpAnswer(kOddPhone, {Pdu(1, Bytes(lists.begin(), lists.begin() + 3), Hex("AA01")),
                                  Pdu(2, Bytes(lists.begin() + 3, lists.begin() + 7), Hex("AA02")),
                                  Pdu(3, Bytes(lists.begin() + 7, lists.end()), {})});
  Result r = Features(kOddPhone, 0x111E);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.output, U32(0x3F));
}

TEST_F(SdpDriverTest, MalformedAnswersAreRefused) {
  // A sequence's header before its body (room reserved first, as in Pdu).
  auto sequence = [](const Bytes& body) {
    // 0x35 is a sequence with a one-byte length, so a body may hold at most 255 bytes; a longer
    // one would have its length cut off.
    Bytes out;
    out.reserve(2 + body.size());
    out.push_back(0x35);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto one_record = [&](const Bytes& attribute_list) {
    return std::vector<Bytes>{Pdu(1, sequence(sequence(attribute_list)), {})};
  };
  // Attribute 0x0004, the protocol list: L2CAP (0x0100), then RFCOMM (0x0003) with channel 7 as a
  // UINT8. The inner entries take 5 and 7 bytes, hence the length 0C. With its two outer sequences
  // the list is 21 bytes long.
  const Bytes good_list =
      sequence(sequence(Hex("09 0004 35 0C 35 03 19 0100 35 05 19 0003 08 07")));
  // Nine sequences around one small integer, and one_record adds two more, making eleven levels.
  // The lengths are all correct, so depth is the only ground for refusal.
  Bytes deep = Hex("08 07");
  for (int i = 0; i < 9; ++i) deep = sequence(deep);
  deep.insert(deep.begin(), {0x09, 0x00, 0x04});
  // Well-formed answers of the wrong shape, then answers refused as a whole.
  struct Case {
    const char* name;
    std::vector<Bytes> pdus;
    bool well_formed;
  };
  // Each row spoils one thing. "35 7F" claims 127 bytes where 5 follow. In the repeated-state row
  // the pieces of 5, 4 and 12 bytes join to the complete good list, so only the state "01" coming
  // twice can cause the refusal.
  const Case cases[] = {
      {"protocol list of L2CAP only", one_record(Hex("09 0004 35 05 35 03 19 0100")), true},
      {"RFCOMM slot names another protocol",
       one_record(Hex("09 0004 35 0C 35 03 19 0100 35 05 19 0008 08 07")), true},
      {"channel as UINT16", one_record(Hex("09 0004 35 0D 35 03 19 0100 35 06 19 0003 09 0007")),
       true},
      {"protocol UUID as UUID32",
       one_record(Hex("09 0004 35 0E 35 03 19 0100 35 07 1A 00000003 08 07")), true},
      {"no such attribute", one_record(Hex("09 0009 08 01")), true},
      {"size past the answer", one_record(Hex("09 0004 35 7F 35 03 19 0100")), false},
      {"nesting too deep", one_record(deep), false},
      {"attributes repeated", one_record(Hex("09 0004 08 01 09 0004 08 02")), false},
      {"attributes not sorted", one_record(Hex("09 0009 08 01 09 0004 08 02")), false},
      {"continuation state repeated",
       {Pdu(1, Bytes(good_list.begin(), good_list.begin() + 5), Hex("01")),
        Pdu(2, Bytes(good_list.begin() + 5, good_list.begin() + 9), Hex("01")),
        Pdu(3, Bytes(good_list.begin() + 9, good_list.end()), {})},
       false},
      {"continuation state never ends", {Pdu(1, good_list, Hex("01"))}, false},
      {"error response", {Hex("01 0001 0002 0003")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes joined;
    for (const Bytes& pdu : c.pdus) joined.insert(joined.end(), pdu.begin(), pdu.end());
    std::vector<AttributeList> records;
    // The parser is also called directly, on the PDUs laid end to end, because the driver gives
    // the same status for an unreadable answer and for a readable one without a usable channel.
    EXPECT_EQ(ReadSearchAnswer(joined, &records), c.well_formed);
    node_->SetSdpAnswer(kOddPhone, c.pdus);
    Result r = Channel(kOddPhone, 0x111E);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.bytes, 1u);
    EXPECT_EQ(r.output, Bytes{0xEE}) << "a failed control copies nothing back";
  }
  // The well-formed list the cases spoil is read.
  node_->SetSdpAnswer(kOddPhone, {Pdu(1, good_list, {})});
  EXPECT_EQ(Channel(kOddPhone, 0x111E).output, Bytes{7});

  struct FeatureCase {
    const char* name;
    uint16_t uuid16;
    Bytes attribute_list;
    kern::Status status;
    uint32_t features;
  };
  // The integer width is part of the match. Hands-free features must be a UINT16 and
  // message-access features a UINT32. The last row carries 0x7F in a UINT16, which counts as a
  // failed look-up and so yields 0x1F with success.
  const FeatureCase feature_cases[] = {
      {"hands-free as UINT16", 0x111E, Hex("09 0311 09 0016"), STATUS_SUCCESS, 0x16},
      {"hands-free as UINT32", 0x111E, Hex("09 0311 0A 00000016"), STATUS_UNSUCCESSFUL, 0},
      {"hands-free as UINT8", 0x111E, Hex("09 0311 08 16"), STATUS_UNSUCCESSFUL, 0},
      {"message access as UINT32", 0x1134, Hex("09 0317 0A 0000007F"), STATUS_SUCCESS, 0x7F},
      {"message access as UINT16", 0x1134, Hex("09 0317 09 007F"), STATUS_SUCCESS,
       kDefaultMapFeatures},
  };
  for (const FeatureCase& c : feature_cases) {
    SCOPED_TRACE(c.name);
    node_->SetSdpAnswer(kOddPhone, one_record(c.attribute_list));
    Result r = Features(kOddPhone, c.uuid16);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, NtSuccess(c.status) ? U32(c.features) : Bytes(4, 0xEE));
  }
}

}  // namespace
}  // namespace qev::sdp
