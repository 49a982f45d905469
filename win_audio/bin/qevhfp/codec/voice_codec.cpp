/*
 * Implements the two voice codecs as stateless objects and hands out pointers to them by
 * negotiated id or by band. A stream starts with Reset; then PCM goes out through Encode, and
 * received frames come in through Decode and pass on to Conceal. What must survive between frames
 * lives in the caller's VoiceCodecState, so each voice path needs its own.
 */
#include "win_audio/bin/qevhfp/codec/voice_codec.h"

#include <cstring>

namespace qevhfp {

namespace {

constexpr uint32_t kCvsdSamples = 30;
constexpr uint32_t kMsbcSamples = 120;

class CvsdCodec final : public VoiceCodec {
 public:
  uint16_t Id() const override { return kVoiceCodecCvsd; }
  bool WideBand() const override { return false; }
  uint32_t FrameBytes() const override { return kCvsdSamples * 2; }
  uint32_t SamplesPerFrame() const override { return kCvsdSamples; }
  uint32_t SampleRate() const override { return 8000; }
  bool Framed() const override { return false; }
  // The SBC encoder and decoder in the state stay as they were, since Encode and Decode here only
  // copy.
  void Reset(VoiceCodecState* state, uint32_t enable_concealment,
             bool reset_loss_interval) const override {
    PlcReset(&state->plc, enable_concealment, reset_loss_interval, 1);
  }
  // The radio converts: a frame is the PCM itself.
  int32_t Encode(VoiceCodecState*, const int16_t* pcm, uint8_t* frame) const override {
    std::memcpy(frame, pcm, FrameBytes());
    return static_cast<int32_t>(FrameBytes());
  }
  int32_t Decode(VoiceCodecState*, const uint8_t* frame, size_t length,
                 int16_t* pcm) const override {
    // The copy below writes `length` bytes into room for 30 samples: 64 bytes would run two
    // samples past it, and 59 would leave the last sample half written.
    if (length != FrameBytes()) return 0;
    std::memcpy(pcm, frame, length);
    return static_cast<int32_t>(kCvsdSamples);
  }
  int32_t Conceal(VoiceCodecState* state, int16_t* pcm, bool lost) const override {
    if (lost) return PlcBadFrame(&state->plc, pcm, kPlcNarrowBand, nullptr);
    PlcGoodFrame(&state->plc, pcm, kPlcNarrowBand);
    return static_cast<int32_t>(kCvsdSamples * 2);
  }
};

class MsbcCodec final : public VoiceCodec {
 public:
  uint16_t Id() const override { return kVoiceCodecMsbc; }
  bool WideBand() const override { return true; }
  uint32_t FrameBytes() const override { return kMsbcFrameBytes; }
  uint32_t SamplesPerFrame() const override { return kMsbcSamples; }
  uint32_t SampleRate() const override { return 16000; }
  bool Framed() const override { return true; }
  void Reset(VoiceCodecState* state, uint32_t enable_concealment,
             bool reset_loss_interval) const override {
    PlcReset(&state->plc, enable_concealment, reset_loss_interval, 1);
    SbcEncoderConfigureMsbc(&state->encoder);
    SbcDecoderReset(&state->decoder, 1);
  }
  int32_t Encode(VoiceCodecState* state, const int16_t* pcm, uint8_t* frame) const override {
    const int32_t made = SbcEncoderEncode(&state->encoder, pcm, frame, kMsbcFrameBytes);
    // A short count is turned into a failure too, so a caller sees either a whole frame or a
    // negative value.
    return made == kMsbcFrameBytes ? made : -1;
  }
  int32_t Decode(VoiceCodecState* state, const uint8_t* frame, size_t length,
                 int16_t* pcm) const override {
    // A frame whose header does not parse yields 0 samples and never reaches the decoding step.
    if (SbcDecoderParseHeader(&state->decoder, frame, length) < 0) return 0;
    return SbcDecoderDecode(&state->decoder, frame, length, pcm, kMsbcSamples);
  }
  // A lost frame is concealed with the decoder's state of the last good one.
  int32_t Conceal(VoiceCodecState* state, int16_t* pcm, bool lost) const override {
    if (lost) return PlcBadFrame(&state->plc, pcm, kPlcWideBand, &state->decoder);
    PlcGoodFrame(&state->plc, pcm, kPlcWideBand);
    // Counted in PCM bytes, 120 * 2 = 240, unlike Decode, which counts samples.
    return static_cast<int32_t>(kMsbcSamples * 2);
  }
};

const CvsdCodec kCvsd;
const MsbcCodec kMsbc;

}  // namespace

const VoiceCodec* VoiceCodecFor(uint16_t id) {
  // Every other id falls through to CVSD, so the result is never null.
  if (id == kVoiceCodecMsbc) return &kMsbc;
  return &kCvsd;
}

const VoiceCodec* VoiceCodecForBand(bool wide_band) {
  return VoiceCodecFor(wide_band ? kVoiceCodecMsbc : kVoiceCodecCvsd);
}

}  // namespace qevhfp
