/*
 * Fills lost voice frames by repeating the stretch of past audio that best matches the newest
 * samples, then blends back into real audio when it returns. The caller passes each frame slot, in
 * stream order, to PlcGoodFrame or PlcBadFrame; while enabled, both append to the history in
 * PlcState and shift it by one frame. After a loss the history also holds a short continuation
 * past its end, and the next good frame starts from it. PlcReset has to run first, as the ramp and
 * first-frame logic rely on its values. The history keeps samples from before the gain ramp, which
 * scales only the output.
 */
#include "win_audio/bin/qevhfp/codec/plc.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "win_audio/bin/qevhfp/codec/sbc_codec.h"

namespace qevhfp {

// 1096 bytes of history, 240 of response, 2 of lag and 2 of padding, 4 of loss count, 5 of flags
// and 3 of padding, then ten 32-bit fields make 1392.
static_assert(sizeof(PlcState) == 1392, "PlcState layout");

// In both sets the history is search window plus frame: 64 + 30 = 94 and 256 + 120 = 376. History,
// frame, reconvergence and overlap together must fit PlcState::history; wide band fills it exactly
// with 376 + 120 + 36 + 16 = 548.
const PlcParameters kPlcParameters[2] = {
    {30, 64, 16, 94, 9, 4, 13, -32768, 32767},
    {120, 256, 64, 376, 36, 16, 52, -32768, 32767},
};

// Raised-cosine window 0.5 + 0.5 cos(pi (i + 1) / 17); the narrow-band
// column takes every second value and is padded with zeros.
const float kPlcWindows[16][2] = {
    {0.99148655f, 0.99148655f}, {0.92510857f, 0.96623611f}, {0.80131732f, 0.92510857f},
    {0.63683150f, 0.86950446f}, {0.45386582f, 0.80131732f}, {0.27713082f, 0.72286918f},
    {0.13049554f, 0.63683150f}, {0.03376389f, 0.54613418f}, {0.0f, 0.45386582f},
    {0.0f, 0.36316850f},        {0.0f, 0.27713082f},        {0.0f, 0.19868268f},
    {0.0f, 0.13049554f},        {0.0f, 0.07489143f},        {0.0f, 0.03376389f},
    {0.0f, 0.00851345f},
};

// 120 samples of silence encoded as mSBC: all scale factors 0, every sample
// at its mid code.
const uint8_t kPlcZeroSignalFrame[57] = {
    0xad, 0x00, 0x00, 0xc5, 0x00, 0x00, 0x00, 0x00, 0x77, 0x6d, 0xb6, 0xdd, 0xdb, 0x6d, 0xb7,
    0x76, 0xdb, 0x6d, 0xdd, 0xb6, 0xdb, 0x77, 0x6d, 0xb6, 0xdd, 0xdb, 0x6d, 0xb7, 0x76, 0xdb,
    0x6d, 0xdd, 0xb6, 0xdb, 0x77, 0x6d, 0xb6, 0xdd, 0xdb, 0x6d, 0xb7, 0x76, 0xdb, 0x6d, 0xdd,
    0xb6, 0xdb, 0x77, 0x6d, 0xb6, 0xdd, 0xdb, 0x6d, 0xb7, 0x76, 0xdb, 0x6c,
};

namespace {

std::atomic<PlcTraceSink> g_traceSink{nullptr};

void Trace(const char* line) {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces the sink in between.
  const PlcTraceSink sink = g_traceSink.load(std::memory_order_relaxed);
  if (sink != nullptr) sink(line);
}

// Maps any value other than narrow band to wide band, so the result can index the two-entry
// tables.
int Band(int band) { return band == kPlcNarrowBand ? kPlcNarrowBand : kPlcWideBand; }

// Limits to the set's range, then truncates toward zero.
int16_t ClampSample(float v, const PlcParameters& p) {
  if (!(v >= static_cast<float>(p.minimum))) return p.minimum;  // also NaN
  if (v > static_cast<float>(p.maximum)) return p.maximum;
  return static_cast<int16_t>(v);
}

// Truncation toward zero where the algorithm does not limit; the values stay
// in range by construction, the bounds only keep the conversion defined.
int16_t Truncate(float v) {
  if (!(v >= -32768.0f)) return -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(v);
}

void HexDump(const int16_t* data, int count, const char* label) {
  char line[160];
  for (int i = 0; i < count; i += 16) {
    int pos = std::snprintf(line, sizeof(line), "%s[%3d]:", label, i);
    // snprintf returns the length it wanted to write, so pos can pass the end of the buffer; the
    // test on pos then stops before the remaining size would wrap around.
    for (int j = i; j < count && j < i + 16 && pos > 0 && pos < static_cast<int>(sizeof(line));
         ++j) {
      pos += std::snprintf(line + pos, sizeof(line) - static_cast<size_t>(pos), " %04x",
                           static_cast<unsigned>(static_cast<uint16_t>(data[j])));
    }
    Trace(line);
  }
}

}  // namespace

void PlcSetTraceSink(PlcTraceSink sink) { g_traceSink.store(sink, std::memory_order_relaxed); }

void PlcReset(PlcState* state, uint32_t enable, bool resetLossInterval, uint8_t gainRamp) {
  if (state == nullptr) return;
  // Saved before the memset, which would otherwise wipe it.
  const uint32_t lossInterval = state->testLossInterval;
  std::memset(state, 0, sizeof(*state));
  if (!resetLossInterval) state->testLossInterval = lossInterval;
  state->gainRampEnabled = gainRamp;
  state->rampMode = kPlcRampUp;
  state->gain = 512;
  state->enabled = enable >= 2 ? 0 : enable;
  state->qualityCounter = 512;
  state->firstFrameRule = 1;
  state->firstFrameDone = 1;
}

float PlcCrossCorrelation(const int16_t* x, const int16_t* y, int band) {
  const int m = kPlcParameters[Band(band)].templateSize;
  float xy = 0.0f;
  float xx = 0.0f;
  float yy = 0.0f;
  for (int i = 0; i < m; ++i) {
    const float a = x[i];
    const float b = y[i];
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  const float energy = xx * yy;
  // Silence on either side would divide by zero; the negated test also catches NaN.
  if (!(energy > 0.0f)) return 0.0f;
  return xy / std::sqrt(energy);
}

// Slides over the N oldest start positions and compares each run with the newest M samples. In
// wide band the template is samples 312..375 and the starts are 0..255.
int32_t PlcPatternMatch(const PlcState* state, int band) {
  const PlcParameters& p = kPlcParameters[Band(band)];
  const int16_t* h = state->history;
  const int16_t* tmpl = h + p.historySize - p.templateSize;
  float best = -999999.0f;
  int32_t bestLag = 0;
  for (int n = 0; n < p.searchWindow; ++n) {
    const float c = PlcCrossCorrelation(tmpl, h + n, band);
    // With >= a tie goes to the later, more recent start. In a silent history every correlation is
    // 0, so the last start, N - 1, is returned.
    if (c >= best) {
      best = c;
      bestLag = n;
    }
  }
  return bestLag;
}

float PlcAmplitudeMatch(const PlcState* state, int32_t lag, int band) {
  const PlcParameters& p = kPlcParameters[Band(band)];
  const int16_t* h = state->history;
  float recent = 0.0f;
  float candidate = 0.0f;
  for (int i = 0; i < p.frameSamples; ++i) {
    recent += std::fabs(static_cast<float>(h[p.historySize - p.frameSamples + i]));
    candidate += std::fabs(static_cast<float>(h[lag + i]));
  }
  // The small constant avoids dividing by zero on a silent candidate; if both runs are silent the
  // ratio is 0 and is raised to 0.75.
  float sf = recent / (0.000001f + candidate);
  if (sf < 0.75f) sf = 0.75f;
  if (sf > 1.2f) sf = 1.2f;
  return sf;
}

// Moves the gain by one step per call, so it must run once per frame. The step is 30 in both bands
// (30, or 120 / 4): a fall goes 512, 482, 452 and so on down to 92, then 64, where the mode
// becomes floor.
float PlcGainRamp(PlcState* state, int32_t frameSamples, int band) {
  if (!state->gainRampEnabled) return 1.0f;
  const uint32_t step =
      static_cast<uint32_t>(Band(band) == kPlcNarrowBand ? frameSamples : frameSamples / 4);
  switch (state->rampMode) {
    case kPlcRampUp: state->gain = state->gain + step > 512 ? 512 : state->gain + step; break;
    case kPlcRampDown:
      if (state->gain > 64 + step) {
        state->gain -= step;
      } else {
        state->gain = 64;
        state->rampMode = kPlcRampFloor;
      }
      break;
    default: break;
  }
  return state->gain < 512 ? static_cast<float>(state->gain) / 512.0f : 1.0f;
}

bool PlcZeroInput(PlcState* state, int band, const SbcDecoder* receiving) {
  const PlcParameters& p = kPlcParameters[Band(band)];
  if (Band(band) == kPlcNarrowBand) {
    if (state->frameRepeat) {
      std::memcpy(state->zeroInputResponse, state->history + p.historySize,
                  sizeof(int16_t) * static_cast<size_t>(p.frameSamples));
    } else {
      std::memset(state->zeroInputResponse, 0,
                  sizeof(int16_t) * static_cast<size_t>(p.frameSamples));
    }
    return true;
  }
  // A decoder of its own, so that the receive path's decoder is never
  // disturbed and concealment may run on any path; it starts from the
  // receiving decoder's synthesis history.
  SbcDecoder decoder;
  SbcDecoderReset(&decoder, 1);
  if (receiving != nullptr && receiving->state != nullptr) {
    std::memcpy(decoder.state->history, receiving->state->history, sizeof(decoder.state->history));
  }
  if (SbcDecoderParseHeader(&decoder, kPlcZeroSignalFrame, sizeof(kPlcZeroSignalFrame)) < 0) {
    Trace("PLC zero-signal frame refused by the header parse");
    return false;
  }
  if (SbcDecoderDecode(&decoder, kPlcZeroSignalFrame, sizeof(kPlcZeroSignalFrame),
                       state->zeroInputResponse, 120) <= 0) {
    Trace("PLC zero-signal frame refused by the decoder");
    return false;
  }
  return true;
}

void PlcDumpFrame(PlcState* state, const int16_t* data, const char* label, int band) {
  if (state->dumpCount == 0) return;
  HexDump(data, kPlcParameters[Band(band)].frameSamples, label);
  // The frame that uses up the count also dumps the history, as it stands before that frame
  // changes it.
  if (--state->dumpCount == 0) PlcDumpHistory(state, state->history, "PLC hist in", band);
}

void PlcDumpHistory(PlcState* /*state*/, const int16_t* data, const char* label, int band) {
  const PlcParameters& p = kPlcParameters[Band(band)];
  HexDump(data, p.historySize, label);
  HexDump(data + p.historySize, p.frameSamples, "hist buf F1");
  HexDump(data + p.historySize + p.frameSamples, p.reconvergence, "hist buf F2");
  HexDump(data + p.historySize + p.frameSamples + p.reconvergence, p.overlap, "hist buf OS");
}

int32_t PlcBadFrame(PlcState* state, int16_t* out, int band, const SbcDecoder* receiving) {
  band = Band(band);
  const PlcParameters& p = kPlcParameters[band];
  const int fs = p.frameSamples;
  const int olal = p.overlap;
  const int sbcrt = p.reconvergence;
  const int L = p.historySize;
  int16_t* h = state->history;
  ++state->badFrameCalls;
  if (!state->enabled) return fs * 2;
  // On failure the loss is not added to the run and out stays unwritten; only the call counter has
  // moved.
  if (!PlcZeroInput(state, band, receiving)) return 0;
  PlcDumpFrame(state, state->zeroInputResponse, "PLCbadprt", band);
  ++state->badFramesInRow;

  float factor = 1.0f;
  if (state->badFramesInRow == 1) {
    state->rampMode = kPlcRampDown;
    if (band == kPlcNarrowBand) state->firstFrameDone = 0;
    // The match start plus M is the sample that followed the matched run, so copying from there
    // continues the newest audio. Wide-band lags are 64..319.
    const int lag = PlcPatternMatch(state, band) + p.templateSize;
    state->bestLag = static_cast<int16_t>(lag);
    const float sf = PlcAmplitudeMatch(state, lag, band);
    const int16_t* zir = state->zeroInputResponse;
    // Fades from the decoder's tail into the scaled continuation. Since lag is below L, reads that
    // pass L find samples this pass has already written, which repeats the last L - lag samples;
    // the loops must therefore run forwards.
    for (int i = 0; i < olal; ++i) {
      h[L + i] = ClampSample(
          sf * h[lag + i] * kPlcWindows[olal - 1 - i][band] + zir[i] * kPlcWindows[i][band], p);
    }
    for (int i = olal; i < fs; ++i) h[L + i] = ClampSample(sf * h[lag + i], p);
    // Past the frame the scale factor is faded out to 1, so that the rest of the continuation
    // joins later replays at the history's own level.
    for (int i = fs; i < fs + olal; ++i) {
      h[L + i] = ClampSample(sf * h[lag + i] * kPlcWindows[i - fs][band] +
                                 h[lag + i] * kPlcWindows[olal - 1 - i + fs][band],
                             p);
    }
    for (int i = fs + olal; i < fs + sbcrt + olal; ++i) h[L + i] = h[lag + i];
  } else {
    factor = PlcGainRamp(state, fs, band);
    const int lag = state->bestLag;
    // The history has moved by one frame since the last loss, so the same lag now points one frame
    // further on and the repetition carries on in phase.
    for (int i = 0; i < fs + sbcrt + olal; ++i) h[L + i] = h[lag + i];
  }
  for (int i = 0; i < fs; ++i) out[i] = factor != 1.0f ? Truncate(h[L + i] * factor) : h[L + i];
  // Keeps the reconvergence and overlap samples beyond L for the next good frame to start from.
  std::memmove(h, h + fs, sizeof(int16_t) * static_cast<size_t>(L + sbcrt + olal));
  return fs * 2;
}

void PlcGoodFrame(PlcState* state, int16_t* frame, int band) {
  band = Band(band);
  const PlcParameters& p = kPlcParameters[band];
  const int fs = p.frameSamples;
  const int olal = p.overlap;
  const int sbcrt = p.reconvergence;
  const int L = p.historySize;
  int16_t* h = state->history;
  ++state->goodFrames;
  if (!state->enabled) return;
  PlcDumpFrame(state, frame, "PLCgudprt", band);

  float factor;
  if (state->badFramesInRow == 0) {
    factor = PlcGainRamp(state, fs, band);
  } else {
    // The first good frame after a narrow-band loss is replaced by one more concealed frame;
    // setting the flag afterwards lets the next good frame through to the overlap.
    if (band == kPlcNarrowBand && state->firstFrameRule && !state->firstFrameDone) {
      PlcBadFrame(state, frame, band);
      state->firstFrameDone = 1;
      return;
    }
    // Has to be tested before the mode is set to ramp up below. The received samples are dropped,
    // so the continuation fades into silence and later frames rise from the floor.
    if (band == kPlcWideBand && state->rampMode == kPlcRampFloor) {
      std::memset(frame, 0, sizeof(int16_t) * static_cast<size_t>(fs));
    }
    state->rampMode = kPlcRampUp;
    state->badFramesInRow = 0;
    for (int i = 0; i < sbcrt; ++i) frame[i] = h[L + i];
    for (int i = sbcrt; i < sbcrt + olal; ++i) {
      frame[i] = Truncate(h[L + i] * kPlcWindows[i - sbcrt][band] +
                          frame[i] * kPlcWindows[olal - 1 - i + sbcrt][band]);
    }
    factor = 1.0f;
  }
  // Stored before the gain is applied, so later matches and replays work on unscaled samples.
  std::memcpy(h + L, frame, sizeof(int16_t) * static_cast<size_t>(fs));
  if (factor != 1.0f) {
    for (int i = 0; i < fs; ++i) frame[i] = Truncate(frame[i] * factor);
  }
  std::memmove(h, h + fs, sizeof(int16_t) * static_cast<size_t>(L));
}

}  // namespace qevhfp
