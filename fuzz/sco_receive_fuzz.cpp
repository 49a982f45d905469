// Feeds arbitrary received voice packets (bytes from the air) through the
// receive path: packet check, reassembly across packets, H2 header and
// sequence search, mSBC decode and loss concealment, in either band.
//
// Input: one set-up byte, then packets until the input ends.
//   set-up & 0x01: wide band (mSBC), else narrow band (CVSD)
//   set-up & 0x02: concealment enabled
//   set-up & 0x04: sequence check off
//   set-up & 0x08: a test loss interval of (set-up >> 4) packets
// Each packet: a length byte (the record's payload length, any value), a
// flags byte (bit 0: status bad; bit 1: the CRC of every SBC frame found
// behind an H2 header is written correctly first, so that random frames
// reach the decoder), then as many payload bytes as the record holds or the
// input has left.
//
// Checked: no packet yields more than one frame of PCM, and the reassembly
// never holds more than its buffer. Each input gets a path of its own, so
// what one input left in it (a frame half gathered, the last sequence number,
// the decoder's state) does not steer the next.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_replay.h"
#include "win_audio/bin/qevhfp/codec/sbc_codec.h"
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Writes the header CRC of an mSBC frame (mono, 8 subbands: 4 scale-factor
// bytes) behind each H2 header in the payload.
void WriteCrcs(uint8_t* payload, size_t length) {
  for (size_t i = 0; i + 2 + 8 <= length; ++i) {
    if (payload[i] != qev::hfp::kH2Sync || (payload[i + 1] & 0x0F) != 0x08 ||
        payload[i + 2] != qevhfp::kMsbcSyncword) {
      continue;
    }
    uint8_t* frame = payload + i + 2;
    uint8_t crc = qevhfp::SbcCrc8(0x0F, frame + 1, 16);
    frame[3] = qevhfp::SbcCrc8(crc, frame + 4, 32);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size == 0) return 0;
  const auto owner = std::make_unique<qev::hfp::HfpScoPacketPath>();
  qev::hfp::HfpScoPacketPath& path = *owner;
  const uint8_t setup = data[0];
  const bool wide = (setup & 0x01) != 0;
  qev::hfp::HfpSetBand(&path, wide, (setup & 0x02) ? 1 : 0, true);
  if (setup & 0x04) path.sequence_check = 0;
  if (setup & 0x08) path.plc.testLossInterval = setup >> 4;
  const uint32_t frame_bytes = wide ? 240 : 60;

  size_t at = 1;
  while (at + 2 <= size) {
    uint8_t packet[qev::hfp::kHfpReceivedPacketBytes] = {};
    packet[qev::hfp::kPacketLength] = data[at];
    packet[qev::hfp::kPacketStatus] = data[at + 1] & 0x01;
    const bool fix_crc = (data[at + 1] & 0x02) != 0;
    at += 2;
    const size_t room = qev::hfp::kHfpReceivedPacketBytes - qev::hfp::kPacketPayload;
    const size_t n = std::min({room, size - at, size_t{data[at - 2]}});
    std::memcpy(packet + qev::hfp::kPacketPayload, data + at, n);
    at += n;
    if (fix_crc) WriteCrcs(packet + qev::hfp::kPacketPayload, n);
    int16_t pcm[120];
    const uint32_t produced = qev::hfp::HfpReceivePacketToPcm(&path, packet, pcm);
    Check(produced == 0 || produced == frame_bytes);
    Check(path.receive_fill <= qev::hfp::kReassemblyBytes);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
