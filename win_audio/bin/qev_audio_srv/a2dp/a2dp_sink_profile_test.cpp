// The A2DP sink on a simulated profile driver. The stream state is moved
// through the AVDTP layer's own state machine, as the signalling procedures
// move it; the A2DP events are watched on the process's event bus.
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_sink_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/os/service.h"
#include "platform/os/win_errors.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/testing/pnp_forwarding_recipient.h"

namespace {

namespace drv = plat::bt_profile_driver;
using Bytes = std::vector<uint8_t>;
// Upper limit for the timed waits of TestSink, BusWatch and the fixture. A wait that runs out
// returns false, so a missing event fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);
const std::wstring kAudioClass = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
// A minor no publisher uses: when it arrives, every earlier event of the
// address has been delivered (the bus keeps one address's events in order).
constexpr uint64_t kSentinelMinor = 0x8000;

// The sink under test, with its state functions opened up and two hooks replaced: the stream rate
// is a number the test sets, and an abort request is only counted. Stream states can thus be moved
// without a remote that answers signalling.
class TestSink : public A2dpSinkProfile {
 public:
  using A2dpSinkProfile::A2dpSetState;
  using A2dpSinkProfile::A2dpSinkProfile;
  using A2dpSinkProfile::A2dpValidStateTransition;

  // Moves the stream as the signalling procedures do: the A2DP lock first.
  uint32_t MoveStream(AvdtpState state) {
    // AvdtpSetState runs the stream-state callbacks under the AVDTP lock, and they take the A2DP
    // lock. Without this line the two locks would be taken in the reverse order here, which can
    // deadlock against an operation on another thread that holds the A2DP lock.
    std::lock_guard<std::recursive_mutex> lock(m_a2dpLock);
    return AvdtpSetState(state);
  }
  // The bus is borrowed, not owned: it must stay alive until the sink is gone or has been given
  // another one.
  void UseBus(EventManager* bus) { m_pEventManager = bus; }

  // Every completion, counted once the sink has handled it.
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override {
    // The sink handles the packet first, so a waiter woken below sees its result.
    A2dpSinkProfile::DeviceIoControlHandler(std::move(packet));
    // Taking the mutex before notifying closes the gap between a waiter's check of its predicate
    // and its going to sleep; without it a wake-up could fall into that gap and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  // Waits until `done` holds (checked after every completion).
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked once on entry, so a condition that already holds returns at once.
    // Only completions wake the wait; a change made through MoveStream does not notify it.
    return cv_.wait_for(lock, kBound, done);
  }

  // Atomic because the test thread writes it while handler threads may read it through
  // StreamSampleRate. The default equals kSidebandRate, so the sideband player may run unless a
  // test picks another rate.
  std::atomic<uint32_t> rate{48000};
  std::atomic<int> aborts{0};

 protected:
  uint32_t StreamSampleRate() override { return rate; }
  uint32_t AvdtpAbortRequest() override {
    // Reports success without sending anything or moving the stream, so a test can tell from the
    // count alone whether A2dpDisconnect chose to abort.
    ++aborts;
    return plat::S_OK;
  }

 private:
  // Lock order: mutex_ (the waits' predicates run under it), then the sink's locks.
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The A2DP events of one address, in the order the bus delivered them.
class BusWatch {
 public:
  // The bus keeps the raw this pointer as its context, so a watch must stay at one place in memory
  // from here until the destructor unregisters it.
  explicit BusWatch(uint64_t address) : address_(address) {
    // The filter takes one address and the A2DP major with all its minors, which lets the sentinel
    // through along with the real events.
    handle_ = EventManager::Instance()->RegisterForEvents(EventRegistration(
        address, EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_ALL, &BusWatch::Seen, this));
  }
  ~BusWatch() { EventManager::Instance()->UnregisterForEvents(handle_); }

  // Every event published before this call, once the bus delivered it.
  std::vector<uint64_t> Settled() {
    // The sentinel has the watched address and major, so it queues behind the events already
    // published there. Events that another thread has yet to publish are not covered; wait for
    // those with WaitFor first.
    auto sentinel = std::make_unique<Event>(address_, EVENT_MAJOR_A2DPPROFILE, kSentinelMinor, 0);
    EXPECT_TRUE(EventManager::Instance()->SendEvent(std::move(sentinel)));
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, kBound, [&] { return sentinels_ > 0; }));
    // Counted down rather than cleared, so each call pairs with its own sentinel. If a wait times
    // out, the count goes from 0 to -1, the late sentinel brings it back to 0, and the next call
    // still waits for its own.
    --sentinels_;
    // Handing the list over empties it: an event is returned by one call only, and the next call
    // lists just what came after.
    return std::exchange(minors_, {});
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts the events since the last Settled and leaves them in the list, so a following Settled
    // can still check their exact order and catch a surplus one.
    return cv_.wait_for(lock, kBound, [&] { return minors_.size() >= count; });
  }

