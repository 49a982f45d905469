// Fixed-point SBC encoder and decoder (the A2DP low-complexity subband codec)
// with the mSBC profile used for wide-band speech (16 kHz, mono, 8 subbands,
// 15 blocks, loudness allocation, bitpool 26, syncword 0xAD, 57-byte frames).
//
// Pure computation on caller-owned records: no allocation, no locks, no
// platform calls, integer arithmetic only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qevhfp {

// Channel modes, allocation methods and frequency codes as carried in byte 1
// of a standard SBC frame header.
enum : int16_t {
  kSbcModeMono = 0,
  kSbcModeDualChannel = 1,
  kSbcModeStereo = 2,
  kSbcModeJointStereo = 3,
};
enum : int16_t { kSbcAllocLoudness = 0, kSbcAllocSnr = 1 };
enum : int16_t { kSbcFreq16000 = 0, kSbcFreq32000 = 1, kSbcFreq44100 = 2, kSbcFreq48000 = 3 };

constexpr uint8_t kSbcSyncword = 0x9C;
constexpr uint8_t kMsbcSyncword = 0xAD;
constexpr int kMsbcFrameBytes = 57;
constexpr int kMsbcFrameSamples = 120;
// Largest frame a header can describe: dual channel, 8 subbands, 16 blocks,
// bitpool 128 (the largest the mode allows), 4 + 8 + 2 x 16 x 128 / 8 bytes.
// Joint stereo at bitpool 255 is one byte shorter: 4 + 8 + ceil((16 x 255 +
// 8) / 8).
constexpr int kSbcMaxFrameBytes = 524;
// Largest number of samples one frame carries (16 blocks x 8 subbands x 2).
constexpr int kSbcMaxFrameSamples = 256;

// Mode words of the two records.
constexpr int16_t kSbcModeReset = 0x4000;
constexpr int16_t kSbcModeHeader = 0x2000;
constexpr int16_t kSbcModeCode = 0;

struct SbcFrameParameters {
  int16_t frequency = 0;          // frequency code 0..3
  int16_t blocks = 0;             // 4, 8, 12, 16 (mSBC 15)
  int16_t channelMode = 0;        // kSbcMode...
  int16_t allocation = 0;         // kSbcAlloc...
  int16_t subbands = 0;           // 4 or 8
  int16_t bitpoolOrChannels = 0;  // encoder: bitpool; decoder: channels (1 or 2)
  int16_t msbc = 0;
};

struct SbcEncoderState {
  int16_t history[2][80] = {};  // newest sample last
  uint8_t crcSeed = 0;
  uint8_t headerTemplate[3] = {};
};

// One encoder, owned by its user. Not copyable: it points at its own members.
struct SbcEncoder {
  const int16_t* pcmInput = nullptr;
  uint8_t* frameOutput = nullptr;
  SbcFrameParameters* parameters = &embeddedParameters;
  SbcEncoderState* state = &embeddedState;
  int16_t mode = kSbcModeReset;
  SbcFrameParameters embeddedParameters;
  SbcEncoderState embeddedState;
  // Room behind frameOutput for SbcEncode (0: the frame length is assumed).
  size_t frameCapacity = 0;

  SbcEncoder() = default;
  SbcEncoder(const SbcEncoder&) = delete;
  SbcEncoder& operator=(const SbcEncoder&) = delete;
};

struct SbcDecoderState {
  int32_t history[2][160] = {};  // synthesis vector V, newest first
  int16_t scaleFactors[2][8] = {};
  int16_t joinFlags[8] = {};
  int16_t bitpool = 0;
};

// One decoder. Not copyable: it points at its own members.
struct SbcDecoder {
  const uint8_t* frameInput = nullptr;
  int16_t* pcmOutput = nullptr;
  SbcFrameParameters* parameters = &embeddedParameters;
  SbcDecoderState* state = &embeddedState;
  int16_t mode = kSbcModeReset;
  uint16_t headerWord = 0;
  SbcFrameParameters embeddedParameters;
  SbcDecoderState embeddedState;
  // Bytes readable at frameInput and samples writable at pcmOutput.
  size_t frameLength = 0;
  size_t pcmCapacity = 0;

