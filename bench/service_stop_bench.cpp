// How long the service program takes to stop (SIGTERM to its exit), as a
// person stops it, with an application of the real client library connected.
//
//  - BM_StopIdle: the anchor. The service runs in the hands-free role with a
//    phone's hands-free profile reserved, no link up.
//  - BM_StopDuringSetUp: the same, but the application's connect waits: the
//    phone (peer_sim, another process) has taken the link and the
//    service-level connection, then leaves the profile's first follow-up
//    query unanswered; the application set the largest request time-out
//    (4,294,967 s), so a stop that waited for the request would never end
//    within the bench's bound.
//
// Each reports median_us, p90_us, p99_us and max_us of the stop; the set-up
// road also its median and p99 over the anchor's (x_idle, x_idle_p99).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/hands_free_state_root.h"
#include "bench/pipe_ping_pong.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tools/peer_sim/peer_process.h"
#include "tools/qev_settings/settings_tool.h"
#include "tools/testing/child_process.h"

namespace {

using bench::Clock;

constexpr const char* kReady = "-QevAudioService::InitializeHFP: ";
constexpr uint64_t kPhone = 0x112233445566ull;
constexpr int kRuns = 12;

// This run's state root (hands-free role) and runtime directory; the
// service traces the lines this bench waits for.
struct StopBenchDir {
  StopBenchDir() {
    const char* const settings[] = {"qev_settings", "DebugLevel=4"};
    std::ostringstream out, err;
    auto store = plat::registry::Store::AtDirectory(root.Root());
    path_ok = !root.path().empty() && RunSettingsTool(2, settings, *store, out, err) == 0;
  }
  bench::HandsFreeStateRoot root{"stop-bench"};
  bool path_ok = false;
};

StopBenchDir& Dir() {
  static StopBenchDir dir;
  return dir;
}

// One run: the service started, the phone joined and its profile reserved;
// with `connecting`, the application's connect waiting in the set-up. The
// stop's duration in microseconds, or a negative value when a step failed.
double OneStop(bool connecting) {
  if (!Dir().path_ok) return -1;
  const std::string root = Dir().root.Root();
  const std::string run = Dir().root.path() + "/run";
  plat::paths::RemoveTree(run);
  auto service = std::make_unique<qev_testing::ChildProcess>(
      QEV_SRV_PROGRAM, std::vector<std::string>{},
      qev_testing::EnvironmentWith(
          {"QEV_ROOT=" + root, "QEV_RUNTIME_DIR=" + run, "QEV_DEBUG_OUTPUT=stderr"}));
  if (!service->started() || !service->WaitForOutput(kReady)) return -1;
  std::string script = qev_testing::ServiceLevelConnection();
  script = script.substr(0, script.rfind("expect AT+CIND?"));
  script = "timeout 30000\n" + script + "expect AT+CIND?\\r\nexpect-closed\n";
  const std::string script_path = Dir().root.path() + "/phone.txt";
  std::ofstream(script_path) << script;
  peer_sim_testing::PeerProcess phone(
      QEV_PEER_SIM_PROGRAM, script_path,
      {"--address", "11:22:33:44:55:66", "--name", "Phone", "--record", "111F=3", "--listen", "3"});
  qev_testing::Events::Instance().Clear();
  if (QevProfileInitialize(&qev_testing::Events::Callback, 4294967) != QEV_SDK_ERR_NONE ||
      !qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE)) {
    (void)QevProfileUninitialize();
    return -1;
  }
  std::thread connect;
  if (connecting) {
    connect = std::thread([] { (void)QevProfileHfpConnect(); });
    if (!service->WaitForOutput("-> HFP_STATE_OPERATION (0x3)")) {
      service.reset();  // killed
      connect.join();
      (void)QevProfileUninitialize();
      return -1;
    }
  }
  const auto start = Clock::now();
  const bool signalled = service->Signal(SIGTERM);
  const int status = signalled ? service->Wait() : -1;
  const double took = bench::Microseconds(Clock::now() - start);
  if (connect.joinable()) connect.join();
  (void)QevProfileUninitialize();
  phone.Terminate();
  (void)phone.Wait();
  return status == 0 ? took : -1;
}

bench::Latency g_idle;

bench::Latency RunStops(benchmark::State& state, bool connecting) {
  std::vector<double> samples_us;
  for (auto _ : state) {
    const double took = OneStop(connecting);
    if (took < 0) {
      state.SkipWithError("a run failed (service, phone or library)");
      return {};
    }
    samples_us.push_back(took);
  }
  return bench::ReportLatency(state, std::move(samples_us));
}

void BM_StopIdle(benchmark::State& state) { g_idle = RunStops(state, false); }
BENCHMARK(BM_StopIdle)->UseRealTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

void BM_StopDuringSetUp(benchmark::State& state) {
  const bench::Latency road = RunStops(state, true);
  bench::ReportRatios(state, "idle", road, g_idle);
}
BENCHMARK(BM_StopDuringSetUp)->UseRealTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);

}  // namespace
