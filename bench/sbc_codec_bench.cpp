// Encode and decode speed of the driver's SBC codec beside libsbc in the same
// run: mSBC and SBC at 44.1 and 48 kHz in stereo and joint stereo with 4 and
// 8 subbands, on speech-like and music-like input, steady tones at full
// scale, -30 and -60 dB (frames that need few bits, as quiet passages do),
// silence and a sine sweep, through the vector paths (the build's default)
// and through the plain loops.
//
// Each iteration times one chunk of 64 frames of ours and one of libsbc's,
// alternating which goes first, so both see the same machine load. Counters,
// per frame: ours_ns, ours_p90_ns, ours_p99_ns (median and tails over the
// chunks), ref_ns, ref_p90_ns, ref_p99_ns for libsbc, and x_ref = ours_ns /
// ref_ns (below 1: ours is faster). Without libsbc only ours is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/pipe_ping_pong.h"
#include "win_audio/bin/qevhfp/codec/sbc_codec.h"
#include "win_audio/bin/qevhfp/codec/sbc_plain_paths.h"
#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"

#ifdef QEV_BENCH_LIBSBC
#include <sbc/sbc.h>
#endif

namespace {

// Input and output buffers are sized for exactly this many frames, and the timer divides by it, so
// every run must process whole chunks for the per-frame figures to hold.
constexpr int kChunkFrames = 64;

struct Config {
  const char* name;
  bool msbc;
  // These are header codes, not quantities: blocks = (blocksCode + 1) * 4, and subbandsCode 0
  // means 4 subbands, otherwise 8. In the mSBC row only mode and rate shape the input; the frame
  // size there is fixed.
  int freq, blocksCode, subbandsCode, mode, alloc, bitpool;
  double rate;
};

const Config kConfigs[] = {
    {"mSBC", true, 0, 0, 1, qevhfp::kSbcModeMono, 0, 26, 16000.0},
    {"44.1k_stereo_8sb", false, 2, 3, 1, qevhfp::kSbcModeStereo, 0, 53, 44100.0},
    {"44.1k_joint_8sb", false, 2, 3, 1, qevhfp::kSbcModeJointStereo, 0, 53, 44100.0},
    {"48k_stereo_8sb", false, 3, 3, 1, qevhfp::kSbcModeStereo, 0, 51, 48000.0},
    {"48k_joint_8sb", false, 3, 3, 1, qevhfp::kSbcModeJointStereo, 0, 51, 48000.0},
    {"44.1k_stereo_4sb", false, 2, 3, 0, qevhfp::kSbcModeStereo, 0, 31, 44100.0},
    {"44.1k_joint_4sb", false, 2, 3, 0, qevhfp::kSbcModeJointStereo, 0, 31, 44100.0},
    {"48k_stereo_4sb", false, 3, 3, 0, qevhfp::kSbcModeStereo, 0, 29, 48000.0},
    {"48k_joint_4sb", false, 3, 3, 0, qevhfp::kSbcModeJointStereo, 0, 29, 48000.0},
};

int Channels(const Config& c) { return c.mode == qevhfp::kSbcModeMono ? 1 : 2; }

// Counts samples over both channels. For 44.1k_stereo_8sb that is 8 subbands * 16 blocks * 2
// channels = 256. mSBC needs its own case because its 15 blocks have no code: the row's values
// would give 32 instead of 120.
int SamplesPerFrame(const Config& c) {
  return c.msbc ? 120 : (c.subbandsCode ? 8 : 4) * (c.blocksCode + 1) * 4 * Channels(c);
}

enum class Signal { kSpeech, kMusic, kTones, kTonesMinus30, kTonesMinus60, kSilence, kSweep };

const struct {
  Signal signal;
  const char* name;
} kSignals[] = {
    {Signal::kSpeech, "speech"},
    {Signal::kMusic, "music"},
    {Signal::kTones, "tones"},
    {Signal::kTonesMinus30, "tones_-30dB"},
    {Signal::kTonesMinus60, "tones_-60dB"},
    {Signal::kSilence, "silence"},
    {Signal::kSweep, "sweep"},
};

std::vector<int16_t> Input(const Config& c, Signal signal) {
  namespace ts = qevhfp::test_signals;
  // Per channel, unlike SamplesPerFrame: 256 / 2 * 64 = 8192 for 8-subband stereo, so the
  // interleaved vector holds 16384 values, exactly one chunk.
  const int samples = SamplesPerFrame(c) / Channels(c) * kChunkFrames;
  const int channels = Channels(c);
  switch (signal) {
    case Signal::kSpeech: return ts::SpeechLike(samples, channels, c.rate, 20000.0);
    case Signal::kMusic: return ts::MusicLike(samples, channels, c.rate, 20000.0);
    case Signal::kTones: return ts::SteadyTones(samples, channels, c.rate, 32000.0);
    // 30 dB below the 32000 of kTones: 32000 / 10^(30/20) is about 1012. The -60 dB case divides
    // by 1000, giving 32.
    case Signal::kTonesMinus30: return ts::SteadyTones(samples, channels, c.rate, 1012.0);
    case Signal::kTonesMinus60: return ts::SteadyTones(samples, channels, c.rate, 32.0);
    case Signal::kSilence: return std::vector<int16_t>(static_cast<size_t>(samples * channels));
    case Signal::kSweep: return ts::Sweep(samples, channels, c.rate, 20000.0);
  }
  return {};
}

// The values go in by position, with bitpool, mode and alloc ahead of the three codes, which is
// not the order of Config.
sbc_plain::StreamConfig StreamConfigOf(const Config& c) {
  return {c.msbc, c.bitpool, c.mode, c.alloc, c.freq, c.blocksCode, c.subbandsCode};
}

// Our encoder (vector paths), kept across chunks.
struct OurEncoder {
  qevhfp::SbcEncoder enc;
  // The step through interleaved PCM, so it counts both channels. The mSBC set-up leaves this
  // default in place; the other one is handed its address.
  int32_t samplesPerFrame = 120;
  explicit OurEncoder(const Config& c) {
    if (c.msbc) {
      qevhfp::SbcEncoderConfigureMsbc(&enc);
    } else {
      qevhfp::SbcEncoderConfigure(&enc, &samplesPerFrame, c.bitpool, c.mode, c.alloc, c.freq,
                                  c.blocksCode, c.subbandsCode);
    }
  }
  // Encodes every whole frame of pcm into out (room for them all); returns
  // the bytes written.
  size_t Encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& out) {
    size_t written = 0;
    // A tail shorter than one frame is left unencoded.
    for (size_t pos = 0; pos + static_cast<size_t>(samplesPerFrame) <= pcm.size();
         pos += static_cast<size_t>(samplesPerFrame)) {
      written += static_cast<size_t>(qevhfp::SbcEncoderEncode(
          &enc, pcm.data() + pos, out.data() + written, out.size() - written));
    }
    return written;
  }
  std::vector<uint8_t> Stream(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> out(pcm.size() / static_cast<size_t>(samplesPerFrame) *
                             qevhfp::kSbcMaxFrameBytes);
    // Encode runs while out still has its worst-case size; only then is the buffer cut to the
    // bytes written, so that the decoders see no padding.
    out.resize(Encode(pcm, out));
    return out;
  }
};

