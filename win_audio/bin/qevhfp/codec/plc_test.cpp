/*
 * Checks the concealment at two levels. The first tests drive single functions and short loss
 * patterns on synthetic tones, and compare samples, gains and counters with values worked out from
 * the parameter tables. The last one runs coded speech-like audio through the mSBC encoder and
 * decoder, drops frames and compares signal-to-noise ratios. Most tests reset a PlcState, fill its
 * history with good frames, then lose one or more and look at both the output and the state left
 * behind. The trace sink and g_lines are global, so the dump test clears both when it is done.
 */
#include "win_audio/bin/qevhfp/codec/plc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win_audio/bin/qevhfp/codec/sbc_codec.h"
#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"

namespace qevhfp {
namespace {

// These repeat the frame sizes in kPlcParameters and must follow any change there.
constexpr int kWideFs = 120;
constexpr int kNarrowFs = 30;

// A 200 Hz tone at 16 kHz (period 80 samples) or 8 kHz (period 40).
void Tone(int16_t* out, int count, long start, double period, double amplitude = 8000.0) {
  // The phase depends on start + i, so frames made with consecutive start values join into one
  // unbroken tone.
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(amplitude *
                                  std::sin(2 * M_PI * static_cast<double>(start + i) / period));
  }
}

double SnrDb(const int16_t* ref, const int16_t* x, int n) {
  double sig = 0;
  double err = 0;
  for (int i = 0; i < n; ++i) {
    sig += static_cast<double>(ref[i]) * ref[i];
    err += (static_cast<double>(ref[i]) - x[i]) * (static_cast<double>(ref[i]) - x[i]);
  }
  // Identical signals would divide by zero, so they count as 200 dB.
  return err == 0 ? 200.0 : 10 * std::log10(sig / err);
}

// Feeds `frames` good frames of the tone; returns the next sample index.
long FeedTone(PlcState* st, int band, int frames, long start = 0, double period = 0) {
  const int fs = band == kPlcWideBand ? kWideFs : kNarrowFs;
  // A period of 0 selects 200 Hz at the band's sampling rate.
  if (period == 0) period = band == kPlcWideBand ? 80.0 : 40.0;
  int16_t f[kWideFs];
  for (int k = 0; k < frames; ++k) {
    Tone(f, fs, start, period);
    // The output is thrown away; the call is made for the history it leaves behind.
    PlcGoodFrame(st, f, band);
    start += fs;
  }
  return start;
}

TEST(Plc, ResetSetsTheDocumentedFields) {
  PlcState st;
  // Filled with a nonzero pattern so that the zeros checked below can only come from the reset.
  std::memset(&st, 0x5A, sizeof(st));
  st.testLossInterval = 7;
  PlcReset(&st, 1, false, 1);
  EXPECT_EQ(st.testLossInterval, 7u);
  EXPECT_EQ(st.enabled, 1u);
  EXPECT_EQ(st.gain, 512u);
  EXPECT_EQ(st.rampMode, 0u);
  EXPECT_EQ(st.qualityCounter, 512u);
  EXPECT_EQ(st.gainRampEnabled, 1);
  EXPECT_EQ(st.firstFrameRule, 1);
  EXPECT_EQ(st.firstFrameDone, 1);
  EXPECT_EQ(st.frameRepeat, 0);
  EXPECT_EQ(st.badFramesInRow, 0);
  EXPECT_EQ(st.history[100], 0);
  PlcReset(&st, 2, true, 0);
  EXPECT_EQ(st.enabled, 0u);
  EXPECT_EQ(st.testLossInterval, 0u);
  EXPECT_EQ(st.gainRampEnabled, 0);
}

TEST(Plc, DisabledStateLeavesAudioUntouched) {
  for (int band : {kPlcNarrowBand, kPlcWideBand}) {
    PlcState st;
    PlcReset(&st, 0, true, 1);
    const int fs = band == kPlcWideBand ? kWideFs : kNarrowFs;
    int16_t out[kWideFs];
    // All 120 samples are filled even for narrow band, so a write past the 30-sample frame would
    // show as well.
    for (auto& v : out) v = 1234;
    EXPECT_EQ(PlcBadFrame(&st, out, band), fs * 2);
    for (int16_t v : out) EXPECT_EQ(v, 1234);
    int16_t frame[kWideFs];
    Tone(frame, kWideFs, 0, 80.0);
    int16_t copy[kWideFs];
    std::memcpy(copy, frame, sizeof(frame));
    PlcGoodFrame(&st, frame, band);
    EXPECT_EQ(0, std::memcmp(copy, frame, sizeof(frame)));
    EXPECT_EQ(st.badFrameCalls, 1u);
    EXPECT_EQ(st.goodFrames, 1u);
  }
}

TEST(Plc, CrossCorrelationAndAmplitudeMatch) {
  int16_t a[64];
  int16_t b[64];
  int16_t z[64] = {};
  Tone(a, 64, 0, 80.0);
  // Correlation ignores scale, so half the level with inverted sign still gives -1; the integer
  // division rounds a little, hence the wider tolerance.
  for (int i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(-a[i] / 2);
  EXPECT_NEAR(PlcCrossCorrelation(a, a, kPlcWideBand), 1.0f, 1e-5f);
  EXPECT_NEAR(PlcCrossCorrelation(a, b, kPlcWideBand), -1.0f, 1e-3f);
  EXPECT_EQ(PlcCrossCorrelation(a, z, kPlcWideBand), 0.0f);
  EXPECT_EQ(PlcCrossCorrelation(z, z, kPlcWideBand), 0.0f);

  PlcState st;
  PlcReset(&st, 1, true, 1);
  // Recent frame loud, candidate quiet: limited to 1.2; the reverse to 0.75.
  for (int i = 0; i < 120; ++i) st.history[376 - 120 + i] = 10000;
  // The candidate at lag 0 covers samples 0..119 and the recent frame 256..375, so they can be set
  // apart. The ratios are 10000 / 100 = 100, 10000 / 30000 = 0.33 and 10000 / 11000 = 0.91; only
  // the last is inside the limits.
  for (int i = 0; i < 120; ++i) st.history[i] = 100;
  EXPECT_FLOAT_EQ(PlcAmplitudeMatch(&st, 0, kPlcWideBand), 1.2f);
  for (int i = 0; i < 120; ++i) st.history[i] = 30000;
  EXPECT_FLOAT_EQ(PlcAmplitudeMatch(&st, 0, kPlcWideBand), 0.75f);
  for (int i = 0; i < 120; ++i) st.history[i] = 11000;
  EXPECT_NEAR(PlcAmplitudeMatch(&st, 0, kPlcWideBand), 10000.0f / 11000.0f, 1e-4f);
}

TEST(Plc, EqualCorrelationMaximaTakeTheLast) {
  PlcState st;
  PlcReset(&st, 1, true, 1);
  // Pseudo-random noise in -16384..16383 makes a chance match with the template very unlikely, and
  // the fixed seed keeps the run repeatable.
  uint32_t seed = 99;
  for (auto& v : st.history) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(seed >> 17) - 16384);
  }
  const int L = 376;
  const int M = 64;
  std::memcpy(st.history + 10, st.history + L - M, sizeof(int16_t) * M);
  std::memcpy(st.history + 40, st.history + L - M, sizeof(int16_t) * M);
  EXPECT_EQ(PlcPatternMatch(&st, kPlcWideBand), 40);
  int16_t out[kWideFs];
  ASSERT_EQ(PlcBadFrame(&st, out, kPlcWideBand), 240);
  // The state stores where the continuation starts, not where the match starts: 40 + 64 = 104.
  EXPECT_EQ(st.bestLag, 40 + M);
}

