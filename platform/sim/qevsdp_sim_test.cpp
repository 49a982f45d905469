/*
 * Exercises the simulated SDP driver from the client's side of devio. Each test gets a freshly
 * installed device and one open handle, sends requests as raw little-endian bytes, and checks the
 * error returned to the caller against the device's own view through Record, Calls and IsOpen. The
 * device completes requests with NT statuses while the tests see Win32 errors, so a refused
 * duplicate arrives as ERROR_INVALID_FUNCTION. Because the log and tables start empty for each
 * test, absolute counts can be asserted.
 */
#include "platform/sim/qevsdp_sim.h"

#include <gtest/gtest.h>

#include "platform/os/win_errors.h"

namespace {

using namespace plat::qevsdp_sim;
namespace devio = plat::devio;

class SdpSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = Install();
    ASSERT_TRUE(device_);
    ASSERT_EQ(devio::CreateFile(QEVSDP_DEVICE_NAME, devio::kGenericRead | devio::kGenericWrite, 0,
                                false, &handle_),
              plat::ERROR_SUCCESS);
  }
  void TearDown() override {
    // Zero when the open failed or when the test has closed the handle itself.
    if (handle_ != 0) devio::CloseHandle(handle_);
    Uninstall();
  }

  uint32_t Control(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                   uint32_t* bytes) {
    return devio::DeviceIoControl(handle_, code, in.data(), static_cast<uint32_t>(in.size()),
                                  out->data(), static_cast<uint32_t>(out->size()), bytes, nullptr);
  }
  // Builds the 12-byte request with the type in bytes 0 to 3 and the channel in byte 4. Just the
  // low byte of the type is filled in, so the helper serves types up to 255.
  uint32_t RegisterRecord(uint32_t type, uint8_t channel) {
    std::vector<uint8_t> in = {
        static_cast<uint8_t>(type), 0, 0, 0, channel, 0, 0xF6, 0x01, 0, 0, 0, 0};
    std::vector<uint8_t> out(4, 0xEE);
    uint32_t bytes = 0;
    return Control(IOCTL_SDP_REGISTER_RECORD, in, &out, &bytes);
  }
  uint32_t UnregisterRecord(uint32_t type) {
    std::vector<uint8_t> in = {static_cast<uint8_t>(type), 0, 0, 0};
    std::vector<uint8_t> out(4);
    uint32_t bytes = 0;
    return Control(IOCTL_SDP_UNREGISTER_RECORD, in, &out, &bytes);
  }

  std::shared_ptr<SdpSimDevice> device_;
  devio::Handle handle_ = 0;
};

TEST_F(SdpSimTest, OpensWithoutSharingOnly) {
  devio::Handle second = 0;
  // The fixture's handle is still open at this point, which is what makes this open fail.
  EXPECT_EQ(devio::CreateFile(QEVSDP_DEVICE_NAME, devio::kGenericRead, 0, false, &second),
            plat::ERROR_SHARING_VIOLATION);
  devio::CloseHandle(handle_);
  // Keeps TearDown from closing the same handle a second time.
  handle_ = 0;
  EXPECT_FALSE(device_->IsOpen());
  ASSERT_EQ(devio::CreateFile(QEVSDP_DEVICE_NAME, devio::kGenericRead, 0, false, &second),
            plat::ERROR_SUCCESS);
  devio::CloseHandle(second);
}

TEST_F(SdpSimTest, RegistersOncePerTypeAndRemoves) {
  std::vector<uint8_t> in = {1, 0, 0, 0, 5, 0, 0xF6, 0x01, 0, 0, 0, 0};
  // The 0xEE filler proves that the four zero bytes expected below were written by the device.
  std::vector<uint8_t> out(4, 0xEE);
  uint32_t bytes = 0;
  ASSERT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, in, &out, &bytes), plat::ERROR_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(device_->Record(1), in);

  EXPECT_EQ(RegisterRecord(1, 5), plat::ERROR_INVALID_FUNCTION);   // registered already
  EXPECT_EQ(RegisterRecord(2, 5), plat::ERROR_INVALID_FUNCTION);   // no such type
  EXPECT_EQ(RegisterRecord(0, 0), plat::ERROR_INVALID_PARAMETER);  // channel out of range
  EXPECT_EQ(RegisterRecord(0, 31), plat::ERROR_INVALID_PARAMETER);
  // Neither refused channel reserved type 0, so it can still be registered, here on the highest
  // accepted channel.
  EXPECT_EQ(RegisterRecord(0, 30), plat::ERROR_SUCCESS);

  EXPECT_EQ(UnregisterRecord(1), plat::ERROR_SUCCESS);
  EXPECT_FALSE(device_->Record(1).has_value());
  EXPECT_EQ(UnregisterRecord(1), plat::ERROR_SUCCESS);  // absent: nothing to do
  // Type 7 could not have been registered, yet its removal succeeds, since removal does not check
  // the range.
  EXPECT_EQ(UnregisterRecord(7), plat::ERROR_SUCCESS);
  EXPECT_EQ(RegisterRecord(1, 5), plat::ERROR_SUCCESS);
}