#ifdef QEV_BENCH_LIBSBC
struct RefCodec {
  sbc_t sbc{};
  explicit RefCodec(const Config& c) {
    if (c.msbc) {
      sbc_init_msbc(&sbc, 0);
    } else {
      // Initialising resets the struct to defaults, so the stream's parameters have to be assigned
      // after it.
      sbc_init(&sbc, 0);
      sbc.frequency = static_cast<uint8_t>(c.freq);
      sbc.blocks = static_cast<uint8_t>(c.blocksCode);
      sbc.subbands = static_cast<uint8_t>(c.subbandsCode);
      sbc.mode = static_cast<uint8_t>(c.mode);
      sbc.allocation = static_cast<uint8_t>(c.alloc);
      sbc.bitpool = static_cast<uint8_t>(c.bitpool);
    }
    // Set after either initialiser, which would otherwise overwrite it; it fixes the byte order of
    // the PCM that libsbc reads and writes.
    sbc.endian = SBC_LE;
  }
  ~RefCodec() { sbc_finish(&sbc); }
  // sbc_finish frees what the struct owns, so a copy would free it twice.
  RefCodec(const RefCodec&) = delete;
  RefCodec& operator=(const RefCodec&) = delete;
};
#endif

// Times `ours` and (with libsbc) `ref`, each one chunk, once per iteration,
// and reports the per-frame counters.
void TimeSideBySide(benchmark::State& state, const std::function<void()>& ours,
                    const std::function<void()>& ref) {
  std::vector<double> oursNs;
  std::vector<double> refNs;
  bool oursFirst = true;
  auto time = [](const std::function<void()>& f, std::vector<double>& into) {
    const auto start = bench::Clock::now();
    f();
    // One sample is the mean over a chunk, so the p90 and p99 counters describe slow chunks, not
    // single slow frames.
    into.push_back(std::chrono::duration<double, std::nano>(bench::Clock::now() - start).count() /
                   kChunkFrames);
  };
  for (auto _ : state) {
    // With both codecs the order runs ours, ref, then ref, ours, and so on. With an empty ref this
    // line fires on every pass and the two below never do, so ours is still timed once per
    // iteration.
    if (oursFirst || !ref) time(ours, oursNs);
    if (ref) time(ref, refNs);
    if (!oursFirst && ref) time(ours, oursNs);
    oursFirst = !oursFirst;
  }
  auto report = [&](std::vector<double>& samples, const std::string& prefix) {
    std::sort(samples.begin(), samples.end());
    state.counters[prefix + "_ns"] = bench::Percentile(samples, 0.5);
    state.counters[prefix + "_p90_ns"] = bench::Percentile(samples, 0.9);
    state.counters[prefix + "_p99_ns"] = bench::Percentile(samples, 0.99);
  };
  if (oursNs.empty()) return;
  report(oursNs, "ours");
  // Without reference samples the ratio below would have no divisor, so the ref counters and x_ref
  // are left out.
  if (refNs.empty()) return;
  report(refNs, "ref");
  // Reads back the medians stored by the two report calls, so it must follow both. Medians of 300
  // and 400 ns give 0.75.
  state.counters["x_ref"] = state.counters["ours_ns"].value / state.counters["ref_ns"].value;
}

