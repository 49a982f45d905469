#include "win_audio/bin/qev_audio_srv/hfp/qev_sco_mgr_timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/os/devio.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "platform/sim/qevhfp_sim.h"
#include "win_audio/bin/qev_audio_srv/program/default_hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/service/service_profiles_test_fixture.h"

namespace {

namespace pi = plat::bt_peer_interfaces;

// The service object with recording fakes, and a phone whose hands-free
// audio-gateway interface has the simulated hands-free audio driver behind it.
class ScoManagerChannelTest : public ServiceProfilesTest {
 protected:
  void SetUp() override {
    ServiceProfilesTest::SetUp();
    phone_ = pi::PeerInterfaces::Appear({kPhone, u"Phone", {pi::kHandsfreeAudioGateway}});
    ASSERT_NE(nullptr, phone_);
    path_ = phone_->Path(pi::kHandsfreeAudioGateway);
    driver_ = phone_->HandsFree();
    ASSERT_NE(nullptr, driver_);
  }
  void TearDown() override {
    channel_.reset();
    phone_.reset();
    ServiceProfilesTest::TearDown();
  }

  std::shared_ptr<QevScoMgrTimerClass> Open(uint32_t timeout_ms = 10000) {
    channel_ = QevScoMgrTimerClass::Create(path_, timeout_ms, kPhone);
    EXPECT_EQ(0u, channel_->Status());
    return channel_;
  }
  static HfpScoData Request(uint32_t code, uint64_t address = kPhone) {
    HfpScoData request;
    request.code = code;
    request.address = address;
    return request;
  }
  // The queue's reader saw an unsolicited, terminating event of the phone's
  // hands-free profile.
  bool WaitForQueuedIndication() {
    return capture_.WaitFor("Unsolicited event 0x") &&
           capture_.Contains("on profile 0xaabbccddee:0x111e");
  }

