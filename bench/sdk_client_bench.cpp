// The client library against the service's real SDK pipes server in this
// process, beside two bare anchors:
//  - BM_BareSocketPingPong: one frame of a version command written to a
//    message-mode pipe and echoed back by a thread on the other end (two
//    hand-offs);
//  - BM_BareThreeHandOffs: the same, with the echo read by a reader thread
//    that wakes the caller, the three hand-offs that a library call keeps
//    (the server's reader, the client's reader, the caller);
// and the two roads:
//  - BM_LibraryVersionCommand: one synchronous command, from the export call
//    to its return (QevProfileVersion: command out, response back);
//  - BM_ServiceEventToCallback: a device event, from just before the server
//    sends it to the application's callback getting it.
// Each runs quiet (/0) and with the machine loaded (/1) by bench::CpuHog:
// one busy thread per core at normal priority, started and stopped by the
// benchmark. Each reports median_us, p90_us, p99_us and max_us; the two
// roads also report their median and p99 over each anchor's in the same
// conditions: x_ping_pong, x_ping_pong_p99, x_bare_chain and
// x_bare_chain_p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/pipe_ping_pong.h"
#include "bench/sdk_bench_dir.h"
#include "common/debug_trace.h"
#include "platform/os/pipe.h"

// The library's half needs the service's pipes server in the build.
#if __has_include("win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h")
#define QEV_BENCH_HAS_SDK_SERVER 1
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"
#endif

#define QEV_CLIENT_SDK_OMIT_CONSTANTS 1
#include "qev_client_sdk.h"

namespace {

using bench::Clock;

// The anchors of this run, quiet [0] and loaded [1], for the roads' ratios.
bench::Latency g_ping_pong[2];
bench::Latency g_bare_chain[2];

constexpr int kIterations = 20000;

void ReportRoad(benchmark::State& state, std::vector<double> samples_us) {
  const bench::Latency road = bench::ReportLatency(state, std::move(samples_us));
  const int load = bench::Loaded(state) ? 1 : 0;
  bench::ReportRatios(state, "ping_pong", road, g_ping_pong[load]);
  bench::ReportRatios(state, "bare_chain", road, g_bare_chain[load]);
}

void BM_BareSocketPingPong(benchmark::State& state) {
  bench::SdkBenchDir();
  DebugLevel = 0;
  const bench::CpuHog hog(bench::Loaded(state));
  g_ping_pong[bench::Loaded(state) ? 1 : 0] = bench::RunPipePingPong(state);
}
BENCHMARK(BM_BareSocketPingPong)->UseRealTime()->Iterations(kIterations)->Arg(0)->Arg(1);

// The three hand-offs of a library call, with nothing of the library or the
// server on them: the caller writes a frame to the pipe, a thread at the
// other end echoes it, a reader thread at the caller's end reads the echo
// and wakes the caller through a condition variable.
class BareChain {
 public:
  ~BareChain() {
    pipe_.Stop();
    if (reader_.joinable()) reader_.join();
  }

  bool Start(std::string* error) {
    if (!pipe_.Start("QevBenchBareChain", error)) return false;
    reader_ = std::thread([this] {
      while (pipe_.Receive()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++echoed_;
        }
        echoed_changed_.notify_one();
      }
    });
    return true;
  }

  // One frame out, and the caller woken by the reader for its echo; false
  // when the write fails or no echo comes (bounded).
  bool Call() {
    if (!pipe_.Send()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    ++sent_;
    return echoed_changed_.wait_for(lock, std::chrono::seconds(10),
                                    [this] { return echoed_ == sent_; });
  }

 private:
  bench::PipePingPong pipe_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable echoed_changed_;
  uint64_t sent_ = 0;    // the caller's only
  uint64_t echoed_ = 0;  // under mutex_
};

void BM_BareThreeHandOffs(benchmark::State& state) {
  bench::SdkBenchDir();
  BareChain chain;
  std::string error;
  if (!chain.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const bench::CpuHog hog(bench::Loaded(state));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!chain.Call()) {
      state.SkipWithError("no echo");
      return;
    }
    samples.push_back(bench::Microseconds(Clock::now() - start));
  }
  g_bare_chain[bench::Loaded(state) ? 1 : 0] = bench::ReportLatency(state, std::move(samples));
}
BENCHMARK(BM_BareThreeHandOffs)->UseRealTime()->Iterations(kIterations)->Arg(0)->Arg(1);