 private:
  static void Seen(const Event* event, void* context) {
    auto* self = static_cast<BusWatch*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The sentinel is sent with a length of 0 and carries no data, so it must be sorted out before
    // the payload checks.
    if (event->m_minor == kSentinelMinor) {
      ++self->sentinels_;
    } else {
      // The 16 bytes of an A2DP event are little-endian: the address at 0 to 7, the remote's
      // service class 0x110A at 8 to 11, and zero at 12 to 15.
      EXPECT_EQ(event->m_length, A2dpSinkProfile::kEventDataSize);
      EXPECT_EQ(plat::bytes::LoadLe64(event->m_pData), self->address_);
      EXPECT_EQ(plat::bytes::LoadLe32(event->m_pData + 8), 0x110Au);
      EXPECT_EQ(plat::bytes::LoadLe32(event->m_pData + 12), 0u);
      self->minors_.push_back(event->m_minor);
    }
    self->cv_.notify_all();
  }

  const uint64_t address_;
  uint64_t handle_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint64_t> minors_;
  int sentinels_ = 0;
};

// Drops the device notifications. The sink needs a recipient to be constructed, but these tests
// watch the driver, the bus and the traces instead.
class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

constexpr uint64_t kConnected = EVENT_MINOR_A2DP_CONNECTED;
constexpr uint64_t kStarted = EVENT_MINOR_A2DP_STREAM_STARTED;
constexpr uint64_t kStopped = EVENT_MINOR_A2DP_STREAM_STOPPED;
constexpr uint64_t kDisconnected = EVENT_MINOR_A2DP_DISCONNECTED;

// Holds one simulated driver, one bus watch and at most one current sink. Tests create the sink
// through Start, not SetUp, so that each can choose the rate and the sound output, or start a
// second sink on the same driver.
class A2dpSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so each test in the process gets its own address, the first being 0x0022D0B10001.
    // The bus is shared by the process, and an event left over from an earlier test cannot match
    // this test's watch.
    static uint64_t next = 0x0022D0B10000ull;
    address_ = ++next;
    // The decimal address at the end makes the path unique as well, so a test's registration does
    // not collide with that of another.
    path_ = L"\\\\?\\bthenum#{0000110a-0000-1000-8000-00805f9b34fb}_vid&0001000f_pid&1200#a2dp&" +
            std::to_wstring(address_);
    driver_ = std::make_shared<drv::ProfileDriverDevice>(address_, u"Phone");
    ASSERT_EQ(plat::devio::RegisterInterface(kAudioClass, path_, driver_, L""), 0u);
    // Watching begins before a sink exists, so even events published during start-up would be
    // seen.
    watch_ = std::make_unique<BusWatch>(address_);
  }
  void TearDown() override {
    // A test may have let its sink go already, or never have started one, hence the null check.
    if (sink_) sink_->Shutdown();
    sink_.reset();
    // A handler thread may still hold the sink after the reset. It borrows the fixture's recipient
    // and clock, so its destruction must be over before the fixture's members go.
    EXPECT_TRUE(SinksDestroyed());
    watch_.reset();
    plat::devio::RemoveInterface(path_);
  }

  // The sink, initialised; its sideband output is a memory sink, or none.
  void Start(uint32_t rate = 48000, bool output = true) {
    SoundForwarder::Output sideband;
    sideband.clock = &clock_;
    // The flag is captured by value because the sink keeps this function and may call it long
    // after Start has returned.
    sideband.open = [output](std::unique_ptr<plat::audio::Sink>* sink) {
      // Failing here leaves the sink pointer unset; the sideband player then has no output to play
      // on, as on a machine without a sound device.
      if (!output) return plat::audio::kNoDriver;
      *sink = std::make_unique<plat::audio::MemorySink>();
      // Unsigned on purpose: the lambda has no declared return type, so both return statements
      // must deduce the same one.
      return 0u;
    };
    // The last holder may be a handler thread: the deleter tells when the
    // sink's destruction, not only its last reference, is over.
    auto live = live_;
    {
      // Counted before the sink is constructed, so SinksDestroyed cannot see 0 while one exists.
      // The deleter holds its own reference to the counter and can use it on whichever thread runs
      // it.
      std::lock_guard<std::mutex> lock(live->mutex);
      ++live->count;
    }
    sink_ = std::shared_ptr<TestSink>(new TestSink(path_, &recipient_, sideband),
                                      [live](TestSink* sink) {
                                        // The count falls only after delete has returned. Counting
                                        // down first would let TearDown go on while the destructor
                                        // is still running.
                                        delete sink;
                                        std::lock_guard<std::mutex> lock(live->mutex);
                                        --live->count;
                                        live->cv.notify_all();
                                      });
    // Set before Initialize, so no code of the start-up or of a handler thread sees the default
    // instead of the case's rate.
    sink_->rate = rate;
    ASSERT_TRUE(sink_->Initialize());
  }

  // A failed assertion leaves only this helper; the calling test goes on with its next step, and
  // MoveAll with its next state.
  void Move(AvdtpState state) { ASSERT_EQ(sink_->MoveStream(state), plat::S_OK); }
  void MoveAll(std::initializer_list<AvdtpState> states) {
    for (AvdtpState s : states) Move(s);
  }
  drv::ProfilePeer& Peer() { return driver_->Peer(); }

  // True once every sink this test started has been destroyed completely.
  bool SinksDestroyed() {
    std::unique_lock<std::mutex> lock(live_->mutex);
    return live_->cv.wait_for(lock, kBound, [&] { return live_->count == 0; });
  }

  // The phone opens a signalling channel: the first becomes the control
  // channel, the second the media channel.
  uint16_t OpenChannel(bool control) {
    // The flag only selects which id is waited for; the order of the calls decides the role. Call
    // it with true first, then with false. The wait is needed because the sink learns of the
    // channel through a completion.
    const uint16_t id = Peer().ConnectChannel(QEV_PSM_AVDTP);
    EXPECT_TRUE(sink_->WaitFor(
        [&] { return (control ? sink_->ControlChannelId() : sink_->MediaChannelId()) == id; }));
    return id;
  }

  uint64_t address_ = 0;
  std::wstring path_;
  NullRecipient recipient_;
  plat::ManualClock clock_;
  std::shared_ptr<drv::ProfileDriverDevice> driver_;
  std::unique_ptr<BusWatch> watch_;
  std::shared_ptr<TestSink> sink_;
  struct Live {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  // Shared with the deleters, so the counter outlives the fixture if a sink is destroyed late.
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

// ---- Start-up ----------------------------------------------------------------------

TEST_F(A2dpSinkTest, StartUpConfiguresTheDriverAndAsksForTheControlChannel) {
  Start();
  EXPECT_TRUE(sink_->Initialized());
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_STOPPED);
  EXPECT_EQ(sink_->AvdtpGetState(), AVDTP_STATE_IDLE);
  const Bytes configuration = Peer().Configuration();
  // The start-up configuration is the one for 44,100 Hz although this sink's stream rate reads
  // 48,000: no stream is configured yet, and StreamSampleRate plays no part.
  const auto expected = BuildA2dpAudioConfiguration(44100);
  EXPECT_EQ(configuration, Bytes(expected.begin(), expected.end()));
  auto request = Peer().WaitChannelRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, drv::ChannelKind::AudioControl);
  EXPECT_EQ(request->psm, QEV_PSM_AVDTP);
  EXPECT_TRUE(Peer().WaitPendingSidebandReads(8));
  // 0x110B is the sink's own service class; the events carry 0x110A, the class the remote offers.
  EXPECT_EQ(sink_->GetProfileUUIDs(), std::vector<Guid>{Guid::FromShort(0x110B)});
  // Reaching STOPPED from INVALID during start-up publishes nothing.
  EXPECT_TRUE(watch_->Settled().empty());

  sink_->Shutdown();
  EXPECT_FALSE(sink_->Initialized());
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_INVALID);
  // Shutdown must take back the sideband reads it left with the driver, eight of them before, and
  // any other request still pending there.
  EXPECT_EQ(Peer().PendingSidebandReads(), 0u);
  EXPECT_EQ(driver_->PendingCount(), 0u);
}

