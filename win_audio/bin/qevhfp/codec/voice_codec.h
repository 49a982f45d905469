// The voice codecs of the hands-free link behind one interface, picked by the
// codec id the two sides negotiated: CVSD (narrow band: the radio converts,
// so a frame is 30 samples of plain 8 kHz 16-bit PCM, 60 bytes) and mSBC
// (wide band: 120 samples of 16 kHz audio coded into one 57-byte SBC frame).
//
// A codec object holds no state and is shared; what it works on is the
// VoiceCodecState of one voice path (its concealment, SBC encoder and SBC
// decoder). Frames are raw codec frames: the mSBC H2 framing on the air is
// the packet path's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win_audio/bin/qevhfp/codec/plc.h"
#include "win_audio/bin/qevhfp/codec/sbc_codec.h"

namespace qevhfp {

// Codec ids as the service and the air name them.
inline constexpr uint16_t kVoiceCodecCvsd = 1;
inline constexpr uint16_t kVoiceCodecMsbc = 2;

struct VoiceCodecState {
  // The concealment; its tail carries the quality counter and the test-loss
  // interval (int32 when read: -k loses the next k packets).
  PlcState plc{};
  SbcEncoder encoder;
  SbcDecoder decoder;
};

class VoiceCodec {
 public:
  virtual uint16_t Id() const = 0;
  // Wide band (16 kHz) or narrow band (8 kHz): the concealment's band.
  virtual bool WideBand() const = 0;
  // Bytes of one coded frame, and the samples it carries.
  virtual uint32_t FrameBytes() const = 0;
  virtual uint32_t SamplesPerFrame() const = 0;
  // Bytes of the 16-bit PCM one frame carries (what the stream buffers and
  // the concealment move per frame).
  uint32_t PcmFrameBytes() const { return SamplesPerFrame() * 2; }
  // The PCM sample rate in Hz.
  virtual uint32_t SampleRate() const = 0;
  // Whether frames go on the air framed (H2 header, spread over packets and
  // reassembled) rather than one frame a packet.
  virtual bool Framed() const = 0;
  // Starts a stream: the concealment reset (enable above 1 counts as 0; the
  // test loss interval cleared only with reset_loss_interval), the coder set up.
  virtual void Reset(VoiceCodecState* state, uint32_t enable_concealment,
                     bool reset_loss_interval) const = 0;
  // One frame of SamplesPerFrame samples into `frame` (FrameBytes of room):
  // the bytes written, or a negative value on failure.
  virtual int32_t Encode(VoiceCodecState* state, const int16_t* pcm, uint8_t* frame) const = 0;
  // One received frame of `length` bytes into `pcm` (SamplesPerFrame of
  // room): the samples made, 0 or less when the frame is not one.
  virtual int32_t Decode(VoiceCodecState* state, const uint8_t* frame, size_t length,
                         int16_t* pcm) const = 0;
  // The concealment, in bytes of PCM: a lost frame is filled in (a frame's
  // bytes, 0 when none could be made; with the concealment off, a frame's
  // bytes and `pcm` untouched); a good one passes through it in place and is
  // kept as history (a frame's bytes).
  virtual int32_t Conceal(VoiceCodecState* state, int16_t* pcm, bool lost) const = 0;

 protected:
  ~VoiceCodec() = default;
};

// The codec of a negotiated id; CVSD, the link's mandatory codec, while none
// is negotiated (0) or for an id that names none.
const VoiceCodec* VoiceCodecFor(uint16_t id);
// The codec of a band: mSBC for wide band, CVSD for narrow band.
const VoiceCodec* VoiceCodecForBand(bool wide_band);

}  // namespace qevhfp
