#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/hfp_device_test_support.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {
namespace {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;

// Plays the SOB and MPC peers and the packet framing for one engine: records
// what the engine asks of them and hands it the messages a test posts.
class FakeChannels final : public HfpEngineChannels {
 public:
  kern::Status OpenAudioLink(uint32_t codec) override {
    Record([&] { opens.push_back(codec); });
    std::lock_guard<std::mutex> held(mutex_);
    return refuse_opens_ ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
  kern::Status CloseAudioLink() override {
    return Record([&] { ++closes; });
  }
  kern::Status ReceiveMessage(std::array<uint8_t, kSobIncomingBytes>* message) override {
    std::lock_guard<std::mutex> held(mutex_);
    if (inbox_.empty()) return STATUS_UNSUCCESSFUL;
    *message = inbox_.front();
    inbox_.pop_front();
    return STATUS_SUCCESS;
  }
  kern::Status SendMessage(const std::array<uint8_t, kSobOutgoingBytes>&) override {
    std::lock_guard<std::mutex> held(mutex_);
    ++(refuse_sends_ ? refused : sent);
    changed_.notify_all();
    return refuse_sends_ ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }
  void SetRefuseSends(bool refuse) {
    std::lock_guard<std::mutex> held(mutex_);
    refuse_sends_ = refuse;
  }
  // Open requests are recorded, then fail.
  void SetRefuseOpens(bool refuse) {
    std::lock_guard<std::mutex> held(mutex_);
    refuse_opens_ = refuse;
  }
  kern::Status SendMpcIndication(uint32_t code) override {
    return Record([&] { mpc.push_back(code); });
  }
  void ReceivePacket(HfpEngineContext* engine, const uint8_t* packet) override {
    std::vector<uint8_t> payload(packet + 10, packet + 10 + packet[9]);
    StreamBufferCopy(&engine->capture_buffer, payload.data(), static_cast<uint32_t>(payload.size()),
                     false, 0);
    Record([&] { ++received; });
  }
  kern::Status BuildSendPacket(HfpEngineContext* engine,
                               std::array<uint8_t, kSobOutgoingBytes>* message) override {
    if (RingBufferCount(&engine->render_buffer.ring) < kNarrowFrameBytes)
      return STATUS_UNSUCCESSFUL;
    message->fill(0);
    (*message)[9] = kNarrowFrameBytes;
    return RingBufferReadLocked(&engine->render_buffer.ring, message->data() + 10,
                                kNarrowFrameBytes) == kNarrowFrameBytes
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
  }

  // A message from the peer: type, then the value bytes from offset 16.
  void Post(HfpEngineContext* engine, uint32_t type, std::vector<uint8_t> value = {}) {
    std::array<uint8_t, kSobIncomingBytes> message{};
    plat::bytes::StoreLe32(message.data(), type);
    plat::bytes::StoreLe64(message.data() + 8, testing::HfpDeviceTest::kRemote);
    std::copy(value.begin(), value.end(), message.begin() + 16);
    {
      std::lock_guard<std::mutex> held(mutex_);
      inbox_.push_back(message);
    }
    HfpSobMessageNotify(engine);
  }
  // Waits (bounded) until `done` holds, reading the fields under the lock.
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> held(mutex_);
    return changed_.wait_for(held, 10s, done);
  }
  // Reads fields under the lock.
  template <typename T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> held(mutex_);
    return field;
  }

  std::vector<uint32_t> opens;  // under mutex_
  int closes = 0;
  int sent = 0;
  int received = 0;
  int refused = 0;
  std::vector<uint32_t> mpc;

