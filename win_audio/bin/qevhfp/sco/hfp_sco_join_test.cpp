/*
 * Drives the loaded driver through its device handle the way a service would: Write sends one SCO
 * request, Next reads one indication, and the fixture's node plays the phone and the stack below.
 * A successful write means the request was taken; its outcome arrives later as indications, so
 * each test reads what it expects before going on, or the leftovers would be read by a later step.
 * Reads return answers in queue order, which lets the tests check the order of channel and audio
 * indications. The later tests look behind the handle at the channel's pools, its codec and the
 * stack's record of the device.
 */
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bt/bt.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/os/bytes.h"
#include "platform/os/devio.h"
#include "platform/os/sync.h"
#include "platform/sim/bt_lower_device.h"
#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"
#include "win_audio/bin/qevhfp/hfp_driver.h"
#include "win_audio/bin/qevhfp/hfp_host.h"
#include "win_audio/bin/qevhfp/port/hfp_device_extension.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values and Win32 errors
namespace devio = plat::devio;
using plat::bt_lower::LowerDevice;

constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E5;
constexpr uint32_t kBoundMs = 10000;
constexpr const wchar_t* kPath = L"\\\\?\\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_HOSTED#1";

// The driver loaded as the service loads it, on a phone's node (role 1),
// driven through the handle with the service's SCO requests.
class ScoJoinTest : public qev::hfp::testing::HostedNodeTest {
 protected:
  void SetUp() override { Host(kPhone, kAudioGatewayServiceId, kPath, L"Phone"); }
  // The factory is process-wide, so it is emptied for the tests that follow, and only after the
  // base class has taken down the host.
  void TearDown() override {
    HostedNodeTest::TearDown();
    ScoMgrSetChannelFactory({});
  }

  ScoMgrContext* Manager() { return ExtensionOf(driver_->Device(kPath))->sco_manager.load(); }
  ScoChannel* Channel() { return ScoMgrChannelOf(Manager()); }

  // A codec of 0 sends the request without a payload (payload length 0); another value is sent as
  // a one-byte payload. The result is the Win32 error of the write itself, not the outcome of the
  // operation it asks for.
  uint32_t Write(uint32_t code, uint8_t codec = 0) {
    uint8_t bytes[HFP_SCO_CODEC_REQUEST_SIZE];
    HfpScoRequest request{code, kPhone, codec != 0 ? 1u : 0u, codec};
    const uint32_t size = EncodeHfpScoRequest(request, bytes, sizeof bytes);
    plat::Event done;
    devio::Overlapped overlapped;
    overlapped.event = &done;
    uint32_t written = 0;
    uint32_t r = devio::WriteFile(handle_, bytes, size, &written, &overlapped);
    // The driver parks a write and its dispatcher thread completes it, so pending is the usual
    // first result and the final one is fetched after the event.
    if (r == ERROR_IO_PENDING) {
      EXPECT_EQ(done.Wait(kBoundMs), WAIT_OBJECT_0);
      r = devio::GetOverlappedResult(handle_, &overlapped, &written, true);
    }
    return r;
  }
  // The next indication the driver answers with (code 0 when none came in time).
  HfpScoIndication Next() {
    uint8_t bytes[64] = {};
    plat::Event done;
    devio::Overlapped overlapped;
    overlapped.event = &done;
    uint32_t read = 0;
    uint32_t r = devio::ReadFile(handle_, bytes, sizeof bytes, &read, &overlapped);
    if (r == ERROR_IO_PENDING) {
      if (done.Wait(kBoundMs) != WAIT_OBJECT_0) {
        // The pending read still points at bytes, done and overlapped in this frame, so it is
        // cancelled and waited for before they go out of scope.
        devio::CancelIoEx(handle_, &overlapped);
        devio::GetOverlappedResult(handle_, &overlapped, &read, true);
        return {};
      }
      r = devio::GetOverlappedResult(handle_, &overlapped, &read, true);
    }
    if (r != 0) return {};
    return DecodeHfpScoIndication(bytes, read).value_or(HfpScoIndication{});
  }
  // Reads exactly count indications, each expected with status 0. One that never came is listed as
  // code 0, so the caller's comparison shows which is missing; its address is not checked, as it
  // has none.
  std::vector<uint32_t> NextCodes(size_t count) {
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < count; ++i) {
      const HfpScoIndication ind = Next();
      EXPECT_EQ(ind.status, 0) << "code " << ind.code;
      if (ind.code != 0) {
        EXPECT_EQ(ind.address, kPhone);
      }
      codes.push_back(ind.code);
    }
    return codes;
  }
  // The phone opens the channel after the service registered for it.
  void PhoneOpens(uint32_t link_type) {
    // The registration goes first and its confirmation is read before the phone connects, so the
    // stack has a server to report the connect to and the confirmation cannot mix with the
    // indications below.
    ASSERT_EQ(Write(HFP_SCO_ACCEPT_CONNECT_REQ), 0u);
    ASSERT_EQ(NextCodes(1), std::vector<uint32_t>{HFP_SCO_ACCEPT_CONNECT_CNF});
    ASSERT_TRUE(node_->RaiseScoIndication(bth::kScoIndicationRemoteConnect, kPhone, link_type));
    ASSERT_EQ(NextCodes(2),
              (std::vector<uint32_t>{HFP_SCO_REMOTE_CONNECT_IND, HFP_SCO_AUDIO_ESTABLISHED_IND}));
    ASSERT_NE(node_->ScoOpenChannel(), nullptr);
  }
  // The service chooses the codec, then the phone opens its channel.
  void CallWith(uint8_t codec, uint32_t link_type) {
    ASSERT_EQ(Write(HFP_SCO_CODEC_IND, codec), 0u);
    // The codec is confirmed before the phone opens, so the channel comes up with the codec
    // already set.
    ASSERT_EQ(NextCodes(1), std::vector<uint32_t>{HFP_SCO_CODEC_CNF});
    PhoneOpens(link_type);
    ASSERT_NE(Channel(), nullptr);
  }
};