TEST(A2dpAudioConfiguration, FixedTemplateWithTheRate) {
  struct Case {
    uint32_t rate;
    Bytes rate_bytes;
    uint8_t code;
  };
  // The rate is stored little-endian: 44,100 is 0xAC44 and gives 44 AC 00 00, 48,000 is 0xBB80 and
  // gives 80 BB 00 00. A rate of 32,000 is neither, and falls back to the bytes and code of
  // 48,000.
  for (const Case& c : {Case{44100, {0x44, 0xAC, 0, 0}, 2}, Case{48000, {0x80, 0xBB, 0, 0}, 1},
                        Case{32000, {0x80, 0xBB, 0, 0}, 1}}) {
    const auto b = BuildA2dpAudioConfiguration(c.rate);
    EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 16), c.rate_bytes) << c.rate;
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 20), c.rate_bytes) << c.rate;
    EXPECT_EQ(b[49], c.code) << c.rate;
    // The whole block is rebuilt by hand and compared, so a byte not set below must be zero and
    // the length must be 88.
    Bytes expected(88, 0);
    for (size_t i : {0u, 24u}) expected[i] = 2;
    expected[4] = expected[8] = 16;
    std::copy(c.rate_bytes.begin(), c.rate_bytes.end(), expected.begin() + 12);
    std::copy(c.rate_bytes.begin(), c.rate_bytes.end(), expected.begin() + 16);
    expected[48] = 1;
    expected[49] = c.code;
    expected[50] = expected[51] = 1;
    expected[52] = 2;
    expected[53] = 0x35;
    EXPECT_EQ(Bytes(b.begin(), b.end()), expected) << c.rate;
  }
}

// ---- The state machine -------------------------------------------------------------------

