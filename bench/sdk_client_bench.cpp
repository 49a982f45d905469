// One synchronous command through the client library, from the export call
// to its return, against the service's real SDK pipes server in this
// process (QevProfileVersion: command out, response back), beside the bare
// anchor: one frame of the same size written to a message-mode pipe and
// echoed back by a thread on the other end. Both report the median
// round trip in microseconds (median_us).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/pipe_ping_pong.h"
#include "common/debug_trace.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"

// The library's half needs the service's pipes server in the build.
#if __has_include("win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h")
#define QEV_BENCH_HAS_SDK_SERVER 1
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_seams.h"
#endif

#define QEV_CLIENT_SDK_OMIT_CONSTANTS 1
#include "qev_client_sdk.h"

namespace {

using bench::Clock;

// The runtime directory of both ends, fixed before either looks at it (the
// library reads it from the environment).
struct BenchDir {
  BenchDir() {
    char pattern[] = "/tmp/qev-sdk-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
    setenv("QEV_RUNTIME_DIR", (path + "/run").c_str(), 1);
    setenv("QEV_DEBUG_OUTPUT", "none", 1);
    plat::debug_output::Configure("none");
  }
  ~BenchDir() {
    if (!path.empty()) plat::paths::RemoveTree(path);
  }
  std::string path;
};

const std::string& RuntimeDir() {
  static const BenchDir dir;
  return dir.path;
}

void BM_BareSocketPingPong(benchmark::State& state) {
  RuntimeDir();
  DebugLevel = 0;
  (void)bench::RunPipePingPong(state, false);
}
BENCHMARK(BM_BareSocketPingPong)->UseRealTime();

#ifdef QEV_BENCH_HAS_SDK_SERVER
class AcceptTimeout : public QevSdkTimeoutTarget {
 public:
  uint32_t SetTimeout(uint32_t) override { return 0; }
};

void NoEvents(uint32_t, const void*) {}

void BM_LibraryVersionCommand(benchmark::State& state) {
  RuntimeDir();
  DebugLevel = 0;
  static AcceptTimeout timeout;
  QevSdkSetTimeoutTarget(QevSdkNonOwning(&timeout));
  if (QevSdkPipesServer::GetGlobal() == nullptr) {
    state.SkipWithError("server failed");
    return;
  }
  if (QevProfileInitialize(&NoEvents, 10) != QEV_SDK_ERR_NONE) {
    state.SkipWithError("initialize failed");
    QevSdkPipesServer::CloseDownServer();
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    uint32_t server_version = 0;
    const auto start = Clock::now();
    const uint32_t result = QevProfileVersion(1, &server_version);
    samples.push_back(bench::Microseconds(Clock::now() - start));
    if (result != QEV_SDK_ERR_NONE || server_version != 1) {
      state.SkipWithError("version failed");
      break;
    }
  }
  QevProfileUninitialize();
  QevSdkPipesServer::CloseDownServer();
  QevSdkSetTimeoutTarget(nullptr);
  bench::ReportLatency(state, std::move(samples), false);
}
BENCHMARK(BM_LibraryVersionCommand)->UseRealTime();
#endif

}  // namespace
