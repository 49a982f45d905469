// The hands-free road's latency over the simulated air, all in this process:
// the service object in the hands-free role under the service dispatcher,
// a phone as an in-memory peer of the air (its own thread answers the
// unit's AT commands as a gateway does), and the real client library over
// the real SDK pipes.
//
//  - BM_BareSocketPingPong: the anchor, one frame written to a message-mode
//    pipe and echoed back, back to back. Its two threads never idle for
//    long, and the scheduler tends to keep them on one core.
//  - BM_PacedPipePingPong: the same round trip as the road's threads meet
//    it: each starts after a pause as long as the rest of a dial, with the
//    two ends on two different cores, so each message wakes a thread on an
//    idle core, as the dial's two hops (client to service, service to
//    phone) mostly do.
//  - BM_DialToAtd: from just before QevProfileHfpDial to the phone's receive
//    path seeing the ATD line. The phone answers OK, the call is active
//    and at once over (+CIEV call 1, then call 0): the dial completes and
//    the next one starts from the idle state.
//  - BM_RingToCallback: from just before the phone sends RING (during one
//    incoming call set-up) to the application's callback getting the ring
//    event (17).
//
// Each reports median_us, p90_us, p99_us and max_us; the two roads also
// report their median and p99 over each anchor's: x_ping_pong,
// x_ping_pong_p99, x_paced_pipe and x_paced_pipe_p99.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/hands_free_state_root.h"
#include "bench/pipe_ping_pong.h"
#include "common/debug_trace.h"
#include "platform/bt/bt.h"
#include "platform/os/bytes.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/service.h"
#include "platform/sim/bt_air.h"
#include "private/protocols/hfp_unit/bt_hfp_unit_test_ag.h"
#include "win_audio/bin/qev_audio_srv/program/default_hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/program/entry.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

#define QEV_CLIENT_SDK_OMIT_CONSTANTS 1
#include "qev_client_sdk.h"

namespace {

using bench::Clock;

constexpr uint64_t kPhone = 0x112233445566ull;
constexpr uint8_t kPhoneChannel = 3;
constexpr uint32_t kBoundMs = 10000;
constexpr int kIterations = 3000;

// Hands-free events the application's callback gets.
constexpr uint32_t kEventRing = 17;
constexpr uint32_t kEventCallSetup = 20;

// The dial and the phone's answer: taken, the call is active, the call is
// over. The call's end (call 0) is what ends the dial here, so the service
// is back in its idle state when the dial completes and the next dial is
// taken at once.
constexpr const char* kNumber = "5551234";
constexpr const char* kAnswerToDial = "\r\nOK\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 2,0\r\n";

// This process reads the directories and traces nowhere; the state root
// comes from the shared helper.
struct BenchDir {
  BenchDir() {
    setenv("QEV_DEBUG_OUTPUT", "none", 1);
    plat::debug_output::Configure("none");
  }
  bench::HandsFreeStateRoot root{"hf-bench"};
};

// What reaches the application's callback: profile events with the time
// the callback got them, and device events.
class ClientEvents {
 public:
  static ClientEvents& Instance() {
    static ClientEvents events;
    return events;
  }
  static void Callback(uint32_t message_id, const void* body) {
    const auto now = Clock::now();
    Instance().Record(message_id, static_cast<const uint8_t*>(body), now);
  }

  // Forgets the profile events seen so far.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Waits (bounded) for a profile event with this indicator since the last
  // Clear; the time the callback got it.
  std::optional<Clock::time_point> WaitFor(uint32_t event) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> at;
    changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] {
      for (const auto& [indicator, time] : events_) {
        if (indicator == event) at = time;
      }
      return at.has_value();
    });
    return at;
  }
  // Waits up to `bound` for any message after the `seen`-th one; the count.
  int WaitForMessage(int seen, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return messages_ > seen; });
    return messages_;
  }

 private:
  void Record(uint32_t id, const uint8_t* body, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
    // Body: u64 address, u32 profile, u32 event, ...
    if (id == QEV_SDK_EVT_PRF_INST_EVT) events_.emplace_back(plat::bytes::LoadLe32(body + 12), at);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, Clock::time_point>> events_;
  int messages_ = 0;
};

// The phone: an in-memory peer with a hands-free gateway record that takes
// the unit's link and answers its commands on a thread of its own. It notes
// when its receive path sees a dial line.
class Phone {
 public:
  Phone() : gateway_(Config()) {}
  ~Phone() { Leave(); }

  bool Join() {
    plat::bt_air::PeerConfig config;
    config.address = kPhone;
    config.name = "Phone";
    config.records = {{plat::Guid::FromShort(0x111F), kPhoneChannel}};
    config.listen = {kPhoneChannel};
    peer_ = plat::bt_air::JoinInMemory(config);
    if (peer_ == nullptr) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  void Leave() {
    stopping_ = true;
    std::shared_ptr<plat::bt_air::Link> link;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      link = link_;
    }
    if (link) link->Close();
    if (thread_.joinable()) thread_.join();
    peer_.reset();
  }

