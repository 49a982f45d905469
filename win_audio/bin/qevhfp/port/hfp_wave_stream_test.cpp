/*
 * Tests the stream by moving a test clock in steps and checking positions, copied bytes and engine
 * state against numbers worked out by hand. The first fixture starts a role 0 device and owns the
 * pins it opens; the second swaps in a joined SCO channel before starting a role 1 device, so
 * copies land in buffer pools the test can fill and drain itself. Timed tests let the timer's DPC
 * drive the copies, while the copy tests call CopyTo and CopyFrom directly. Pins close before the
 * device stops, and a direction's pin must close before another opens on it.
 */
#include "win_audio/bin/qevhfp/port/hfp_wave_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <numeric>
#include <thread>
#include <tuple>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"
#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;
namespace df = plat::kernel::ks::data_format;
using port::KsState;

constexpr uint32_t kCapturePin = 0;
constexpr uint32_t kRenderPin = 2;

// KSDATAFORMAT with a PCM WAVEFORMATEX, mono 16-bit at `rate`, as the
// endpoints ask it, with `format_size` as its stated size.
std::vector<uint8_t> Format(uint32_t rate,
                            uint32_t format_size = plat::kernel::ks::kDataFormatWaveSize) {
  // Only the size stated inside the format changes; the vector keeps its length, so a test can
  // make the two disagree.
  std::vector<uint8_t> v = EndpointFormat(rate);
  plat::bytes::StoreLe32(&v[df::kFormatSize], format_size);
  return v;
}

// A started headset device (role 0) and its open pins.
class WaveStreamTest : public testing::HfpDeviceTest {
 protected:
  void SetUp() override { StartDevice(); }
  // The pins close while the device is still up, because their streams hold references to the
  // miniport and the adapter.
  void TearDown() override {
    pins_.clear();
    StopDevice();
    PoolAccountTest::TearDown();
  }

  // The returned pointer is borrowed from pins_ and dies when that is cleared. A failed open is
  // recorded but does not stop the test, and the caller then gets null.
  port::PortStream* Open(bool capture, uint32_t rate = 8000) {
    std::vector<uint8_t> format = Format(rate);
    std::unique_ptr<port::PortStream> pin;
    EXPECT_EQ(port_->OpenPin(capture ? kCapturePin : kRenderPin, capture, format.data(),
                             static_cast<uint32_t>(format.size()), &pin),
              STATUS_SUCCESS);
    pins_.push_back(std::move(pin));
    return pins_.back().get();
  }
  // The cast is unchecked; it holds because the pins opened here get their streams from this
  // driver's miniport.
  static QEVMiniportWaveCyclicStream* Stream(port::PortStream* pin) {
    return static_cast<QEVMiniportWaveCyclicStream*>(pin->stream());
  }
  // Moves kernel time on in steps, letting each step's notifications run.
  void Run(kern::Duration total, kern::Duration step) {
    // The last step is cut to what is left, so the total is exact: 1 s in 3.7 ms steps is 270
    // steps (999 ms) and then one of 1 ms. DPCs are flushed after each step so that a notification
    // does its copying before time moves again.
    for (kern::Duration done{}; done < total; done += step) {
      clock_->Advance(std::min(step, total - done));
      kern::FlushQueuedDpcs();
    }
  }
  static uint32_t Position(port::PortStream* pin) {
    uint32_t position = 0;
    EXPECT_EQ(pin->stream()->GetPosition(&position), STATUS_SUCCESS);
    return position;
  }
  std::vector<std::unique_ptr<port::PortStream>> pins_;
};

// One band and clock step for the minute-long run; the step need not match the notification
// interval.
struct MinuteCase {
  bool wide;
  uint32_t rate;
  std::chrono::microseconds step;
};

class WaveStreamMinuteTest : public WaveStreamTest,
                             public ::testing::WithParamInterface<MinuteCase> {};