TEST(A2dpStateMachine, EveryPairHasOneAnswer) {
  using S = A2dpState;
  // allowed[to] = the states it may be entered from.
  const std::vector<std::vector<S>> allowed = {
      {},
      {A2DP_STATE_DISCONNECTING},
      {A2DP_STATE_CONNECTED, A2DP_STATE_STARTED},
      {A2DP_STATE_STOPPED},
      {A2DP_STATE_CONNECTING, A2DP_STATE_STARTED},
      {A2DP_STATE_INVALID, A2DP_STATE_STOPPING},
      {A2DP_STATE_DISCONNECTED, A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_STOPPED,
       A2DP_STATE_STARTED},
      {A2DP_STATE_CONNECTED},
      {A2DP_STATE_STARTING},
      {},  // 9 and above: never
  };
  // Row and column together cover 10 times 9 pairs. The row for STOPPED holds INVALID and
  // STOPPING, for example, so a disconnected sink has to pass through STOPPING to get there. The
  // last row stands for a target past STARTED, which no state may enter.
  for (uint32_t to = 0; to < allowed.size(); ++to) {
    for (uint32_t from = 0; from <= 8; ++from) {
      const bool expected = std::find(allowed[to].begin(), allowed[to].end(),
                                      static_cast<S>(from)) != allowed[to].end();
      EXPECT_EQ(A2dpTransitionAllowed(static_cast<S>(from), static_cast<S>(to)), expected)
          << from << " -> " << to;
    }
  }
}

TEST_F(A2dpSinkTest, RefusedTransitionsChangeNothing) {
  Start();
  plat::debug_output::Capture capture;
  // Staying in the same state is refused without the unknown-state trace; INVALID as a target, two
  // lines on, is refused with it.
  EXPECT_FALSE(sink_->A2dpValidStateTransition(A2DP_STATE_STOPPED));
  EXPECT_FALSE(capture.Contains("Unknown state type"));
  EXPECT_FALSE(sink_->A2dpValidStateTransition(A2DP_STATE_INVALID));
  EXPECT_TRUE(capture.Contains("Unknown state type 0"));
  // STARTED can be entered from STARTING only, so the jump from STOPPED fails with E_INVALIDARG
  // and the state stays as it was.
  EXPECT_EQ(sink_->A2dpSetState(A2DP_STATE_STARTED), plat::E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("Invalid state transition (STOPPED --> STARTED)"));
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_STOPPED);
}

// ---- Following the stream ------------------------------------------------------------------

struct StreamCase {
  const char* name;
  uint32_t rate;
  std::vector<AvdtpState> moves;
  // One entry for each move, so it must be as long as moves. Only the state a move ends in is
  // listed; states passed through on the way are not.
  std::vector<A2dpState> states;  // the A2DP state after each move
  std::vector<uint64_t> events;
  uint32_t playing;  // the sideband player at the end
};

class FollowStream : public A2dpSinkTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(FollowStream, StatesAndEventsKeepInStep) {
  const StreamCase& c = GetParam();
  Start(c.rate);
  // The loop indexes both lists by the same counter, so a case with unequal lists must stop here.
  ASSERT_EQ(c.moves.size(), c.states.size());
  for (size_t i = 0; i < c.moves.size(); ++i) {
    Move(c.moves[i]);
    EXPECT_EQ(sink_->A2dpGetState(), c.states[i]) << "after move " << i;
  }
  // One call at the end collects the events of the whole case, so their order across the moves is
  // checked too.
  EXPECT_EQ(watch_->Settled(), c.events);
  EXPECT_EQ(sink_->Sideband().PlayStatus(), c.playing);
}

constexpr AvdtpState kIdle = AVDTP_STATE_IDLE, kConfigured = AVDTP_STATE_CONFIGURED,
                     kOpen = AVDTP_STATE_OPEN, kStreaming = AVDTP_STATE_STREAMING,
                     kClosed = AVDTP_STATE_CLOSED, kAborting = AVDTP_STATE_ABORTING;