void Encode(benchmark::State& state, const Config& c, Signal signal, bool plain) {
  const auto pcm = Input(c, signal);
  OurEncoder enc(c);
  std::vector<uint8_t> out(qevhfp::kSbcMaxFrameBytes * kChunkFrames);
  // The closures capture locals by reference; this is sound because TimeSideBySide finishes with
  // them before this function returns.
  std::function<void()> ours;
  if (plain) {
    ours = [&] { benchmark::DoNotOptimize(sbc_plain::Encode(StreamConfigOf(c), pcm)); };
  } else {
    // The encoder's state carries over from one chunk to the next, although the same input is
    // replayed each time.
    ours = [&] { benchmark::DoNotOptimize(enc.Encode(pcm, out)); };
  }
  // Stays empty in a build without libsbc, which TimeSideBySide takes as nothing to compare with.
  std::function<void()> ref;
#ifdef QEV_BENCH_LIBSBC
  RefCodec lib(c);
  std::vector<uint8_t> refOut(qevhfp::kSbcMaxFrameBytes * kChunkFrames);
  const size_t codesize = sbc_get_codesize(&lib.sbc);
  ref = [&] {
    size_t in = 0;
    // A byte offset into refOut; inside this lambda it hides the outer vector of the same name.
    size_t out = 0;
    // libsbc counts input in bytes, hence two per sample.
    while (in + codesize <= pcm.size() * 2) {
      ssize_t written = 0;
      const ssize_t used = sbc_encode(&lib.sbc, reinterpret_cast<const uint8_t*>(pcm.data()) + in,
                                      codesize, refOut.data() + out, refOut.size() - out, &written);
      // Zero would repeat the loop forever, and a negative error code would become a huge offset
      // in the cast below.
      if (used <= 0) break;
      in += static_cast<size_t>(used);
      out += static_cast<size_t>(written);
    }
    benchmark::DoNotOptimize(refOut.data());
  };
#endif
  TimeSideBySide(state, ours, ref);
}

