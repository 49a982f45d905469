// mSBC encode and decode speed of the driver's codec beside libsbc, one
// frame (120 samples, 57 bytes) per iteration. Items per second = frames/s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "win_audio/bin/qevhfp/sbc_codec.h"

#ifdef QEV_BENCH_LIBSBC
#include <sbc/sbc.h>
#endif

namespace {

constexpr int kFrames = 64;

std::vector<int16_t> Speech() {
  std::vector<int16_t> pcm(120 * kFrames);
  for (size_t n = 0; n < pcm.size(); ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    pcm[n] = static_cast<int16_t>(6000.0 * std::sin(2 * M_PI * 180.0 * t) +
                                  2500.0 * std::sin(2 * M_PI * 730.0 * t) +
                                  900.0 * std::sin(2 * M_PI * 2400.0 * t));
  }
  return pcm;
}

std::vector<uint8_t> EncodedFrames(const std::vector<int16_t>& pcm) {
  qevhfp::SbcEncoder enc;
  qevhfp::SbcEncoderConfigureMsbc(&enc);
  std::vector<uint8_t> frames(57 * kFrames);
  for (int i = 0; i < kFrames; ++i)
    qevhfp::SbcEncoderEncode(&enc, pcm.data() + 120 * i, frames.data() + 57 * i, 57);
  return frames;
}

void BM_MsbcEncode_Ours(benchmark::State& state) {
  const auto pcm = Speech();
  qevhfp::SbcEncoder enc;
  qevhfp::SbcEncoderConfigureMsbc(&enc);
  uint8_t frame[57];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qevhfp::SbcEncoderEncode(&enc, pcm.data() + 120 * i, frame, sizeof(frame)));
    benchmark::DoNotOptimize(frame);
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsbcEncode_Ours);

void BM_MsbcDecode_Ours(benchmark::State& state) {
  const auto frames = EncodedFrames(Speech());
  qevhfp::SbcDecoder dec;
  qevhfp::SbcDecoderReset(&dec, 1);
  int16_t pcm[120];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qevhfp::SbcDecoderDecode(&dec, frames.data() + 57 * i, 57, pcm, 120));
    benchmark::DoNotOptimize(pcm);
    i = (i + 1) % kFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsbcDecode_Ours);

#ifdef QEV_BENCH_LIBSBC
void BM_MsbcEncode_Libsbc(benchmark::State& state) {
  const auto pcm = Speech();
  sbc_t sbc;
  sbc_init_msbc(&sbc, 0);
  sbc.endian = SBC_LE;
  uint8_t frame[64];
  int i = 0;
  for (auto _ : state) {
    ssize_t written = 0;
    benchmark::DoNotOptimize(
        sbc_encode(&sbc, pcm.data() + 120 * i, 240, frame, sizeof(frame), &written));
    benchmark::DoNotOptimize(frame);
    i = (i + 1) % kFrames;
  }
  sbc_finish(&sbc);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsbcEncode_Libsbc);

void BM_MsbcDecode_Libsbc(benchmark::State& state) {
  const auto frames = EncodedFrames(Speech());
  sbc_t sbc;
  sbc_init_msbc(&sbc, 0);
  sbc.endian = SBC_LE;
  int16_t pcm[120];
  int i = 0;
  for (auto _ : state) {
    size_t written = 0;
    benchmark::DoNotOptimize(
        sbc_decode(&sbc, frames.data() + 57 * i, 57, pcm, sizeof(pcm), &written));
    benchmark::DoNotOptimize(pcm);
    i = (i + 1) % kFrames;
  }
  sbc_finish(&sbc);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsbcDecode_Libsbc);
#endif

}  // namespace