  // Sends unsolicited lines to the unit; false when the link is gone.
  bool Send(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t sent = 0;
    return link_ != nullptr &&
           link_->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sent) == 0;
  }

  // Forgets the dial lines seen so far.
  void ClearDials() {
    std::lock_guard<std::mutex> lock(mutex_);
    dialed_.reset();
  }
  // Waits (bounded) for a dial line since the last ClearDials; the time the
  // receive path had it.
  std::optional<Clock::time_point> WaitForDial() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                      [&] { return dialed_.has_value(); });
    return dialed_;
  }

 private:
  static hfp_test::AgConfig Config() {
    hfp_test::AgConfig config;
    config.features = 545;
    config.replies[std::string("ATD") + kNumber + ";"] = kAnswerToDial;
    return config;
  }

  void Serve() {
    while (!stopping_) {
      std::shared_ptr<plat::bt_air::Link> link;
      if (peer_->Accept(kPhoneChannel, &link, 100) != 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        link_ = link;
      }
      if (stopping_) link->Close();
      Converse(*link);
      std::lock_guard<std::mutex> lock(mutex_);
      link_.reset();
    }
  }

  // Answers the unit's command lines until the link ends.
  void Converse(plat::bt_air::Link& link) {
    uint8_t buffer[512];
    for (;;) {
      size_t received = 0;
      if (link.Receive(buffer, sizeof(buffer), &received, plat::bt_air::kForever) != 0 ||
          received == 0) {
        return;
      }
      const auto at = Clock::now();
      const size_t before = gateway_.commands().size();
      const std::string reply =
          gateway_.Receive(std::string(reinterpret_cast<const char*>(buffer), received));
      bool dialed = false;
      for (size_t i = before; i < gateway_.commands().size(); ++i) {
        dialed |= gateway_.commands()[i].rfind("ATD", 0) == 0;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (dialed) {
        dialed_ = at;
        changed_.notify_all();
      }
      size_t sent = 0;
      if (!reply.empty() &&
          link.Send(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), &sent) != 0) {
        return;
      }
    }
  }

  hfp_test::ScriptedAg gateway_;  // the phone's thread only
  std::shared_ptr<plat::bt_air::Peer> peer_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Guards the link's sends and the fields below.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<plat::bt_air::Link> link_;
  std::optional<Clock::time_point> dialed_;
};

// The service in the hands-free role, the phone, and the application
// connected to the phone's hands-free profile.
class HandsFreeRoad {
 public:
  // The road, set up on first use; null when it could not be (*error says
  // why).
  // Its phone; null, with the benchmark skipped for the reason, when the
  // road could not be set up. The benchmarks run one at a time on the main
  // thread.
  static Phone* PhoneOrSkip(benchmark::State& state) {
    if (road_ == nullptr) {
      road_ = new HandsFreeRoad;  // kept until the process ends
      road_->ready_ = road_->SetUp(&road_->error_);
    }
    if (road_->ready_) return &road_->phone_;
    state.SkipWithError(road_->error_.c_str());
    return nullptr;
  }
  // Ends a road that was set up: the library, the service, the phone.
  static void TearDownIfUsed() {
    if (road_ != nullptr) road_->TearDown();
  }

 private:
  bool SetUp(std::string* error);
  bool WaitForHandsFreeSide();
  bool WaitUntilListed();
  void TearDown();

  static inline HandsFreeRoad* road_ = nullptr;
  Phone phone_;
  std::unique_ptr<QevAudioService> service_;
  std::thread dispatcher_;
  bool initialized_ = false;
  bool ready_ = false;
  std::string error_;
};

bool HandsFreeRoad::SetUp(std::string* error) {
  DebugLevel = 0;
  plat::bt::AddRadio(kEmbeddedDefaultRadio, L"Qev simulated radio");
  if (plat::bt::InstallSdpDevice() != 0) {
    *error = "no SDP driver";
    return false;
  }
  service_ = std::make_unique<QevAudioService>(MakeDefaultHandsFreeSubsystems());
  CServiceBase::s_service = service_.get();
  dispatcher_ = std::thread([] {
    (void)plat::service::StartServiceCtrlDispatcher(kQevServiceName, CServiceBase::ServiceMain);
  });
  if (!plat::service::WaitForState(kQevServiceName, plat::service::SERVICE_RUNNING, kBoundMs) ||
      !WaitForHandsFreeSide()) {
    *error = "the service did not start";
    return false;
  }
  if (!phone_.Join()) {
    *error = "the phone did not join the air";
    return false;
  }
  if (QevProfileInitialize(&ClientEvents::Callback, 5) != QEV_SDK_ERR_NONE) {
    *error = "initialize failed";
    return false;
  }
  initialized_ = true;
  if (!WaitUntilListed()) {
    *error = "the phone's hands-free profile was not offered";
    return false;
  }
  if (QevProfileHfpConnect() != QEV_SDK_ERR_NONE) {
    *error = "connect failed";
    return false;
  }
  return true;
}

