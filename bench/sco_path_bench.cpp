// Speed and quality of the wide-band voice packet path beside the mSBC codec
// alone, in the same run.
//
// Speed, per 7.5 ms frame (120 samples at 16 kHz), on speech-like input:
//   SendPath      encode and frame into link packets (60 or 20 bytes)
//   ReceivePath   check, reassemble, decode and conceal, with 0 % and 10 %
//                 of the packets damaged, packets of 60 or 20 bytes
//   CodecAlone    encode, decode, and both, of the same frames, no framing
// Counters: ns_per_frame and rt_pct, the share of one core the path takes
// in real time (100 x ns per frame / 7.5 ms). The goal is send + receive
// under 1 %.
//
// Quality: the round trip (send path, then receive path) against the input,
// SNR in dB at the best delay (0..400 samples), with 0 % and 10 % of the
// packets damaged, beside the codec alone (encode then decode).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "win_audio/bin/qevhfp/codec/sbc_codec.h"
#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

namespace {

using qev::hfp::HfpScoPacketPath;
constexpr int kFrameSamples = 120;
constexpr int kFrames = 800;  // 6 s of speech
constexpr double kFrameSeconds = 7.5e-3;

const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> pcm =
      qevhfp::test_signals::SpeechLike(kFrames * kFrameSamples, 1, 16000.0, 12000.0);
  return pcm;
}