// One stream move can take several A2DP moves: OPEN to STREAMING goes from CONNECTED through
// STARTING to STARTED. A resume publishes started again but not connected, since the sink never
// left the connection. Stopped appears only after a started, so the cases that close or abort
// before streaming lack it. Entering DISCONNECTED publishes no disconnected event; that one
// belongs to the loss of the control channel. At 44,100 Hz the stream starts but the player, fixed
// to 48,000 Hz, stays off.
INSTANTIATE_TEST_SUITE_P(
    Cases, FollowStream,
    ::testing::Values(StreamCase{"start_48k",
                                 48000,
                                 {kConfigured, kOpen, kStreaming},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_STARTED},
                                 {kConnected, kStarted},
                                 1},
                      StreamCase{"start_44k_player_stays_off",
                                 44100,
                                 {kConfigured, kOpen, kStreaming},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_STARTED},
                                 {kConnected, kStarted},
                                 0},
                      StreamCase{"suspend_then_start",
                                 48000,
                                 {kConfigured, kOpen, kStreaming, kOpen, kStreaming},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_STARTED,
                                  A2DP_STATE_CONNECTED, A2DP_STATE_STARTED},
                                 {kConnected, kStarted, kStopped, kStarted},
                                 1},
                      StreamCase{"suspend",
                                 48000,
                                 {kConfigured, kOpen, kStreaming, kOpen},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_STARTED,
                                  A2DP_STATE_CONNECTED},
                                 {kConnected, kStarted, kStopped},
                                 0},
                      StreamCase{"abort_while_streaming",
                                 48000,
                                 {kConfigured, kOpen, kStreaming, kAborting, kIdle},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_STARTED,
                                  A2DP_STATE_STOPPING, A2DP_STATE_STOPPED},
                                 {kConnected, kStarted, kStopped},
                                 0},
                      StreamCase{"close_never_started",
                                 48000,
                                 {kConfigured, kOpen, kClosed, kIdle},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED,
                                  A2DP_STATE_DISCONNECTED, A2DP_STATE_STOPPED},
                                 {kConnected},
                                 0},
                      StreamCase{"close_while_streaming",
                                 48000,
                                 {kConfigured, kOpen, kStreaming, kClosed, kIdle},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_STARTED,
                                  A2DP_STATE_DISCONNECTED, A2DP_STATE_STOPPED},
                                 {kConnected, kStarted, kStopped},
                                 0},
                      StreamCase{"abort_configured",
                                 48000,
                                 {kConfigured, kAborting, kIdle},
                                 {A2DP_STATE_CONNECTING, A2DP_STATE_STOPPING, A2DP_STATE_STOPPED},
                                 {},
                                 0},
                      StreamCase{"abort_idle",
                                 48000,
                                 {kAborting, kIdle},
                                 {A2DP_STATE_STOPPING, A2DP_STATE_STOPPED},
                                 {},
                                 0},
                      StreamCase{
                          "reconnect_after_close",
                          48000,
                          {kConfigured, kOpen, kClosed, kIdle, kConfigured, kOpen, kStreaming},
                          {A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED, A2DP_STATE_DISCONNECTED,
                           A2DP_STATE_STOPPED, A2DP_STATE_CONNECTING, A2DP_STATE_CONNECTED,
                           A2DP_STATE_STARTED},
                          {kConnected, kConnected, kStarted},
                          1}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither a failing sound output nor a bus that refuses events holds the
// stream back; a started stream still ends with its stopped state.
TEST_F(A2dpSinkTest, NoSoundOutputNeverWedgesTheStream) {
  plat::debug_output::Capture capture;
  Start(48000, /*output=*/false);
  MoveAll({kConfigured, kOpen, kStreaming});
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_STARTED);
  EXPECT_TRUE(capture.Contains("Failed to start sound forwarder with status 0x80004005"));
  // Suspending must still end the stream and publish stopped, although the player never played and
  // there is nothing for it to stop.
  Move(kOpen);
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_CONNECTED);
  EXPECT_EQ(watch_->Settled(), (std::vector<uint64_t>{kConnected, kStarted, kStopped}));
}

TEST_F(A2dpSinkTest, RefusedEventsNeverWedgeTheStream) {
  Start();
  EventManager closed;
  // A stopped bus refuses events, which is how SendEvent is made to fail here.
  closed.Stop(0);
  sink_->UseBus(&closed);
  plat::debug_output::Capture capture;
  MoveAll({kConfigured, kOpen, kStreaming});
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_STARTED);
  // The started mark is set even though its event was refused. The later suspend relies on it:
  // without the mark no stopped event would follow.
  EXPECT_TRUE(sink_->StreamStarted());
  EXPECT_EQ(sink_->Sideband().PlayStatus(), 1u);
  EXPECT_TRUE(capture.Contains("Failed to send connected event with status 0x80004005"));
  EXPECT_TRUE(capture.Contains("Failed to send stream started event with status 0x80004005"));

  // The started stream still ends once, and later ones publish again.
  sink_->UseBus(EventManager::Instance());
  Move(kOpen);
  EXPECT_FALSE(sink_->StreamStarted());
  EXPECT_EQ(sink_->Sideband().PlayStatus(), 0u);
  // Connected and started are missing because refused events are not sent again once the bus
  // works. The switch back was also needed because the sink outlives the local bus.
  EXPECT_EQ(watch_->Settled(), std::vector<uint64_t>{kStopped});
}

// ---- The driver's events ----------------------------------------------------------------------