TEST(Plc, TwoLostWideBandFramesContinueTheToneThenFade) {
  // A period of one frame keeps the replicated segment inside the history.
  PlcState st;
  PlcReset(&st, 1, true, 1);
  // A match one period back starts at 312 - 120 = 192, so the lag is 192 + 64 = 256 and the 120
  // samples copied end at 376, just where the history ends.
  long t = FeedTone(&st, kPlcWideBand, 6, 0, 120.0);
  int16_t out[kWideFs];
  int16_t expect[kWideFs];

  ASSERT_EQ(PlcBadFrame(&st, out, kPlcWideBand), 240);
  Tone(expect, kWideFs, t, 120.0);
  // Past the overlap with the zero-input response the continuation is the
  // tone itself, in phase, at full level.
  EXPECT_GT(SnrDb(expect + 16, out + 16, kWideFs - 16), 30.0);
  // The first lost frame takes no ramp step; the second takes the first one, 512 - 30 = 482.
  EXPECT_EQ(st.gain, 512u);
  t += kWideFs;

  ASSERT_EQ(PlcBadFrame(&st, out, kPlcWideBand), 240);
  EXPECT_EQ(st.gain, 482u);
  Tone(expect, kWideFs, t, 120.0);
  // The replay reads unscaled history, so the expected frame is the plain tone times the current
  // gain, applied once.
  for (auto& v : expect) v = static_cast<int16_t>(v * 482 / 512);
  EXPECT_GT(SnrDb(expect + 16, out + 16, kWideFs - 16), 30.0);
  EXPECT_EQ(st.badFramesInRow, 2);
  EXPECT_EQ(st.badFrameCalls, 2u);
}