 private:
  kern::Status Record(const std::function<void()>& change) {
    std::lock_guard<std::mutex> held(mutex_);
    change();
    changed_.notify_all();
    return STATUS_SUCCESS;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool refuse_sends_ = false;
  bool refuse_opens_ = false;
  std::deque<std::array<uint8_t, kSobIncomingBytes>> inbox_;
};

constexpr uint32_t kLinkParameters = 4, kCredits = 2, kLinkOnOff = 3, kAudioPacket = 1;

// The engine's traces tell a test when an action that calls no peer is done.
class EngineTest : public testing::HfpDeviceTest {
 protected:
  void SetUp() override {
    level_ = driver_trace::Level();
    driver_trace::SetLevel(driver_trace::kInfo);
    HfpSetEngineChannelFactory([this](HfpEngineContext*, uint64_t remote) {
      EXPECT_EQ(remote, kRemote);
      auto made = std::make_unique<FakeChannels>();
      fake_ = made.get();
      return made;
    });
  }
  void TearDown() override {
    HfpSetStreamStates(0);
    StopDevice();
    HfpSetEngineChannelFactory({});
    driver_trace::SetLevel(level_);
    PoolAccountTest::TearDown();
  }
  void HfpSetStreamStates(uint32_t state) {
    if (adapter_ == nullptr) return;
    HfpSetCaptureState(Engine(), state);
    HfpSetRenderState(Engine(), state);
  }
  // The headset's service-level connection, as the responder sets it, as a
  // precondition that starts nothing by itself.
  void SlcEstablished() { Engine()->slc_state = 1; }
  void LinkUp() {
    fake_->Post(Engine(), kLinkParameters, {0});
    ASSERT_TRUE(WaitForLink(1));
  }
  bool WaitForLink(uint32_t state) {
    return trace_.WaitFor("link " + std::to_string(state) + " seen by the engine");
  }
  uint8_t Credits() {
    kern::SpinLockGuard held(Engine()->credits_lock);
    return Engine()->send_credits;
  }
  // Kernel time moves on; the timers' actions run on the engine thread.
  void Advance(kern::Duration by) { clock_->Advance(by); }

  plat::debug_output::Capture trace_;
  uint32_t level_ = 0;
  FakeChannels* fake_ = nullptr;
};

// The band is the one the band-switch control set last (as a codec
// selection would set it).
TEST_F(EngineTest, ARunningStreamOpensTheLinkByBandAndStoppedStreamsCloseItASecondLater) {
  struct Case {
    uint32_t band_control;
    uint32_t codec;
  } cases[] = {{IOCTL_HFP_ENABLE_NBS_PLC, 0}, {IOCTL_HFP_ENABLE_WBS_PLC, 1}};
  for (const Case& c : cases) {
    trace_.Clear();
    StartDevice();
    ASSERT_NE(fake_, nullptr);
    ASSERT_EQ(SetControl(c.band_control, 1), STATUS_SUCCESS);
    SlcEstablished();
    HfpSetRenderState(Engine(), 1);
    HfpSetRenderState(Engine(), 2);
    // The engine may take the first change's wake-up before the second is
    // stored and then find the running state twice: the link is asked for
    // at least once.
    ASSERT_TRUE(fake_->WaitUntil([&] { return !fake_->opens.empty(); }));
    EXPECT_EQ(fake_->Get(fake_->opens)[0], c.codec);
    EXPECT_EQ(fake_->Get(fake_->mpc).back(), 4u);  // hands-free audio on
    LinkUp();
    HfpSetRenderState(Engine(), 0);
    ASSERT_TRUE(trace_.WaitFor("streams 0 with link 1"));  // the stop timer runs
    Advance(999ms);
    EXPECT_EQ(fake_->Get(fake_->closes), 0);
    Advance(1ms);
    ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->closes == 1; }));
    EXPECT_EQ(HfpGetLinkState(Engine()), 2u);  // stopping until the peer answers
    fake_->Post(Engine(), kLinkOnOff, {0});
    ASSERT_TRUE(WaitForLink(0));
    EXPECT_TRUE(fake_->WaitUntil([&] { return fake_->mpc.back() == 3; }));  // audio off now
    StopDevice();
  }
}

