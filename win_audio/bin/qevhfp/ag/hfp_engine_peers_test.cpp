// The engine with the simulated outside peers on their callback objects: the
// voice link, packets and credits through the SOB peer's board, the other
// profile's state through the MPC peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "platform/interfaces/hfp_peers.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/sim/hfp_peer_drivers.h"
#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;
using plat::hfp_peer_sim::MpcPeer;
using plat::hfp_peer_sim::SobPeer;
using Codes = std::vector<uint32_t>;

class EnginePeersTest : public testing::HfpDeviceTest {
 protected:
  void SetUp() override {
    level_ = driver_trace::Level();
    driver_trace::SetLevel(driver_trace::kVerbose);
  }
  void TearDown() override {
    if (adapter_ != nullptr) {
      HfpSetCaptureState(Engine(), 0);
      HfpSetRenderState(Engine(), 0);
    }
    StopDevice();
    sob_.reset();
    mpc_.reset();
    // Nothing holds the peers' objects any more.
    for (const wchar_t* name : {hfp_peers::kSobCallbackName, hfp_peers::kMpcCallbackName}) {
      std::shared_ptr<kern::CallbackObject> object;
      EXPECT_EQ(kern::OpenCallbackObject(name, false, true, &object),
                kern::STATUS_OBJECT_NAME_NOT_FOUND);
    }
    driver_trace::SetLevel(level_);
    PoolAccountTest::TearDown();
  }
  // A headset with its service-level connection and both streams running.
  void StartStreaming() {
    Engine()->slc_state = 1;
    trace_.Clear();
    HfpSetCaptureState(Engine(), 2);
    HfpSetRenderState(Engine(), 2);
  }
  // Waits until the engine has run every action signalled before this call.
  void Settle() {
    trace_.Clear();
    Engine()->capture_copy.Set();
    ASSERT_TRUE(trace_.WaitFor("engine slot 4"));
  }
  void Render(uint8_t first, uint32_t frames) {
    std::vector<uint8_t> audio(frames * kNarrowFrameBytes);
    std::iota(audio.begin(), audio.end(), first);
    RingBufferWriteLocked(&Engine()->render_buffer.ring, audio.data(),
                          static_cast<int32_t>(audio.size()));
    Engine()->render_copy.Set();
  }
  size_t PacketCount() { return sob_->Packets().size(); }

  plat::debug_output::Capture trace_;
  uint32_t level_ = 0;
  std::optional<SobPeer> sob_;
  std::optional<MpcPeer> mpc_;
};

TEST_F(EnginePeersTest, VoicePacketsAndCreditsFlowBothWaysThroughTheBoard) {
  sob_.emplace();
  mpc_.emplace();
  StartDevice();
  StartStreaming();
  ASSERT_TRUE(trace_.WaitFor("link 1 seen by the engine"));
  ASSERT_EQ(sob_->Opens().size(), 1u);
  EXPECT_EQ(sob_->Opens()[0].remote, kRemote);
  EXPECT_EQ(mpc_->Indications(kRemote), (Codes{1, 4}));  // hello, hands-free audio on

  // From the headset: narrow-band packets land in the capture ring, two
  // frames at a time (the capture buffer gathers more than one frame).
  std::vector<uint8_t> heard(2 * kNarrowFrameBytes);
  std::iota(heard.begin(), heard.end(), uint8_t{100});
  RingBufferReset(&Engine()->capture_buffer.ring);
  ASSERT_TRUE(sob_->DeliverAudio(kRemote, std::span(heard).first(kNarrowFrameBytes)));
  ASSERT_TRUE(sob_->DeliverAudio(kRemote, std::span(heard).last(kNarrowFrameBytes)));
  Settle();
  std::vector<uint8_t> captured(heard.size());
  ASSERT_EQ(RingBufferReadLocked(&Engine()->capture_buffer.ring, captured.data(),
                                 static_cast<int32_t>(captured.size())),
            static_cast<int32_t>(captured.size()));
  EXPECT_EQ(captured, heard);

  // To the headset: four packets on credit; the peer returns the credits as
  // they go, and the next render copy sends the rest.
  Render(1, 6);
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Packets().size() >= 4; }));
  Settle();
  EXPECT_EQ(PacketCount(), 4u);
  Engine()->render_copy.Set();
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Packets().size() >= 6; }));
  const auto packets = sob_->Packets();
  EXPECT_EQ(packets[0].remote, kRemote);
  EXPECT_EQ(packets[0].payload.size(), kNarrowFrameBytes);
  EXPECT_EQ(packets[0].payload[0], 1);
  // The render buffer's flow handling reshapes what follows once it runs
  // low; the first two frames go out as rendered.
  EXPECT_EQ(packets[1].payload[0], static_cast<uint8_t>(1 + kNarrowFrameBytes));
  for (const auto& packet : packets) EXPECT_EQ(packet.payload.size(), kNarrowFrameBytes);

  // Without credits back, four packets at most are outstanding. What the
  // render buffer still held is dropped and every credit is back first.
  RingBufferReset(&Engine()->render_buffer.ring);
  Settle();
  trace_.Clear();
  bool all_back = false;
  {
    kern::SpinLockGuard held(Engine()->credits_lock);
    all_back = Engine()->send_credits == kMaxSendCredits;
  }
  if (!all_back) {
    ASSERT_TRUE(trace_.WaitFor("send credits 4"));
  }
  sob_->SetReturnCredits(false);
  Settle();
  const size_t before = PacketCount();
  Render(0, 10);
  Settle();
  EXPECT_LE(PacketCount() - before, 4u);
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Packets().size() == before + 4; }));
  Settle();
  EXPECT_EQ(PacketCount(), before + 4);
  ASSERT_TRUE(sob_->GrantCredits(kRemote, 2));
  ASSERT_TRUE(trace_.WaitFor("send credits 2"));
  Engine()->render_copy.Set();
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Packets().size() == before + 6; }));
}