#ifdef QEV_BENCH_HAS_SDK_SERVER
class AcceptTimeout : public QevSdkTimeoutTarget {
 public:
  uint32_t SetTimeout(uint32_t) override { return 0; }
};

// What reaches the application's callback: the count of device events and
// the time the callback got the last one.
class ClientEvents {
 public:
  static ClientEvents& Instance() {
    static ClientEvents events;
    return events;
  }
  static void Callback(uint32_t message_id, const void*) {
    if (message_id != QEV_SDK_EVT_DEV_EVT) return;
    const auto now = Clock::now();
    ClientEvents& events = Instance();
    {
      std::lock_guard<std::mutex> lock(events.mutex_);
      ++events.count_;
      events.last_ = now;
    }
    events.changed_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits (bounded) for the event after the `seen`-th; the time the
  // callback got it.
  std::optional<Clock::time_point> WaitFor(int seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > seen; })) {
      return std::nullopt;
    }
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  Clock::time_point last_;
};

// The service's pipes server in this process and the client library
// connected to it, for the run of one benchmark.
class LibraryRoad {
 public:
  explicit LibraryRoad(benchmark::State& state) {
    bench::SdkBenchDir();
    DebugLevel = 0;
    QevSdkSetTimeoutTarget(QevSdkNonOwning(&timeout_));
    QevSdkInstallCommandHandlers();
    server_ = QevSdkPipesServer::GetGlobal();
    if (server_ == nullptr) {
      state.SkipWithError("server failed");
      return;
    }
    if (QevProfileInitialize(&ClientEvents::Callback, 10) != QEV_SDK_ERR_NONE) {
      state.SkipWithError("initialize failed");
      server_ = nullptr;
    }
  }
  ~LibraryRoad() {
    if (server_ != nullptr) QevProfileUninitialize();
    QevSdkPipesServer::CloseDownServer();
    QevSdkSetTimeoutTarget(nullptr);
  }
  LibraryRoad(const LibraryRoad&) = delete;
  LibraryRoad& operator=(const LibraryRoad&) = delete;

  // Null when the set-up failed (the benchmark is then skipped).
  QevSdkPipesServer* server() const { return server_; }

 private:
  AcceptTimeout timeout_;
  QevSdkPipesServer* server_ = nullptr;
};

void BM_LibraryVersionCommand(benchmark::State& state) {
  LibraryRoad road(state);
  if (road.server() == nullptr) return;
  const bench::CpuHog hog(bench::Loaded(state));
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
  ReportRoad(state, std::move(samples));
}
BENCHMARK(BM_LibraryVersionCommand)->UseRealTime()->Iterations(kIterations)->Arg(0)->Arg(1);

// The frame of a device event (a device added) as the service sends it.
std::vector<uint8_t> DeviceEventFrame() {
  SdkMessage message;
  SdkEvtDevEvtBody body;
  body.EvtCode = 1;
  body.DevUid = 0x112233445566ull;
  QevSdkMsgEncodeBody(&message, QEV_SDK_EVT_DEV_EVT, body, 0);
  proxyMessageType frame;
  QevSdkProxyEncodeMessage(&message, &frame);
  return std::vector<uint8_t>(frame.bytes, frame.bytes + frame.Length());
}

void BM_ServiceEventToCallback(benchmark::State& state) {
  LibraryRoad road(state);
  if (road.server() == nullptr) return;
  const std::vector<uint8_t> frame = DeviceEventFrame();
  ClientEvents& events = ClientEvents::Instance();
  const bench::CpuHog hog(bench::Loaded(state));
  std::vector<double> samples;
  for (auto _ : state) {
    const int seen = events.Count();
    const auto start = Clock::now();
    const bool sent =
        road.server()->SendFrame(frame.data(), static_cast<uint32_t>(frame.size()), 0);
    const std::optional<Clock::time_point> got = sent ? events.WaitFor(seen) : std::nullopt;
    if (!got) {
      state.SkipWithError("no event reached the callback");
      break;
    }
    samples.push_back(bench::Microseconds(*got - start));
  }
  ReportRoad(state, std::move(samples));
}
BENCHMARK(BM_ServiceEventToCallback)->UseRealTime()->Iterations(kIterations)->Arg(0)->Arg(1);
#endif

}  // namespace