// A band selected while a link is in flight, from the engine's request to
// open it until it is off, leaves that link the band it was asked in (the
// band in use, which its framing, stream formats and buffer levels follow)
// and takes the next link. A request the peer refuses, or that cannot be
// sent, leaves no link in flight.
TEST_F(EngineTest, ABandSelectedWhileALinkIsInFlightTakesTheNextLink) {
  enum class End { kLinkGoes, kPeerRefuses, kRequestFails };
  struct Case {
    const char* name;
    bool link_on;  // the switch comes once the link is on, else once it is asked for
    End end;
  };
  const Case cases[] = {
      {"asked for, then on and gone", false, End::kLinkGoes},
      {"on, then gone", true, End::kLinkGoes},
      {"asked for, then refused", false, End::kPeerRefuses},
      {"the request fails", false, End::kRequestFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    StartDevice();
    ASSERT_NE(fake_, nullptr);
    ASSERT_EQ(SetControl(IOCTL_HFP_ENABLE_NBS_PLC, 1), STATUS_SUCCESS);
    SlcEstablished();
    fake_->SetRefuseOpens(c.end == End::kRequestFails);
    HfpSetRenderState(Engine(), 2);
    ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->opens.size() == 1; }));
    if (c.end == End::kRequestFails) {
      ASSERT_TRUE(trace_.WaitFor("audio link open failed"));
    }
    if (c.link_on) {
      ASSERT_NO_FATAL_FAILURE(LinkUp());
    }
    ASSERT_EQ(SetControl(IOCTL_HFP_ENABLE_WBS_PLC, 1), STATUS_SUCCESS);
    const bool in_flight = c.end != End::kRequestFails;
    EXPECT_EQ(Engine()->wide_band_in_use.load(), in_flight ? 0u : 1u);
    EXPECT_EQ(Engine()->tuning.band_wide.load(), in_flight ? 0u : 1u)
        << "the framing is switched with the band alone";
    if (c.end == End::kPeerRefuses) fake_->Post(Engine(), kLinkParameters, {1});
    if (c.end == End::kLinkGoes) {
      if (!c.link_on) {
        ASSERT_NO_FATAL_FAILURE(LinkUp());
      }
      EXPECT_EQ(Engine()->wide_band_in_use.load(), 0u);
      fake_->Post(Engine(), kLinkOnOff, {0});
      ASSERT_TRUE(WaitForLink(0));
      // The streams still run: the next link is asked for, in the new band.
      ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->opens.size() == 2; }));
      EXPECT_EQ(fake_->Get(fake_->opens).back(), 1u);
    }
    if (in_flight) {
      ASSERT_TRUE(trace_.WaitFor("voice band wide (mSBC) from the next link on"));
    }
    EXPECT_EQ(Engine()->wide_band_in_use.load(), 1u);
    HfpSetRenderState(Engine(), 0);
    StopDevice();
  }
}

TEST_F(EngineTest, HeadsetWithoutServiceLevelConnectionOpensWhenItArrives) {
  StartDevice();
  Engine()->slc_state = 3;  // relay link up, no service-level connection yet
  HfpSetCaptureState(Engine(), 2);
  ASSERT_TRUE(trace_.WaitFor("streams 2 with link 0"));
  EXPECT_TRUE(fake_->Get(fake_->opens).empty());
  Engine()->slc_state = 1;
  Engine()->slc_change.Set();
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->opens.size() == 1; }));
  EXPECT_EQ(fake_->Get(fake_->opens), std::vector<uint32_t>{0});
  EXPECT_FALSE(Engine()->no_slc.IsSignalled());
}

TEST_F(EngineTest, AStreamingOtherProfileIsAskedOnceToYield) {
  StartDevice();
  SlcEstablished();
  HfpMpcIndicationCallback(Engine(), 6);  // the other profile streams
  HfpSetRenderState(Engine(), 2);
  ASSERT_TRUE(fake_->WaitUntil([&] { return !fake_->mpc.empty() && fake_->mpc.back() == 7; }));
  ASSERT_TRUE(trace_.WaitFor("streams 2 with link 0"));
  HfpMpcOverride(Engine());               // a second start asks no more
  HfpMpcIndicationCallback(Engine(), 2);  // a state query: answered "off"
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->mpc.back() == 3; }));
  const std::vector<uint32_t> mpc = fake_->Get(fake_->mpc);
  EXPECT_EQ(std::count(mpc.begin(), mpc.end(), 7u), 1);
  EXPECT_TRUE(fake_->Get(fake_->opens).empty());
  // Idle: the link opens now. The streaming report's wake-up may still be
  // pending and be taken after the idle report is stored; both passes then
  // see the other profile idle and ask for the link, so at least once.
  HfpMpcIndicationCallback(Engine(), 11);
  ASSERT_TRUE(fake_->WaitUntil([&] { return !fake_->opens.empty(); }));
  EXPECT_EQ(Engine()->override_sent.load(), 0u);
}