TEST_F(A2dpSinkTest, LossOfTheControlChannelIsPublishedBeforeTheStreamEnds) {
  Start();
  const uint16_t control = OpenChannel(true);
  const uint16_t media = OpenChannel(false);
  MoveAll({kConfigured, kOpen, kStreaming});
  // Takes the start-up events out of the list, so the checks below see only what the channel
  // losses cause.
  EXPECT_EQ(watch_->Settled(), (std::vector<uint64_t>{kConnected, kStarted}));

  // A media channel alone going publishes nothing.
  plat::debug_output::Capture capture;
  Peer().CloseChannel(media);
  // The loss is handled on another thread. Its trace shows that handling has come this far before
  // the bus is checked for silence.
  ASSERT_TRUE(capture.WaitFor("Media channel disconnected"));
  EXPECT_TRUE(watch_->Settled().empty());

  Peer().CloseChannel(control);
  // Both events come from the handler thread, and a sentinel sent too early could overtake them.
  // Settled then checks the order and that there is no third.
  ASSERT_TRUE(watch_->WaitFor(2));
  EXPECT_EQ(watch_->Settled(), (std::vector<uint64_t>{kDisconnected, kStopped}));
  // A2dpGetState waits for the A2DP lock, which the handler holds while it deals with the loss, so
  // this reads the final state and not one on the way.
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_STOPPED);
  EXPECT_EQ(sink_->AvdtpGetState(), AVDTP_STATE_IDLE);
  EXPECT_EQ(sink_->ControlChannelId(), AvdtpProtocol::kNoChannel);
  EXPECT_EQ(sink_->Sideband().PlayStatus(), 0u);
}

// A disconnect naming "no channel" while there is no control channel is
// refused as the driver's read of it is: nothing is published, the channels
// opened afterwards are the sink's as usual, and their loss still is.
TEST_F(A2dpSinkTest, ADisconnectOfNoChannelWithoutAControlChannelPublishesNothing) {
  Start();
  plat::debug_output::Capture capture;
  // With no control channel open, ControlChannelId itself reads kNoChannel, so comparing ids alone
  // would take this event for the loss of the control channel.
  Peer().SendEvent(QEV_L2CAP_EVT_DISCONNECT, AvdtpProtocol::kNoChannel, {});
  ASSERT_TRUE(capture.WaitFor("Invalid channel id 2"));
  const std::vector<uint64_t> settled = watch_->Settled();
  EXPECT_EQ(std::find(settled.begin(), settled.end(), kDisconnected), settled.end());
  EXPECT_FALSE(capture.Contains("Sent a disconnected event"));

  const uint16_t control = OpenChannel(true);
  Peer().CloseChannel(control);
  ASSERT_TRUE(watch_->WaitFor(1));
  // Exactly one event: the refused disconnect left nothing behind, and without a started stream
  // there is no stopped event.
  EXPECT_EQ(watch_->Settled(), std::vector<uint64_t>{kDisconnected});
}

TEST_F(A2dpSinkTest, AudioEventsOfTheDriver) {
  Start();
  plat::debug_output::Capture capture;
  // The stream state sits at offset 8 of a 16-byte packet. Twelve bytes reach past that field but
  // are still refused as malformed, so the full length is required.
  Bytes twelve(12, 0), sixteen(16, 0);
  plat::bytes::StoreLe32(sixteen.data() + 8, AUD_STREAM_STATE_STARTED);
  Peer().SendEvent(QEV_AUD_EVT_STREAM_STATE_CHANGED, 0, twelve);
  EXPECT_TRUE(capture.WaitFor("Event packet is malformed"));
  Peer().SendEvent(QEV_AUD_EVT_STREAM_STATE_CHANGED, 0, sixteen);
  EXPECT_TRUE(capture.WaitFor("Received stream change event [AUD_STREAM_STATE_STARTED]"));
  plat::bytes::StoreLe32(sixteen.data() + 8, AUD_STREAM_STATE_STOPPED);
  Peer().SendEvent(QEV_AUD_EVT_STREAM_STATE_CHANGED, 0, sixteen);
  EXPECT_TRUE(capture.WaitFor("Received stream change event [AUD_STREAM_STATE_STOPPED]"));

  Peer().SendEvent(QEV_AUD_EVT_CONNECT_REQUEST, 0, {0});
  EXPECT_TRUE(capture.WaitFor("Received event [QEV_AUD_EVT_CONNECT_REQUEST]"));
  Peer().SendEvent(QEV_AUD_EVT_DISCONNECT_REQUEST, 0, {});
  EXPECT_TRUE(capture.WaitFor("AVDTP layer control channel disconnected"));
  // An event number the A2DP layer does not handle is passed down to the AVDTP layer, not dropped.
  Peer().SendEvent(9, 0, {});
  EXPECT_TRUE(capture.WaitFor("Unhandled L2CAP event 0x9. Forwarding to AVDTP layer"));
  // None of these events moves the A2DP state; that follows the stream state alone.
  EXPECT_EQ(sink_->A2dpGetState(), A2DP_STATE_STOPPED);
}

// ---- SDK operations
// ------------------------------------------------------------------------------

