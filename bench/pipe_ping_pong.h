// What the benchmarks that compare against the bare pipe share: the anchor
// (one frame of a version command written to a message-mode pipe and echoed
// back by a thread on the other end) and the latency counters they report.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sdk_codec.h"
#include "platform/os/pipe.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Microseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

// The sample at `fraction` of the sorted, non-empty samples: the one at
// index floor(fraction * count), so 0.5 is the median (the upper one of an
// even count).
inline double Percentile(const std::vector<double>& sorted, double fraction) {
  const auto index = static_cast<size_t>(std::floor(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, index)];
}

// Sets median_us; with `tails`, p90_us, p99_us and max_us as well. Returns
// the median (0 without samples).
inline double ReportLatency(benchmark::State& state, std::vector<double> samples_us,
                            bool tails = true) {
  if (samples_us.empty()) return 0;
  std::sort(samples_us.begin(), samples_us.end());
  const double median = Percentile(samples_us, 0.5);
  state.counters["median_us"] = median;
  if (tails) {
    state.counters["p90_us"] = Percentile(samples_us, 0.9);
    state.counters["p99_us"] = Percentile(samples_us, 0.99);
    state.counters["max_us"] = samples_us.back();
  }
  return median;
}

// A load on the machine for the run of one benchmark: one busy thread per
// core, at normal priority (the same as the benchmark's own threads), from
// construction to destruction. Without `on` it starts nothing.
class CpuHog {
 public:
  explicit CpuHog(bool on) {
    if (!on) return;
    // One per core this process may run on (a benchmark pinned with taskset
    // loads only its own cores).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cores = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                               ? std::max(1, CPU_COUNT(&allowed))
                               : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spins;
        sink_.fetch_add(spins, std::memory_order_relaxed);
      });
    }
  }
  ~CpuHog() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads_) thread.join();
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// The argument the benchmarks are registered with: 0 quiet, 1 under CpuHog.
inline bool Loaded(const benchmark::State& state) { return state.range(0) != 0; }

// The frame of a version command, as the client library sends it.
inline std::vector<uint8_t> VersionFrame() {
  SdkMessage message;
  SdkCmdGetVersionBody body;
  body.clientVersion = 1;
  QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_GET_VERSION_MSGVER, body, 1);
  proxyMessageType frame;
  QevSdkProxyEncodeMessage(&message, &frame);
  return std::vector<uint8_t>(frame.bytes, frame.bytes + frame.Length());
}

// A connected pair of pipe ends with an echo thread on the server end.
class PipePingPong {
 public:
  ~PipePingPong() {
    if (client_) client_->Shutdown();
    if (echo_.joinable()) echo_.join();
  }

  // Listens at `name` under the runtime directory and connects; false with
  // *error on failure.
  bool Start(const char* name, std::string* error) {
    if (plat::pipe::PipeListener::Create(name, {}, &listener_) != 0) {
      *error = "listen failed";
      return false;
    }
    if (plat::pipe::Connect(name, &client_) != 0 || listener_->Accept(&server_, 5000) != 0) {
      *error = "connect failed";
      return false;
    }
    echo_ = std::thread([this] { Echo(); });
    return true;
  }

  // One frame out and its echo back; false when either fails.
  bool RoundTrip() {
    uint32_t done = 0;
    return client_->Write(frame_.data(), static_cast<uint32_t>(frame_.size()), &done) == 0 &&
           client_->Read(answer_, sizeof(answer_), &done) == 0;
  }

 private:
  void Echo() {
    uint8_t buffer[kSdkFrameSize];
    for (;;) {
      uint32_t read = 0;
      if (server_->Read(buffer, sizeof(buffer), &read) != 0 || read == 0) return;
      uint32_t written = 0;
      if (server_->Write(buffer, read, &written) != 0) return;
    }
  }

  const std::vector<uint8_t> frame_ = VersionFrame();
  uint8_t answer_[kSdkFrameSize];
  std::unique_ptr<plat::pipe::PipeListener> listener_;
  std::unique_ptr<plat::pipe::PipeEnd> client_;
  std::unique_ptr<plat::pipe::PipeEnd> server_;
  std::thread echo_;
};

// The anchor under `state`: a round trip per iteration, reported as
// ReportLatency does. Returns the median (0 when it failed).
inline double RunPipePingPong(benchmark::State& state, bool tails) {
  PipePingPong pipe;
  std::string error;
  if (!pipe.Start("QevBenchPingPong", &error)) {
    state.SkipWithError(error.c_str());
    return 0;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pipe.RoundTrip()) {
      state.SkipWithError("ping-pong failed");
      return 0;
    }
    samples.push_back(Microseconds(Clock::now() - start));
  }
  return ReportLatency(state, std::move(samples), tails);
}

}  // namespace bench