TEST_P(WaveStreamMinuteTest, TimerDrivenCopiesKeepPositionAndSampleCountExact) {
  // The band is set before the pins open, since a 16000 Hz format does not match while the band is
  // narrow.
  Engine()->wide_band_in_use = GetParam().wide ? 1 : 0;
  port::PortStream* capture = Open(true, GetParam().rate);
  port::PortStream* render = Open(false, GetParam().rate);
  for (port::PortStream* pin : {capture, render}) {
    ASSERT_EQ(pin->SetState(KsState::Pause), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KsState::Run), STATUS_SUCCESS);
  }
  EXPECT_EQ(HfpGetStreamState(Engine()), 2u);
  // Two bytes a sample: 960,000 bytes at 8000 Hz and 1,920,000 at 16000 Hz. These are exactly 500
  // and 1000 cycles of 1920 bytes, so both positions are expected back at 0.
  const uint64_t bytes_per_minute = uint64_t{GetParam().rate} * 2 * 60;
  render->QueueRenderBytes(std::vector<uint8_t>(bytes_per_minute, 0x11));
  size_t captured = 0;
  for (int second = 0; second < 60; ++second) {
    Run(1s, GetParam().step);
    // Each call hands over what was captured since the call before, so the pieces can be summed.
    captured += capture->TakeCapturedBytes().size();
  }
  EXPECT_EQ(captured, bytes_per_minute);
  EXPECT_EQ(Position(capture), bytes_per_minute % kMaxDmaBufferBytes);
  EXPECT_EQ(Position(render), bytes_per_minute % kMaxDmaBufferBytes);
  // Paused, time passes without the position moving.
  ASSERT_EQ(capture->SetState(KsState::Pause), STATUS_SUCCESS);
  // Had the position gone on, 250 ms would show: 4000 bytes at 8000 Hz leave it 160 further on
  // after wrapping, and 8000 bytes at 16000 Hz leave it 320 further on.
  const uint32_t held = Position(capture);
  Run(250ms, 10ms);
  EXPECT_EQ(Position(capture), held);
  EXPECT_TRUE(capture->TakeCapturedBytes().empty());
}

// The 3.7 ms case makes the clock land off the 10 ms notification grid, so remainders have to be
// carried from one step to the next.
INSTANTIATE_TEST_SUITE_P(Bands, WaveStreamMinuteTest,
                         ::testing::Values(MinuteCase{false, 8000, 10000us},
                                           MinuteCase{true, 16000, 10000us},
                                           MinuteCase{false, 8000, 3700us}),
                         [](const auto& info) {
                           // The step is part of the name because two cases share 8000 Hz and test
                           // names must differ.
                           return std::to_string(info.param.rate) + "HzStep" +
                                  std::to_string(info.param.step.count()) + "us";
                         });

// The position moves by whole milliseconds, 16 bytes each at 8000 Hz and 32 at 16000 Hz, and the
// unused part of a millisecond is kept for the next call. Dropping that part at each call would
// make a stream that is polled often run slow.
TEST_F(WaveStreamTest, PositionCarriesMillisecondAndByteRemainders) {
  struct Case {
    bool wide;
    uint32_t rate;
    std::vector<std::chrono::microseconds> waits;
    std::vector<uint32_t> positions;
  } cases[] = {
      {false, 8000, {125000us}, {80}},
      {true, 16000, {1500us, 1500us, 1500us}, {32, 96, 128}},
      {false, 8000, {999us, 1us, 62us, 938us}, {0, 16, 16, 32}},
  };
  for (const Case& c : cases) {
    Engine()->wide_band_in_use = c.wide ? 1 : 0;
    port::PortStream* pin = Open(true, c.rate);
    ASSERT_EQ(pin->SetState(KsState::Run), STATUS_SUCCESS);
    for (size_t i = 0; i < c.waits.size(); ++i) {
      clock_->Advance(c.waits[i]);
      EXPECT_EQ(Position(pin), c.positions[i]) << c.rate << " Hz, wait " << i;
    }
    // The port holds one capture stream, so this pin must close before the next case opens its
    // own.
    pins_.clear();
  }
}