TEST_F(A2dpSinkTest, DisconnectAbortsAnOpenStreamAndClosesTheChannels) {
  Start();
  plat::debug_output::Capture capture;
  EXPECT_EQ(sink_->A2dpDisconnect(), plat::S_OK);  // no control channel: nothing to do
  EXPECT_EQ(sink_->aborts.load(), 0);

  const uint16_t control = OpenChannel(true);
  const uint16_t media = OpenChannel(false);
  MoveAll({kConfigured});
  // Both channels are closed even though no abort is sent: a configured stream has not been opened
  // yet. An open one, tested below, is aborted first.
  EXPECT_EQ(sink_->A2dpDisconnect(), plat::S_OK);  // configured: no abort
  EXPECT_EQ(sink_->aborts.load(), 0);
  EXPECT_FALSE(Peer().IsChannelOpen(control));
  EXPECT_FALSE(Peer().IsChannelOpen(media));
  sink_->Shutdown();
  sink_.reset();

  // A new sink on the same driver starts with its abort count at 0, so the 1 below comes from the
  // open stream only.
  Start();
  OpenChannel(true);
  OpenChannel(false);
  MoveAll({kConfigured, kOpen});
  EXPECT_EQ(sink_->A2dpDisconnect(), plat::S_OK);
  EXPECT_EQ(sink_->aborts.load(), 1);
}

// A sink that goes without Shutdown (a failed start-up, say) sends the
// driver nothing on its way out: its channels are left to the driver.
TEST_F(A2dpSinkTest, ASinkDestroyedWithoutShutdownSendsNoDeviceControls) {
  Start();
  const uint16_t control = OpenChannel(true);
  const uint16_t media = OpenChannel(false);
  MoveAll({kConfigured});
  // Only the reference is dropped, with no Shutdown before it. TearDown finds a null pointer and
  // skips its own Shutdown.
  sink_.reset();
  // A delivery under way may hold the sink a moment longer, and the thread
  // that lets it go then runs its destruction.
  ASSERT_TRUE(SinksDestroyed());
  EXPECT_TRUE(Peer().IsChannelOpen(control));
  EXPECT_TRUE(Peer().IsChannelOpen(media));
}

// The SDK's device manager reaches the sink through its command interface.
TEST_F(A2dpSinkTest, SdkCommandsReachTheSink) {
  Start();
  std::shared_ptr<Profile> profile = sink_;
  // A cast sideways, from the Profile base to the separate command interface. It works only
  // because the sink derives from both, and gives null for a profile without these commands.
  auto* commands = dynamic_cast<QevSdkA2dpSinkCommands*>(profile.get());
  ASSERT_NE(commands, nullptr);
  EXPECT_EQ(commands->A2dpGetState(), A2DP_STATE_STOPPED);
  MoveAll({kConfigured, kOpen});
  EXPECT_EQ(commands->A2dpGetState(), A2DP_STATE_CONNECTED);
  EXPECT_EQ(commands->A2dpConnect(), plat::S_OK);  // asked for the control channel at start
  EXPECT_EQ(commands->A2dpDisconnect(), plat::S_OK);
}

TEST_F(A2dpSinkTest, UninitialisedLayerRefusesWork) {
  // Constructed but never initialised, so the layer is down from the first call to the last.
  TestSink idle(path_, &recipient_);
  plat::debug_output::Capture capture;
  EXPECT_EQ(idle.A2dpConnect(), plat::E_FAIL);
  EXPECT_EQ(idle.A2dpDisconnect(), plat::E_FAIL);
  EXPECT_EQ(idle.A2dpGetState(), A2DP_STATE_INVALID);
  EXPECT_FALSE(idle.A2dpValidStateTransition(A2DP_STATE_STOPPED));
  EXPECT_FALSE(idle.Initialized());
  // Five calls, four traces: Initialized answers false silently, while the connect, disconnect,
  // state and transition calls each trace the refusal once.
  EXPECT_EQ(capture.Count("A2DP layer is uninitialized"), 4u);
}

// ---- The remote's play status
// ------------------------------------------------------------------------

struct PlayStatusCase {
  const char* name;
  uint32_t playing;
  uint32_t rate;
  uint32_t status;
  // The length of the event's data. A status takes 4 bytes; the case with 3 checks that short data
  // is refused before it is read.
  uint32_t length;
  uint32_t playing_after;
  const char* trace;
};

class PlayStatus : public A2dpSinkTest, public ::testing::WithParamInterface<PlayStatusCase> {};

TEST_P(PlayStatus, StartsAndStopsTheSidebandPlayer) {
  const PlayStatusCase& c = GetParam();
  Start(c.rate);
  // The player is started directly, with the stream still stopped, so the outcome depends on the
  // play status alone.
  if (c.playing != 0) {
    ASSERT_EQ(sink_->Sideband().Play(), 0u);
  }
  Event event(address_, EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, c.length);
  // With fewer than 4 bytes of data, storing the status would write past the end of the event's
  // buffer.
  if (c.length >= 4) plat::bytes::StoreLe32(event.m_pData, c.status);
  plat::debug_output::Capture capture;
  // Called directly rather than through the bus, so the player's state and the traces can be
  // checked as soon as it returns.
  sink_->EventHandler(&event);
  EXPECT_EQ(sink_->Sideband().PlayStatus(), c.playing_after);
  EXPECT_TRUE(capture.Contains(c.trace)) << c.trace;
}

