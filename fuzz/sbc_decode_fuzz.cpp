// Feeds arbitrary bytes (frames come from the air) to the SBC/mSBC decoder:
// header parse and decode with the mSBC flag set and clear, on a decoder
// that keeps its history across inputs, and the concealment's good-frame
// step on whatever comes out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "win_audio/bin/qevhfp/plc.h"
#include "win_audio/bin/qevhfp/sbc_codec.h"

namespace {

qevhfp::SbcDecoder g_msbc;
qevhfp::SbcDecoder g_sbc;
qevhfp::PlcState g_plc;
bool g_ready = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready) {
    qevhfp::SbcDecoderReset(&g_msbc, 1);
    qevhfp::SbcDecoderReset(&g_sbc, 0);
    qevhfp::PlcReset(&g_plc, 1, true, 1);
    g_ready = true;
  }
  int16_t pcm[qevhfp::kSbcMaxFrameSamples];
  // The first byte picks the output room so short buffers are exercised too.
  const size_t capacity = size > 0 ? data[0] % (qevhfp::kSbcMaxFrameSamples + 1) : 0;
  const uint8_t* frame = size > 1 ? data + 1 : data;
  const size_t length = size > 1 ? size - 1 : size;

  for (qevhfp::SbcDecoder* dec : {&g_msbc, &g_sbc}) {
    const int32_t word = qevhfp::SbcDecoderParseHeader(dec, frame, length);
    if (word >= 0) {
      const int32_t frameLength = qevhfp::SbcDecoderFrameLength(dec);
      if (frameLength <= 0 || frameLength > qevhfp::kSbcMaxFrameBytes) __builtin_trap();
    }
    const int32_t n = qevhfp::SbcDecoderDecode(dec, frame, length, pcm, capacity);
    if (n < 0 || static_cast<size_t>(n) > capacity) __builtin_trap();
    if (dec == &g_msbc && n == qevhfp::kMsbcFrameSamples)
      qevhfp::PlcGoodFrame(&g_plc, pcm, qevhfp::kPlcWideBand);
  }
  if (size > 0 && (data[0] & 0x80) != 0) {
    qevhfp::PlcBadFrame(&g_plc, pcm, qevhfp::kPlcWideBand);
  }
  return 0;
}