TEST_F(WaveStreamTest, StatesFollowTheTableAndReachTheEngine) {
  port::PortStream* capture = Open(true);
  port::MiniportWaveCyclicStream* stream = capture->stream();
  // Acquire is accepted but leaves the state at Stop, which is why asking for Stop next is refused
  // as no change.
  EXPECT_EQ(stream->SetState(KsState::Acquire), STATUS_SUCCESS);
  EXPECT_EQ(Stream(capture)->state(), KsState::Stop);
  EXPECT_EQ(stream->SetState(KsState::Stop), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Engine()->streams_idle.IsSignalled());
  EXPECT_EQ(stream->SetState(KsState::Pause), STATUS_SUCCESS);
  // Pause alone already counts as activity for the engine: the capture state becomes 1 and the
  // idle event is cleared before anything runs.
  EXPECT_EQ(Engine()->capture_state.load(), 1u);
  EXPECT_FALSE(Engine()->streams_idle.IsSignalled());
  EXPECT_EQ(stream->SetState(KsState::Run), STATUS_SUCCESS);
  EXPECT_EQ(stream->SetState(KsState::Run), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HfpGetStreamState(Engine()), 2u);
  EXPECT_TRUE(adapter_->GetMiniport()->AnyStreamRunning());
  clock_->Advance(50ms);
  // 50 ms at 16 bytes a millisecond.
  EXPECT_EQ(Position(capture), 800u);
  // Run goes straight to Stop without a Pause between; unlike Pause, which holds the position,
  // Stop sets it back to 0.
  EXPECT_EQ(stream->SetState(KsState::Stop), STATUS_SUCCESS);
  EXPECT_EQ(Position(capture), 0u);
  EXPECT_EQ(HfpGetStreamState(Engine()), 0u);
  EXPECT_TRUE(Engine()->streams_idle.IsSignalled());
  EXPECT_FALSE(adapter_->GetMiniport()->AnyStreamRunning());
}

TEST_F(WaveStreamTest, FormatsAreCheckedAgainstTheBandAndState) {
  port::PortStream* capture = Open(true);
  port::MiniportWaveCyclicStream* stream = capture->stream();
  // The third format states 81 bytes, one short of the 82 passed with it, so it must fail on its
  // own stated size even though the caller's size is right.
  std::vector<uint8_t> wide = Format(16000), narrow = Format(8000), short_size = Format(8000, 81);
  EXPECT_EQ(stream->SetFormat(wide.data(), 82), kern::STATUS_NO_MATCH);
  EXPECT_EQ(stream->SetFormat(short_size.data(), 82), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream->SetFormat(narrow.data(), 60), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream->SetFormat(narrow.data(), 82), STATUS_SUCCESS);
  ASSERT_EQ(stream->SetState(KsState::Run), STATUS_SUCCESS);
  // The same format was accepted a moment ago; now the running state refuses it, with a status of
  // its own.
  EXPECT_EQ(stream->SetFormat(narrow.data(), 82), STATUS_UNSUCCESSFUL);
  // A second capture stream is refused; the port holds only one per direction.
  std::unique_ptr<port::PortStream> second;
  EXPECT_EQ(port_->OpenPin(kCapturePin, true, narrow.data(), 82, &second),
            STATUS_INSUFFICIENT_RESOURCES);
}

// Two clients open the same pin at once: one gets it and the other is
// refused, and the pin that opened is its direction's stream until it closes.
TEST_F(WaveStreamTest, APinOpenedTwiceAtOnceOpensOnce) {
  const std::vector<uint8_t> format = Format(8000);
  QEVMiniportWaveCyclic* miniport = adapter_->GetMiniport();
  for (int round = 0; round < 200; ++round) {
    // Both pins belong to the round, so the winner closes at its end and frees the direction for
    // the next round.
    std::array<std::unique_ptr<port::PortStream>, 2> pins;
    std::atomic<int> ready{0};
    // Each thread counts itself in and then spins until both have, so that the two OpenPin calls
    // overlap as closely as possible. Each writes its own slot of pins, which the main thread
    // reads only after the join.
    auto open = [&](size_t i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      port_->OpenPin(kRenderPin, false, format.data(), static_cast<uint32_t>(format.size()),
                     &pins[i]);
    };
    std::thread other(open, 1);
    open(0);
    other.join();
    ASSERT_EQ((pins[0] != nullptr) + (pins[1] != nullptr), 1) << "round " << round;
    // Checks that the refused open did not clear or replace the winner's entry while backing out.
    EXPECT_EQ(miniport->GetRenderStream(), (pins[0] != nullptr ? pins[0] : pins[1])->stream());
  }
  EXPECT_EQ(miniport->GetRenderStream(), nullptr);
}