// Each way a channel comes and goes gives the service the audio state with it.
TEST_F(ScoJoinTest, AudioFollowsTheChannel) {
  // The cases run in turn on one device, so each has to leave the channel closed, and the server
  // unregistered where it registered one, for the next to start from the same state.
  struct Case {
    const char* name;
    bool phone_opens;
    bool phone_closes;
  };
  const Case cases[] = {
      {"phone opens, we close", true, false},
      {"phone opens, phone closes", true, true},
      {"we open, we close", false, false},
      {"we open, phone closes", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.phone_opens) {
      PhoneOpens(bth::kScoLinkSco);
    } else {
      ASSERT_EQ(Write(HFP_SCO_CONNECT_REQ), 0u);
      ASSERT_EQ(NextCodes(2),
                (std::vector<uint32_t>{HFP_SCO_CONNECT_CNF, HFP_SCO_AUDIO_ESTABLISHED_IND}));
    }
    if (c.phone_closes) {
      ASSERT_TRUE(node_->RaiseScoIndication(bth::kScoIndicationRemoteDisconnect, kPhone, 0));
      // The order depends on who closes: on the phone's disconnect the audio's end comes before
      // the disconnect, while our own close is confirmed first and the audio's end follows.
      EXPECT_EQ(NextCodes(2),
                (std::vector<uint32_t>{HFP_SCO_AUDIO_RELEASED_IND, HFP_SCO_REMOTE_DISCONNECT_IND}));
    } else {
      ASSERT_EQ(Write(HFP_SCO_CLOSE_CHANNEL_REQ), 0u);
      EXPECT_EQ(NextCodes(2),
                (std::vector<uint32_t>{HFP_SCO_CLOSE_CHANNEL_CNF, HFP_SCO_AUDIO_RELEASED_IND}));
    }
    EXPECT_EQ(node_->ScoOpenChannel(), nullptr);
    // The registration outlives the channel it accepted, so a case that registered takes it back
    // with a refuse request.
    if (c.phone_opens) {
      ASSERT_EQ(Write(HFP_SCO_REFUSE_CONNECT_REQ), 0u);
      EXPECT_EQ(NextCodes(1), std::vector<uint32_t>{HFP_SCO_REFUSE_CONNECT_CNF});
      EXPECT_FALSE(node_->ScoServerRegistered());
    }
  }
}

TEST_F(ScoJoinTest, AFailedOpenIsRefusedWithoutAudio) {
  // The stack fails the channel request at once. ScoMgrAnswerStatus maps this status of an open to
  // the refused value, unlike a status outside its list, which would give the general failure.
  node_->SetScript(plat::bt_lower::RequestKind::SubmitBrb,
                   {plat::bt_lower::Script::CompleteNow, STATUS_INSUFFICIENT_RESOURCES});
  ASSERT_EQ(Write(HFP_SCO_CONNECT_REQ), 0u);
  const HfpScoIndication ind = Next();
  EXPECT_EQ(ind.code, HFP_SCO_CONNECT_CNF);
  EXPECT_EQ(ind.status, kScoStatusRefused);
  // Nothing follows: the codec answer comes next.
  ASSERT_EQ(Write(HFP_SCO_CODEC_IND, HFP_SCO_CODEC_CVSD), 0u);
  // Answers are read in queue order, so an audio indication queued by the failed open would turn
  // up here instead of the codec's confirmation.
  EXPECT_EQ(Next().code, HFP_SCO_CODEC_CNF);
}

