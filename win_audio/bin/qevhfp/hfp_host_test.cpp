#include "win_audio/bin/qevhfp/hfp_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/bt/bt.h"
#include "platform/kernel/kernel_test_support.h"
#include "platform/kernel/ks.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_lower_device.h"
#include "platform/sim/hfp_peer_drivers.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"
#include "win_audio/bin/qevhfp/hfp_driver.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_ag_endpoint_pump.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values and Win32 errors
using namespace std::chrono_literals;
namespace devio = plat::devio;
using plat::bt_lower::LowerDevice;

constexpr plat::bt::Address kHeadset = 0x00A1B2C3D4E6;
constexpr const wchar_t* kPath = L"\\\\?\\BTHENUM#{0000111e-0000-1000-8000-00805f9b34fb}_HOSTED#1";

// The hands-free audio driver loaded into devio for a headset's node (role
// 0, the relay's side), opened by its interface path as the service opens it.
class HostedDriverTest : public qev::hfp::testing::HostedNodeTest {
 protected:
  void SetUp() override { Host(kHeadset, kHandsFreeServiceId, kPath, L"Headset Y"); }

  HfpEngineContext* Engine() {
    return ExtensionOf(driver_->Device(kPath))->adapter->GetEngineContext();
  }
  size_t ParkedReads() {
    kern::Irql old = kern::AcquireCancelLock();
    size_t count = 0;
    for (kern::Request* slot : Engine()->parked_reads) count += slot != nullptr ? 1 : 0;
    kern::ReleaseCancelLock(old);
    return count;
  }

  // An overlapped IOCTL_HFP_READ_MESSAGE with its record.
  struct Read {
    plat::Event event;
    devio::Overlapped overlapped;
    std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> message{};
    Read() { overlapped.event = &event; }
  };
  uint32_t Issue(Read& read) {
    return devio::DeviceIoControl(handle_, IOCTL_HFP_READ_MESSAGE, nullptr, 0, read.message.data(),
                                  HFP_RELAY_INDICATION_SIZE, nullptr, &read.overlapped);
  }
};

TEST_F(HostedDriverTest, PrivateControlsAnswerThroughTheHandle) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t input;
    uint32_t output;
    uint32_t error;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"role", IOCTL_HFP_GET_ROLE, 0, 4, ERROR_SUCCESS, 4},
      {"role, size query: the count is cut to the output", IOCTL_HFP_GET_ROLE, 0, 0,
       ERROR_MORE_DATA, 0},
      {"role, short", IOCTL_HFP_GET_ROLE, 0, 2, ERROR_INSUFFICIENT_BUFFER, 0},
      {"address", QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, 0, 8, ERROR_SUCCESS, 8},
      {"read, 100 bytes", IOCTL_HFP_READ_MESSAGE, 0, 100, ERROR_INSUFFICIENT_BUFFER, 0},
      {"write, 159 bytes", IOCTL_HFP_WRITE_MESSAGE, 159, 0, ERROR_INSUFFICIENT_BUFFER, 0},
      {"write, size query with room", IOCTL_HFP_WRITE_MESSAGE, 0, 200, ERROR_MORE_DATA, 160},
      {"not the driver's: the framework refuses it", 0x223FFC, 0, 0, ERROR_INVALID_FUNCTION, 0},
      {"a property request without its identifier", ks::IOCTL_KS_PROPERTY, 0, 4,
       devio::ERROR_INVALID_USER_BUFFER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> input(c.input, 0);
    std::vector<uint8_t> output(c.output + 1, 0xEE);
    uint32_t bytes = 99;
    EXPECT_EQ(devio::DeviceIoControl(handle_, c.code, input.data(), c.input, output.data(),
                                     c.output, &bytes, nullptr),
              c.error);
    EXPECT_EQ(bytes, c.bytes);
    for (size_t i = c.bytes; i < output.size(); ++i) ASSERT_EQ(output[i], 0xEE) << i;
  }
  uint8_t answer[8] = {};
  uint32_t bytes = 0;
  ASSERT_EQ(
      devio::DeviceIoControl(handle_, IOCTL_HFP_GET_ROLE, nullptr, 0, answer, 4, &bytes, nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe32(answer), HFP_DRIVER_ROLE_AUDIO_GATEWAY);
  ASSERT_EQ(devio::DeviceIoControl(handle_, QEV_IOCTL_HFP_GET_DEVICE_ADDRESS, nullptr, 0, answer, 8,
                                   &bytes, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(plat::bytes::LoadLe64(answer), kHeadset);
}

TEST_F(HostedDriverTest, AParkedReadCarriesTheAnswerToALaterWrite) {
  Read read;
  ASSERT_EQ(Issue(read), ERROR_IO_PENDING);
  ASSERT_EQ(ParkedReads(), 1u);

  // The headset's command goes to the driver; the engine (which runs in
  // every device and takes the command from its relay slot) answers the
  // headset through the parked read. The answer is given here, as the
  // audio-gateway responder that will give it is not built yet.
  auto command = EncodeHfpRelayIndication(HFP_RELAY_AT_FROM_HEADSET,
                                          reinterpret_cast<const uint8_t*>("AT+BRSF=0"), 9);
  uint32_t bytes = 99;
  EXPECT_EQ(devio::DeviceIoControl(handle_, IOCTL_HFP_WRITE_MESSAGE, command->data(),
                                   HFP_RELAY_INDICATION_SIZE, nullptr, 0, &bytes, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(bytes, 0u);
  const char ok[] = "\r\nOK\r\n";
  auto answer =
      EncodeHfpRelayIndication(HFP_RELAY_AT_FOR_HEADSET, reinterpret_cast<const uint8_t*>(ok), 6);
  HfpCompleteParkedRead(HfpTakeParkedRead(Engine()), *answer);
  ASSERT_EQ(read.event.Wait(10000), plat::WAIT_OBJECT_0);

  EXPECT_EQ(devio::GetOverlappedResult(handle_, &read.overlapped, &bytes, false), ERROR_SUCCESS);
  EXPECT_EQ(bytes, HFP_RELAY_INDICATION_SIZE);
  auto message = DecodeHfpRelayIndication(read.message.data(), bytes);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->type, HFP_RELAY_AT_FOR_HEADSET);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->data.data()), message->length),
            "\r\nOK\r\n");
  EXPECT_EQ(ParkedReads(), 0u);
}