TEST_F(WaveStreamTest, DmaChannelSizesAndConversions) {
  QEVMiniportWaveCyclicStream* stream = Stream(Open(false));
  EXPECT_EQ(stream->AllocateBuffer(0), STATUS_INVALID_PARAMETER);
  // A request above the limit succeeds with the size cut to 1920, so callers must read the size
  // back.
  EXPECT_EQ(stream->AllocateBuffer(4096), STATUS_SUCCESS);
  EXPECT_EQ(stream->BufferSize(), 1920u);
  EXPECT_EQ(stream->TransferCount(), 1920u);
  EXPECT_EQ(stream->AllocatedBufferSize(), 1920u);
  EXPECT_EQ(stream->MaximumBufferSize(), 1920u);
  uint32_t frame = 0;
  // The frame size is the interval's worth of bytes: 20 ms at 16 bytes a millisecond is 320.
  EXPECT_EQ(stream->SetNotificationFreq(20, &frame), 20u);
  EXPECT_EQ(frame, 320u);
  EXPECT_EQ(stream->SetNotificationFreq(0, &frame), kDefaultNotificationMs);
  // Converted in place: 16000 bytes at 16000 bytes a second is one second, or 10,000,000 units of
  // 100 ns.
  int64_t position = 16000;
  EXPECT_EQ(stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 10'000'000);
  std::vector<uint8_t> bytes(8, 0x55);
  stream->Silence(bytes.data(), 8);
  EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0));
  void* dma = nullptr;
  EXPECT_EQ(stream->QueryInterface(port::kIidDmaChannel, &dma), STATUS_SUCCESS);
  // The DMA channel is the object's second base, so the pointer handed out must be that base's
  // address and not simply the stream's.
  EXPECT_EQ(dma, static_cast<port::DmaChannel*>(stream));
  // Gives back the reference the successful query took; the refused query at the end has none to
  // give back.
  stream->Release();
  EXPECT_EQ(stream->QueryInterface(IID_IDrmAudioStream, &dma), STATUS_SUCCESS);
  stream->Release();
  EXPECT_EQ(stream->QueryInterface(plat::kernel::ks::KSDATAFORMAT_TYPE_AUDIO, &dma),
            STATUS_INVALID_PARAMETER);
}

TEST_F(WaveStreamTest, RoleZeroCopiesGoThroughTheStreamBuffersUnlessMuted) {
  port::PortStream* capture = Open(true);
  port::PortStream* render = Open(false);
  QEVMiniportWaveCyclicStream* in = Stream(capture);
  QEVMiniportWaveCyclicStream* out = Stream(render);
  std::vector<uint8_t> audio(320);
  // The byte values run from 1 and wrap past 255 to 0, so misplaced bytes show up in the
  // comparisons.
  std::iota(audio.begin(), audio.end(), uint8_t{1});
  // Render: into the render buffer (narrow band gathers, then copies plainly
  // once the buffer holds more than the underflow level).
  RingBufferWriteLocked(&Engine()->render_buffer.ring, nullptr, 300);
  out->CopyTo(nullptr, audio.data(), 320);
  EXPECT_EQ(RingBufferCount(&Engine()->render_buffer.ring), 620u);
  // Muted, the headset goes on hearing the link: silence goes in instead.
  adapter_->SetNodeMute(1, 1);
  // Refilled with 300 known bytes, so the buffer again starts at the level from which the copy
  // above went in plainly.
  RingBufferReset(&Engine()->render_buffer.ring);
  RingBufferWriteLocked(&Engine()->render_buffer.ring, audio.data(), 300);
  out->CopyTo(nullptr, audio.data(), 160);
  // 300 bytes queued before the copy plus its 160. The first part must come out unchanged and the
  // rest as zeros; the 0xEE fill shows any byte that was not written.
  std::vector<uint8_t> sent(460, 0xEE);
  ASSERT_EQ(RingBufferReadLocked(&Engine()->render_buffer.ring, sent.data(), 460), 460u);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 300),
            std::vector<uint8_t>(audio.begin(), audio.begin() + 300));
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 300, sent.end()), std::vector<uint8_t>(160, 0));
  // Capture: out of the capture buffer.
  RingBufferWriteLocked(&Engine()->capture_buffer.ring, audio.data(), 320);
  std::vector<uint8_t> heard(160, 0xEE);
  // The same memory is passed as source and destination, so the expected audio can only have come
  // from the engine's buffer.
  in->CopyFrom(heard.data(), heard.data(), 160);
  EXPECT_EQ(heard, std::vector<uint8_t>(audio.begin(), audio.begin() + 160));
  // Muted: silence, and the headset's voice is taken all the same, so the
  // unmute gives live audio, not a backlog.
  adapter_->SetNodeMute(0, 1);
  // 320 bytes went in and the first copy took 160; this one must use up the other 160 although it
  // returns silence.
  in->CopyFrom(heard.data(), heard.data(), 160);
  EXPECT_EQ(heard, std::vector<uint8_t>(160, 0));
  EXPECT_EQ(RingBufferCount(&Engine()->capture_buffer.ring), 0u);
  // An empty buffer gives silence, never stale bytes.
  adapter_->SetNodeMute(0, 0);
  RingBufferReset(&Engine()->capture_buffer.ring);
  std::fill(heard.begin(), heard.end(), 0xEE);
  in->CopyFrom(heard.data(), heard.data(), 160);
  EXPECT_EQ(heard, std::vector<uint8_t>(160, 0));
}