  std::unique_ptr<pi::PeerInterfaces> phone_;
  std::wstring path_;
  std::shared_ptr<plat::qevhfp_sim::HfpSimDevice> driver_;
  std::shared_ptr<QevScoMgrTimerClass> channel_;
};

TEST_F(ScoManagerChannelTest, IndicationsReachTheQueueUnderTheOwnersAddress) {
  auto profile = AddHfProfile();
  // The service's default subsystems make the real channel, owned by the profile.
  service_ = nullptr;
  service_ = std::make_unique<QevAudioService>(MakeDefaultHandsFreeSubsystems());
  ASSERT_EQ(0u, service_->EventQueue().Start());
  ASSERT_EQ(0u, service_->ScoManagerInitialize(path_, 10000, profile.get()));
  std::shared_ptr<QevScoManagerChannel> channel = profile->sco_manager.lock();
  ASSERT_NE(nullptr, channel);
  ASSERT_TRUE(driver_->WaitForPendingRead());
  EXPECT_EQ(1u, driver_->PendingReads());

  // The driver asks for the service level connection.
  driver_->Indicate(HFP_SLC_CONNECT_REQ, kPhone, 0);
  ASSERT_TRUE(WaitForQueuedIndication());
  EXPECT_TRUE(capture_.Contains("Decoding [HFP_SLC_CONNECT_REQ] Status: 0x0"));

  // Registration for the link is answered, and the phone's audio connection
  // is carried to the queue as it comes up and goes down.
  capture_.Clear();
  ASSERT_TRUE(HfScoWrite(channel.get(), kPhone, Request(HFP_SCO_ACCEPT_CONNECT_REQ)));
  ASSERT_TRUE(capture_.WaitFor("Decoding [HFP_SCO_ACCEPT_CONNECT_CNF] Status: 0x0"));
  EXPECT_TRUE(driver_->Registered());
  EXPECT_TRUE(driver_->OpenSco());
  ASSERT_TRUE(capture_.WaitFor("Decoding [HFP_SCO_AUDIO_ESTABLISHED_IND] Status: 0x0"));
  EXPECT_TRUE(capture_.Contains("Decoding [HFP_SCO_REMOTE_CONNECT_IND] Status: 0x0"));
  EXPECT_TRUE(driver_->CloseSco());
  ASSERT_TRUE(capture_.WaitFor("Decoding [HFP_SCO_REMOTE_DISCONNECT_IND] Status: 0x0"));
  EXPECT_TRUE(capture_.Contains("Decoding [HFP_SCO_AUDIO_RELEASED_IND] Status: 0x0"));
  ASSERT_TRUE(capture_.WaitFor("on profile 0xaabbccddee:0x111e"));
  EXPECT_EQ(0u, capture_.Count("SendProfileEvent   --->  failed"));

  // Going away ends the reader and its read.
  channel.reset();
  EXPECT_EQ(0u, service_->ScoManagerUninitialize(path_));
  EXPECT_EQ(0u, driver_->PendingReads());
}

TEST_F(ScoManagerChannelTest, AFailedAudioSetUpIsNeverEstablished) {
  ASSERT_EQ(0u, service_->EventQueue().Start());
  Open();
  ASSERT_TRUE(driver_->WaitForPendingRead());
  // Not registered for the link: the set-up fails with an error status.
  EXPECT_FALSE(driver_->OpenSco());
  ASSERT_TRUE(capture_.WaitFor("Decoding [HFP_SCO_REMOTE_CONNECT_IND] Status: 0x1"));
  ASSERT_TRUE(HfScoWrite(channel_.get(), kPhone, Request(HFP_SCO_ACCEPT_CONNECT_REQ)));
  EXPECT_FALSE(driver_->OpenSco(0x0D));
  ASSERT_TRUE(capture_.WaitFor("Decoding [HFP_SCO_REMOTE_CONNECT_IND] Status: 0xd"));
  EXPECT_FALSE(capture_.Contains("HFP_SCO_AUDIO_ESTABLISHED_IND"));
  EXPECT_FALSE(driver_->ScoOpen());
}

// The audio connection of a call through the simulated driver, carried by
// the channel to the queue's reader: it moves the service-wide SCO state and
// reaches the client as 108 and 109; a failed set-up reaches it as an error
// with the status, and nothing becomes established.
TEST_F(ScoManagerChannelTest, TheCallsAudioMovesTheScoStateAndReachesTheClient) {
  auto profile = AddHfProfile();
  ASSERT_EQ(0u, service_->HfpHfInitialize(profile.get(), "502", "2", 3));
  ASSERT_EQ(0u, service_->EventQueue().Start());
  Open();
  const uint32_t hf = kProfileTypeHandsFree;

  EXPECT_FALSE(driver_->OpenSco());  // not registered for the link yet
  ASSERT_TRUE(fakes_->WaitForSent(1));
  EXPECT_EQ(SentEvent({kPhone, hf, HFP_SCO_REMOTE_CONNECT_IND, 10, std::string("\x01\x00", 2)}),
            fakes_->Sent().back());
  EXPECT_EQ(SCO_STATE_UNREGISTERED, service_->ScoManagerState());

  ASSERT_TRUE(HfScoWrite(channel_.get(), kPhone, Request(HFP_SCO_ACCEPT_CONNECT_REQ)));
  // The reader traces its success before it moves the state: wait for the move.
  ASSERT_TRUE(capture_.WaitFor("SCO_STATE_UNREGISTERED (0x0) -> SCO_STATE_DISCONNECTED (0x1)"));
  EXPECT_TRUE(capture_.Contains("HFP_SCO_ACCEPT_CONNECT_CNF succeeded"));
  EXPECT_EQ(SCO_STATE_DISCONNECTED, service_->ScoManagerState());

  // Up: connected (not sent), then established (sent) in that order.
  ASSERT_TRUE(driver_->OpenSco());
  ASSERT_TRUE(fakes_->WaitForSent(2));
  EXPECT_EQ(SentEvent({kPhone, hf, HFP_SCO_AUDIO_ESTABLISHED_IND, 0, ""}), fakes_->Sent().back());
  EXPECT_EQ(SCO_STATE_ACTIVE, service_->ScoManagerState());
  EXPECT_TRUE(capture_.Contains("HFP_SCO_REMOTE_CONNECT_IND succeeded"));

  // Down: released (sent), then disconnected (not sent).
  ASSERT_TRUE(driver_->CloseSco());
  ASSERT_TRUE(capture_.WaitFor("SCO_STATE_CONNECTED (0x2) -> SCO_STATE_DISCONNECTED (0x1)"));
  EXPECT_TRUE(capture_.Contains("HFP_SCO_REMOTE_DISCONNECT_IND succeeded"));
  ASSERT_EQ(3u, fakes_->Sent().size());
  EXPECT_EQ(SentEvent({kPhone, hf, HFP_SCO_AUDIO_RELEASED_IND, 0, ""}), fakes_->Sent().back());
  EXPECT_EQ(SCO_STATE_DISCONNECTED, service_->ScoManagerState());
  EXPECT_EQ(0u, capture_.Count("ScoManagerTransitionState failed"));
}

TEST_F(ScoManagerChannelTest, IndicationsForAnotherDeviceOrRefusedByTheQueueAreDropped) {
  Open();
  // The queue is not running: it refuses, and the message object goes.
  driver_->Indicate(HFP_SCO_REMOTE_CONNECT_IND, kPhone, 0);
  ASSERT_TRUE(capture_.WaitFor("SendProfileEvent   --->  failed"));

  ASSERT_EQ(0u, service_->EventQueue().Start());
  driver_->Indicate(HFP_SCO_REMOTE_CONNECT_IND, kPhone2, 0);
  ASSERT_TRUE(capture_.WaitFor("Indication for 0xaabbccdd11 dropped"));
  // Neither undecodable codes nor another device's indications reach the queue.
  driver_->Indicate(HFP_SLC_CONNECT_IND, kPhone, 0);
  ASSERT_TRUE(capture_.WaitFor("HfpScoApplEncodeMessage  --->  failed"));
  driver_->Indicate(HFP_SLC_DISCONNECT_REQ, kPhone, 0);
  ASSERT_TRUE(WaitForQueuedIndication());
  EXPECT_EQ(1u, capture_.Count("Unsolicited event 0x"));
}

TEST_F(ScoManagerChannelTest, RequestsForAnotherDeviceAreRefused) {
  Open();
  capture_.Clear();
  EXPECT_FALSE(HfScoWrite(channel_.get(), kPhone, Request(HFP_SCO_ACCEPT_CONNECT_REQ, kPhone2)));
  EXPECT_TRUE(capture_.Contains(
      "_HfpHfProfile::HfScoInterface Address is wrong: 0xaabbccdd11 (should be 0xaabbccddee)!"));
  EXPECT_FALSE(HfScoWrite(nullptr, kPhone, Request(HFP_SCO_ACCEPT_CONNECT_REQ)));
  EXPECT_TRUE(capture_.Contains("_HfpHfProfile::HfScoInterface Invalid timer object!"));
  EXPECT_FALSE(HfScoSendConnectIndicator(nullptr, kPhone));
  EXPECT_TRUE(capture_.Contains("_HfpHfProfile::SendConnectIndicator HfScoInterface failed!"));
  // An indication code is not a request.
  EXPECT_FALSE(HfScoWrite(channel_.get(), kPhone, Request(HFP_SLC_CONNECT_REQ)));
  EXPECT_TRUE(capture_.Contains("HfpScoApplEncodeData failed, Status: 0x9"));
  EXPECT_TRUE(driver_->Requests().empty());
}

TEST_F(ScoManagerChannelTest, IndicatorsAndCodecReachTheDriver) {
  Open();
  EXPECT_TRUE(HfScoSendConnectIndicator(channel_.get(), kPhone));
  EXPECT_TRUE(capture_.Contains("[HF --> OUT --> DRV] Writing [HFP_SLC_CONNECT_IND]"));
  HfpScoData codec = Request(HFP_SCO_CODEC_IND);
  codec.codec = HFP_SCO_CODEC_MSBC;
  EXPECT_TRUE(HfScoWrite(channel_.get(), kPhone, codec));
  EXPECT_TRUE(HfScoSendDisconnectIndicator(channel_.get(), kPhone));
  const std::vector<HfpScoRequest> requests = driver_->Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(HFP_SLC_CONNECT_IND, requests[0].code);
  EXPECT_EQ(kPhone, requests[0].address);
  EXPECT_EQ(HFP_SCO_CODEC_IND, requests[1].code);
  EXPECT_EQ(1u, requests[1].payload_length);
  EXPECT_EQ(HFP_SLC_DISCONNECT_IND, requests[2].code);
  EXPECT_EQ(HFP_SCO_CODEC_MSBC, driver_->Codec());
}

TEST_F(ScoManagerChannelTest, AWritePendingPastTheTimeOutIsCancelledAndTheNextWorks) {
  Open(200);
  ASSERT_TRUE(driver_->WaitForPendingRead());
  driver_->HoldWrites(true);
  EXPECT_FALSE(HfScoSendConnectIndicator(channel_.get(), kPhone));
  EXPECT_TRUE(capture_.Contains("HfScoInterface Pending irp failed with status 0x102"));
  // Cancelled and given back before the call returned.
  EXPECT_EQ(0u, driver_->PendingWrites());
  EXPECT_TRUE(driver_->Requests().empty());
  driver_->HoldWrites(false);
  EXPECT_TRUE(HfScoSendDisconnectIndicator(channel_.get(), kPhone));
  ASSERT_EQ(1u, driver_->Requests().size());
  EXPECT_EQ(HFP_SLC_DISCONNECT_IND, driver_->Requests()[0].code);
}

TEST_F(ScoManagerChannelTest, RepeatedEmptyReadsPauseTheReader) {
  // In the audio-gateway role every read completes at once with no bytes.
  driver_->SetRole(HFP_DRIVER_ROLE_AUDIO_GATEWAY);
  Open();
  ASSERT_TRUE(capture_.WaitFor("zero length buffers in a row, pausing 100 ms"));
  capture_.Clear();
  ASSERT_TRUE(capture_.WaitFor("zero length buffers in a row, pausing 100 ms"));
  channel_.reset();  // ends promptly, also in the middle of a pause
  const size_t empty = capture_.Count("Zero length buffer found");
  const size_t pauses = capture_.Count("in a row, pausing");
  EXPECT_LE(empty, QevScoMgrTimerClass::kZeroLengthRun * (pauses + 1));
  EXPECT_EQ(0u, capture_.Count("Unsolicited event"));
}

TEST_F(ScoManagerChannelTest, ConstructionFailureLeavesNothingOpen) {
  const size_t pending = plat::devio::PendingRequestCount();
  auto channel = QevScoMgrTimerClass::Create(L"\\\\?\\no-such-device", 5000, kPhone);
  EXPECT_EQ(1u, channel->Status());
  EXPECT_TRUE(capture_.Contains("QevScoMgrTimerClass CreateFile failed, Status: 0x"));
  EXPECT_FALSE(capture_.Contains("Thread created successfully!"));
  EXPECT_FALSE(channel->Write(Request(HFP_SLC_CONNECT_IND)));
  EXPECT_EQ(pending, plat::devio::PendingRequestCount());
  // Through the service: no SCO manager stays.
  auto profile = AddHfProfile();
  service_ = std::make_unique<QevAudioService>(MakeDefaultHandsFreeSubsystems());
  EXPECT_EQ(0x80004005u,
            service_->ScoManagerInitialize(L"\\\\?\\no-such-device", 5000, profile.get()));
  EXPECT_TRUE(capture_.Contains("QevScoMgrTimerClass failed, Status: 0x1"));
  EXPECT_EQ(nullptr, service_->ScoManager());
}

TEST_F(ScoManagerChannelTest, TheOwnerIsResolvedBeforeTheChannelIsMade) {
  auto profile = AddHfProfile(kPhone2);
  ASSERT_EQ(0u, service_->ScoManagerInitialize(path_, 5000, profile.get()));
  EXPECT_EQ(kPhone2, fakes_->LastScoOwner());
}

}  // namespace