// The hands-free side starts on a worker after the service runs; nothing
// signals its end outside the service, so this looks every few
// milliseconds (bounded).
bool HandsFreeRoad::WaitForHandsFreeSide() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!service_->HandsFreeInitialized()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (bounded) until the phone is listed and its hands-free profile is
// reserved; each try after a failed one waits for the next message to the
// application, or a short while.
bool HandsFreeRoad::WaitUntilListed() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  int seen = 0;
  while (Clock::now() < deadline) {
    const QevProfileFilter filter{0, 0, nullptr};
    QevDeviceRecord* records = nullptr;
    uint32_t count = 0;
    bool listed = false;
    if (QevProfileGetDeviceList(0, &filter, &records, &count) == QEV_SDK_ERR_NONE) {
      for (uint32_t i = 0; i < count; ++i) listed |= records[i].address == kPhone;
    }
    if (listed &&
        QevProfileReserveProfile(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE) == QEV_SDK_ERR_NONE) {
      return true;
    }
    seen = ClientEvents::Instance().WaitForMessage(seen, std::chrono::milliseconds(50));
  }
  return false;
}

void HandsFreeRoad::TearDown() {
  if (initialized_) (void)QevProfileUninitialize();
  if (dispatcher_.joinable()) {
    (void)plat::service::SendControl(kQevServiceName, plat::service::SERVICE_CONTROL_STOP);
    dispatcher_.join();
  }
  CServiceBase::s_service = nullptr;
  phone_.Leave();
}

// The anchors of this run, for the roads' ratios.
bench::Latency g_ping_pong;
bench::Latency g_paced_pipe;

// About how long the road's threads idle between two dials: the rest of
// each dial's call (answer, call states, completion) takes about this.
constexpr auto kDialPause = std::chrono::microseconds(500);

void ReportRoad(benchmark::State& state, std::vector<double> samples_us) {
  const bench::Latency road = bench::ReportLatency(state, std::move(samples_us));
  bench::ReportRatios(state, "ping_pong", road, g_ping_pong);
  bench::ReportRatios(state, "paced_pipe", road, g_paced_pipe);
}

void BM_BareSocketPingPong(benchmark::State& state) { g_ping_pong = bench::RunPipePingPong(state); }
BENCHMARK(BM_BareSocketPingPong)->UseRealTime()->Iterations(20000);

void BM_PacedPipePingPong(benchmark::State& state) {
  g_paced_pipe = bench::RunPacedPipePingPong(state, kDialPause);
}
BENCHMARK(BM_PacedPipePingPong)->UseRealTime()->Iterations(kIterations);

void BM_DialToAtd(benchmark::State& state) {
  Phone* phone = HandsFreeRoad::PhoneOrSkip(state);
  if (phone == nullptr) return;
  std::vector<double> samples;
  for (auto _ : state) {
    phone->ClearDials();
    // The dial returns once the phone has answered it and the call is over.
    const auto start = Clock::now();
    const uint32_t result = QevProfileHfpDial(kNumber, 7);
    const std::optional<Clock::time_point> dialed = phone->WaitForDial();
    if (!dialed) {
      state.SkipWithError("the phone saw no dial");
      break;
    }
    if (result != QEV_SDK_ERR_NONE) {
      state.SkipWithError("the dial failed");
      break;
    }
    samples.push_back(bench::Microseconds(*dialed - start));
  }
  ReportRoad(state, std::move(samples));
}
BENCHMARK(BM_DialToAtd)->UseRealTime()->Iterations(kIterations);

void BM_RingToCallback(benchmark::State& state) {
  Phone* phone = HandsFreeRoad::PhoneOrSkip(state);
  if (phone == nullptr) return;
  ClientEvents& events = ClientEvents::Instance();
  // An incoming call rings until the caller gives up.
  events.Clear();
  if (!phone->Send("\r\n+CIEV: 3,1\r\n") || !events.WaitFor(kEventCallSetup)) {
    state.SkipWithError("no incoming call");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    events.Clear();
    const auto start = Clock::now();
    const std::optional<Clock::time_point> rang =
        phone->Send("\r\nRING\r\n") ? events.WaitFor(kEventRing) : std::nullopt;
    if (!rang) {
      state.SkipWithError("no ring reached the application");
      break;
    }
    samples.push_back(bench::Microseconds(*rang - start));
  }
  events.Clear();
  if (!phone->Send("\r\n+CIEV: 3,0\r\n") || !events.WaitFor(kEventCallSetup)) {
    state.SkipWithError("the incoming call did not end");
  }
  ReportRoad(state, std::move(samples));
}
BENCHMARK(BM_RingToCallback)->UseRealTime()->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
  // Both ends read the directories from the environment: fixed first.
  std::optional<BenchDir> dir;
  dir.emplace();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  HandsFreeRoad::TearDownIfUsed();
  dir.reset();
  // The protocol stack's tasks run until the process ends, as in the
  // service program: static objects are not destroyed underneath them.
  std::fflush(nullptr);
  std::_Exit(0);
}