// A phone's device (role 1) whose SCO manager runs with the voice channel:
// the streams' copies go through the channel's buffer pools.
class HandsFreeWaveStreamTest : public WaveStreamTest {
 protected:
  // The factory is set before the device starts so that it is in place when the manager needs a
  // channel.
  void SetUp() override {
    ScoMgrSetChannelFactory(ScoChannelJoinFactory());
    StartDevice(kAudioGatewayServiceId);
  }
  // The device goes down first, while the factory is still set; clearing it afterwards keeps it
  // out of later tests.
  void TearDown() override {
    WaveStreamTest::TearDown();
    ScoMgrSetChannelFactory({});
  }
  ScoChannel* Channel() { return ScoMgrChannelOf(ExtensionOf(device_)->sco_manager.load()); }
};

TEST_F(HandsFreeWaveStreamTest, CopiesFillTheRenderPoolAndDrainTheCapturePool) {
  ScoChannel* channel = Channel();
  ASSERT_NE(channel, nullptr);
  QEVMiniportWaveCyclicStream* out = Stream(Open(false));
  QEVMiniportWaveCyclicStream* in = Stream(Open(true));
  std::vector<uint8_t> audio(150);
  std::iota(audio.begin(), audio.end(), uint8_t{1});

  // Render: whole buffers in order; the part of a buffer a copy leaves open
  // waits for the next copy rather than going out short.
  auto take_rendered = [&] {
    std::vector<uint8_t> rendered;
    std::vector<uint16_t> lengths;
    ScoMgrPoolLockForTransfer(&channel->render_pool);
    while (ScoMgrBuffer* b = ScoMgrPoolTakeReady(&channel->render_pool)) {
      rendered.insert(rendered.end(), b->data.begin(), b->data.begin() + b->length);
      lengths.push_back(b->length);
      ScoMgrPoolReturnFree(&channel->render_pool, b);
    }
    ScoMgrPoolUnlock(&channel->render_pool);
    return std::pair{rendered, lengths};
  };
  // 150 bytes make two buffers of 64 and leave 22 in the carry.
  out->CopyTo(nullptr, audio.data(), 150);
  auto [rendered, lengths] = take_rendered();
  EXPECT_EQ(rendered, std::vector<uint8_t>(audio.begin(), audio.begin() + 128));
  EXPECT_EQ(lengths, (std::vector<uint16_t>{64, 64}));
  std::vector<uint8_t> more(106);
  std::iota(more.begin(), more.end(), uint8_t{151});
  // The 22 carried bytes and these 106 make 128, exactly two buffers, which leaves the carry empty
  // for the checks that follow.
  out->CopyTo(nullptr, more.data(), 106);
  std::tie(rendered, lengths) = take_rendered();
  std::vector<uint8_t> joined(audio.begin() + 128, audio.end());
  joined.insert(joined.end(), more.begin(), more.end());
  EXPECT_EQ(rendered, joined);
  EXPECT_EQ(lengths, (std::vector<uint16_t>{64, 64}));
  // Muted, the phone still gets buffers: of silence.
  adapter_->SetNodeMute(1, 1);
  out->CopyTo(nullptr, audio.data(), 128);
  std::tie(rendered, lengths) = take_rendered();
  EXPECT_EQ(rendered, std::vector<uint8_t>(128, 0));
  adapter_->SetNodeMute(1, 0);

  // Capture: a copy shorter than a buffer keeps the rest for the next one;
  // what has not arrived is silence.
  ScoMgrPoolLockForTransfer(&channel->capture_pool);
  // Two buffers of 50 bytes, less than the 64 they can hold, so the copies have to go by each
  // buffer's length.
  for (uint32_t at = 0; at < 100; at += 50) {
    ScoMgrBuffer* b = ScoMgrPoolTakeFree(&channel->capture_pool);
    ASSERT_NE(b, nullptr);
    std::copy(audio.begin() + at, audio.begin() + at + 50, b->data.begin());
    b->length = 50;
    ScoMgrPoolAppendReady(&channel->capture_pool, b);
  }
  ScoMgrPoolUnlock(&channel->capture_pool);
  std::vector<uint8_t> heard(30, 0xEE);
  // Takes 30 of the first buffer's 50 bytes and leaves 20 in the carry.
  in->CopyFrom(heard.data(), heard.data(), 30);
  EXPECT_EQ(heard, std::vector<uint8_t>(audio.begin(), audio.begin() + 30));
  heard.assign(80, 0xEE);
  // The 20 carried bytes, the second buffer's 50 and 10 of silence fill the 80 asked for.
  in->CopyFrom(heard.data(), heard.data(), 80);
  std::vector<uint8_t> want(audio.begin() + 30, audio.begin() + 100);
  want.resize(80, 0);
  EXPECT_EQ(heard, want);
  // Muted: silence, and what arrived meanwhile is used up, so the unmute
  // brings live audio without a backlog.
  auto arrive = [&](uint8_t first, uint32_t count) {
    ScoMgrPoolLockForTransfer(&channel->capture_pool);
    for (uint32_t k = 0; k < count; ++k) {
      ScoMgrBuffer* b = ScoMgrPoolTakeFree(&channel->capture_pool);
      ASSERT_NE(b, nullptr);
      std::fill(b->data.begin(), b->data.end(), static_cast<uint8_t>(first + k));
      b->length = kScoBufferBytes;
      ScoMgrPoolAppendReady(&channel->capture_pool, b);
    }
    ScoMgrPoolUnlock(&channel->capture_pool);
  };
  adapter_->SetNodeMute(0, 1);
  arrive(1, 2);
  heard.assign(128, 0xEE);
  in->CopyFrom(heard.data(), heard.data(), 128);
  EXPECT_EQ(heard, std::vector<uint8_t>(128, 0));
  EXPECT_EQ(channel->capture_pool.ready_count, 0u);
  adapter_->SetNodeMute(0, 0);
  arrive(9, 1);
  heard.assign(64, 0xEE);
  // Only the 9s may be heard; a 1 or a 2 here would be audio left over from the muted time.
  in->CopyFrom(heard.data(), heard.data(), 64);
  EXPECT_EQ(heard, std::vector<uint8_t>(64, 9));

  // Pools whose transfers do not run are left alone: capture gives silence,
  // render drops.
  channel->capture_pool.running = 0;
  channel->render_pool.running = 0;
  arrive(5, 1);
  heard.assign(64, 0xEE);
  in->CopyFrom(heard.data(), heard.data(), 64);
  EXPECT_EQ(heard, std::vector<uint8_t>(64, 0));
  // The buffer that arrived is still queued: a stopped pool is not drained, even though the copy
  // gave silence.
  EXPECT_EQ(channel->capture_pool.ready_count, 1u);
  out->CopyTo(nullptr, audio.data(), 128);
  EXPECT_EQ(channel->render_pool.ready_count, 0u);
  channel->capture_pool.running = 1;
  channel->render_pool.running = 1;

  // A full render pool drops the newest buffers and counts what it dropped
  // (the endpoints trace the count over a link).
  const uint32_t dropped_before = channel->render_pool.dropped_bytes.load();
  // Two buffers more than the pool holds. With the pool and the carry both empty, kScoPoolBuffers
  // of them fit and the last two, 128 bytes, are dropped.
  std::vector<uint8_t> lots((kScoPoolBuffers + 2) * kScoBufferBytes, 7);
  out->CopyTo(nullptr, lots.data(), static_cast<uint32_t>(lots.size()));
  EXPECT_EQ(channel->render_pool.ready_count, kScoPoolBuffers);
  EXPECT_EQ(channel->render_pool.dropped_bytes.load() - dropped_before, 2 * kScoBufferBytes);
}

}  // namespace
}  // namespace qev::hfp
