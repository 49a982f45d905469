/*
 * Tests the SDP and ACL calls against a simulated lower device that counts requests, records BRBs
 * and can be scripted to fail one kind of request. The fixture stacks a test device on that node
 * and initialises a context without remote information, which suits the SDP calls because they
 * name their remote device themselves. Tests that search first join an in-memory phone with two
 * service records. The ACL test initialises the context again, since its BRBs take the address
 * from there. Checks compare returned values with what reached the node, so that a refused call is
 * also shown to have sent nothing.
 */
#include "win_audio/bin/qevhfp/lower_stack/l2cap_sdp.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bt/bt.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_lower_device.h"

namespace qev::lower_stack {
namespace {

using namespace plat;  // NTSTATUS values

using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using plat::bt_lower::Script;
using plat::bt_lower::ScriptStep;

constexpr plat::bt::Address kRadio = 0x0011223344AA;
constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
// An address that is never joined, for the case of a device out of reach.
constexpr plat::bt::Address kNobody = 0x00DEADBEEF01;

// Builds on the pool account, so a pool block that a call under test fails to free shows up when
// the test ends.
class L2capSdpTest : public plat::kernel::testing::PoolAccountTest {
 protected:
  void SetUp() override {
    // The simulated radios and devices are global, so each test clears them before and after
    // itself.
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    node_ = LowerDevice::Create(kPhone, {}, u"");
    ASSERT_NE(node_, nullptr);
    ASSERT_EQ(kern::CreateDevice(&driver_, 0, &device_), STATUS_SUCCESS);
    kern::AttachDeviceToStack(device_, node_->device());
    // The 1 skips the remote device's information, which leaves the context's remote address at 0.
    // The node must already be attached, because initialising sends requests down the stack.
    ASSERT_EQ(L2CAPInitialize(&context_, device_, 1), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The context closes first, while the node below it still exists. The base class comes last,
    // when everything that owns pool memory has been released.
    L2CAPUninitialize(&context_);
    kern::DetachDevice(node_->device());
    kern::DeleteDevice(device_);
    node_.reset();
    peer_.reset();
    plat::bt::ResetWorld();
    PoolAccountTest::TearDown();
  }
  // The two records have different channels, 3 and 5, so the channel in an answer tells which
  // record was found.
  void JoinPhone() {
    plat::bt_air::PeerConfig config;
    config.address = kPhone;
    config.name = "Phone";
    config.records = {{plat::bt::Guid::FromShort(0x111F), 3},
                      {plat::bt::Guid::FromShort(0x1132), 5}};
    peer_ = plat::bt_air::JoinInMemory(config);
    ASSERT_NE(peer_, nullptr);
  }
  // A search request for a UUID16 and one attribute.
  static std::vector<uint8_t> Request(uint16_t uuid16, uint16_t attribute) {
    // All other bytes stay 0, including the connection handle, which the search fills in itself.
    std::vector<uint8_t> request(bth::sdp_search::kSize);
    plat::bytes::StoreLe16(&request[bth::sdp_search::kUuids], uuid16);
    plat::bytes::StoreLe16(&request[bth::sdp_search::kUuids + bth::sdp_search::kUuidType],
                           bth::sdp_search::kUuidType16);
    // The same minimum and maximum make a range of exactly one attribute.
    plat::bytes::StoreLe16(&request[bth::sdp_search::kRangeMinimum], attribute);
    plat::bytes::StoreLe16(&request[bth::sdp_search::kRangeMaximum], attribute);
    return request;
  }
  // Counts on the present node only, so the sum starts again from 0 when a test replaces the node.
  uint32_t SdpRequests() const {
    return node_->Received(RequestKind::SdpConnect) + node_->Received(RequestKind::SdpSearch) +
           node_->Received(RequestKind::SdpDisconnect);
  }

  kern::DriverObject driver_{L"\\Driver\\test"};
  kern::DeviceObject* device_ = nullptr;
  std::unique_ptr<LowerDevice> node_;
  // Null unless the test calls JoinPhone.
  std::shared_ptr<plat::bt_air::Peer> peer_;
  L2CAP_CONTEXT context_;
};

// Follows the two calls a real caller makes: a probe for the size, then a fetch into a buffer of
// that size. The same request serves both, as the second call overwrites the first connection's
// handle.
TEST_F(L2capSdpTest, ASearchProbesFetchesAndClosesItsConnection) {
  JoinPhone();
  std::vector<uint8_t> request = Request(0x111E, 0x0004);
  uint32_t length = 0;
  ASSERT_EQ(L2CAPSdpServiceAttributeSearch(&context_, kPhone, request.data(), nullptr, &length),
            STATUS_SUCCESS);
  ASSERT_GT(length, 0u);
  std::vector<uint8_t> answer(length);
  ASSERT_EQ(
      L2CAPSdpServiceAttributeSearch(&context_, kPhone, request.data(), answer.data(), &length),
      STATUS_SUCCESS);
  // The header's 5 bytes and 24 of parameters make 29; the 24 are a 2-byte count, 21 bytes of
  // lists and the final continuation byte.
  ASSERT_EQ(length, answer.size());
  // One round: the response PDU, then the audio gateway's attribute 4 with channel 3.
  const std::vector<uint8_t> expected = {
      0x07, 0x00, 0x01, 0x00, 0x18, 0x00, 0x15,  // PDU, transaction 1, 24 bytes, 21 of lists
      0x35, 0x13, 0x35, 0x11, 0x09, 0x00, 0x04,  // records { record { attribute 4:
      0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,  //   { {L2CAP},
      0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03,  //     {RFCOMM, 3} } } }
      0x00};                                     // no continuation
  EXPECT_EQ(answer, expected);
  // Two of each request for two calls shows that the probe also opens and closes a connection of
  // its own.
  EXPECT_EQ(node_->Received(RequestKind::SdpConnect), 2u);
  EXPECT_EQ(node_->Received(RequestKind::SdpSearch), 2u);
  EXPECT_EQ(node_->Received(RequestKind::SdpDisconnect), 2u);
  EXPECT_EQ(node_->OpenSdpConnections(), 0u);
  EXPECT_EQ(context_.RemoteAddress(), 0u) << "the context is not changed";
}

// Each case lets one step fail and checks the status, the length left behind and how far the
// sequence went. A failed connect stops after 1 request; a failed search still disconnects, which
// makes 3.
TEST_F(L2capSdpTest, FailuresOfTheSearchSteps) {
  JoinPhone();
  struct Case {
    const char* name;
    plat::bt::Address remote;
    std::optional<RequestKind> failing;
    uint32_t capacity;  // 0: size probe
    kern::Status status;
    uint32_t length;
    uint32_t requests;  // connect, search and disconnect requests sent
  };
  const Case cases[] = {
      {"remote out of reach", kNobody, std::nullopt, 0, STATUS_DEVICE_NOT_CONNECTED, 0, 1},
      {"connect refused", kPhone, RequestKind::SdpConnect, 0, STATUS_ACCESS_DENIED, 0, 1},
      {"probe fails", kPhone, RequestKind::SdpSearch, 0, STATUS_ACCESS_DENIED, 0, 3},
      {"fetch fails", kPhone, RequestKind::SdpSearch, 64, STATUS_ACCESS_DENIED, 0, 3},
      {"disconnect fails", kPhone, RequestKind::SdpDisconnect, 64, STATUS_ACCESS_DENIED, 29, 3},
      {"answer larger than the buffer", kPhone, std::nullopt, 10, STATUS_BUFFER_OVERFLOW, 10, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node starts with zero counts and no script, so each case can expect exact numbers.
    node_ = LowerDevice::Create(kPhone, {}, u"");
    // The detach has to come before the context closes, because closing sets lower_device to null.
    kern::DetachDevice(context_.lower_device);
    L2CAPUninitialize(&context_);
    kern::AttachDeviceToStack(device_, node_->device());
    ASSERT_EQ(L2CAPInitialize(&context_, device_, 1), STATUS_SUCCESS);
    if (c.failing) node_->SetScript(*c.failing, ScriptStep{Script::CompleteNow, c.status});
    std::vector<uint8_t> request = Request(0x111E, 0x0004);
    std::vector<uint8_t> buffer(c.capacity);
    // Goes in as the capacity and comes out as the result. In the disconnect case all 29 bytes
    // remain although the call fails; in the overflow case the first 10 do.
    uint32_t length = c.capacity;
    EXPECT_EQ(L2CAPSdpServiceAttributeSearch(&context_, c.remote, request.data(),
                                             c.capacity == 0 ? nullptr : buffer.data(), &length),
              c.status);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(SdpRequests(), c.requests);
  }
  const uint32_t before = SdpRequests();
  uint32_t length = 0;
  EXPECT_EQ(L2CAPSdpServiceAttributeSearch(&context_, kPhone, nullptr, nullptr, &length),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SdpRequests(), before) << "no request without a search request";
  // A buffer length whose answer (length + the two sizes) would not fit in
  // 32 bits is never allocated nor searched with.
  for (uint32_t huge : {UINT32_MAX, UINT32_MAX - 7}) {
    std::vector<uint8_t> request = Request(0x111E, 0x0004);
    std::vector<uint8_t> buffer(16, 0xEE);
    // UINT32_MAX - 7 is the smallest length refused: adding 8 bytes to it gives exactly 2^32,
    // which wraps to 0.
    length = huge;
    const uint32_t searches = node_->Received(RequestKind::SdpSearch);
    EXPECT_EQ(
        L2CAPSdpServiceAttributeSearch(&context_, kPhone, request.data(), buffer.data(), &length),
        STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(node_->Received(RequestKind::SdpSearch), searches);
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0xEE));
    // The length is checked after the connect, so this shows that the early return still reaches
    // the disconnect.
    EXPECT_EQ(node_->OpenSdpConnections(), 0u);
  }
}

// Refused arguments come first, while the counts are still 0, then one record is published,
// withdrawn and withdrawn again.
TEST_F(L2capSdpTest, RecordsAreSubmittedToAndRemovedFromTheLocalRadio) {
  const std::vector<uint8_t> record = {0x35, 0x03, 0x09, 0x00, 0x01};
  EXPECT_EQ(L2CAPSdpSubmitRecord(&context_, record.data(), 0), 0u);
  EXPECT_EQ(L2CAPSdpSubmitRecord(&context_, nullptr, 5), 0u);
  EXPECT_EQ(L2CAPSdpRemoveRecord(&context_, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(node_->Received(RequestKind::SdpSubmitRecord), 0u) << "nothing sent";
  EXPECT_EQ(node_->Received(RequestKind::SdpRemoveRecord), 0u) << "nothing sent";

  const uint64_t handle =
      L2CAPSdpSubmitRecord(&context_, record.data(), static_cast<uint32_t>(record.size()));
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(plat::bt_air::LocalRecords().size(), 1u);
  EXPECT_EQ(plat::bt_air::LocalRecords()[0].handle, handle);
  EXPECT_EQ(plat::bt_air::LocalRecords()[0].bytes, record);

  EXPECT_EQ(L2CAPSdpRemoveRecord(&context_, handle), STATUS_SUCCESS);
  EXPECT_TRUE(plat::bt_air::LocalRecords().empty());
  // The second removal does reach the stack, and its status comes back unchanged.
  EXPECT_EQ(L2CAPSdpRemoveRecord(&context_, handle), STATUS_NOT_FOUND);

  // A submission's failure status is not passed on; the caller sees handle 0.
  node_->SetScript(RequestKind::SdpSubmitRecord,
                   ScriptStep{Script::CompleteNow, STATUS_INSUFFICIENT_RESOURCES});
  EXPECT_EQ(L2CAPSdpSubmitRecord(&context_, record.data(), static_cast<uint32_t>(record.size())),
            0u);
}

// Compares the BRBs sent for an active and a sniffing link: the sniffing one gets an extra
// enter-active request between the query and the transfer.
TEST_F(L2capSdpTest, AnAclTransferWakesALinkInLowPowerModeFirst) {
  // SetUp's context has remote address 0, so it is closed and initialised again with the phone's
  // information, after the phone has been added.
  L2CAPUninitialize(&context_);
  plat::bt::AddDevice({kPhone, L"Phone", true, true, false}, {});
  ASSERT_EQ(L2CAPInitialize(&context_, device_, 0), STATUS_SUCCESS);
  const std::vector<uint8_t> data = {0x10, 0x11, 0x0E, 0x01};
  // Only its address is used, as a channel handle that is not null.
  int channel = 0;
  struct Case {
    const char* name;
    uint32_t mode;
    std::vector<uint16_t> brbs;
  };
  const Case cases[] = {
      {"active", bth::kAclModeActive, {bth::kBrbAclGetMode, bth::kBrbL2caAclTransfer}},
      {"sniff",
       bth::kAclModeSniff,
       {bth::kBrbAclGetMode, bth::kBrbAclEnterActiveMode, bth::kBrbL2caAclTransfer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node's history holds the earlier cases too, so only the entries from this index on
    // belong to this one.
    const size_t before = node_->Brbs().size();
    node_->SetAclMode(c.mode);
    ASSERT_EQ(L2CAPAclTransfer(&context_, &channel, data.data(), 4), STATUS_SUCCESS);
    std::vector<bt_lower::SubmittedBrb> brbs = node_->Brbs();
    ASSERT_EQ(brbs.size() - before, c.brbs.size());
    for (size_t i = 0; i < c.brbs.size(); ++i) {
      EXPECT_EQ(brbs[before + i].type, c.brbs[i]);
      EXPECT_EQ(brbs[before + i].address, kPhone);
    }
    EXPECT_EQ(brbs.back().data, data);
  }
  EXPECT_EQ(L2CAPAclTransfer(&context_, &channel, data.data(), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(L2CAPAclTransfer(&context_, nullptr, data.data(), 4), STATUS_INVALID_PARAMETER);
  // Every BRB now fails. The stack's own status is replaced by STATUS_UNSUCCESSFUL, and the
  // transfer ends at its mode query.
  node_->SetScript(RequestKind::SubmitBrb, ScriptStep{Script::CompleteNow, STATUS_ACCESS_DENIED});
  // 99 is a marker that shows the failed query does not write its output.
  uint32_t mode = 99;
  EXPECT_EQ(L2CAPGetAclMode(&context_, &mode), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mode, 99u);
  EXPECT_EQ(L2CAPAclTransfer(&context_, &channel, data.data(), 4), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace qev::lower_stack
