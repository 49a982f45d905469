// Cost of the voice path's stream-buffer copies against the real-time budget.
//
// Copy/<remedy>: one copy of a 7.5 ms frame through StreamBufferCopy with the
// buffer held at the fill level that selects the remedy (plain, stretch,
// conceal, compress), plus the small ring operation that puts the level back.
// ServicePass: the buffer work of one device for 10 ms of wide-band audio:
// the render stream's copy in, the send path's frames out, the receive path's
// frames in and the capture stream's copy out.
//
// Counters: per_copy_ns (mean per copy or pass) and budget_pct, that time as
// a percentage of the audio it moves (7.5 ms or 10 ms of one core); the goal
// is below 1 % per device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"

namespace {

using qev::hfp::HfpStreamBuffer;
using Clock = std::chrono::steady_clock;

struct Remedy {
  const char* name;
  bool wide;
  uint32_t selector;
  uint32_t kind;
  bool conceal;
  uint32_t level;  // ring bytes before each copy
};

// 7.5 ms: 120 samples at 16 kHz, 60 at 8 kHz.
uint32_t FrameBytes(bool wide) { return wide ? 240 : 120; }

const Remedy kRemedies[] = {
    {"PlainInWide", true, 0, 2, true, 960},     {"PlainOutWide", true, 0, 1, true, 960},
    {"CompressInWide", true, 0, 2, true, 1500}, {"CompressOutWide", true, 2, 1, true, 1500},
    {"StretchInNarrow", false, 0, 0, false, 0}, {"StretchOutNarrow", false, 0, 3, false, 100},
    {"ConcealInWide", true, 0, 0, true, 0},     {"ConcealOutWide", true, 0, 3, true, 0},
};

void Report(benchmark::State& state, Clock::duration spent, double audio_ms) {
  const double per = std::chrono::duration<double, std::nano>(spent).count() /
                     static_cast<double>(state.iterations());
  state.counters["per_copy_ns"] = per;
  state.counters["budget_pct"] = per / (audio_ms * 1e6) * 100.0;
}

void BM_Copy(benchmark::State& state) {
  const Remedy& r = kRemedies[state.range(0)];
  state.SetLabel(r.name);
  qev::hfp::g_copy_policy = r.selector;
  HfpStreamBuffer buffer;
  qev::hfp::StreamBufferAllocate(&buffer);
  buffer.plc.enabled = r.conceal ? 1 : 0;
  const uint32_t bytes = FrameBytes(r.wide);
  std::vector<int16_t> data(bytes / 2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>((i * 97) % 4000 - 2000);
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    qev::hfp::RingBufferReset(&buffer.ring);
    qev::hfp::RingBufferWriteLocked(&buffer.ring, nullptr, static_cast<int32_t>(r.level));
    benchmark::DoNotOptimize(
        qev::hfp::StreamBufferCopy(&buffer, data.data(), bytes, r.wide, r.kind));
    spent += Clock::now() - start;
  }
  Report(state, spent, 7.5);
  qev::hfp::RingBufferFree(&buffer.ring);
  qev::hfp::g_copy_policy = 0;
}
BENCHMARK(BM_Copy)->DenseRange(0, sizeof(kRemedies) / sizeof(kRemedies[0]) - 1);

void BM_ServicePass(benchmark::State& state) {
  qev::hfp::g_copy_policy = 0;
  HfpStreamBuffer capture, render;
  qev::hfp::StreamBufferAllocate(&capture);
  qev::hfp::StreamBufferAllocate(&render);
  std::vector<int16_t> stream(160), frame(120);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<int16_t>(i * 31);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>(i * 17);
  qev::hfp::RingBufferWriteLocked(&capture.ring, nullptr, 960);
  qev::hfp::RingBufferWriteLocked(&render.ring, nullptr, 960);
  Clock::duration spent{};
  int pass = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // 10 ms: 320 bytes each way on the endpoint side; on the air side 4 mSBC
    // frames of 7.5 ms every 30 ms, alternating 1 and 2 frames per pass.
    const int frames = (pass++ % 3 == 0) ? 2 : 1;
    qev::hfp::StreamBufferCopy(&render, stream.data(), 320, true, 2);
    for (int f = 0; f < frames; ++f) {
      qev::hfp::StreamBufferCopy(&render, frame.data(), 240, true, 3);
      qev::hfp::StreamBufferCopy(&capture, frame.data(), 240, true, 0);
    }
    qev::hfp::StreamBufferCopy(&capture, stream.data(), 320, true, 1);
    spent += Clock::now() - start;
  }
  Report(state, spent, 10.0);
  qev::hfp::RingBufferFree(&capture.ring);
  qev::hfp::RingBufferFree(&render.ring);
}
BENCHMARK(BM_ServicePass);

}  // namespace

BENCHMARK_MAIN();