TEST_F(EngineTest, CreditsBoundThePacketsSentAndALostLinkRestoresThem) {
  StartDevice();
  SlcEstablished();
  HfpSetRenderState(Engine(), 2);
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->opens.size() == 1; }));
  LinkUp();
  // A post the peer refuses keeps its credit.
  fake_->SetRefuseSends(true);
  RingBufferWriteLocked(&Engine()->render_buffer.ring, nullptr, 60);
  Engine()->render_copy.Set();
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->refused == 1; }));
  EXPECT_EQ(Credits(), 4u);
  fake_->SetRefuseSends(false);
  RingBufferWriteLocked(&Engine()->render_buffer.ring, nullptr, 600);  // ten packets' worth
  Engine()->render_copy.Set();
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->sent == 4; }));
  fake_->Post(Engine(), kCredits, {250});  // summed wide, then capped at 4
  ASSERT_TRUE(trace_.WaitFor("send credits 4"));
  Engine()->render_copy.Set();  // the running render stream's next copy sends
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->sent == 8; }));
  // The link drops while the stream runs: credits back to 4, audio off told,
  // and the engine asks for the link again at once.
  fake_->Post(Engine(), kLinkOnOff, {0});
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->opens.size() == 2; }));
  EXPECT_EQ(Credits(), 4u);
  EXPECT_EQ(fake_->Get(fake_->sent), 8);  // nothing went out without a credit
  const std::vector<uint32_t> mpc = fake_->Get(fake_->mpc);
  EXPECT_NE(std::find(mpc.begin(), mpc.end(), 3u), mpc.end());
}

TEST_F(EngineTest, WithRenderStoppedEachCreditSendsAFrameOfSilence) {
  StartDevice();
  SlcEstablished();
  HfpSetCaptureState(Engine(), 2);
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->opens.size() == 1; }));
  LinkUp();
  fake_->Post(Engine(), kCredits, {1});
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->sent == 1; }));
  fake_->Post(Engine(), kCredits, {1});
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->sent == 2; }));
  EXPECT_EQ(RingBufferCount(&Engine()->render_buffer.ring), 0u);
  // Received packets reach the capture buffer.
  std::vector<uint8_t> packet(2 + 60, 0x21);
  packet[0] = 0;
  packet[1] = 60;
  for (int i = 0; i < 2; ++i) fake_->Post(Engine(), kAudioPacket, packet);
  ASSERT_TRUE(fake_->WaitUntil([&] { return fake_->received == 2; }));
  EXPECT_GE(RingBufferCount(&Engine()->capture_buffer.ring), 120u);
}

TEST_F(EngineTest, RelayMessagesMoveTheServiceLevelStateAndFreeTheirSlots) {
  StartDevice();
  auto relay = [&](uint32_t type) {
    {
      kern::SpinLockGuard held(Engine()->relay_lock);
      Engine()->relay_slots[2].fill(0);
      plat::bytes::StoreLe32(Engine()->relay_slots[2].data(), type);
    }
    Engine()->relay_message.Set();
  };
  relay(HFP_RELAY_LINK_UP);
  ASSERT_TRUE(trace_.WaitFor("relay message 2 handled"));
  EXPECT_EQ(HfpGetSlcState(Engine()), 3u);
  relay(HFP_RELAY_LINK_DOWN);
  ASSERT_TRUE(trace_.WaitFor("relay message 4 handled"));
  EXPECT_EQ(HfpGetSlcState(Engine()), 0u);
  relay(HFP_RELAY_READER_STARTED);  // a reconnect a second later
  ASSERT_TRUE(trace_.WaitFor("relay message 7 handled"));
  Advance(1s);
  EXPECT_TRUE(trace_.WaitFor("relay message 1 dropped: no read waiting"));
  kern::SpinLockGuard held(Engine()->relay_lock);
  EXPECT_EQ(plat::bytes::LoadLe32(Engine()->relay_slots[2].data()), 0u);
}