TEST(Plc, LongLossHoldsTheFloorAndTheNextGoodFrameIsMostlySilence) {
  PlcState st;
  PlcReset(&st, 1, true, 1);
  FeedTone(&st, kPlcWideBand, 6);
  int16_t out[kWideFs];
  for (int k = 1; k <= 20; ++k) {
    ASSERT_EQ(PlcBadFrame(&st, out, kPlcWideBand), 240);
    // Frame 15 has had 14 steps: 512 - 14 x 30 = 92. That is not above 64 + 30, so frame 16 goes
    // straight to 64 and enters the floor mode.
    if (k == 15) {
      EXPECT_EQ(st.gain, 92u);
      EXPECT_EQ(st.rampMode, static_cast<uint32_t>(kPlcRampDown));
    }
    if (k >= 16) {
      EXPECT_EQ(st.gain, 64u) << k;
      EXPECT_EQ(st.rampMode, static_cast<uint32_t>(kPlcRampFloor));
    }
  }
  // The continuation the history holds for the next frame.
  int16_t cont[52];
  // Copied now because the good frame below overwrites and shifts this part of the history. 52 is
  // 36 reconvergence plus 16 overlap samples.
  std::memcpy(cont, st.history + 376, sizeof(cont));

  int16_t f[kWideFs];
  // A loud input, so that the zeros expected after sample 52 show the received frame was dropped
  // and not merely quiet.
  Tone(f, kWideFs, 0, 80.0, 12000.0);
  PlcGoodFrame(&st, f, kPlcWideBand);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(f[i], cont[i]) << i;
  // The received side of the blend is silence here, which leaves just the continuation times the
  // falling window.
  for (int i = 36; i < 52; ++i) {
    EXPECT_EQ(f[i], static_cast<int16_t>(cont[i] * kPlcWindows[i - 36][1])) << i;
  }
  for (int i = 52; i < kWideFs; ++i) EXPECT_EQ(f[i], 0) << i;
  EXPECT_EQ(st.badFramesInRow, 0);

  // The frames after it rise from 94/512 by 30/512 each.
  for (uint32_t expectGain : {94u, 124u, 154u}) {
    Tone(f, kWideFs, 0, 80.0, 12000.0);
    int16_t ref[kWideFs];
    std::memcpy(ref, f, sizeof(f));
    PlcGoodFrame(&st, f, kPlcWideBand);
    EXPECT_EQ(st.gain, expectGain);
    for (int i = 0; i < kWideFs; ++i) {
      // Compared exactly, so the expression has to do the same float multiplication and truncation
      // as the ramp code.
      EXPECT_EQ(f[i], static_cast<int16_t>(ref[i] * (static_cast<float>(expectGain) / 512.0f)))
          << i;
    }
  }
}

