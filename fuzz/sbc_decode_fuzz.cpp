// Feeds arbitrary bytes (frames come from the air) to the SBC/mSBC decoder:
// header parse and decode with the mSBC flag set and clear, and the
// concealment's steps on whatever comes out. Each input gets fresh decoders
// and concealment, so what one input left in their history does not steer
// the next; the history an input builds comes from its own frames.
//
// Input: one control byte, then frames back to back: each decoder takes the
// next frame where the last one it parsed ended, until a frame's header does
// not parse or the bytes left do not hold the frame.
//   control & 0x1F: room for the output, in 8-sample steps (0..248 samples)
//   control & 0x20: room for the largest frame instead
//   control & 0x40: the CRC byte is written correctly before decoding, so
//                   that random frames reach the bit allocation, the
//                   dequantisation and the synthesis
//   control & 0x80: a lost frame for the concealment after the decodes
//
// What a decoder reports is checked against the header as read here: the
// frame length, the number of samples, and that a frame with a correct CRC,
// all its bytes and room for its samples is decoded.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "fuzz/fuzz_replay.h"
#include "win_audio/bin/qevhfp/codec/plc.h"
#include "win_audio/bin/qevhfp/codec/sbc_codec.h"

namespace {

qevhfp::SbcDecoder g_msbc;
qevhfp::SbcDecoder g_sbc;
qevhfp::PlcState g_plc;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A frame's shape as its first three bytes give it.
struct Shape {
  int subbands = 0;
  int blocks = 0;
  int channels = 0;
  bool joint = false;
  bool bits_per_channel = false;  // mono and dual channel: bitpool bits for each channel
  int bitpool = 0;

  int SideBits() const { return (joint ? subbands : 0) + 4 * subbands * channels; }
  int Samples() const { return subbands * blocks * channels; }
  int FrameBytes() const {
    const int bits =
        bits_per_channel ? channels * blocks * bitpool : blocks * bitpool + (joint ? subbands : 0);
    return 4 + (4 * subbands * channels) / 8 + (bits + 7) / 8;
  }
};

Shape ReadShape(const uint8_t* frame, bool msbc) {
  if (msbc) return Shape{8, 15, 1, false, true, 26};
  const uint8_t b = frame[1];
  const uint8_t mode = (b >> 2) & 3;  // mono, dual channel, stereo, joint stereo
  Shape s;
  s.subbands = (b & 1) != 0 ? 8 : 4;
  s.blocks = (((b >> 4) & 3) + 1) * 4;
  s.channels = mode == 0 ? 1 : 2;
  s.joint = mode == 3;
  s.bits_per_channel = mode <= 1;
  s.bitpool = frame[2];
  return s;
}

void WriteCrc(std::vector<uint8_t>* frame, const Shape& shape) {
  const size_t side = static_cast<size_t>(shape.SideBits());
  if (frame->size() < 4 + (side + 7) / 8) return;
  uint8_t crc = qevhfp::SbcCrc8(0x0F, frame->data() + 1, 16);
  crc = qevhfp::SbcCrc8(crc, frame->data() + 4, side);
  (*frame)[3] = crc;
}

// Decodes the frame at the start of the bytes: the bytes the frame takes, 0
// when its header does not parse or the bytes do not hold it.
size_t DecodeWith(qevhfp::SbcDecoder* dec, bool msbc, const uint8_t* data, size_t size,
                  uint8_t control, int16_t* pcm, size_t capacity) {
  std::vector<uint8_t> frame(data, data + size);  // exact size: a read past it is caught
  const uint8_t syncword = msbc ? qevhfp::kMsbcSyncword : qevhfp::kSbcSyncword;
  const bool headed = frame.size() >= 4 && frame[0] == syncword;
  const Shape shape = headed ? ReadShape(frame.data(), msbc) : Shape{};
  if (headed && (control & 0x40) != 0) WriteCrc(&frame, shape);
  const uint8_t* bytes = frame.empty() ? nullptr : frame.data();

  const int32_t word = qevhfp::SbcDecoderParseHeader(dec, bytes, frame.size());
  if (word >= 0) {
    Check(headed);
    Check(qevhfp::SbcDecoderFrameLength(dec) == shape.FrameBytes());
  }
  const int32_t n = qevhfp::SbcDecoderDecode(dec, bytes, frame.size(), pcm, capacity);
  Check(n >= 0 && static_cast<size_t>(n) <= capacity);
  Check(n == 0 || (word >= 0 && n == shape.Samples()));
  if (word >= 0 && (control & 0x40) != 0 &&
      frame.size() >= static_cast<size_t>(shape.FrameBytes()) &&
      capacity >= static_cast<size_t>(shape.Samples())) {
    Check(n == shape.Samples());  // a sound frame is never refused
  }
  if (msbc && n == qevhfp::kMsbcFrameSamples)
    qevhfp::PlcGoodFrame(&g_plc, pcm, qevhfp::kPlcWideBand);
  if (word < 0 || frame.size() < static_cast<size_t>(shape.FrameBytes())) return 0;
  return static_cast<size_t>(shape.FrameBytes());
}

// The frames of the bytes, one after another, through one decoder.
void DecodeStream(qevhfp::SbcDecoder* dec, bool msbc, const uint8_t* data, size_t size,
                  uint8_t control, int16_t* pcm, size_t capacity) {
  size_t at = 0;
  do {
    const size_t taken = DecodeWith(dec, msbc, data + at, size - at, control, pcm, capacity);
    if (taken == 0) break;
    at += taken;
  } while (at < size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  qevhfp::SbcDecoderReset(&g_msbc, 1);
  qevhfp::SbcDecoderReset(&g_sbc, 0);
  qevhfp::PlcReset(&g_plc, 1, true, 1);
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t capacity =
      (control & 0x20) != 0 ? qevhfp::kSbcMaxFrameSamples : static_cast<size_t>(control & 0x1F) * 8;
  int16_t pcm[qevhfp::kSbcMaxFrameSamples] = {};
  DecodeStream(&g_msbc, true, data + 1, size - 1, control, pcm, capacity);
  DecodeStream(&g_sbc, false, data + 1, size - 1, control, pcm, capacity);
  if ((control & 0x80) != 0) qevhfp::PlcBadFrame(&g_plc, pcm, qevhfp::kPlcWideBand);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
