// Built with the codec's sources under QEV_SBC_PLAIN, with the codec's
// namespace renamed (see CMakeLists.txt).
#include "win_audio/bin/qevhfp/codec/sbc_plain_paths.h"

#include "win_audio/bin/qevhfp/codec/sbc_codec.h"

namespace sbc_plain {

// Encode and Decode each drive one local codec object across a whole buffer, so frames must be
// processed in stream order and no codec state outlives the call. Both walk in fixed steps, append
// each frame's result, and return an empty vector if any frame fails.
std::vector<uint8_t> Encode(const StreamConfig& config, const std::vector<int16_t>& pcm) {
  qevhfp::SbcEncoder encoder;
  // Stays 120 for mSBC (15 blocks of 8 subbands); the other branch passes its address so
  // configuring can set it.
  int32_t samplesPerFrame = 120;
  const int32_t result = config.msbc ? qevhfp::SbcEncoderConfigureMsbc(&encoder)
                                     : qevhfp::SbcEncoderConfigure(
                                           &encoder, &samplesPerFrame, config.bitpool,
                                           config.channelMode, config.allocation, config.frequency,
                                           config.blocksCode, config.subbandsCode);
  std::vector<uint8_t> stream;
  if (result != 0) return stream;
  const size_t frameSamples = static_cast<size_t>(samplesPerFrame);
  stream.reserve(pcm.size() / frameSamples *
                 static_cast<size_t>(qevhfp::SbcEncoderFrameLength(&encoder)));
  uint8_t frame[qevhfp::kSbcMaxFrameBytes];
  // A trailing partial frame is dropped: 250 samples at 120 per frame encode from 0 and 120,
  // leaving out the last 10.
  for (size_t pos = 0; pos + frameSamples <= pcm.size(); pos += frameSamples) {
    const int32_t length =
        qevhfp::SbcEncoderEncode(&encoder, pcm.data() + pos, frame, sizeof(frame));
    if (length <= 0) return {};
    stream.insert(stream.end(), frame, frame + length);
  }
  return stream;
}

std::vector<int16_t> Decode(bool msbc, const std::vector<uint8_t>& stream, int frameBytes) {
  qevhfp::SbcDecoder decoder;
  qevhfp::SbcDecoderReset(&decoder, msbc ? 1 : 0);
  std::vector<int16_t> out;
  int16_t pcm[qevhfp::kSbcMaxFrameSamples];
  const size_t step = static_cast<size_t>(frameBytes);
  // Zero frameBytes would divide by zero here and never advance the loop below, so both check
  // step.
  if (step > 0) out.reserve(stream.size() / step * qevhfp::kSbcMaxFrameSamples);
  for (size_t pos = 0; step > 0 && pos + step <= stream.size(); pos += step) {
    const int32_t samples = qevhfp::SbcDecoderDecode(&decoder, stream.data() + pos, step, pcm,
                                                     qevhfp::kSbcMaxFrameSamples);
    if (samples <= 0) return {};
    out.insert(out.end(), pcm, pcm + samples);
  }
  return out;
}

}  // namespace sbc_plain