TEST(Plc, ShortLossEndsWithOverlapAddAtFullLevel) {
  PlcState st;
  PlcReset(&st, 1, true, 1);
  long t = FeedTone(&st, kPlcWideBand, 6);
  int16_t out[kWideFs];
  PlcBadFrame(&st, out, kPlcWideBand);
  // The lost frame still takes up its time slot, so the next received frame starts one frame
  // later.
  t += kWideFs;
  int16_t f[kWideFs];
  Tone(f, kWideFs, t, 80.0);
  int16_t ref[kWideFs];
  std::memcpy(ref, f, sizeof(f));
  PlcGoodFrame(&st, f, kPlcWideBand);
  // Reconvergence and overlap are taken from the continuation; the rest is
  // the frame as received, and the tone stays continuous.
  for (int i = 52; i < kWideFs; ++i) EXPECT_EQ(f[i], ref[i]);
  EXPECT_GT(SnrDb(ref, f, kWideFs), 25.0);
  EXPECT_EQ(st.rampMode, static_cast<uint32_t>(kPlcRampUp));
}

TEST(Plc, NarrowBandFirstFrameRule) {
  for (uint8_t rule : {uint8_t{1}, uint8_t{0}}) {
    PlcState st;
    // With the gain ramp off the factor stays 1, so samples can be compared without scaling.
    PlcReset(&st, 1, true, 0);
    st.firstFrameRule = rule;
    long t = FeedTone(&st, kPlcNarrowBand, 8);
    int16_t out[kNarrowFs];
    ASSERT_EQ(PlcBadFrame(&st, out, kPlcNarrowBand), 60);
    EXPECT_EQ(st.firstFrameDone, 0);
    t += kNarrowFs;

    int16_t f[kNarrowFs];
    Tone(f, kNarrowFs, t, 40.0);
    int16_t ref[kNarrowFs];
    std::memcpy(ref, f, sizeof(f));
    // The 9 + 4 samples of continuation begin at 94, the narrow-band history size.
    int16_t cont[13];
    std::memcpy(cont, st.history + 94, sizeof(cont));
    PlcGoodFrame(&st, f, kPlcNarrowBand);
    if (rule) {
      // Replaced by concealment: the loss goes on for one more frame.
      EXPECT_EQ(st.badFramesInRow, 2);
      EXPECT_EQ(st.firstFrameDone, 1);
      EXPECT_EQ(st.badFrameCalls, 2u);
      t += kNarrowFs;
      Tone(f, kNarrowFs, t, 40.0);
      std::memcpy(ref, f, sizeof(f));
      // The extra concealed frame has shifted the history, so the continuation must be read again
      // before the second good frame.
      std::memcpy(cont, st.history + 94, sizeof(cont));
      PlcGoodFrame(&st, f, kPlcNarrowBand);
    }
    // Overlap-added: 9 samples of continuation, 4 blended, the rest as is.
    EXPECT_EQ(st.badFramesInRow, 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f[i], cont[i]);
    for (int i = 13; i < kNarrowFs; ++i) EXPECT_EQ(f[i], ref[i]);
  }
}

TEST(Plc, NarrowBandFrameRepeatUsesTheHistoryAsZeroInput) {
  PlcState st;
  PlcReset(&st, 1, true, 0);
  FeedTone(&st, kPlcNarrowBand, 8);
  st.frameRepeat = 1;
  // Samples from 94 on lie just past the narrow-band history, where the repeat option reads. They
  // stay in place for the second half, so the zeros there come from the option being off.
  for (int i = 0; i < kNarrowFs; ++i) st.history[94 + i] = static_cast<int16_t>(i * 10);
  ASSERT_TRUE(PlcZeroInput(&st, kPlcNarrowBand));
  for (int i = 0; i < kNarrowFs; ++i) EXPECT_EQ(st.zeroInputResponse[i], i * 10);
  st.frameRepeat = 0;
  ASSERT_TRUE(PlcZeroInput(&st, kPlcNarrowBand));
  for (int i = 0; i < kNarrowFs; ++i) EXPECT_EQ(st.zeroInputResponse[i], 0);
}