TEST_F(EnginePeersTest, TheOtherProfileYieldsToAnOverrideBeforeTheLinkOpens) {
  sob_.emplace();
  mpc_.emplace();
  StartDevice();
  mpc_->ReportOtherProfile(kRemote, true);
  ASSERT_TRUE(trace_.WaitFor("engine slot 14"));
  StartStreaming();
  ASSERT_TRUE(trace_.WaitFor("link 1 seen by the engine"));
  // One override, the peer goes idle, then hands-free audio on and the link.
  EXPECT_EQ(mpc_->Indications(kRemote), (Codes{1, 7, 4}));
  EXPECT_EQ(sob_->Opens().size(), 1u);
  // A state query is answered from the peer's own notification.
  mpc_->QueryState(kRemote, true);
  EXPECT_EQ(mpc_->Indications(kRemote).back(), 4u);
}

TEST_F(EnginePeersTest, SuspendAndResumeTellTheOtherProfile) {
  sob_.emplace();
  mpc_.emplace();
  StartDevice();
  StartStreaming();
  ASSERT_TRUE(trace_.WaitFor("link 1 seen by the engine"));
  ASSERT_EQ(mpc_->Indications(kRemote), (Codes{1, 4}));  // hello, hands-free audio on
  // Leaving full power ends with hands-free audio off.
  ASSERT_EQ(kern::port::ChangeDevicePower(device_, kern::port::DevicePowerState::D3),
            STATUS_SUCCESS);
  Settle();  // the engine's own notice of the closed link comes first
  Codes codes = mpc_->Indications(kRemote);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes.back(), 3u);
  // The return tells the current state, then asks for the other profile's.
  // The streams still run, so the link may come back (hands-free audio on)
  // right after those two.
  const size_t before = codes.size();
  ASSERT_EQ(kern::port::ChangeDevicePower(device_, kern::port::DevicePowerState::D0),
            STATUS_SUCCESS);
  codes = mpc_->Indications(kRemote);
  ASSERT_GE(codes.size(), before + 2);
  EXPECT_EQ(Codes(codes.begin() + before, codes.begin() + before + 2), (Codes{3, 8}));
  EXPECT_LE(codes.size(), before + 3);
  if (codes.size() == before + 3) {
    EXPECT_EQ(codes.back(), 4u);
  }
}

TEST_F(EnginePeersTest, APeerThatGoesAwayMidStreamLeavesNothingRunning) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "graceful" : "abrupt");
    sob_.emplace();
    mpc_.emplace();
    StartDevice();
    if (graceful) {
      StartStreaming();
      ASSERT_TRUE(trace_.WaitFor("link 1 seen by the engine"));
      Render(0, 2);
      ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Packets().size() >= 2; }));
      trace_.Clear();
      sob_->Stop(true);  // its links are reported off first
      ASSERT_TRUE(trace_.WaitFor("link 0 seen by the engine"));
    } else {
      sob_->Stop(false);
      StartStreaming();  // the open request reaches nobody
      ASSERT_TRUE(trace_.WaitFor("streams 2 with link 0"));
    }
    EXPECT_EQ(HfpGetLinkState(Engine()), 0u);
    // The engine holds the board alone now; removal frees it and ends both threads.
    HfpSetCaptureState(Engine(), 0);
    HfpSetRenderState(Engine(), 0);
    StopDevice();
    EXPECT_EQ(mpc_->Indications(kRemote).back(), 10u);  // goodbye
    sob_.reset();
    mpc_.reset();
    EXPECT_TRUE(kern::OutstandingPool().empty()) << kern::DescribeOutstandingPool();
  }
}

