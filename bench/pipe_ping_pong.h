// What the benchmarks that compare against the bare pipe share: the anchor
// (one frame of a version command written to a message-mode pipe and echoed
// back by a thread on the other end), its paced form, and the latency
// counters and ratios they report.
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

// A road's or an anchor's median and p99 in this run (0 without samples).
struct Latency {
  double median_us = 0;
  double p99_us = 0;
};

// Sets median_us, p90_us, p99_us and max_us; returns the median and p99.
inline Latency ReportLatency(benchmark::State& state, std::vector<double> samples_us) {
  if (samples_us.empty()) return {};
  std::sort(samples_us.begin(), samples_us.end());
  const Latency latency{Percentile(samples_us, 0.5), Percentile(samples_us, 0.99)};
  state.counters["median_us"] = latency.median_us;
  state.counters["p90_us"] = Percentile(samples_us, 0.9);
  state.counters["p99_us"] = latency.p99_us;
  state.counters["max_us"] = samples_us.back();
  return latency;
}

// Sets x_<name> and x_<name>_p99: the road's median and p99 over the
// anchor's, when the anchor ran in this process.
inline void ReportRatios(benchmark::State& state, const std::string& name, const Latency& road,
                         const Latency& anchor) {
  if (anchor.median_us > 0) state.counters["x_" + name] = road.median_us / anchor.median_us;
  if (anchor.p99_us > 0) state.counters["x_" + name + "_p99"] = road.p99_us / anchor.p99_us;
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
  ~PipePingPong() { Stop(); }

  // Listens at `name` under the runtime directory and connects; false with
  // *error on failure. The echo thread runs where the calling thread may.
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

  // Ends the client's end (a Receive waiting on it returns false) and the
  // echo thread.
  void Stop() {
    if (client_) client_->Shutdown();
    if (echo_.joinable()) echo_.join();
  }

  // One frame out and its echo back; false when either fails.
  bool RoundTrip() { return Send() && Receive(); }
  // The two halves, for a road whose echo another thread takes.
  bool Send() {
    uint32_t done = 0;
    return client_->Write(frame_.data(), static_cast<uint32_t>(frame_.size()), &done) == 0;
  }
  bool Receive() {
    uint32_t done = 0;
    return client_->Read(answer_, sizeof(answer_), &done) == 0 && done != 0;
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

// Round trips of a started pipe under `state`, each `pause` after the
// previous one ended, reported as ReportLatency does.
inline Latency RunRoundTrips(benchmark::State& state, PipePingPong& pipe,
                             std::chrono::microseconds pause) {
  std::vector<double> samples;
  for (auto _ : state) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const auto start = Clock::now();
    if (!pipe.RoundTrip()) {
      state.SkipWithError("ping-pong failed");
      return {};
    }
    samples.push_back(Microseconds(Clock::now() - start));
  }
  return ReportLatency(state, std::move(samples));
}

// The anchor under `state`: a round trip per iteration, back to back.
inline Latency RunPipePingPong(benchmark::State& state) {
  PipePingPong pipe;
  std::string error;
  if (!pipe.Start("QevBenchPingPong", &error)) {
    state.SkipWithError(error.c_str());
    return {};
  }
  return RunRoundTrips(state, pipe, std::chrono::microseconds(0));
}

// The calling thread's cores, kept while it is pinned and given back at the
// end.
class PinnedThread {
 public:
  PinnedThread() { saved_ = sched_getaffinity(0, sizeof(allowed_), &allowed_) == 0; }
  ~PinnedThread() {
    if (saved_) (void)sched_setaffinity(0, sizeof(allowed_), &allowed_);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  // The n-th core (from 0) the thread may run on; -1 when there are fewer.
  int AllowedCore(int n) const {
    if (!saved_) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed_) && n-- == 0) return cpu;
    }
    return -1;
  }
  // Runs the calling thread (and the threads it starts) on `cpu` only.
  bool PinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
  }

 private:
  cpu_set_t allowed_;
  bool saved_ = false;
};

// The anchor as two threads that idle between messages meet it: each round
// trip starts `pause` after the previous one ended, and the two ends run on
// two different cores, so each message wakes a thread on a core of its own.
// Needs two cores.
inline Latency RunPacedPipePingPong(benchmark::State& state, std::chrono::microseconds pause) {
  PinnedThread pinned;
  const int near = pinned.AllowedCore(0);
  const int far = pinned.AllowedCore(1);
  if (far < 0) {
    state.SkipWithError("needs two cores");
    return {};
  }
  PipePingPong pipe;
  std::string error;
  // The echo thread starts on the far core, the caller stays on the near one.
  if (!pinned.PinTo(far) || !pipe.Start("QevBenchPacedPingPong", &error) || !pinned.PinTo(near)) {
    state.SkipWithError(error.empty() ? "pinning failed" : error.c_str());
    return {};
  }
  return RunRoundTrips(state, pipe, pause);
}

}  // namespace bench