TEST_F(ScoJoinTest, TheCodecReachesTheChannelAndTheEndpointRate) {
  HfpEngineContext* engine = ExtensionOf(driver_->Device(kPath))->adapter->GetEngineContext();
  const struct {
    uint8_t codec;
    uint16_t channel_codec;
    uint32_t wide;
  } cases[] = {{HFP_SCO_CODEC_MSBC, kScoCodecMsbc, 1},
               {7, kScoCodecMsbc, 1},  // not a codec: unchanged
               {HFP_SCO_CODEC_CVSD, kScoCodecCvsd, 0}};
  // The order of the cases matters: 7 follows mSBC, so unchanged means the channel stays at mSBC
  // with the wide flag at 1, and CVSD then brings the flag back to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    ASSERT_EQ(Write(HFP_SCO_CODEC_IND, c.codec), 0u);
    // The driver confirms 7 with success as well. It sets the codec before it queues the
    // confirmation, so the loads below do not race with it.
    EXPECT_EQ(NextCodes(1), std::vector<uint32_t>{HFP_SCO_CODEC_CNF});
    EXPECT_EQ(Channel()->codec.load(), c.channel_codec);
    EXPECT_EQ(engine->wide_band_in_use.load(), c.wide);
  }
}

// Speech moves both ways once the phone's channel is up; CVSD bytes pass
// unchanged, mSBC is framed on the air.
TEST_F(ScoJoinTest, TransfersMoveThePoolsWhileTheChannelIsOpen) {
  // A fatal assertion inside the helper ends only the helper; the wrapper ends the test too,
  // before a missing channel is used.
  ASSERT_NO_FATAL_FAILURE(CallWith(HFP_SCO_CODEC_CVSD, bth::kScoLinkSco));
  ScoChannel* channel = Channel();

  std::vector<uint8_t> packet(48);
  // The bytes run 1, 8, 15 and so on, wrapping at 256 (i = 37 gives 260, stored as 4). No two of
  // the 48 are equal, so a shifted, cut or reordered packet cannot compare equal.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7 + 1);
  node_->QueueScoReceive(packet);
  ASSERT_EQ(kern::WaitForSingleObject(channel->capture_pool.ready, std::chrono::seconds(10)),
            kern::STATUS_WAIT_0);
  // A ready buffer is taken and given back under the pool's lock; its data is compared before the
  // return, while the buffer still belongs to the test.
  ScoMgrPoolLockForStream(&channel->capture_pool);
  ScoMgrBuffer* got = ScoMgrPoolTakeReady(&channel->capture_pool);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(got->data.begin(), got->data.begin() + got->length), packet);
  ScoMgrPoolReturnFree(&channel->capture_pool, got);
  ScoMgrPoolUnlock(&channel->capture_pool);

  // The other direction takes a free buffer, fills it and appends it as ready. Reversing the
  // packet keeps it apart from the bytes just received, so an echo of the capture would fail the
  // check.
  ScoMgrPoolLockForStream(&channel->render_pool);
  ScoMgrBuffer* out = ScoMgrPoolTakeFree(&channel->render_pool);
  ASSERT_NE(out, nullptr);
  std::copy(packet.rbegin(), packet.rend(), out->data.begin());
  out->length = static_cast<uint16_t>(packet.size());
  ScoMgrPoolAppendReady(&channel->render_pool, out);
  ScoMgrPoolUnlock(&channel->render_pool);
  ASSERT_TRUE(node_->WaitScoSent(1, kBoundMs));
  EXPECT_EQ(node_->ScoSent().front(), std::vector<uint8_t>(packet.rbegin(), packet.rend()));
}