// One received packet record per sent packet; every `damage_every`th (from
// the fifth on) has a bad status, as a link reports a damaged packet.
std::vector<std::vector<uint8_t>> SentPackets(uint16_t link_length, int damage_every) {
  HfpScoPacketPath sender;
  sender.link_packet_length = link_length;
  qev::hfp::HfpSetBand(&sender, true, 1, true);
  std::vector<std::vector<uint8_t>> records;
  const std::vector<int16_t>& pcm = Speech();
  int frame = 0;
  for (;;) {
    uint8_t packet[qev::hfp::kHfpSendPacketBytes];
    bool used = false;
    const int16_t* source = frame < kFrames ? pcm.data() + frame * kFrameSamples : nullptr;
    if (qev::hfp::HfpBuildSendPacketFromPcm(&sender, source, packet, &used) != 0) break;
    frame += used ? 1 : 0;
    std::vector<uint8_t> record(packet, packet + qev::hfp::kHfpReceivedPacketBytes);
    const size_t n = records.size();
    if (damage_every > 0 && n >= 4 && n % static_cast<size_t>(damage_every) == 0) {
      record[qev::hfp::kPacketStatus] = 1;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<int16_t> Receive(const std::vector<std::vector<uint8_t>>& records) {
  HfpScoPacketPath receiver;
  qev::hfp::HfpSetBand(&receiver, true, 1, true);
  std::vector<int16_t> out;
  for (const auto& record : records) {
    int16_t pcm[kFrameSamples];
    const uint32_t n = qev::hfp::HfpReceivePacketToPcm(&receiver, record.data(), pcm);
    out.insert(out.end(), pcm, pcm + n / 2);
  }
  return out;
}

// Per-frame time and its share of real time, from the loop's own clock.
class FrameClock {
 public:
  FrameClock() : start_(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state, int64_t frames) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double per_frame = frames > 0 ? seconds / static_cast<double>(frames) : 0;
    state.counters["ns_per_frame"] = per_frame * 1e9;
    state.counters["rt_pct"] = 100.0 * per_frame / kFrameSeconds;
    state.SetItemsProcessed(frames);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

void SendPath(benchmark::State& state) {
  const uint16_t link_length = static_cast<uint16_t>(state.range(0));
  HfpScoPacketPath sender;
  sender.link_packet_length = link_length;
  qev::hfp::HfpSetBand(&sender, true, 1, true);
  const std::vector<int16_t>& pcm = Speech();
  int64_t frames = 0;
  const FrameClock clock;
  int frame = 0;
  for (auto _ : state) {
    uint8_t packet[qev::hfp::kHfpSendPacketBytes];
    bool used = false;
    // Packets until one frame's PCM was taken.
    do {
      qev::hfp::HfpBuildSendPacketFromPcm(&sender, pcm.data() + frame * kFrameSamples, packet,
                                          &used);
      benchmark::DoNotOptimize(packet);
    } while (!used);
    frame = (frame + 1) % kFrames;
    ++frames;
  }
  clock.Report(state, frames);
}
BENCHMARK(SendPath)->Arg(60)->Arg(20)->ArgName("link");

void ReceivePath(benchmark::State& state) {
  const auto records =
      SentPackets(static_cast<uint16_t>(state.range(0)), static_cast<int>(state.range(1)));
  HfpScoPacketPath receiver;
  qev::hfp::HfpSetBand(&receiver, true, 1, true);
  int64_t frames = 0;
  const FrameClock clock;
  size_t at = 0;
  for (auto _ : state) {
    int16_t pcm[kFrameSamples];
    // Packets until one frame of PCM came out (decoded or concealed).
    uint32_t n = 0;
    do {
      n = qev::hfp::HfpReceivePacketToPcm(&receiver, records[at].data(), pcm);
      benchmark::DoNotOptimize(pcm);
      if (++at == records.size()) {
        at = 0;
        qev::hfp::HfpSetBand(&receiver, true, 1, false);
      }
    } while (n == 0);
    ++frames;
  }
  clock.Report(state, frames);
}
BENCHMARK(ReceivePath)
    ->Args({60, 0})
    ->Args({60, 10})
    ->Args({20, 0})
    ->ArgNames({"link", "damage_1_in"});

// The codec alone: 0 encode, 1 decode, 2 both.
void CodecAlone(benchmark::State& state) {
  const int64_t which = state.range(0);
  qevhfp::SbcEncoder encoder;
  qevhfp::SbcEncoderConfigureMsbc(&encoder);
  qevhfp::SbcDecoder decoder;
  qevhfp::SbcDecoderReset(&decoder, 1);
  const std::vector<int16_t>& pcm = Speech();
  std::vector<uint8_t> encoded(static_cast<size_t>(kFrames) * qevhfp::kMsbcFrameBytes);
  for (int k = 0; k < kFrames; ++k) {
    qevhfp::SbcEncoderEncode(&encoder, pcm.data() + k * kFrameSamples,
                             encoded.data() + k * qevhfp::kMsbcFrameBytes, qevhfp::kMsbcFrameBytes);
  }
  int64_t frames = 0;
  const FrameClock clock;
  int frame = 0;
  for (auto _ : state) {
    uint8_t* bytes = encoded.data() + frame * qevhfp::kMsbcFrameBytes;
    int16_t out[kFrameSamples];
    if (which != 1) {
      qevhfp::SbcEncoderEncode(&encoder, pcm.data() + frame * kFrameSamples, bytes,
                               qevhfp::kMsbcFrameBytes);
    }
    if (which != 0) {
      qevhfp::SbcDecoderDecode(&decoder, bytes, qevhfp::kMsbcFrameBytes, out, kFrameSamples);
    }
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(bytes);
    frame = (frame + 1) % kFrames;
    ++frames;
  }
  clock.Report(state, frames);
}
BENCHMARK(CodecAlone)->Arg(0)->Arg(1)->Arg(2)->ArgName("encode0_decode1_both2");

// One run of each round trip; the SNRs as counters.
void Quality(benchmark::State& state) {
  const std::vector<int16_t>& input = Speech();
  double path_clean = 0, path_loss = 0, codec = 0;
  for (auto _ : state) {
    path_clean = qevhfp::test_signals::BestSnr(input, Receive(SentPackets(60, 0)), 1, 400);
    path_loss = qevhfp::test_signals::BestSnr(input, Receive(SentPackets(60, 10)), 1, 400);
    qevhfp::SbcEncoder encoder;
    qevhfp::SbcEncoderConfigureMsbc(&encoder);
    qevhfp::SbcDecoder decoder;
    qevhfp::SbcDecoderReset(&decoder, 1);
    std::vector<int16_t> out(input.size());
    for (int k = 0; k < kFrames; ++k) {
      uint8_t encoded[qevhfp::kMsbcFrameBytes];
      qevhfp::SbcEncoderEncode(&encoder, input.data() + k * kFrameSamples, encoded,
                               sizeof(encoded));
      qevhfp::SbcDecoderDecode(&decoder, encoded, sizeof(encoded), out.data() + k * kFrameSamples,
                               kFrameSamples);
    }
    codec = qevhfp::test_signals::BestSnr(input, out, 1, 400);
  }
  state.counters["snr_codec_db"] = codec;
  state.counters["snr_path_db"] = path_clean;
  state.counters["snr_path_10pct_loss_db"] = path_loss;
}
BENCHMARK(Quality)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