  SbcDecoder() = default;
  SbcDecoder(const SbcDecoder&) = delete;
  SbcDecoder& operator=(const SbcDecoder&) = delete;
};

// ---- decoder ----

// Clears the synthesis history and sets the mSBC flag (1 when msbc != 0).
void SbcDecoderReset(SbcDecoder* decoder, int msbc);

// Parses the header and scale factors of the frame (length bytes readable).
// Returns the header word (frequency code x 0x4000, + 0x2000 for two
// channels), 0 for an mSBC header, -1 for a missing or short frame, a wrong
// syncword or a header the standard does not allow.
int32_t SbcDecoderParseHeader(SbcDecoder* decoder, const uint8_t* frame, size_t length);

// Decodes one frame into pcm (capacity samples). Returns the number of
// samples written (subbands x blocks x channels, interleaved for two
// channels), 0 for a missing argument or a refused frame (bad header, bad
// CRC, frame longer than length, output too small).
int32_t SbcDecoderDecode(SbcDecoder* decoder, const uint8_t* frame, size_t length, int16_t* pcm,
                         size_t capacity);

// The entry behind the decoder operations, by decoder->mode: 0x4000 reset,
// 0x2000 header (result as SbcDecoderParseHeader), 0 decode (result as
// SbcDecoderDecode); a mode with bit 15 set does nothing and returns 0.
int32_t SbcDecode(SbcDecoder* decoder);

// Length in bytes of the frame the decoder last parsed (0 before any).
int32_t SbcDecoderFrameLength(const SbcDecoder* decoder);

// ---- encoder ----

// Configures general SBC. Returns 0, or 8 (no out place, bitpool 0 or above
// the standard's limit for the mode), 2 (channel mode above 3), 3 (allocation
// above 1), 4 (frequency code above 3), 5 (blocks code above 3), 6 (subbands
// code above 1). On success writes subbands x blocks x channels to
// *samplesPerFrame, clears the mSBC flag and resets the encoder.
int32_t SbcEncoderConfigure(SbcEncoder* encoder, int32_t* samplesPerFrame, int32_t bitpool,
                            int32_t channelMode, int32_t allocation, int32_t frequency,
                            int32_t blocksCode, int32_t subbandsCode);

// Configures mSBC and resets the encoder. Returns 0 (8 without an encoder).
int32_t SbcEncoderConfigureMsbc(SbcEncoder* encoder);

// Encodes one frame of PCM (subbands x blocks samples per channel, pairs
// interleaved for two channels). Returns the frame length in bytes, 0 for a
// missing argument or when capacity (when not 0) is below the frame length.
int32_t SbcEncoderEncode(SbcEncoder* encoder, const int16_t* pcm, uint8_t* frame,
                         size_t capacity = 0);

// The entry behind the encoder operations, by encoder->mode: 0x4000 reset,
// 0 encode from pcmInput into frameOutput.
int32_t SbcEncode(SbcEncoder* encoder);

// Bitpool for a bit rate in bits per second, also stored in the encoder's
// parameters; 0 above 320,000 bits/s in mono or 512,000 in the other modes.
int32_t SbcEncoderBitpoolForBitrate(SbcEncoder* encoder, uint32_t bitrate);

// Frame length in bytes for the encoder's configuration.
int32_t SbcEncoderFrameLength(const SbcEncoder* encoder);

// ---- inner operations (exposed for tests) ----

// Shifts left by a positive count with clamping to 32 bits, right
// (arithmetically) by a negative count; 0 or -1 beyond 30 places.
int32_t SbcShiftLeftSaturated(int32_t value, int32_t count);

// CRC-8 of the SBC header (polynomial 0x1D, MSB first) over `bits` bits of
// data starting from crc.
uint8_t SbcCrc8(uint8_t crc, const uint8_t* data, size_t bits);

// The standard's bit allocation. scaleFactors[ch][sb]; bits[ch][sb] out.
void SbcBitAllocation(const SbcFrameParameters& params, int32_t channels, int32_t bitpool,
                      const int16_t scaleFactors[2][8], int16_t bits[2][8]);

}  // namespace qevhfp