// The test loss interval set through the driver's device while the phone's
// mSBC voice flows: every Nth packet of it is concealed, and 0 ends that.
TEST_F(ScoJoinTest, TheLossIntervalControlConcealsThePhonesVoiceAtItsInterval) {
  ASSERT_NO_FATAL_FAILURE(CallWith(HFP_SCO_CODEC_MSBC, bth::kScoLinkEsco));
  ScoChannel* channel = Channel();
  auto set_loss_interval = [&](uint32_t value) {
    uint8_t input[4];
    plat::bytes::StoreLe32(input, value);
    uint32_t bytes = 0;
    return devio::DeviceIoControl(handle_, IOCTL_HFP_SET_LOSS_INTERVAL, input, 4, nullptr, 0,
                                  &bytes, nullptr);
  };
  const std::vector<int16_t> pcm = qevhfp::test_signals::SpeechLike(40 * 120, 1, 16000.0);
  // The phone has a packet path of its own, so its encoder state is separate from the driver's
  // decoder under test.
  HfpScoPacketPath phone;
  HfpSetBand(&phone, true, 1, true);
  // Counts on over the calls of speak, so the phone's stream continues where it stopped. The calls
  // use 20 + 10 + 3 = 33 of the 40 frames of samples.
  int next = 0;
  // The phone speaks `frames` frames; the capture pool gets one decoded or
  // concealed frame for each (`wanted` frames of them are waited for).
  auto speak = [&](int frames, int wanted) {
    for (int k = 0; k < frames; ++k, ++next) {
      uint8_t packet[kHfpSendPacketBytes];
      bool used = false;
      ASSERT_EQ(HfpBuildSendPacketFromPcm(&phone, pcm.data() + next * 120, packet, &used),
                STATUS_SUCCESS);
      // Just the payload goes on the air, its length taken from the packet's own length byte.
      node_->QueueScoReceive(std::vector<uint8_t>(packet + kPacketPayload,
                                                  packet + kPacketPayload + packet[kPacketLength]));
    }
    ScoMgrBufferPool* pool = &channel->capture_pool;
    size_t heard = 0;
    // One frame is 120 samples of 2 bytes, 240 bytes, so 20 wanted frames mean 4800 bytes.
    while (heard < wanted * 240u) {
      ScoMgrPoolLockForStream(pool);
      while (ScoMgrBuffer* buffer = ScoMgrPoolTakeReady(pool)) {
        heard += buffer->length;
        ScoMgrPoolReturnFree(pool, buffer);
      }
      // The lock is released before the wait, so that the driver can put further buffers in the
      // pool; the total is tested again first, as no further signal need come once the last frame
      // is taken.
      ScoMgrPoolUnlock(pool);
      if (heard >= wanted * 240u) break;
      ASSERT_EQ(kern::WaitForSingleObject(pool->ready, std::chrono::seconds(10)),
                kern::STATUS_WAIT_0)
          << "capture stalled at " << heard << " bytes";
    }
  };
  ASSERT_EQ(set_loss_interval(5), ERROR_SUCCESS);
  speak(20, 20);
  // An interval of 5 over 20 packets loses 4. With interval 0 the count is expected to be 0 again,
  // not to stay at 4.
  EXPECT_EQ(channel->capture.path.plc.simulatedLosses, 4u);
  ASSERT_EQ(set_loss_interval(0), ERROR_SUCCESS);
  speak(10, 10);
  EXPECT_EQ(channel->capture.path.plc.simulatedLosses, 0u);

  // The wide-band switch with concealment off: the decoder takes it before
  // the next packet (the test loss interval stays); a value of 2 is refused.
  uint32_t bytes = 0;
  uint8_t value[4] = {};
  ASSERT_EQ(set_loss_interval(3), ERROR_SUCCESS);
  ASSERT_EQ(devio::DeviceIoControl(handle_, IOCTL_HFP_ENABLE_WBS_PLC, value, 4, nullptr, 0, &bytes,
                                   nullptr),
            ERROR_SUCCESS);
  // Three packets go in but only one frame is awaited, so the check does not depend on how many of
  // them produce output with concealment off.
  speak(3, 1);
  EXPECT_TRUE(channel->capture.path.codec->WideBand());
  EXPECT_EQ(channel->capture.path.plc.enabled, 0u);
  EXPECT_EQ(channel->capture.path.plc.testLossInterval, 3u);
  value[0] = 2;
  EXPECT_EQ(devio::DeviceIoControl(handle_, IOCTL_HFP_ENABLE_WBS_PLC, value, 4, nullptr, 0, &bytes,
                                   nullptr),
            ERROR_INVALID_PARAMETER);
}

// The device leaves with the channel open: its transfers stop, and the stack
// keeps no server or channel that names it.
TEST_F(ScoJoinTest, RemovingTheDeviceLeavesTheStackNothingOfIt) {
  // The channel is neither closed nor its server unregistered by request, so both are still in
  // place when the node is removed and the removal alone has to end them.
  PhoneOpens(bth::kScoLinkEsco);
  devio::CloseHandle(handle_);
  handle_ = 0;
  driver_->RemoveNode(kPath);
  EXPECT_EQ(node_->ScoOpenChannel(), nullptr);
  EXPECT_FALSE(node_->ScoServerRegistered());
}

}  // namespace
}  // namespace qev::hfp