// Status 1 starts the player, 0 and 2 stop it, and 3 or an unknown value such as 7 leaves it as it
// is. The trace tells apart cases that end alike: play at 44,100 Hz and pause while idle both
// report a stream that is not running, but short data is reported by its length.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayStatus,
    ::testing::Values(
        PlayStatusCase{"play_48k", 0, 48000, 1, 4, 1, "Audio stream state started"},
        PlayStatusCase{"play_44k", 0, 44100, 1, 4, 0, "Audio stream is not running"},
        PlayStatusCase{"pause_while_playing", 1, 48000, 2, 4, 0, "Audio stream state stopped"},
        PlayStatusCase{"stop_while_playing", 1, 48000, 0, 4, 0, "Audio stream state stopped"},
        PlayStatusCase{"seek_while_playing", 1, 48000, 3, 4, 1, "No change in audio stream state"},
        PlayStatusCase{"unknown_while_playing", 1, 48000, 7, 4, 1, "Unknown AVRCP play status 0x7"},
        PlayStatusCase{"pause_while_idle", 0, 48000, 2, 4, 0, "Audio stream is not running"},
        PlayStatusCase{"short_data", 0, 48000, 1, 3, 0,
                       "Invalid event data length: 3 (should be 4)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(A2dpSinkTest, PlayStatusArrivesFromTheBusAndOtherEventsAreIgnored) {
  Start();
  plat::debug_output::Capture capture;
  auto other =
      std::make_unique<Event>(address_, EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_AVRCP_CONNECTED, 0);
  ASSERT_TRUE(EventManager::Instance()->SendEvent(std::move(other)));
  auto event = std::make_unique<Event>(address_, EVENT_MAJOR_AVRCPPROFILE,
                                       EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, 4);
  plat::bytes::StoreLe32(event->m_pData, 1);
  ASSERT_TRUE(EventManager::Instance()->SendEvent(std::move(event)));
  // The bus delivers one address's events in order: once this one is
  // handled, so are the two before it.
  auto last = std::make_unique<Event>(address_, EVENT_MAJOR_PROFILE_DEFAULT, 0x1, 0);
  ASSERT_TRUE(EventManager::Instance()->SendEvent(std::move(last)));
  ASSERT_TRUE(capture.WaitFor("Unhandled event: (0x1:0x1)"));
  EXPECT_TRUE(capture.Contains("Audio stream state started"));
  // The connected event and the play status share the AVRCP major, so both are traced as received;
  // only the second acts on the player.
  EXPECT_EQ(capture.Count("Receieved [EVENT_MAJOR_AVRCPPROFILE]"), 2u);
  EXPECT_EQ(sink_->Sideband().PlayStatus(), 1u);

  // The sink's own kind of event is not acted on when it comes in: major 0x20 with minor 0x4, the
  // connected event, ends in the unhandled trace.
  Event a2dp(address_, EVENT_MAJOR_A2DPPROFILE, kConnected, 0);
  sink_->EventHandler(&a2dp);
  EXPECT_TRUE(capture.Contains("Unhandled event: (0x20:0x4)"));
}

// ---- Creation by the PnP manager
// -------------------------------------------------------------------

class SinkParent : public _QevPnPManager::Parent {
 public:
  uint32_t SetProfileMask() override { return 0; }
  uint16_t RoleMask() override { return 0x3; }
  std::atomic<bool>& AllowSinkProfileFlag() override { return allow_; }

 private:
  // AllowSinkProfileFlag gives out a reference to this member, so the parent must live as long as
  // the manager uses it.
  std::atomic<bool> allow_{true};
};

TEST(A2dpSinkRegistration, EveryPhoneOfferingAudioSourceGetsOneSink) {
  namespace peers = plat::bt_peer_interfaces;
  constexpr uint64_t kPhone = 0x0022D0C10001ull;
  // Done before the manager starts, so the class is known when the phone appears.
  RegisterA2dpSinkProfileClass();
  _QevPnPManager manager;
  SinkParent parent;
  ForwardingRecipient recipient(&manager);
  ASSERT_EQ(manager.Initialize(&recipient, &parent), 0u);

  auto phone = peers::PeerInterfaces::Appear({kPhone, u"Phone", {peers::kAudioSource}});
  ASSERT_TRUE(phone);
  // Looked up by the sink's own service class 0x110B, not by the Audio Source class the phone
  // offers. No wait is needed: the sink is there once Appear has returned.
  auto profile = manager.GetProfileInstance(kPhone, Guid::FromShort(0x110B));
  auto* sink = dynamic_cast<A2dpSinkProfile*>(profile.get());
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(sink->Initialized());
  EXPECT_EQ(sink->A2dpGetState(), A2DP_STATE_STOPPED);
  EXPECT_EQ(manager.ProfileCount(), 1u);

  phone->Leave();
  EXPECT_EQ(manager.ProfileCount(), 0u);
  // The manager has let the sink go, but the test's reference keeps the object alive, so it can
  // still be seen that it was shut down.
  EXPECT_FALSE(sink->Initialized());
  profile.reset();
  manager.Shutdown();
  // The registration is not tied to this manager. Left in place, it would make a later manager in
  // the same process create sinks too.
  _QevPnPManager::UnregisterProfileClass(kPnPKindA2dpSink);
}

}  // namespace
