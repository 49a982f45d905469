// Packet loss concealment for voice frames: history buffer, pattern matching
// by normalised cross-correlation, amplitude matching and raised-cosine
// overlap-add, with a wide-band parameter set (mSBC frames of 120 samples)
// and a narrow-band set of a quarter its sizes (30-sample frames), plus a
// gain ramp over long losses. Pure computation on the caller's state: no
// allocation, no locks, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qevhfp {

enum PlcBand : int { kPlcNarrowBand = 0, kPlcWideBand = 1 };

struct PlcParameters {
  int16_t frameSamples;   // FS
  int16_t searchWindow;   // N
  int16_t templateSize;   // M
  int16_t historySize;    // LHIST
  int16_t reconvergence;  // SBCRT
  int16_t overlap;        // OLAL
  int16_t overlapPlusReconvergence;
  int16_t minimum;
  int16_t maximum;
};

// Index 0 narrow band, 1 wide band.
extern const PlcParameters kPlcParameters[2];

// Overlap-add windows, one pair (narrow, wide) per index.
extern const float kPlcWindows[16][2];

// The mSBC frame whose decoding gives the decoder's zero-input response.
extern const uint8_t kPlcZeroSignalFrame[57];

constexpr int kPlcHistorySamples = 548;  // LHIST + FS + SBCRT + OLAL, wide band

enum PlcRampMode : uint32_t { kPlcRampUp = 0, kPlcRampDown = 1, kPlcRampFloor = 2 };

struct PlcState {
  int16_t history[kPlcHistorySamples];
  int16_t zeroInputResponse[120];
  int16_t bestLag;
  int32_t badFramesInRow;
  uint8_t gainRampEnabled;
  uint8_t firstFrameRule;
  uint8_t firstFrameDone;
  uint8_t frameRepeat;
  uint8_t flowControl;
  uint32_t qualityCounter;
  uint32_t testLossInterval;
  uint32_t intervalCounter;
  uint32_t simulatedLosses;
  uint32_t dumpCount;
  uint32_t badFrameCalls;
  uint32_t goodFrames;
  uint32_t enabled;
  uint32_t rampMode;
  uint32_t gain;  // Q9: 512 is 1.0
};

// Zeroes the state (keeping the test loss interval unless resetLossInterval),
// then: gain-ramp option from the argument, ramp mode 0, gain 512, enabled
// := enable (2 or more count as 0), quality 512, first-frame rule 1, first
// frame done 1.
void PlcReset(PlcState* state, uint32_t enable, bool resetLossInterval, uint8_t gainRamp);

struct SbcDecoder;

// Conceals one frame into out (FS samples). Returns FS x 2 bytes, or 0 when
// no zero-input response could be made; a disabled state returns FS x 2
// without writing. receiving is the decoder of the concealed stream (wide
// band), whose filter tail starts the concealed frame; it is only read.
int32_t PlcBadFrame(PlcState* state, int16_t* out, int band, const SbcDecoder* receiving = nullptr);

// Passes one received or decoded frame (FS samples) through, in place.
void PlcGoodFrame(PlcState* state, int16_t* frame, int band);

// Builds the zero-input response; false when it cannot be made. Wide band:
// the zero-signal frame decoded on a copy of the receiving decoder's
// synthesis history, so the response carries that decoder's filter tail
// (without a receiving decoder, on a reset history: silence). The receiving
// decoder itself is never changed.
bool PlcZeroInput(PlcState* state, int band, const SbcDecoder* receiving = nullptr);

// Start (0..N-1) of the history run best matching the template.
int32_t PlcPatternMatch(const PlcState* state, int band);

// Normalised cross-correlation of two runs of M samples; 0 when either run
// has no energy.
float PlcCrossCorrelation(const int16_t* x, const int16_t* y, int band);

// Amplitude scale factor for the continuation at lag, within 0.75..1.2.
float PlcAmplitudeMatch(const PlcState* state, int32_t lag, int band);

// Gain factor of the ramp for the next frame (1.0 with the option off).
float PlcGainRamp(PlcState* state, int32_t frameSamples, int band);

// Diagnostic hex dumps, written line by line to the trace sink.
void PlcDumpFrame(PlcState* state, const int16_t* data, const char* label, int band);
void PlcDumpHistory(PlcState* state, const int16_t* data, const char* label, int band);

// Receives the concealment's diagnostic lines (dumps, a refused zero-signal
// frame). The driver installs its trace routine here; null drops them.
using PlcTraceSink = void (*)(const char* line);
void PlcSetTraceSink(PlcTraceSink sink);

}  // namespace qevhfp