// Engines started while their steps are the caller's run no thread: each
// action happens in the caller's thread when it runs the pending ones, a
// timer's only once kernel time passed it, the teardown's at the removal.
TEST_F(EngineTest, StepsRunByTheCallerHappenOnlyWhenItRunsThemInItsThread) {
  HfpSetEngineStepsByCaller(true);
  StartDevice();
  HfpSetEngineStepsByCaller(false);
  ASSERT_NE(fake_, nullptr);
  EXPECT_EQ(Engine()->engine_thread, nullptr);
  EXPECT_EQ(Engine()->keep_active_thread, nullptr);

  fake_->Post(Engine(), kLinkParameters, {0});
  EXPECT_EQ(HfpGetLinkState(Engine()), 0u);
  HfpEngineRunPending(Engine());
  EXPECT_EQ(HfpGetLinkState(Engine()), 1u);
  EXPECT_TRUE(trace_.Contains("link 1 seen by the engine"));  // the change's own step ran too

  // With the streams stopped the link closes a second later.
  Advance(999ms);
  HfpEngineRunPending(Engine());
  EXPECT_EQ(fake_->Get(fake_->closes), 0);
  Advance(1ms);
  EXPECT_EQ(fake_->Get(fake_->closes), 0);  // due, but not run yet
  HfpEngineRunPending(Engine());
  EXPECT_EQ(fake_->Get(fake_->closes), 1);
  EXPECT_EQ(HfpGetLinkState(Engine()), 2u);

  // A relay message's timer and the reconnect it signals, all in one run.
  {
    kern::SpinLockGuard held(Engine()->relay_lock);
    plat::bytes::StoreLe32(Engine()->relay_slots[0].data(), HFP_RELAY_READER_STARTED);
  }
  Engine()->relay_message.Set();
  HfpEngineRunPending(Engine());
  EXPECT_TRUE(trace_.Contains("relay message 7 handled"));
  Advance(1s);
  EXPECT_FALSE(trace_.Contains("relay message 1 dropped"));
  HfpEngineRunPending(Engine());
  EXPECT_TRUE(trace_.Contains("relay message 1 dropped: no read waiting"));

  // The removal's teardown takes the link down in the removing thread.
  fake_->Post(Engine(), kLinkOnOff, {1});
  HfpEngineRunPending(Engine());
  ASSERT_EQ(HfpGetLinkState(Engine()), 1u);
  trace_.Clear();
  StopDevice();
  EXPECT_TRUE(trace_.Contains("link state 0"));
  EXPECT_FALSE(trace_.Contains("engine torn down with streams or link still up"));
}

TEST_F(EngineTest, WaitArrayRefusesMissingObjectsAndIndexesPastItsEnd) {
  kern::Event event;
  std::array<kern::DispatcherObject*, kEngineWaitObjects> objects{};
  EXPECT_EQ(HfpFillObject(objects.data(), 14, &event), STATUS_SUCCESS);
  EXPECT_EQ(objects[14], &event);
  EXPECT_EQ(HfpFillObject(objects.data(), 15, &event), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(HfpFillObject(nullptr, 0, &event), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(HfpFillObject(objects.data(), 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(EngineStreamStateTest, TwoStreamsChangingAtOnceLeaveTheCombinedStateTheLarger) {
  auto engine = std::make_unique<HfpEngineContext>();
  constexpr int kRounds = 2000;
  // Each round both streams change at once; the capture stream ends running,
  // the render stream ends stopped.
  std::thread render([&] {
    for (int i = 0; i < kRounds; ++i) {
      HfpSetRenderState(engine.get(), 2);
      HfpSetRenderState(engine.get(), 0);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    HfpSetCaptureState(engine.get(), 0);
    HfpSetCaptureState(engine.get(), 2);
  }
  render.join();
  EXPECT_EQ(HfpGetStreamState(engine.get()), 2u);
  EXPECT_FALSE(engine->streams_idle.IsSignalled());
}

}  // namespace
}  // namespace qev::hfp