TEST(Plc, SilentHistoryReplaysSilence) {
  PlcState st;
  PlcReset(&st, 1, true, 1);
  int16_t out[kWideFs];
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(PlcBadFrame(&st, out, kPlcWideBand), 240);
    // Even on a reset history the decoded zero-signal frame may be off by a count or two, so the
    // check allows 2.
    for (int16_t v : out) EXPECT_LE(std::abs(v), 2);
  }
}

TEST(Plc, ZeroInputResponseIsTheReceivingDecodersTail) {
  // A decoder that has just decoded a loud frame.
  SbcEncoder enc;
  SbcEncoderConfigureMsbc(&enc);
  int16_t tone[kWideFs];
  Tone(tone, kWideFs, 0, 80.0, 12000.0);
  uint8_t frame[kMsbcFrameBytes];
  SbcDecoder receiving;
  SbcDecoderReset(&receiving, 1);
  int16_t pcm[kWideFs];
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(SbcEncoderEncode(&enc, tone, frame, sizeof(frame)), kMsbcFrameBytes);
    ASSERT_EQ(SbcDecoderDecode(&receiving, frame, sizeof(frame), pcm, kWideFs), kWideFs);
  }
  // Taken before the concealment call; the reference decode further down changes the receiving
  // decoder and so has to come after the comparison.
  const SbcDecoderState before = receiving.embeddedState;

  PlcState st;
  PlcReset(&st, 1, true, 1);
  ASSERT_TRUE(PlcZeroInput(&st, kPlcWideBand, &receiving));
  // The receiving decoder is untouched...
  EXPECT_EQ(0, std::memcmp(&before, &receiving.embeddedState, sizeof(before)));
  // ...and the response is what it would give for the zero-signal frame.
  int16_t expect[kWideFs];
  ASSERT_EQ(SbcDecoderDecode(&receiving, kPlcZeroSignalFrame, sizeof(kPlcZeroSignalFrame), expect,
                             kWideFs),
            kWideFs);
  EXPECT_EQ(0, std::memcmp(expect, st.zeroInputResponse, sizeof(expect)));
  int loud = 0;
  // Sixteen samples is the wide-band overlap, the part of the response that PlcBadFrame blends in.
  // Requiring more than half of them to be loud rules out a response that is merely silence.
  for (int i = 0; i < 16; ++i) loud += std::abs(st.zeroInputResponse[i]) > 1000 ? 1 : 0;
  EXPECT_GT(loud, 8);

  // Without a receiving decoder the response is (nearly) silence.
  ASSERT_TRUE(PlcZeroInput(&st, kPlcWideBand));
  for (int16_t v : st.zeroInputResponse) EXPECT_LE(std::abs(v), 2);
}

std::vector<std::string>* g_lines = nullptr;
void CaptureLine(const char* line) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

