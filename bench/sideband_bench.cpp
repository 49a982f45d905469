// Cost of the sideband sound path (48 kHz stereo, 16-bit) against the
// real-time budget.
//
// MemcpyAnchor: a bare memcpy of one packet into a 65,536-byte ring at a
// running offset, the floor any copy of the same bytes stands on.
// FillAndDrain: one packet of 20 ms (3,840 bytes) through
// SoundForwarder::FillBufferWithSound, and the playback buffer's pump moving
// the same 20 ms on into its (null) output: what the sideband path itself
// costs per packet once the driver has delivered it.
// ThroughReader: the whole path as the service runs it: the simulated driver
// completes a pending sideband read, the reader thread copies the packet in
// and issues its read again (the cost of the device-I/O stand-in included).
//
// Counters: p50_ns, p90_ns, p99_ns per packet; budget_pct, the mean as a
// percentage of the 20 ms of sound a packet carries (the goal is below 2 %
// of one core); cpu_pct (ThroughReader), the process's CPU time over the
// audio time moved, every thread counted; allocs_per_packet, operator new
// calls per packet.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/debug_trace.h"
#include "platform/audio/audio.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_profile_driver.h"
#include "win_audio/bin/qev_audio_srv/a2dp/sound_forwarder.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; GCC takes the
// pair for a mismatch once they are inlined into the same function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPacket = 3840;  // 20 ms at 192,000 bytes a second
constexpr double kPacketNs = 20e6;
const std::wstring kClass = L"{0000110a-0000-1000-8000-00805f9b34fb}";

std::vector<uint8_t> Sound(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31);
  return b;
}

// Per-packet times, kept without allocating inside the timed loop.
class Samples {
 public:
  Samples() { ns_.reserve(1 << 22); }
  void Add(Clock::duration d) {
    if (ns_.size() < ns_.capacity())
      ns_.push_back(std::chrono::duration<double, std::nano>(d).count());
  }
  void Report(benchmark::State& state, uint64_t allocations) {
    if (ns_.empty()) return;
    std::sort(ns_.begin(), ns_.end());
    auto at = [&](double q) { return ns_[static_cast<size_t>(q * (ns_.size() - 1))]; };
    double sum = 0;
    for (double v : ns_) sum += v;
    state.counters["p50_ns"] = at(0.5);
    state.counters["p90_ns"] = at(0.9);
    state.counters["p99_ns"] = at(0.99);
    state.counters["budget_pct"] = sum / static_cast<double>(ns_.size()) / kPacketNs * 100.0;
    state.counters["allocs_per_packet"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
  }

 private:
  std::vector<double> ns_;
};

// Playing, with the play cursor 45 ms in: the packets then go in ahead of it
// at the rate it plays, and none waits or is dropped.
void StartPlaying(SoundForwarder& forwarder, plat::ManualClock& clock) {
  forwarder.Play();
  clock.Advance(std::chrono::milliseconds(45));
  forwarder.Buffer()->Pump();
}

void BM_MemcpyAnchor(benchmark::State& state) {
  std::vector<uint8_t> ring(SoundForwarder::kBufferSize);
  const std::vector<uint8_t> packet = Sound(kPacket);
  uint32_t offset = 0;
  Samples samples;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    const uint32_t first = std::min<uint32_t>(kPacket, SoundForwarder::kBufferSize - offset);
    std::memcpy(ring.data() + offset, packet.data(), first);
    std::memcpy(ring.data(), packet.data() + first, kPacket - first);
    offset = (offset + kPacket) % SoundForwarder::kBufferSize;
    benchmark::ClobberMemory();
    samples.Add(Clock::now() - start);
  }
  samples.Report(state, g_allocations.load() - before);
}
BENCHMARK(BM_MemcpyAnchor);

void BM_FillAndDrain(benchmark::State& state) {
  plat::ManualClock clock;
  SoundForwarder::Output output;
  output.clock = &clock;
  output.open = [](std::unique_ptr<plat::audio::Sink>* sink) {
    *sink = std::make_unique<plat::audio::NullSink>();
    return 0u;
  };
  auto device = plat::bt_profile_driver::AddProfileInterface(
      kClass, L"\\\\?\\bthenum#sideband-bench#fill", 1, u"Phone");
  plat::devio::Handle handle = 0;
  plat::devio::CreateFile(L"\\\\?\\bthenum#sideband-bench#fill", 0xC0000000u, 3, true, &handle);
  SoundForwarder forwarder(output);
  forwarder.Initialize(handle, 1);
  StartPlaying(forwarder, clock);
  const std::vector<uint8_t> packet = Sound(kPacket);
  Samples samples;
  uint64_t dropped = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    const uint32_t offset = forwarder.WriteOffset();
    clock.Advance(std::chrono::milliseconds(20));
    forwarder.Buffer()->Pump();
    benchmark::DoNotOptimize(forwarder.FillBufferWithSound(packet.data(), kPacket));
    dropped += forwarder.WriteOffset() == offset ? 1 : 0;
    samples.Add(Clock::now() - start);
  }
  samples.Report(state, g_allocations.load() - before);
  state.counters["dropped"] = static_cast<double>(dropped);
  forwarder.Shutdown();
  plat::devio::CloseHandle(handle);
  plat::devio::RemoveInterface(L"\\\\?\\bthenum#sideband-bench#fill");
}
BENCHMARK(BM_FillAndDrain);

double ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_ThroughReader(benchmark::State& state) {
  plat::ManualClock clock;
  SoundForwarder::Output output;
  output.clock = &clock;
  output.open = [](std::unique_ptr<plat::audio::Sink>* sink) {
    *sink = std::make_unique<plat::audio::NullSink>();
    return 0u;
  };
  const std::wstring path = L"\\\\?\\bthenum#sideband-bench#reader";
  auto device = plat::bt_profile_driver::AddProfileInterface(kClass, path, 2, u"Phone");
  plat::devio::Handle handle = 0;
  plat::devio::CreateFile(path, 0xC0000000u, 3, true, &handle);
  SoundForwarder forwarder(output);
  forwarder.Initialize(handle, 2);
  StartPlaying(forwarder, clock);
  auto& peer = device->Peer();
  peer.WaitPendingSidebandReads(SoundForwarder::kPendingReads);
  std::vector<uint8_t> packet(8 + kPacket);
  packet[0] = 0;  // sound
  packet[4] = static_cast<uint8_t>(kPacket & 0xFF);
  packet[5] = static_cast<uint8_t>(kPacket >> 8);
  Samples samples;
  uint64_t dropped = 0;
  const uint64_t before = g_allocations.load();
  const double cpu_before = ProcessCpuNs();
  for (auto _ : state) {
    const auto start = Clock::now();
    const uint32_t offset = forwarder.WriteOffset();
    clock.Advance(std::chrono::milliseconds(20));
    forwarder.Buffer()->Pump();
    peer.SendSidebandPacket(packet);
    peer.WaitPendingSidebandReads(SoundForwarder::kPendingReads);
    dropped += forwarder.WriteOffset() == offset ? 1 : 0;
    samples.Add(Clock::now() - start);
  }
  const double cpu = ProcessCpuNs() - cpu_before;
  samples.Report(state, g_allocations.load() - before);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["cpu_pct"] = cpu / (static_cast<double>(state.iterations()) * kPacketNs) * 100.0;
  forwarder.Shutdown();
  plat::devio::CloseHandle(handle);
  plat::devio::RemoveInterface(path);
}
BENCHMARK(BM_ThroughReader)->UseRealTime();

// Production traces print nothing unless the settings raise the level.
const bool g_quiet = [] {
  DebugLevel = 0;
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
