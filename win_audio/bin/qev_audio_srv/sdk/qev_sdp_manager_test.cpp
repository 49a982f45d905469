/*
 * Tests the SDP record manager against a simulated SDP driver. Most tests send add and remove
 * commands through the SDK server's real pipes, so each passes the command handlers, the manager
 * and the simulated device before the result returns in the response. They then check the records
 * and calls the device kept and the captured trace. The last test drives a manager of its own
 * directly.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdp_manager.h"

#include "common/sdk_msg_ids.h"
#include "platform/sim/qevsdp_sim.h"
#include "win_audio/bin/qev_audio_srv/sdk/sdk_server_test_fixture.h"

namespace {

namespace sim = plat::qevsdp_sim;

class SdpManagerTest : public SdkServerTest {
 protected:
  void SetUp() override {
    SdkServerTest::SetUp();
    // The target and the simulated device are in place before the client connects, so its first
    // command finds both.
    QevSdpManagerInstall(true);
    device_ = sim::Install();
    ASSERT_TRUE(device_);
    Connect(&client_);
  }
  void TearDown() override {
    // The base closes the server and clears the record target first, so the simulated driver goes
    // away only after its users.
    SdkServerTest::TearDown();
    sim::Uninstall();
  }

  uint32_t Add(uint32_t type, uint8_t channel, uint16_t features16 = 0x1F6,
               uint32_t features32 = 0) {
    SdkCmdAddSdpSvcRecordBody body;
    body.Type = type;
    body.Channel = channel;
    body.Features16 = features16;
    body.Features32 = features32;
    SdkMessage rsp;
    Exchange(client_, QEV_SDK_CMD_ADD_SDP_SVC_RECORD, body, QEV_SDK_RSP_ADD_SDP_SVC_RECORD, &rsp);
    return SdkRspResultBody::Load(rsp.Body()).Result;
  }
  uint32_t Remove(uint32_t type) {
    SdkCmdU32Body body;
    body.Value = type;
    SdkMessage rsp;
    Exchange(client_, QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, body, QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD,
             &rsp);
    return SdkRspResultBody::Load(rsp.Body()).Result;
  }

  std::shared_ptr<sim::SdpSimDevice> device_;
  SdkPipeTestClient client_;
};

TEST_F(SdpManagerTest, AddRemoveAndRemoveAbsentThroughThePipes) {
  // Type 1 fills the first four bytes, channel 5 comes next with a zero byte after it, the default
  // 0x1F6 is stored as F6 01, and the 32-bit features take the last four bytes.
  EXPECT_EQ(Add(1, 5), QEV_SDK_ERR_NONE);
  // The request's 12 bytes reach the driver unchanged.
  EXPECT_EQ(device_->Record(1), (std::vector<uint8_t>{1, 0, 0, 0, 5, 0, 0xF6, 0x01, 0, 0, 0, 0}));
  // The client sees an SDK result code here, not the driver's own error.
  EXPECT_EQ(Add(1, 5), QEV_SDK_ERR_BAD_PARM);  // registered already
  EXPECT_EQ(Remove(1), QEV_SDK_ERR_NONE);
  EXPECT_FALSE(device_->Record(1).has_value());
  EXPECT_EQ(Add(1, 5), QEV_SDK_ERR_NONE);
  EXPECT_EQ(Add(2, 5), QEV_SDK_ERR_BAD_PARM);  // no such record type
  EXPECT_EQ(Remove(0), QEV_SDK_ERR_NONE);      // nothing registered: nothing to do
  EXPECT_EQ(Add(0, 12, 0, 0x1F), QEV_SDK_ERR_NONE);
  EXPECT_TRUE(device_->Record(0).has_value());
  EXPECT_FALSE(device_->IsOpen());  // the device is open only during a request

  // Each request opened, sent one control and closed; the sizes are 12/4 and 4/4.
  for (const sim::SdpCall& call : device_->Calls()) {
    EXPECT_EQ(call.input.size(), call.code == IOCTL_SDP_REGISTER_RECORD ? 12u : 4u);
    EXPECT_EQ(call.output_length, 4u);
  }
  EXPECT_TRUE(capture_.Contains("Attempting to register HFP profile record"));
  EXPECT_TRUE(capture_.Contains("Unsupported profile record type: 0x2!"));
}

TEST_F(SdpManagerTest, AFailedRemovalIsReported) {
  ASSERT_EQ(Add(1, 5), QEV_SDK_ERR_NONE);
  device_->SetRemovalStatus(plat::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Remove(1), QEV_SDK_ERR_BAD_PARM);
  EXPECT_TRUE(device_->Record(1).has_value());
  // With the driver accepting removals again, the same command succeeds, so the failed attempt
  // left the record and the manager usable.
  device_->SetRemovalStatus(plat::STATUS_SUCCESS);
  EXPECT_EQ(Remove(1), QEV_SDK_ERR_NONE);
}

TEST_F(SdpManagerTest, WithoutTheDriverBothCommandsFail) {
  // Taking the device away after the client has connected makes the open itself fail, with 2, the
  // Win32 code for a file not found.
  sim::Uninstall();
  EXPECT_EQ(Add(1, 5), QEV_SDK_ERR_BAD_PARM);
  EXPECT_EQ(Remove(1), QEV_SDK_ERR_BAD_PARM);
  EXPECT_TRUE(capture_.Contains("CreateFile failed, status 0x2"));
}

TEST_F(SdpManagerTest, OtherUsersOfTheDeviceTakeTurns) {
  // A look-up elsewhere in the service holds the device (under the mutex)
  // while the SDK command arrives: the command waits for it instead of
  // failing to open the unshared device.
  {
    std::unique_lock<std::mutex> lock(QevSdpDeviceMutex());
    plat::devio::Handle handle = 0;
    ASSERT_EQ(plat::devio::CreateFile(QEVSDP_DEVICE_NAME,
                                      plat::devio::kGenericRead | plat::devio::kGenericWrite, 0,
                                      false, &handle),
              plat::ERROR_SUCCESS);
    SdkCmdAddSdpSvcRecordBody body;
    body.Type = 1;
    body.Channel = 5;
    // Sent without Exchange, which would wait for the response while this thread still holds the
    // mutex that the command needs.
    ASSERT_TRUE(client_.SendCommand(QEV_SDK_CMD_ADD_SDP_SVC_RECORD, body, 1));
    // No answer while the device is held.
    SdkMessage early;
    uint32_t rc = 0;
    // The short bound of 100 ms is enough to show silence, and WAIT_TIMEOUT tells a waiting
    // command from a broken pipe.
    EXPECT_FALSE(client_.Receive(&early, &rc, 100));
    EXPECT_EQ(rc, plat::WAIT_TIMEOUT);
    // Closed before the scope ends and releases the mutex; otherwise the waiting command would
    // find the unshared device still open.
    plat::devio::CloseHandle(handle);
  }
  SdkMessage rsp;
  ASSERT_TRUE(client_.Receive(&rsp));
  ASSERT_EQ(rsp.Id(), QEV_SDK_RSP_ADD_SDP_SVC_RECORD);
  EXPECT_EQ(SdkRspResultBody::Load(rsp.Body()).Result, QEV_SDK_ERR_NONE);
}

// Uses a local manager, so the singleton's handle plays no part, and holds the mutex because the
// open and close methods expect it.
TEST(SdpManagerHandle, CloseWithoutOpenAndOpenTwice) {
  plat::debug_output::Capture capture;
  auto device = sim::Install();
  ASSERT_TRUE(device);
  QevSdpManager manager;
  std::lock_guard<std::mutex> lock(QevSdpDeviceMutex());
  EXPECT_EQ(manager.CloseSdpHandle(), 0x80070006u);
  EXPECT_EQ(manager.OpenSdpHandle(), 0u);
  EXPECT_EQ(manager.OpenSdpHandle(), 0u);
  EXPECT_TRUE(capture.Contains("Handle is already open"));
  EXPECT_EQ(manager.CloseSdpHandle(), 0u);
  EXPECT_FALSE(device->IsOpen());
  EXPECT_EQ(manager.OpenSdpHandle(), 0u);
  // The destructor closes what is still open.
  sim::Uninstall();
}

}  // namespace
