#include "win_audio/bin/qevsdp/sdp_host.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bt/bt.h"
#include "platform/interfaces/qevsdp.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevsdp/sdp_records.h"

namespace qev::sdp {
namespace {

using namespace plat;  // NTSTATUS values and Win32 errors
namespace devio = plat::devio;
using plat::bt_lower::LowerDevice;
using plat::bt_lower::RequestKind;
using plat::bt_lower::Script;
using plat::bt_lower::ScriptStep;
using Bytes = std::vector<uint8_t>;

constexpr plat::bt::Address kRadio = 0x0011223344AA;
constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
constexpr plat::bt::Address kOddPhone = 0x00A1B2C3D4F0;

std::vector<Bytes> LocalRecords() {
  std::vector<Bytes> out;
  for (const auto& record : plat::bt_air::LocalRecords()) out.push_back(record.bytes);
  return out;
}

// The driver loaded above a node of the local radio's stack, opened by its
// device name as the service opens it.
class SdpHostTest : public kern::testing::PoolAccountTest {
 protected:
  void SetUp() override {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(kRadio, L"Desk PC"));
    node_ = LowerDevice::Create(0, {u"BTHENUM\\QevSdp"}, u"");
    ASSERT_NE(node_, nullptr);
  }
  void TearDown() override {
    driver_.reset();
    node_.reset();
    peer_.reset();
    plat::bt::ResetWorld();
    PoolAccountTest::TearDown();
  }
  void Load() {
    kern::Status status = STATUS_UNSUCCESSFUL;
    driver_ = SdpHostedDriver::Load(node_->device(), &status);
    ASSERT_NE(driver_, nullptr) << std::hex << status;
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  // Opens the device, sends one control and closes it, as the service does.
  uint32_t Control(uint32_t code, const Bytes& input, Bytes* output, uint32_t* bytes) {
    devio::Handle handle = 0;
    const uint32_t opened = devio::CreateFile(
        QEVSDP_DEVICE_NAME, devio::kGenericRead | devio::kGenericWrite, 0, false, &handle);
    if (opened != 0) return opened;
    const uint32_t error = devio::DeviceIoControl(
        handle, code, input.data(), static_cast<uint32_t>(input.size()), output->data(),
        static_cast<uint32_t>(output->size()), bytes, nullptr);
    EXPECT_EQ(devio::CloseHandle(handle), 0u);
    return error;
  }
  static Bytes Query(uint64_t remote, uint16_t uuid16) {
    Bytes query(SDP_REMOTE_QUERY_SIZE);
    plat::bytes::StoreLe64(&query[0], remote);
    plat::bytes::StoreLe16(&query[SDP_REMOTE_QUERY_UUID_OFFSET], uuid16);
    return query;
  }
  static Bytes HandsFreeRequest(uint8_t channel, uint16_t features) {
    Bytes request(SDP_RECORD_REQUEST_SIZE);
    plat::bytes::StoreLe32(&request[0], 1);
    request[SDP_RECORD_REQUEST_CHANNEL_OFFSET] = channel;
    plat::bytes::StoreLe16(&request[6], features);
    return request;
  }

  std::unique_ptr<LowerDevice> node_;
  std::unique_ptr<SdpHostedDriver> driver_;
  std::shared_ptr<plat::bt_air::Peer> peer_;
};

TEST_F(SdpHostTest, TheServicesControlsReachTheDriverThroughItsName) {
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(LocalRecords(), std::vector<Bytes>{BuildStartupRecord()});

  // A record the service registers is published on the local radio.
  Bytes status(4, 0xEE);
  uint32_t bytes = 0;
  ASSERT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, HandsFreeRequest(5, 0x16), &status, &bytes), 0u);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(plat::bytes::LoadLe32(status.data()), 0u);
  EXPECT_EQ(LocalRecords(),
            (std::vector<Bytes>{BuildStartupRecord(), BuildHandsFreeRecord(5, 0x16)}));

  // A phone's channel comes from its records on the air; a look-up the
  // driver fails reaches the caller as a failed control.
  plat::bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "Phone";
  config.records = {{plat::bt::Guid::FromShort(0x111F), 3}};
  peer_ = plat::bt_air::JoinInMemory(config);
  ASSERT_NE(peer_, nullptr);
  Bytes channel(1, 0xEE);
  ASSERT_EQ(Control(IOCTL_SDP_GET_RFCOMM_CHANNEL, Query(kPhone, 0x111E), &channel, &bytes), 0u);
  EXPECT_EQ(bytes, 1u);
  EXPECT_EQ(channel[0], 3u);
  Bytes features(4, 0xEE);
  EXPECT_NE(Control(IOCTL_SDP_GET_SUPPORTED_FEATURES, Query(kPhone, 0x111E), &features, &bytes), 0u)
      << "the air's record has no supported-features attribute";

  // A phone that answers with bytes of its own that do not parse.
  config.address = kOddPhone;
  config.sdp_answer = {0x35, 0x40, 0x35, 0x03};
  auto odd = plat::bt_air::JoinInMemory(config);
  ASSERT_NE(odd, nullptr);
  channel[0] = 0xEE;
  EXPECT_NE(Control(IOCTL_SDP_GET_RFCOMM_CHANNEL, Query(kOddPhone, 0x111E), &channel, &bytes), 0u);
  EXPECT_EQ(node_->OpenSdpConnections(), 0u);
}

TEST_F(SdpHostTest, UnloadingTakesTheNameAndTheRecordsAway) {
  ASSERT_NO_FATAL_FAILURE(Load());
  Bytes status(4);
  uint32_t bytes = 0;
  ASSERT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, HandsFreeRequest(5, 0x16), &status, &bytes), 0u);
  driver_.reset();
  EXPECT_TRUE(LocalRecords().empty());
  devio::Handle handle = 0;
  EXPECT_EQ(devio::CreateFile(QEVSDP_DEVICE_NAME, devio::kGenericRead, 0, false, &handle),
            ERROR_FILE_NOT_FOUND);
  // Loaded again, it serves the name again.
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, HandsFreeRequest(5, 0x16), &status, &bytes), 0u);
}

TEST_F(SdpHostTest, ALoadThatCannotCompleteLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(Load());
  // A second driver finds the name taken: its device goes again (with the
  // start-up record it had published) and the first one keeps serving.
  auto second_node = LowerDevice::Create(0, {}, u"");
  kern::Status status = STATUS_SUCCESS;
  EXPECT_EQ(SdpHostedDriver::Load(second_node->device(), &status), nullptr);
  EXPECT_EQ(status, kern::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(LocalRecords(), std::vector<Bytes>{BuildStartupRecord()});
  Bytes answer(4);
  uint32_t bytes = 0;
  EXPECT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, HandsFreeRequest(5, 0x16), &answer, &bytes), 0u);
  driver_.reset();

  // A start that fails (no local radio information) is removed again; the
  // name is never registered.
  auto third_node = LowerDevice::Create(0, {}, u"");
  third_node->SetScript(RequestKind::QueryInterface,
                        ScriptStep{Script::CompleteNow, STATUS_NOT_SUPPORTED});
  status = STATUS_SUCCESS;
  EXPECT_EQ(SdpHostedDriver::Load(third_node->device(), &status), nullptr);
  EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(kern::AttachedDevice(third_node->device()), third_node->device());
  devio::Handle handle = 0;
  EXPECT_EQ(devio::CreateFile(QEVSDP_DEVICE_NAME, devio::kGenericRead, 0, false, &handle),
            ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(SdpHostedDriver::Load(nullptr, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qev::sdp