// In wide band the packets carry mSBC frames in the link's packet length,
// each frame's first packet led by its H2 header in sequence; those packets
// played back to the engine decode into whole frames of capture audio.
TEST_F(EnginePeersTest, WideBandPacketsCarryMsbcFramesBothWays) {
  sob_.emplace();
  mpc_.emplace();
  sob_->SetOpenAnswer(true, 30, 30);
  StartDevice();
  Engine()->wide_band_in_use = 1;
  HfpSetBand(&Engine()->packet_path, true, 1, true);
  StartStreaming();
  ASSERT_TRUE(trace_.WaitFor("link 1 seen by the engine"));
  // The link is asked for with the transparent (mSBC) voice setting.
  EXPECT_EQ(plat::bytes::LoadLe16(sob_->Opens()[0].record.data() + hfp_peers::kSobScoVoiceSetting),
            0x0003);

  std::vector<int16_t> tone(4 * kWideFrameBytes / 2);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(i % 16 < 8 ? 4000 : -4000);
  RingBufferWriteLocked(&Engine()->render_buffer.ring, reinterpret_cast<uint8_t*>(tone.data()),
                        static_cast<int32_t>(tone.size() * 2));
  // Four packets on credit per render copy, as the stream's copies come.
  Engine()->render_copy.Set();
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Packets().size() >= 4; }));
  Settle();
  Engine()->render_copy.Set();
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Packets().size() >= 8; }));
  const auto packets = sob_->Packets();
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(packets[i].payload.size(), 30u);
    if (i % 2 == 0) {
      EXPECT_EQ(packets[i].payload[0], kH2Sync);
      EXPECT_EQ(packets[i].payload[1], kH2SequenceBytes[(i / 2) % 4]);
      EXPECT_EQ(packets[i].payload[2], 0xAD);
    }
  }

  RingBufferReset(&Engine()->capture_buffer.ring);
  // The engine's ten message slots may still hold some: the peer keeps a
  // packet that finds no free slot and posts it, in order, with its next
  // message.
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(sob_->DeliverAudio(kRemote, packets[i].payload));
  Settle();
  ASSERT_TRUE(sob_->Post(kRemote, hfp_peers::kSobMsgNoAction));
  Settle();
  const int32_t heard = RingBufferCount(&Engine()->capture_buffer.ring);
  EXPECT_GE(heard, static_cast<int32_t>(kWideFrameBytes));
  EXPECT_EQ(heard % kWideFrameBytes, 0);
}

TEST_F(EnginePeersTest, ARefusedLinkWaitsForTheNextStartAndADroppedOneIsAskedForAgain) {
  sob_.emplace();
  mpc_.emplace();
  StartDevice();
  sob_->SetOpenAnswer(false);  // answered with the link off
  StartStreaming();
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Opens().size() == 1; }));
  Settle();
  EXPECT_EQ(sob_->Opens().size(), 1u);
  EXPECT_EQ(HfpGetLinkState(Engine()), 0u);
  // Streams paused and running again start anew.
  sob_->SetOpenAnswer(true);
  trace_.Clear();
  HfpSetCaptureState(Engine(), 1);
  HfpSetRenderState(Engine(), 1);
  // The pause is seen before the streams run again: otherwise the engine may
  // see "running" on both wake-ups and ask twice before the answer arrives.
  ASSERT_TRUE(trace_.WaitFor("streams 1 with link 0"));
  HfpSetCaptureState(Engine(), 2);
  HfpSetRenderState(Engine(), 2);
  ASSERT_TRUE(trace_.WaitFor("link 1 seen by the engine"));
  EXPECT_EQ(sob_->Opens().size(), 2u);
  trace_.Clear();
  ASSERT_TRUE(sob_->ReportLink(kRemote, false));  // the link drops
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Opens().size() == 3; }));
  ASSERT_TRUE(trace_.WaitFor("link 1 seen by the engine"));
}

}  // namespace
}  // namespace qev::hfp