void Decode(benchmark::State& state, const Config& c, Signal signal, bool plain) {
  OurEncoder enc(c);
  // Encoded once, before any timing, and by our encoder in every variant, so both decoders read
  // identical bytes.
  const auto stream = enc.Stream(Input(c, signal));
  const int frameBytes = qevhfp::SbcEncoderFrameLength(&enc.enc);
  // Both decode loops advance by this fixed length, which relies on all frames of the stream being
  // equally long.
  const size_t step = static_cast<size_t>(frameBytes);
  qevhfp::SbcDecoder dec;
  qevhfp::SbcDecoderReset(&dec, c.msbc ? 1 : 0);
  std::vector<int16_t> pcm(static_cast<size_t>(SamplesPerFrame(c)) * kChunkFrames);
  std::function<void()> ours;
  if (plain) {
    ours = [&] { benchmark::DoNotOptimize(sbc_plain::Decode(c.msbc, stream, frameBytes)); };
  } else {
    ours = [&] {
      size_t at = 0;
      // Each chunk restarts at the first frame without a decoder reset, so that frame is decoded
      // with the state left by the last one.
      for (size_t pos = 0; pos + step <= stream.size(); pos += step) {
        at += static_cast<size_t>(qevhfp::SbcDecoderDecode(&dec, stream.data() + pos, step,
                                                           pcm.data() + at, pcm.size() - at));
      }
      benchmark::DoNotOptimize(pcm.data());
    };
  }
  std::function<void()> ref;
#ifdef QEV_BENCH_LIBSBC
  RefCodec lib(c);
  std::vector<int16_t> refPcm(pcm.size());
  ref = [&] {
    size_t at = 0;
    for (size_t pos = 0; pos + step <= stream.size(); pos += step) {
      size_t written = 0;
      // libsbc takes the room left and reports its output in bytes, while at counts samples: hence
      // the doubling here and the halving below.
      sbc_decode(&lib.sbc, stream.data() + pos, step, refPcm.data() + at, (refPcm.size() - at) * 2,
                 &written);
      at += written / 2;
    }
    benchmark::DoNotOptimize(refPcm.data());
  };
#endif
  TimeSideBySide(state, ours, ref);
}

// The initialiser runs before main, which registers the benchmarks in time for the library to run
// them; the bool itself carries nothing. 9 configurations * 2 paths * 7 signals * 2 directions
// make 252 entries, with names such as Encode/mSBC/speech/vector.
const bool kRegistered = [] {
  for (const Config& c : kConfigs) {
    for (bool plain : {false, true}) {
      for (const auto& sig : kSignals) {
        const Signal signal = sig.signal;
        const std::string suffix =
            std::string(c.name) + "/" + sig.name + (plain ? "/plain" : "/vector");
        // Captured by value because the body runs long after these loop variables are gone. The
        // fixed 400 iterations give each percentile the same number of chunks to draw on, about
        // four of them beyond p99.
        benchmark::RegisterBenchmark(("Encode/" + suffix).c_str(), [c, signal,
                                                                    plain](benchmark::State& s) {
          Encode(s, c, signal, plain);
        })->Iterations(400);
        benchmark::RegisterBenchmark(("Decode/" + suffix).c_str(), [c, signal,
                                                                    plain](benchmark::State& s) {
          Decode(s, c, signal, plain);
        })->Iterations(400);
      }
    }
  }
  return true;
}();

}  // namespace