TEST_F(HostedDriverTest, ParkedReadsEndByCancelByCloseAndByRemoval) {
  Read cancelled, closed;
  ASSERT_EQ(Issue(cancelled), ERROR_IO_PENDING);
  ASSERT_EQ(Issue(closed), ERROR_IO_PENDING);
  ASSERT_EQ(ParkedReads(), 2u);

  uint32_t bytes = 99;
  EXPECT_EQ(devio::CancelIoEx(handle_, &cancelled.overlapped), 0u);
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &cancelled.overlapped, &bytes, true),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(ParkedReads(), 1u);  // its slot is free again

  EXPECT_EQ(devio::CloseHandle(handle_), 0u);
  handle_ = 0;
  EXPECT_EQ(devio::GetOverlappedResult(0, &closed.overlapped, &bytes, true),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(ParkedReads(), 0u);

  // The node leaves with a read parked: the read ends, the handle is dead.
  ASSERT_EQ(devio::CreateFile(kPath, devio::kGenericRead, 0, true, &handle_), 0u);
  Read removed;
  ASSERT_EQ(Issue(removed), ERROR_IO_PENDING);
  driver_->RemoveNode(kPath);
  EXPECT_EQ(devio::GetOverlappedResult(handle_, &removed.overlapped, &bytes, true),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(Issue(removed), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver_->Device(kPath), nullptr);
}

// A notice on the engine's thread holds the headset's adapter as the driver
// unloads: the node goes, and the adapter, let go of only then, ends on the
// system's worker. The unload waits for that end: once it returns, nothing
// of the driver is left.
TEST_F(HostedDriverTest, TheUnloadWaitsForAnAdapterHeldPastItsNode) {
  const uint32_t level = driver_trace::Level();
  driver_trace::SetLevel(driver_trace::kInfo);
  plat::debug_output::Capture capture;
  testing::HeldJackNotice notice;
  Engine()->notify_jack_change = &testing::HeldJackNotice::Notice;
  auto link_up = EncodeHfpRelayIndication(HFP_RELAY_LINK_UP, nullptr, 0);
  ASSERT_TRUE(link_up);
  ASSERT_EQ(devio::DeviceIoControl(handle_, IOCTL_HFP_WRITE_MESSAGE, link_up->data(),
                                   HFP_RELAY_INDICATION_SIZE, nullptr, 0, nullptr, nullptr),
            ERROR_SUCCESS);
  ASSERT_TRUE(notice.WaitHeld());
  EXPECT_EQ(devio::CloseHandle(handle_), 0u);
  handle_ = 0;
  size_t driver_blocks = 0;  // when the unload returned
  std::thread unload([&] {
    driver_.reset();
    for (const kern::PoolBlock& block : kern::OutstandingPool()) {
      if (block.tag == kHfpPoolTag) ++driver_blocks;
    }
  });
  EXPECT_TRUE(capture.WaitFor("unload waits for adapters still held: 1"));
  notice.LetGo();
  unload.join();
  EXPECT_TRUE(notice.WaitDone());
  EXPECT_EQ(driver_blocks, 0u);
  driver_trace::SetLevel(level);
}

// Whether `done` comes true while the pump's thread works (10 s at most).
template <typename Done>
bool Eventually(Done done) {
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The headset's endpoints run the wave streams while its service-level
// connection stands, and nothing is left running when it goes or when the
// endpoints go mid-call. The wide band goes through the port: the render pin
// runs (the engine sees a running stream and opens its link) while the
// capture pin waits paused for the link's audio; the narrow band's streams
// are set running directly, no pin open.
TEST_F(HostedDriverTest, TheHeadsetsEndpointsRunTheStreamsWhileTheConnectionStands) {
  struct Band {
    const char* what;
    uint32_t wide;
    bool pins;
    uint32_t capture_state;  // the engine's, while connected
  };
  for (const Band band : {Band{"wide band", 1, true, 1}, Band{"narrow band", 0, false, 2}}) {
    SCOPED_TRACE(band.what);
    HfpEngineContext* engine = Engine();
    QEVMiniportWaveCyclic* miniport = ExtensionOf(driver_->Device(kPath))->adapter->GetMiniport();
    engine->wide_band_in_use = band.wide;
    auto pump = std::make_unique<HfpAgEndpointPump>(driver_->Device(kPath),
                                                    EndpointStreams(nullptr, nullptr));
    // The pump's thread sets the states one after the other: each check
    // waits for all of them.
    auto running = [&] {
      return engine->render_state.load() == 2 &&
             engine->capture_state.load() == band.capture_state &&
             (miniport->GetRenderStream() != nullptr) == band.pins &&
             (miniport->GetCaptureStream() != nullptr) == band.pins &&
             miniport->AnyStreamRunning() == band.pins;
    };
    auto stopped = [&] {
      return engine->combined_state.load() == 0 && miniport->GetCaptureStream() == nullptr &&
             miniport->GetRenderStream() == nullptr;
    };
    for (const char* end : {"the connection goes", "the endpoints go"}) {
      SCOPED_TRACE(end);
      EXPECT_TRUE(Eventually(stopped));
      engine->slc_state = 1;
      ASSERT_TRUE(Eventually(running));
      EXPECT_EQ(engine->combined_state.load(), 2u);
      if (std::string(end) == "the endpoints go") pump.reset();
      engine->slc_state = 0;
      EXPECT_TRUE(Eventually(stopped));
    }
  }
}

// A stop of the headset's device during a call releases the device's
// adapter, not the one the endpoints hold: they let go of it (its engine's
// streams stopped) once the device has none or another, whether they go
// before the device starts again or run the new adapter's call after it.
// The old adapter's memory goes with the endpoints' reference (the pool
// account at the end).
TEST_F(HostedDriverTest, TheEndpointsHoldTheirAdapterAcrossAStopAndFollowARestart) {
  struct Case {
    const char* what;
    uint32_t wide;
    bool endpoints_go_first;
  };
  const Case cases[] = {
      {"narrow band, the endpoints go before the start", 0, true},
      {"narrow band, a restart during the call", 0, false},
      {"wide band, the endpoints go before the start", 1, true},
      {"wide band, a restart during the call", 1, false},
  };
  kern::DeviceObject* device = driver_->Device(kPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A call: the service-level connection and the voice link on.
    auto call = [&c](HfpEngineContext* engine) {
      engine->wide_band_in_use = c.wide;
      engine->slc_state = 1;
      engine->link_state = 1;
    };
    auto rendering = [](HfpEngineContext* engine) { return engine->render_state.load() == 2; };
    HfpEngineContext* engine = Engine();
    call(engine);
    auto pump = std::make_unique<HfpAgEndpointPump>(device, EndpointStreams(nullptr, nullptr));
    ASSERT_TRUE(Eventually([&] { return rendering(engine); }));
    ASSERT_EQ(kern::SendPnp(device, kern::PnpMinor::StopDevice), STATUS_SUCCESS);
    EXPECT_EQ(ExtensionOf(device)->adapter, nullptr);
    if (c.endpoints_go_first) pump.reset();
    ASSERT_EQ(kern::SendPnp(device, kern::PnpMinor::StartDevice), STATUS_SUCCESS);
    HfpEngineContext* fresh = Engine();
    call(fresh);
    if (pump != nullptr) {
      EXPECT_TRUE(Eventually([&] { return rendering(fresh); }));
      pump.reset();
    }
    EXPECT_EQ(fresh->combined_state.load(), 0u);
    fresh->slc_state = 0;
    fresh->link_state = 0;
  }
}

// A render stream of silence at the rate it was opened with, whose reads can
// be held: the endpoints' thread then waits inside one.
class HeldSource : public plat::audio::Source {
 public:
  uint32_t Open(const plat::audio::Format& format) override {
    rate_ = format.sample_rate;
    ++opens_;
    return 0;
  }
  size_t Read(std::span<uint8_t> bytes) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_;
    if (hold_) {
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      waiting_ = false;
    }
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes.size() & ~size_t{1};
  }
  void Close() override {}

  uint32_t rate() const { return rate_.load(); }
  // The times the stream was opened: once per link the endpoints ran.
  uint32_t opens() const { return opens_.load(); }
  // The reads begun so far.
  size_t reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // Holds the next read; true once a read waits (10 s at most).
  bool Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_ = true;
    return changed_.wait_for(lock, 10s, [this] { return waiting_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  std::atomic<uint32_t> rate_{0};
  std::atomic<uint32_t> opens_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool waiting_ = false;
  size_t reads_ = 0;
};

// The share of `sent`'s whole windows of `window` samples found somewhere in
// `heard` (a normalised correlation of 0.9 or more).
double FoundWindows(const std::vector<int16_t>& sent, const std::vector<int16_t>& heard,
                    size_t window) {
  auto dot = [window](const int16_t* x, const int16_t* y) {
    double sum = 0;
    for (size_t i = 0; i < window; ++i) sum += static_cast<double>(x[i]) * y[i];
    return sum;
  };
  const size_t windows = sent.size() / window;
  if (windows == 0 || heard.size() < window) return 0;
  const int16_t* h = heard.data();
  std::vector<double> heard_energy(heard.size() - window + 1);
  for (size_t p = 0; p < heard_energy.size(); ++p) heard_energy[p] = dot(h + p, h + p);
  size_t found = 0;
  for (size_t w = 0; w < windows; ++w) {
    const int16_t* a = sent.data() + w * window;
    const double energy = dot(a, a);
    for (size_t p = 0; p < heard_energy.size(); ++p) {
      const double d = dot(a, h + p);
      if (d > 0 && d * d >= 0.81 * energy * heard_energy[p]) {
        ++found;
        break;
      }
    }
  }
  return static_cast<double>(found) / static_cast<double>(windows);
}

// A headset's node with the voice-link peer beside the driver, as the
// service runs them (here in the test's process, the test playing the
// headset's side of the link), and the headset's endpoints. Kernel time is
// the test's: the wave streams' copies run when the test moves it on.
class HeadsetLinkFixture : public qev::hfp::testing::HostedNodeTest {
 protected:
  void SetUp() override {
    sob_.emplace();
    Host(kHeadset, kHandsFreeServiceId, kPath, L"Headset Y");
    clock_.emplace();
  }
  void TearDown() override {
    // Once the endpoints go, the engine keeps the headset hearing silence on
    // each credit that comes back while the link is on; a peer that gave
    // every credit back at once would keep it at that for good.
    sob_->SetReturnCredits(false);
    if (render_ != nullptr) render_->Release();
    pump_.reset();
    clock_.reset();
    if (handle_ != 0) devio::CloseHandle(handle_);
    handle_ = 0;
    driver_.reset();  // its engine closes the link and leaves the board
    sob_.reset();
    HostedNodeTest::TearDown();
  }
  HfpEngineContext* Engine() {
    return ExtensionOf(driver_->Device(kPath))->adapter->GetEngineContext();
  }
  uint32_t SwitchBand(bool wide) {
    uint8_t enable[4];
    plat::bytes::StoreLe32(enable, 1);
    uint32_t bytes = 0;
    return devio::DeviceIoControl(handle_,
                                  wide ? IOCTL_HFP_ENABLE_WBS_PLC : IOCTL_HFP_ENABLE_NBS_PLC,
                                  enable, sizeof enable, nullptr, 0, &bytes, nullptr);
  }
  // The headset's service-level connection goes (the relay's link-down
  // message, as the service sends it when the headset's socket closes).
  uint32_t DropConnection() {
    auto message = EncodeHfpRelayIndication(HFP_RELAY_LINK_DOWN, nullptr, 0);
    uint32_t bytes = 0;
    return devio::DeviceIoControl(handle_, IOCTL_HFP_WRITE_MESSAGE, message->data(),
                                  HFP_RELAY_INDICATION_SIZE, nullptr, 0, &bytes, nullptr);
  }
  bool LinkOn() { return Engine()->link_state.load() == 1; }
  // The endpoints' pump on a call in the band given, once its link is on
  // and the endpoints run at the band's rate.
  void StartCall(bool wide) {
    const uint32_t rate = qevhfp::VoiceCodecForBand(wide)->SampleRate();
    ASSERT_EQ(SwitchBand(wide), ERROR_SUCCESS);
    auto render = std::make_unique<HeldSource>();
    auto capture = std::make_unique<plat::audio::MemorySink>();
    render_ = render.get();
    capture_ = capture.get();
    pump_ = std::make_unique<HfpAgEndpointPump>(
        driver_->Device(kPath), EndpointStreams(std::move(render), std::move(capture)));
    Engine()->slc_state = 1;
    ASSERT_TRUE(Eventually([&] {
      return LinkOn() && render_->rate() == rate && capture_->OpenedFormat().sample_rate == rate;
    }));
  }
  // Runs `change` while the endpoints' thread waits inside a read (so that
  // it sees nothing of it until done), and returns once the thread has gone
  // round again after it, the endpoints running on the road of the band
  // `wide`. A round since is told by more reads than one round begins: on
  // the port's road a round reads what is due in one read; the narrow band's
  // feed reads chunks up to the render buffer's working level, and only
  // while the buffer is below it, so the test empties the buffer itself
  // (the engine's send path may leave it above the feed's level).
  void WhileHeld(bool wide, const std::function<void()>& change) {
    ASSERT_TRUE(render_->Hold());
    const size_t reads = render_->reads();
    change();
    render_->Release();
    if (HasFatalFailure()) return;
    using Pump = HfpAgEndpointPump;
    const size_t round_reads =
        wide ? 1 : (Pump::kRenderLevel + Pump::kRenderChunkBytes - 1) / Pump::kRenderChunkBytes;
    HfpRingBuffer* ring = &Engine()->render_buffer.ring;
    ASSERT_TRUE(Eventually([&] {
      if (const uint32_t n = RingBufferCount(ring); !wide && n > 0) {
        RingBufferReadLocked(ring, nullptr, static_cast<int32_t>(n));
      }
      return render_->reads() >= reads + round_reads;
    }));
  }

  // The headset's speech: half a second of a tone sweeping up, so that no
  // stretch of it repeats another.
  static std::vector<int16_t> Sweep(uint32_t rate) {
    std::vector<int16_t> speech(rate / 2);
    double phase = 0;
    for (size_t i = 0; i < speech.size(); ++i) {
      const double hz =
          300.0 + 2700.0 * static_cast<double>(i) / static_cast<double>(speech.size());
      phase += 2 * std::numbers::pi * hz / rate;
      speech[i] = static_cast<int16_t>(8000 * std::sin(phase));
    }
    return speech;
  }
  // What the headset said (but for what the endpoint still holds back at
  // the end) and what the capture endpoint received of it.
  struct Talk {
    std::vector<int16_t> spoken;
    std::vector<int16_t> heard;
  };
  // The headset speaks `speech` over the link in `band`, one packet per air
  // slot, kernel time moving on by the slot once the packet is in the
  // capture buffer (the wide band's capture pin running from the level it
  // starts at) and, on the port's road, the engine's send path has run on
  // the streams' last copy. Kernel time alone moves the streams' copies, so
  // no copy then depends on how soon the engine's and the endpoints'
  // threads ran.
  // `before_packet` runs before each packet with the bytes sent
  // so far. What it sent keeps ahead of what the endpoint received by no
  // more than a lead: past what the endpoint holds back (narrow band: the
  // capture buffer's working level and a packet gathering; wide band: the
  // capture pin's start level and one port copy), short of the level where
  // the capture buffer compresses.
  void Speak(const qevhfp::VoiceCodec& band, const std::vector<int16_t>& speech,
             const std::function<void(size_t sent)>& before_packet, Talk* talk) {
    const size_t lead = band.WideBand() ? 1400 : 420;
    const size_t frame = band.PcmFrameBytes();
    const auto slot = std::chrono::microseconds(uint64_t{frame} / 2 * 1000000 / band.SampleRate());
    const size_t start = capture_->Size();
    auto received = [&] { return capture_->Size() - start; };
    HfpStreamBuffer* capture = &Engine()->capture_buffer;
    const StreamBufferTally capture_start = StreamBufferTallyOf(capture->counts);
    // The bytes the capture buffer's remedies added to the headset's speech
    // (concealed frames, stretches) or took from it since it began; read
    // under the buffer's lock.
    auto remedied = [&] {
      const StreamBufferTally met = StreamBufferTallyOf(capture->counts) - capture_start;
      return int64_t{met.concealed_frames} * static_cast<int64_t>(frame) + met.stretched_bytes -
             met.compressed_bytes - met.overwritten_bytes;
    };
    auto headset = std::make_unique<HfpScoPacketPath>();
    HfpSetBand(headset.get(), band.WideBand(), 1, true);
    bool capture_clock_runs = false;
    for (size_t sent = 0; sent + frame <= speech.size() * 2; sent += frame) {
      before_packet(sent);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(capture_->WaitForSize(start + std::max(sent + frame, lead) - lead, 10s))
          << received() << " of " << sent << " bytes received";
      std::array<uint8_t, kHfpSendPacketBytes> packet{};
      bool used = false;
      ASSERT_EQ(HfpBuildSendPacketFromPcm(headset.get(), &speech[sent / 2], packet.data(), &used),
                STATUS_SUCCESS);
      ASSERT_TRUE(sob_->DeliverAudio(
          kHeadset, std::span(packet).subspan(kPacketPayload, packet[kPacketLength])));
      // In the buffer (narrow band: but a packet that gathers) or taken out,
      // with what the remedies made of the speech so far: the first packets
      // meet a buffer below its working level, and the frames concealed
      // then would stand for a packet not yet arrived. What was taken is
      // read first, so that bytes the endpoint takes meanwhile are not
      // counted twice; the buffer's level and counts under its lock, so
      // that no copy is seen half done.
      ASSERT_TRUE(Eventually([&] {
        const size_t taken = received();
        kern::SpinLockGuard held(capture->lock);
        const size_t kept = RingBufferCount(&capture->ring) + (band.WideBand() ? 0 : frame);
        return static_cast<int64_t>(taken + kept) >=
               static_cast<int64_t>(sent + frame) + remedied();
      }));
      // The wide band's capture pin starts once the capture buffer holds its
      // start level, which the frames concealed at first bring about before
      // that much was sent: it runs before kernel time moves on again.
      const bool capture_gathered = band.WideBand() && RingBufferCount(&capture->ring) >=
                                                           HfpAgEndpointPump::kCaptureStartLevel;
      if (capture_gathered || capture_clock_runs ||
          sent + frame >= HfpAgEndpointPump::kCaptureStartLevel) {
        ASSERT_TRUE(Eventually([&] { return Engine()->capture_state.load() == 2; }));
        if (band.WideBand() && !capture_clock_runs) {
          // The capture stream tells the engine it runs before its clock
          // starts, both in the endpoints' round that runs the pin: once the
          // next round has begun (its render read), kernel time moved on
          // counts for the capture stream.
          const size_t reads = render_->reads();
          ASSERT_TRUE(Eventually([&] { return render_->reads() > reads; }));
          capture_clock_runs = true;
        }
      }
      // On the port's road the engine sends on each render copy: it has
      // taken the last one's wake (its send path ran on it).
      if (band.WideBand()) {
        ASSERT_TRUE(Eventually([&] { return !Engine()->render_copy.IsSignalled(); }));
      }
      clock_->Advance(slot);
    }
    ASSERT_TRUE(capture_->WaitForSize(start + speech.size() * 2 - lead, 10s));
    const std::vector<uint8_t> bytes = capture_->Bytes();
    talk->heard.resize((bytes.size() - start) / 2);
    std::memcpy(talk->heard.data(), bytes.data() + start, talk->heard.size() * 2);
    talk->spoken.assign(speech.begin(), speech.end() - static_cast<ptrdiff_t>(lead / 2));
  }

  std::optional<plat::hfp_peer_sim::SobPeer> sob_;
  std::optional<kern::ManualKernelClock> clock_;
  HeldSource* render_ = nullptr;                // the pump's
  plat::audio::MemorySink* capture_ = nullptr;  // the pump's
  std::unique_ptr<HfpAgEndpointPump> pump_;
};

// Parameter: the band of the call a band switch comes in.
class HeadsetLinkTest : public HeadsetLinkFixture, public ::testing::WithParamInterface<bool> {};

// The band switched during a call, the link then going and the next one
// opening at once, before the endpoints' thread looks again (it is held
// inside a read meanwhile, so it never sees the link off): the next link is
// asked for in the new band, the endpoints run at that band's rate, and the
// headset's voice reaches the capture endpoint as it was sent, not as
// concealment.
// A band that changes while one link stays on (the headset's connection
// going before its link selects the narrow band; a switch asked during the
// call) leaves the endpoints at the rate that link was opened with.
TEST_P(HeadsetLinkTest, ABandChangedUnderTheSameLinkKeepsItsRate) {
  const bool wide = GetParam();
  const uint32_t rate = qevhfp::VoiceCodecForBand(wide)->SampleRate();
  ASSERT_NO_FATAL_FAILURE(StartCall(wide));

  ASSERT_NO_FATAL_FAILURE(WhileHeld(wide, [&] { ASSERT_EQ(SwitchBand(!wide), ERROR_SUCCESS); }));
  ASSERT_TRUE(LinkOn());
  EXPECT_EQ(render_->rate(), rate);
  EXPECT_EQ(capture_->OpenedFormat().sample_rate, rate);
}

TEST_P(HeadsetLinkTest, ABandSwitchDuringACallTakesTheNextLinkOpenedAtOnce) {
  const bool wide = GetParam();  // the band of the call the switch comes in
  const qevhfp::VoiceCodec& next = *qevhfp::VoiceCodecForBand(!wide);
  ASSERT_NO_FATAL_FAILURE(StartCall(wide));

  ASSERT_TRUE(render_->Hold());
  // The streams' start may have asked for the first link more than once.
  const size_t opens = sob_->Opens().size();
  ASSERT_EQ(SwitchBand(!wide), ERROR_SUCCESS);
  ASSERT_TRUE(sob_->ReportLink(kHeadset, false));
  ASSERT_TRUE(sob_->WaitUntil([&] { return sob_->Opens().size() > opens; }));
  EXPECT_EQ(sob_->VoiceSetting(kHeadset), wide ? 0x0060 : 0x0003);
  ASSERT_TRUE(Eventually([&] { return LinkOn(); }));
  render_->Release();

  EXPECT_TRUE(Eventually([&] {
    return render_->rate() == next.SampleRate() &&
           capture_->OpenedFormat().sample_rate == next.SampleRate();
  })) << "render "
      << render_->rate() << " Hz, capture " << capture_->OpenedFormat().sample_rate << " Hz";
  ASSERT_EQ(capture_->OpenedFormat().sample_rate, next.SampleRate());

  const StreamBufferTally before = StreamBufferTallyOf(Engine()->capture_buffer.counts);
  Talk talk;
  ASSERT_NO_FATAL_FAILURE(Speak(
      next, Sweep(next.SampleRate()), [](size_t) {}, &talk));
  // (The first packets found the capture buffer below its working level,
  // where it conceals, as they do on every link.)
  const StreamBufferTally met = StreamBufferTallyOf(Engine()->capture_buffer.counts) - before;
  EXPECT_GT(FoundWindows(talk.spoken, talk.heard, next.PcmFrameBytes() / 2), 0.9)
      << "the capture buffer concealed " << met.concealed_frames << " frames, stretched "
      << met.stretched_bytes << ", compressed " << met.compressed_bytes << " bytes";
}

// A band switched in the middle of a link leaves that link as it was opened
// until it goes: the headset's voice goes on reaching the capture endpoint
// whole, nothing is concealed, compressed or cut short in the capture
// buffer from the switch on, nothing is compressed, overwritten or cut short
// in the render buffer, the packets sent keep the link's framing, and the
// endpoints keep their streams at the link's rate. (The render buffer's
// concealment is not judged here: the peer gives every credit back at
// once, so the send path takes the render buffer down to where it conceals
// whatever the band; the air's pace is the end-to-end runs'.)
TEST_P(HeadsetLinkTest, ABandSwitchedMidLinkLeavesThatLinkClean) {
  const bool wide = GetParam();
  const qevhfp::VoiceCodec& band = *qevhfp::VoiceCodecForBand(wide);
  ASSERT_NO_FATAL_FAILURE(StartCall(wide));
  const uint32_t opens = render_->opens();
  // The link's packets: the peer's packet length (30 bytes) in wide band,
  // 60 bytes in narrow band.
  const size_t packet_length = wide ? 30 : 60;

  const std::vector<int16_t> speech = Sweep(band.SampleRate());
  StreamBufferTally capture_before, render_before;
  size_t packets_before = 0;
  auto switch_halfway = [&](size_t sent) {
    if (sent != speech.size() / band.PcmFrameBytes() * band.PcmFrameBytes()) return;
    capture_before = StreamBufferTallyOf(Engine()->capture_buffer.counts);
    render_before = StreamBufferTallyOf(Engine()->render_buffer.counts);
    packets_before = sob_->Packets().size();
    ASSERT_EQ(SwitchBand(!wide), ERROR_SUCCESS);
  };
  Talk talk;
  ASSERT_NO_FATAL_FAILURE(Speak(band, speech, switch_halfway, &talk));
  const StreamBufferTally capture =
      StreamBufferTallyOf(Engine()->capture_buffer.counts) - capture_before;
  const StreamBufferTally render =
      StreamBufferTallyOf(Engine()->render_buffer.counts) - render_before;
  EXPECT_FALSE(capture.Changed()) << "capture: " << capture.concealed_frames
                                  << " frames concealed, " << capture.stretched_bytes
                                  << " bytes stretched, " << capture.compressed_bytes
                                  << " compressed, " << capture.overwritten_bytes
                                  << " overwritten, " << capture.short_reads << " short reads";
  EXPECT_EQ(render.compressed_bytes, 0u);
  EXPECT_EQ(render.overwritten_bytes, 0u);
  EXPECT_EQ(render.short_reads, 0u);
  EXPECT_GT(FoundWindows(talk.spoken, talk.heard, band.PcmFrameBytes() / 2), 0.9);
  const auto packets = sob_->Packets();
  ASSERT_GT(packets.size(), packets_before);
  for (const auto& packet : packets) ASSERT_EQ(packet.payload.size(), packet_length);
  EXPECT_TRUE(LinkOn());
  EXPECT_EQ(render_->rate(), band.SampleRate());
  EXPECT_EQ(capture_->OpenedFormat().sample_rate, band.SampleRate());
  EXPECT_EQ(render_->opens(), opens);
}

INSTANTIATE_TEST_SUITE_P(BandSwitch, HeadsetLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WideToNarrow" : "NarrowToWide");
                         });

// A link that goes and comes again in the same band before the endpoints'
// thread looks (it waits inside a read meanwhile, so it never sees the link
// off) is a new link all the same: a band change under it later leaves the
// endpoints' streams open at its rate.
struct SecondLinkChange {
  const char* name;
  bool wide;                // the band of the call
  bool connection_dropped;  // the headset's connection goes before its link; else a switch
};

class HeadsetSecondLinkTest : public HeadsetLinkFixture,
                              public ::testing::WithParamInterface<SecondLinkChange> {};

TEST_P(HeadsetSecondLinkTest, ABandChangeUnderALinkReopenedWithinARoundKeepsItsRate) {
  const SecondLinkChange& c = GetParam();
  const uint32_t rate = qevhfp::VoiceCodecForBand(c.wide)->SampleRate();
  ASSERT_NO_FATAL_FAILURE(StartCall(c.wide));
  const uint32_t opens = render_->opens();
  const uint32_t links = Engine()->links_opened.load();
  ASSERT_NO_FATAL_FAILURE(WhileHeld(c.wide, [&] {
    ASSERT_TRUE(sob_->ReportLink(kHeadset, false));
    ASSERT_TRUE(Eventually([&] { return Engine()->links_opened.load() > links && LinkOn(); }));
  }));
  ASSERT_NO_FATAL_FAILURE(WhileHeld(c.wide, [&] {
    if (c.connection_dropped) {
      ASSERT_EQ(DropConnection(), ERROR_SUCCESS);
      ASSERT_TRUE(Eventually([&] { return Engine()->slc_state.load() == 0; }));
    } else {
      ASSERT_EQ(SwitchBand(!c.wide), ERROR_SUCCESS);
    }
  }));
  EXPECT_TRUE(LinkOn());
  EXPECT_EQ(render_->rate(), rate);
  EXPECT_EQ(capture_->OpenedFormat().sample_rate, rate);
  EXPECT_EQ(render_->opens(), opens);
}

INSTANTIATE_TEST_SUITE_P(BandChange, HeadsetSecondLinkTest,
                         ::testing::Values(SecondLinkChange{"SwitchNarrowToWide", false, false},
                                           SecondLinkChange{"SwitchWideToNarrow", true, false},
                                           SecondLinkChange{"ConnectionDroppedFirst", true, true}),
                         [](const ::testing::TestParamInfo<SecondLinkChange>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qev::hfp

namespace qev::hfp {
namespace {

constexpr plat::bt::Address kPhone = 0x00A1B2C3D4E7;
constexpr const wchar_t* kPhonePath =
    L"\\\\?\\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_HOSTED#2";

// A phone's node (role 1): the service's SCO-manager channel reads and writes
// through the handle, as its reader thread and its requests do.
TEST(HostedHandsFreeTest, TheScoManagerChannelWorksThroughTheHandle) {
  {
    plat::bt::ResetWorld();
    ASSERT_TRUE(plat::bt::AddRadio(qev::hfp::testing::HostedNodeTest::kRadio, L"Desk PC"));
    plat::bt::AddDevice({kPhone, L"Phone Z", true, true, false}, {});
    auto driver = HfpHostedDriver::Load();
    ASSERT_NE(driver, nullptr);
    auto node = LowerDevice::Create(kPhone, {kAudioGatewayServiceId}, u"Bluetooth(R) Hands-free");
    ASSERT_EQ(driver->AddNode(node->device(), qev::hfp::testing::HostedNodeTest::kClass, kPhonePath,
                              L"Phone Z"),
              STATUS_SUCCESS);
    devio::Handle handle = 0;
    ASSERT_EQ(
        devio::CreateFile(kPhonePath, devio::kGenericRead | devio::kGenericWrite, 0, true, &handle),
        0u);

    plat::Event read_done;
    devio::Overlapped read;
    read.event = &read_done;
    std::array<uint8_t, HFP_SCO_READ_BUFFER_SIZE> indication{};
    ASSERT_EQ(devio::ReadFile(handle, indication.data(), HFP_SCO_READ_BUFFER_SIZE, nullptr, &read),
              ERROR_IO_PENDING);

    uint8_t request[HFP_SCO_CODEC_REQUEST_SIZE];
    EncodeHfpScoRequest({HFP_SCO_CODEC_IND, kPhone, 1, HFP_SCO_CODEC_MSBC}, request,
                        sizeof request);
    plat::Event write_done;
    devio::Overlapped write;
    write.event = &write_done;
    uint32_t written = 0;
    const uint32_t sent = devio::WriteFile(handle, request, sizeof request, nullptr, &write);
    ASSERT_TRUE(sent == ERROR_IO_PENDING || sent == ERROR_SUCCESS) << sent;
    EXPECT_EQ(devio::GetOverlappedResult(handle, &write, &written, true), ERROR_SUCCESS);
    EXPECT_EQ(written, sizeof request);  // the driver's count is cut to the buffer

    uint32_t bytes = 0;
    EXPECT_EQ(devio::GetOverlappedResult(handle, &read, &bytes, true), ERROR_SUCCESS);
    ASSERT_EQ(bytes, HFP_SCO_INDICATION_SIZE);
    const HfpScoIndication answer = *DecodeHfpScoIndication(indication.data(), bytes);
    EXPECT_EQ(answer.code, HFP_SCO_CODEC_CNF);
    EXPECT_EQ(answer.address, kPhone);
    EXPECT_EQ(answer.status, 0u);

    // A read left parked ends with the handle.
    ASSERT_EQ(devio::ReadFile(handle, indication.data(), HFP_SCO_READ_BUFFER_SIZE, nullptr, &read),
              ERROR_IO_PENDING);
    EXPECT_EQ(devio::CloseHandle(handle), 0u);
    EXPECT_EQ(devio::GetOverlappedResult(0, &read, &bytes, true), ERROR_OPERATION_ABORTED);
    driver.reset();
    node.reset();
    plat::bt::ResetWorld();
  }
  EXPECT_TRUE(kern::OutstandingPool().empty()) << kern::DescribeOutstandingPool();
}

}  // namespace
}  // namespace qev::hfp

namespace qev::hfp {
namespace {

// A node of each role, as the service loads it.
struct FilterNode {
  const char* what;
  plat::bt::Address address;
  const char16_t* service_id;
  const wchar_t* path;
};

class HostedFilterTest : public qev::hfp::testing::HostedNodeTest,
                         public ::testing::WithParamInterface<FilterNode> {
 protected:
  void SetUp() override {
    Host(GetParam().address, GetParam().service_id, GetParam().path, L"Node");
    // A client of the filter opens it as any program would: by the path,
    // synchronously.
    ASSERT_EQ(devio::CreateFile(GetParam().path, devio::kGenericRead | devio::kGenericWrite, 0,
                                false, &client_),
              0u);
  }
  void TearDown() override {
    if (client_ != 0) devio::CloseHandle(client_);
    HostedNodeTest::TearDown();
  }
  HfpEngineContext* Engine() {
    return ExtensionOf(driver_->Device(GetParam().path))->adapter->GetEngineContext();
  }
  // A mute request for `node` and `channel`; `value` is the value buffer.
  uint32_t Mute(uint32_t verb, uint32_t node, int32_t channel, std::vector<uint8_t>* value,
                uint32_t* bytes) {
    std::vector<uint8_t> instance(8, 0);
    plat::bytes::StoreLe32(instance.data(), static_cast<uint32_t>(channel));
    const std::vector<uint8_t> input =
        ks::PropertyInput(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, verb, node, instance);
    return devio::DeviceIoControl(client_, ks::IOCTL_KS_PROPERTY, input.data(),
                                  static_cast<uint32_t>(input.size()), value->data(),
                                  static_cast<uint32_t>(value->size()), bytes, nullptr);
  }
  uint32_t Get(uint32_t node) {
    std::vector<uint8_t> value(4, 0xEE);
    uint32_t bytes = 0;
    EXPECT_EQ(Mute(ks::KSPROPERTY_TYPE_GET, node, -1, &value, &bytes), 0u);
    EXPECT_EQ(bytes, 4u);
    return plat::bytes::LoadLe32(value.data());
  }
  uint32_t Set(uint32_t node, uint32_t muted) {
    std::vector<uint8_t> value(4);
    plat::bytes::StoreLe32(value.data(), muted);
    uint32_t bytes = 0;
    return Mute(ks::KSPROPERTY_TYPE_SET, node, 0, &value, &bytes);
  }

  devio::Handle client_ = 0;
};

// The mute of each of the filter's two nodes is set and read through the
// node's handle; muting a path empties that path's ring alone, unmuting
// leaves the rings as they are.
TEST_P(HostedFilterTest, TheMuteOfEachPathIsSetAndReadThroughTheHandle) {
  HfpEngineContext* engine = Engine();
  HfpRingBuffer* rings[2] = {&engine->capture_buffer.ring, &engine->render_buffer.ring};
  const std::vector<uint8_t> queued(240, 0x11);
  for (uint32_t node : {0u, 1u}) {
    SCOPED_TRACE(node == 0 ? "capture" : "render");
    for (HfpRingBuffer* ring : rings) {
      RingBufferReset(ring);
      ASSERT_EQ(RingBufferWriteLocked(ring, queued.data(), 240), 240u);
    }
    EXPECT_EQ(Get(node), 0u);
    EXPECT_EQ(Set(node, 1), 0u);
    EXPECT_EQ(Get(node), 1u);
    EXPECT_EQ(Get(1 - node), 0u);
    EXPECT_EQ(RingBufferCount(rings[node]), 0u);
    EXPECT_EQ(RingBufferCount(rings[1 - node]), 240u);
    ASSERT_EQ(RingBufferWriteLocked(rings[node], queued.data(), 240), 240u);
    EXPECT_EQ(Set(node, 0), 0u);
    EXPECT_EQ(Get(node), 0u);
    EXPECT_EQ(RingBufferCount(rings[node]), 240u);
  }
}

TEST_P(HostedFilterTest, WhatTheFilterDoesNotHaveIsRefused) {
  struct Case {
    const char* what;
    uint32_t verb;
    uint32_t node;
    int32_t channel;
    uint32_t value_length;
    uint32_t error;
  };
  const Case cases[] = {
      {"a node the filter does not have", ks::KSPROPERTY_TYPE_SET, 2, 0, 4, ERROR_NOT_FOUND},
      {"the mute asked of the filter itself", ks::KSPROPERTY_TYPE_GET, ks::kNoNode, 0, 4,
       ERROR_NOT_FOUND},
      {"a channel above the second", ks::KSPROPERTY_TYPE_SET, 0, 2, 4, ERROR_INVALID_FUNCTION},
      {"a value shorter than the mute", ks::KSPROPERTY_TYPE_SET, 0, 0, 2,
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> value(c.value_length, 1);
    uint32_t bytes = 99;
    EXPECT_EQ(Mute(c.verb, c.node, c.channel, &value, &bytes), c.error);
    EXPECT_EQ(bytes, 0u);
  }
  EXPECT_EQ(Get(0), 0u);
  EXPECT_EQ(Get(1), 0u);
  // What a client asks first: the mute's access.
  std::vector<uint8_t> access(4);
  uint32_t bytes = 0;
  EXPECT_EQ(Mute(ks::KSPROPERTY_TYPE_BASICSUPPORT, 1, 0, &access, &bytes), 0u);
  EXPECT_EQ(plat::bytes::LoadLe32(access.data()),
            ks::KSPROPERTY_TYPE_GET | ks::KSPROPERTY_TYPE_SET | ks::KSPROPERTY_TYPE_BASICSUPPORT);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, HostedFilterTest,
    ::testing::Values(FilterNode{"Headset", 0x00A1B2C3D4E8, kHandsFreeServiceId,
                                 L"\\\\?\\BTHENUM#{0000111e-0000-1000-8000-00805f9b34fb}_HOSTED#3"},
                      FilterNode{
                          "Phone", 0x00A1B2C3D4E9, kAudioGatewayServiceId,
                          L"\\\\?\\BTHENUM#{0000111f-0000-1000-8000-00805f9b34fb}_HOSTED#4"}),
    [](const ::testing::TestParamInfo<FilterNode>& info) { return std::string(info.param.what); });

// An endpoint whose stream does not open (a render file that is not there)
// says which setting it came from, with the error in hex and its cause.
TEST(EndpointStreams, AStreamThatDoesNotOpenIsTracedWithItsSetting) {
  plat::debug_output::Capture capture;
  const std::string render = "wav:/nonexistent-qev-folder/say.wav";
  EndpointStreams streams(plat::audio::SourceFromSetting(render), nullptr,
                          "QEV_HFP_RENDER=" + render, "QEV_HFP_CAPTURE=");
  streams.Open(16000);
  EXPECT_FALSE(streams.rendering());
  EXPECT_TRUE(capture.Contains(
      "render endpoint did not open at 16000 Hz (QEV_HFP_RENDER=" + render +
      ": error 0x88780078, the file cannot be opened: " + std::strerror(ENOENT) + ")"))
      << ::testing::PrintToString(capture.Messages());
  streams.Close();
}

}  // namespace
}  // namespace qev::hfp