TEST_F(SdpSimTest, ShortBuffersAndInjectedFailures) {
  // One byte less than the 12-byte request.
  std::vector<uint8_t> short_in(11);
  std::vector<uint8_t> out(4);
  uint32_t bytes = 0;
  EXPECT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, short_in, &out, &bytes),
            plat::ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> in(12);
  // A valid channel, so that the 3-byte output buffer is the sole reason for the refusal.
  in[4] = 3;
  std::vector<uint8_t> short_out(3);
  EXPECT_EQ(Control(IOCTL_SDP_REGISTER_RECORD, in, &short_out, &bytes),
            plat::ERROR_INVALID_PARAMETER);

  // The injected failure serves one registration: the first attempt fails and stores nothing, the
  // identical second one succeeds.
  device_->FailNextSubmit(plat::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(RegisterRecord(0, 3), plat::ERROR_SUCCESS);
  EXPECT_FALSE(device_->Record(0).has_value());
  EXPECT_EQ(RegisterRecord(0, 3), plat::ERROR_SUCCESS);

  // This status stays in force until it is set back below, but it affects just the type that has a
  // record.
  device_->SetRemovalStatus(plat::STATUS_UNSUCCESSFUL);
  EXPECT_NE(UnregisterRecord(0), plat::ERROR_SUCCESS);
  EXPECT_TRUE(device_->Record(0).has_value());
  EXPECT_EQ(UnregisterRecord(1), plat::ERROR_SUCCESS);  // nothing to remove: no failure
  device_->SetRemovalStatus(plat::STATUS_SUCCESS);
  EXPECT_EQ(UnregisterRecord(0), plat::ERROR_SUCCESS);
  // Two short requests, two registrations and three removals. The short ones count because the
  // device logs a request before checking it.
  EXPECT_EQ(device_->Calls().size(), 7u);
}

TEST_F(SdpSimTest, LooksUpRemoteChannelAndFeatures) {
  const uint64_t address = 0x0022D0F1A2B3ull;
  device_->SetRemoteService(address, 0x111E, 7, 0x3F);
  // Lays out a 16-byte query: the address little-endian in bytes 0 to 7 (B3 A2 F1 D0 22 00 00 00),
  // the UUID in bytes 8 and 9, zeros behind.
  auto query = [&](uint16_t uuid) {
    std::vector<uint8_t> in(16, 0);
    for (int i = 0; i < 8; ++i)
      in[static_cast<size_t>(i)] = static_cast<uint8_t>(address >> (8 * i));
    in[8] = static_cast<uint8_t>(uuid);
    in[9] = static_cast<uint8_t>(uuid >> 8);
    return in;
  };
  std::vector<uint8_t> channel(1, 0xEE);
  uint32_t bytes = 0;
  ASSERT_EQ(Control(IOCTL_SDP_GET_RFCOMM_CHANNEL, query(0x111E), &channel, &bytes),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(bytes, 1u);
  EXPECT_EQ(channel[0], 7);
  // Twice the size needed, to show that the device writes four bytes and leaves the rest at 0xEE.
  std::vector<uint8_t> features(8, 0xEE);
  ASSERT_EQ(Control(IOCTL_SDP_GET_SUPPORTED_FEATURES, query(0x111E), &features, &bytes),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(features, (std::vector<uint8_t>{0x3F, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
  // The table has no entry for 0x1134, so the answer is the default feature set.
  ASSERT_EQ(Control(IOCTL_SDP_GET_SUPPORTED_FEATURES, query(0x1134), &features, &bytes),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(features[0], kSdpDefaultMapFeatures);
  EXPECT_NE(Control(IOCTL_SDP_GET_SUPPORTED_FEATURES, query(0x110B), &features, &bytes),
            plat::ERROR_SUCCESS);
  // Not in the table either, so the search goes on to the simulated air, where this test has
  // registered nothing.
  EXPECT_NE(Control(IOCTL_SDP_GET_RFCOMM_CHANNEL, query(0x1132), &channel, &bytes),
            plat::ERROR_SUCCESS);
  std::vector<uint8_t> short_query(15);
  EXPECT_EQ(Control(IOCTL_SDP_GET_RFCOMM_CHANNEL, short_query, &channel, &bytes),
            plat::ERROR_INVALID_PARAMETER);
}

}  // namespace
