/*
 * Checks both SDP look-ups against a simulated driver, by their return values, their trace texts
 * and the requests the driver recorded. The answers come from three places: an entry set on the
 * simulated device, the records of a phone simulated on the air, or the driver's default for
 * message access. With none of these, or with no driver at all, the result has to be 0.
 */
#include "win_audio/bin/qev_audio_srv/hfp/qev_sdp_lookup.h"

#include <gtest/gtest.h>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/qevsdp_sim.h"

namespace {

// Its bytes all differ, so a wrong byte order would show in the query check.
constexpr uint64_t kPhone = 0x00AABBCCDDEEull;

class SdpLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = DebugLevel;
    // The tests also match verbose traces, such as the entry line, so the level is raised here and
    // put back in TearDown.
    DebugLevel = 5;
    plat::bt::ResetWorld();
    plat::bt::AddRadio(0x001122334455ull, L"radio");
    device_ = plat::qevsdp_sim::Install();
    ASSERT_NE(nullptr, device_);
  }
  void TearDown() override {
    plat::qevsdp_sim::Uninstall();
    plat::bt::ResetWorld();
    DebugLevel = saved_level_;
  }

  // No test clears it, so the text of all calls in a test adds up and a check can match a trace
  // from an earlier call.
  plat::debug_output::Capture capture_;
  uint32_t saved_level_ = 0;
  std::shared_ptr<plat::qevsdp_sim::SdpSimDevice> device_;
};

TEST_F(SdpLookupTest, AnswersTheDriversValues) {
  device_->SetRemoteService(kPhone, 0x111E, 3, 0x1FF);
  EXPECT_EQ(3u, GetSdpRfcommChannel(kPhone, 0x111E));
  EXPECT_TRUE(capture_.Contains("+GetSdpRfcommChannel: "));
  EXPECT_TRUE(capture_.Contains("GetSdpRfcommChannel RFCOMM channel number: 3"));
  EXPECT_TRUE(capture_.Contains("GetSdpRfcommChannel, Result: 3"));
  EXPECT_EQ(0x1FFu, GetSdpSupportedFeatures(kPhone, 0x111E));
  EXPECT_TRUE(capture_.Contains("GetSdpSupportedFeatures Supported features mask: 0x1ff"));
  EXPECT_TRUE(capture_.Contains("GetSdpSupportedFeatures, Result: 0x1ff"));
  // One open, one control and one close each; the request as the driver reads it.
  EXPECT_FALSE(device_->IsOpen());
  const auto calls = device_->Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(IOCTL_SDP_GET_RFCOMM_CHANNEL, calls[0].code);
  EXPECT_EQ(1u, calls[0].output_length);
  EXPECT_EQ(IOCTL_SDP_GET_SUPPORTED_FEATURES, calls[1].code);
  EXPECT_EQ(4u, calls[1].output_length);
  // The address takes eight bytes, lowest first, then 0x111E follows as 1E 11 and zeros fill the
  // query up to 16 bytes.
  const std::vector<uint8_t> query = {0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0,
                                      0x1E, 0x11, 0,    0,    0,    0, 0, 0};
  EXPECT_EQ(query, calls[0].input);
}

TEST_F(SdpLookupTest, APhoneWithoutTheServiceGivesZero) {
  // The driver refuses the control (hands-free), or answers its default (message access).
  EXPECT_EQ(0u, GetSdpRfcommChannel(kPhone, 0x111E));
  EXPECT_TRUE(capture_.Contains("GetSdpRfcommChannel DeviceIoControl failed with status: 0x"));
  EXPECT_TRUE(capture_.Contains("GetSdpRfcommChannel Failed to retrieve RFCOMM channel number!"));
  EXPECT_EQ(0u, GetSdpSupportedFeatures(kPhone, 0x111E));
  EXPECT_TRUE(
      capture_.Contains("GetSdpSupportedFeatures Failed to retrieve supported features mask!"));
  EXPECT_EQ(0u, GetSdpRfcommChannel(kPhone, 0x1134));
  // The channel for the same class is 0 just above, so a nonzero features value alone does not
  // show that the phone has the service.
  EXPECT_EQ(plat::qevsdp_sim::kSdpDefaultMapFeatures, GetSdpSupportedFeatures(kPhone, 0x1134));
  EXPECT_FALSE(device_->IsOpen());
}

TEST_F(SdpLookupTest, WithoutTheDriverBothGiveZero) {
  plat::qevsdp_sim::Uninstall();
  EXPECT_EQ(0u, GetSdpRfcommChannel(kPhone, 0x111E));
  // Status 0x2 is the Windows code for a file that was not found: with the driver gone, its device
  // name cannot be opened.
  EXPECT_TRUE(capture_.Contains("GetSdpRfcommChannel CreateFile failed with status: 0x2"));
  EXPECT_TRUE(capture_.Contains("GetSdpRfcommChannel Failed to retrieve RFCOMM channel number!"));
  EXPECT_EQ(0u, GetSdpSupportedFeatures(kPhone, 0x1134));
  EXPECT_TRUE(capture_.Contains("GetSdpSupportedFeatures CreateFile failed with status: 0x2"));
  EXPECT_TRUE(
      capture_.Contains("GetSdpSupportedFeatures Failed to retrieve supported features mask!"));
}

TEST_F(SdpLookupTest, AScriptedPhonesRecordsOnTheAirAnswer) {
  plat::bt_air::PeerConfig config;
  config.address = kPhone;
  config.name = "Phone";
  // The records name the phone's side, 0x111F audio gateway and 0x1132 message access server,
  // while the look-ups ask with 0x111E and 0x1134. The simulated driver pairs them, so asking for
  // 0x111E finds channel 5.
  config.records = {{plat::Guid::FromShort(0x111F), 5}, {plat::Guid::FromShort(0x1132), 7}};
  auto phone = plat::bt_air::JoinInMemory(config);
  ASSERT_NE(nullptr, phone);
  EXPECT_EQ(5u, GetSdpRfcommChannel(kPhone, 0x111E));
  EXPECT_EQ(7u, GetSdpRfcommChannel(kPhone, 0x1134));
  EXPECT_EQ(plat::qevsdp_sim::kSdpDefaultMapFeatures, GetSdpSupportedFeatures(kPhone, 0x1134));
  // The air's records carry no supported-features attribute.
  EXPECT_EQ(0u, GetSdpSupportedFeatures(kPhone, 0x111E));
  // A table entry is the driver's own answer and wins.
  device_->SetRemoteService(kPhone, 0x111E, 9, 0x3F);
  EXPECT_EQ(9u, GetSdpRfcommChannel(kPhone, 0x111E));
  EXPECT_EQ(0x3Fu, GetSdpSupportedFeatures(kPhone, 0x111E));
}

}  // namespace