TEST(Plc, DumpsWhileTheCountLasts) {
  std::vector<std::string> lines;
  g_lines = &lines;
  PlcSetTraceSink(&CaptureLine);
  PlcState st;
  PlcReset(&st, 1, true, 1);
  // The good frame uses the first count and the lost frame the second, which also brings the
  // history dump. The two good frames fed afterwards must add no lines.
  st.dumpCount = 2;
  FeedTone(&st, kPlcWideBand, 1);
  int16_t out[kWideFs];
  PlcBadFrame(&st, out, kPlcWideBand);
  FeedTone(&st, kPlcWideBand, 2);
  // The sink is removed before the pointer to the local vector is cleared.
  PlcSetTraceSink(nullptr);
  g_lines = nullptr;

  auto count = [&](const char* label) {
    int n = 0;
    // rfind with position 0 tests whether the line starts with the label.
    for (const auto& l : lines) n += l.rfind(label, 0) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(st.dumpCount, 0u);
  EXPECT_EQ(count("PLCgudprt"), 8);  // 120 samples, 16 a line
  EXPECT_EQ(count("PLCbadprt"), 8);
  EXPECT_GT(count("PLC hist in"), 0);
  EXPECT_GT(count("hist buf F1"), 0);
  EXPECT_GT(count("hist buf F2"), 0);
  EXPECT_GT(count("hist buf OS"), 0);
}

// ---- concealment quality on coded speech-like audio ----

using test_signals::SpeechLike;

struct LossResult {
  double concealed;
  double concealedFromReset;  // zero-input response of a reset decoder
  double silence;
};

// Plays the same frames and the same losses through three ways of filling the gaps, so the results
// differ only by the method.
LossResult RunLoss(const std::vector<int16_t>& speech,
                   const std::vector<std::vector<uint8_t>>& frames, double lossRate,
                   uint32_t seed) {
  std::vector<bool> lost(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // The first four frames always arrive, which gives the history some audio to work from. The
    // draw lies in 0..999, so a rate of 0.10 loses the frames that draw below 100.
    lost[i] = i >= 4 && ((seed >> 8) % 1000) < lossRate * 1000;
  }
  // Pass 0 conceals with the receiving decoder, pass 1 without it, pass 2
  // substitutes silence.
  std::vector<int16_t> out[3];
  for (int pass = 0; pass < 3; ++pass) {
    SbcDecoder dec;
    SbcDecoderReset(&dec, 1);
    PlcState st;
    PlcReset(&st, 1, true, 1);
    for (size_t i = 0; i < frames.size(); ++i) {
      int16_t pcm[120] = {};
      if (!lost[i]) {
        // An EXPECT and not an ASSERT, because gtest's fatal checks can only be used in functions
        // returning void.
        EXPECT_EQ(SbcDecoderDecode(&dec, frames[i].data(), frames[i].size(), pcm, 120), 120);
        if (pass < 2) PlcGoodFrame(&st, pcm, kPlcWideBand);
      } else if (pass < 2) {
        // The decoder is not run for a lost frame, so its filter history is still that of the last
        // frame received.
        EXPECT_EQ(PlcBadFrame(&st, pcm, kPlcWideBand, pass == 0 ? &dec : nullptr), 240);
      }
      out[pass].insert(out[pass].end(), pcm, pcm + 120);
    }
  }
  // Compare with the input, allowing for the codec's delay of 73 samples.
  const int delay = 73;
  // Output sample i + 73 belongs to input sample i, so the last 73 input samples have no
  // counterpart and are left out.
  const int n = static_cast<int>(out[0].size()) - delay;
  return {SnrDb(speech.data(), out[0].data() + delay, n),
          SnrDb(speech.data(), out[1].data() + delay, n),
          SnrDb(speech.data(), out[2].data() + delay, n)};
}

TEST(Plc, ConcealmentBeatsSilenceOnLostMsbcFrames) {
  const auto speech = SpeechLike(16000 * 3);
  SbcEncoder enc;
  SbcEncoderConfigureMsbc(&enc);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t pos = 0; pos + 120 <= speech.size(); pos += 120) {
    std::vector<uint8_t> f(57);
    ASSERT_EQ(SbcEncoderEncode(&enc, speech.data() + pos, f.data(), f.size()), 57);
    frames.push_back(f);
  }
  // Both rates use the same seed and thus the same draws, so every frame lost at 10% is lost at
  // 20% too.
  for (double rate : {0.10, 0.20}) {
    const LossResult r = RunLoss(speech, frames, rate, 777);
    std::printf(
        "%2.0f%% of mSBC frames lost: concealed SNR %.2f dB (from a reset decoder %.2f dB), "
        "silence substitution SNR %.2f dB\n",
        rate * 100, r.concealed, r.concealedFromReset, r.silence);
    // Both margins are 1 dB: over plain silence, and over concealment that starts from a reset
    // decoder, which shows that the receiving decoder's tail itself helps.
    EXPECT_GT(r.concealed, r.silence + 1.0) << rate;
    EXPECT_GT(r.concealed, r.concealedFromReset + 1.0) << rate;
  }
}

}  // namespace
}  // namespace qevhfp
