/*
 * Turns PCM into link packets and received payloads back into PCM, keeping all progress between
 * calls in one HfpScoPacketPath. To send, HfpBuildSendPacket fetches PCM only when the staged
 * bytes cannot fill a packet, and HfpBuildSendPacketFromPcm encodes and slices it. To receive,
 * CheckReceived judges the packet, then unframed audio is decoded directly while framed audio
 * passes through the reassembly buffer and a header search. A packet that yields no frame ends in
 * MsbcConcealLostFrame, unless a frame is merely incomplete. Tuning requests wait in atomics until
 * the path's owner applies them.
 */
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

#include <algorithm>
#include <cstring>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/voice/hfp_hex_dump.h"

namespace qev::hfp {

using plat::NtSuccess;
using plat::STATUS_SUCCESS;
using plat::STATUS_UNSUCCESSFUL;

namespace {

constexpr const char* kTrace = "qevhfp";
// Sizes the PCM stack buffers below: 120 samples are 240 bytes, which also holds the 60 bytes of a
// narrow-band frame.
constexpr uint32_t kWideFrameSamples = 120;
constexpr uint32_t kNarrowPacketBytes = 60;
constexpr uint32_t kMaxWidePayload = 60;
constexpr uint32_t kMinWidePayload = 6;
constexpr uint32_t kGoodFramesBeforeConcealment = 3;
constexpr uint32_t kQualityFloor = 512;

// The sequence number an H2 second byte codes, kH2UnknownSequence for none.
uint8_t SequenceOf(uint8_t second) {
  for (uint8_t n = 0; n < kH2SequenceBytes.size(); ++n) {
    // Only the high nibbles are compared (0, 3, C, F); MsbcFindHeader has already required the low
    // nibble to be 8.
    if ((kH2SequenceBytes[n] & 0xF0) == (second & 0xF0)) return n;
  }
  return kH2UnknownSequence;
}

void DumpReassembly(HfpScoPacketPath* path, const char* label) {
  if (driver_trace::Level() < driver_trace::kVerbose) return;  // no formatting for nothing
  HfpTraceHexDump(driver_trace::kVerbose, label, path->reassembly.data(), path->receive_fill);
}

void ReportBadFrame(HfpScoPacketPath* path, uint32_t position) {
  // One packet can hold several false headers, each failing to decode, so only the first is
  // traced. HfpReceivePayloadToPcm clears the flag for each packet.
  if (path->bad_frame_reported) return;
  path->bad_frame_reported = true;
  driver_trace::Trace(kTrace, driver_trace::kVerbose, "mSBC bad frame at %u", position);
  DumpReassembly(path, "ERR");
}

}  // namespace

void HfpSetBand(HfpScoPacketPath* path, bool wide_band, uint32_t enable_concealment,
                bool reset_loss_interval) {
  HfpSetCodec(path, qevhfp::VoiceCodecForBand(wide_band)->Id(), enable_concealment,
              reset_loss_interval);
}

// Bytes staged or reassembled under the previous codec are dropped, since the new one could not
// continue them. send_sequence is left running, and last_sequence needs no reset because
// first_frame accepts the next header whatever its number.
void HfpSetCodec(HfpScoPacketPath* path, uint16_t codec_id, uint32_t enable_concealment,
                 bool reset_loss_interval) {
  const qevhfp::VoiceCodec* codec = qevhfp::VoiceCodecFor(codec_id);
  path->codec = codec;
  path->first_frame = 1;
  path->receive_synchronised = 0;
  path->sequence_error = 0;
  path->send_fill = 0;
  path->receive_packet_length = 60;
  path->receive_fill = 0;
  path->lost_bytes = 0;
  // Only framed audio carries H2 sequence numbers to check.
  path->sequence_check = codec->Framed() ? 1 : 0;
  path->wide_band = codec->WideBand() ? 1 : 0;
  codec->Reset(path, enable_concealment, reset_loss_interval);
}

void HfpRequestTuning(HfpPathTuning* tuning, HfpTuningChange change, uint32_t value, bool wide,
                      bool reset_loss_interval) {
  if (tuning == nullptr) return;
  switch (change) {
    case kTuneBand:
      tuning->band_wide.store(wide ? 1 : 0);
      tuning->band_enable.store(value);
      tuning->band_reset.store(reset_loss_interval ? 1 : 0);
      break;
    case kTuneReset: tuning->gain_ramp.store(value != 0 ? 1 : 0); break;
    case kTuneLossInterval: tuning->loss_interval.store(value); break;
    case kTuneFirstFrame: tuning->first_frame.store(value != 0 ? 1 : 0); break;
    case kTuneDumpCount: tuning->dump_count.store(value); break;
    case kTuneSequenceCheck: tuning->sequence_check.store(value != 0 ? 1 : 0); break;
    case kTuneFrameRepeat: tuning->frame_repeat.store(value != 0 ? 1 : 0); break;
  }
  // The bit is published after its values, with release order, so an owner that sees the bit also
  // sees the values. Requests of the same kind made before the owner looks merge into one, and the
  // latest stored value is used.
  tuning->pending.fetch_or(change, std::memory_order_release);
}

void HfpApplyTuning(HfpPathTuning* tuning, HfpScoPacketPath* path) {
  if (tuning == nullptr || path == nullptr) return;
  // Takes and clears all bits in one step, so a request arriving during the work below stays
  // pending for the next call. Acquire pairs with the release in HfpRequestTuning.
  const uint32_t changes = tuning->pending.exchange(0, std::memory_order_acquire);
  if (changes == 0) return;
  qevhfp::PlcState& plc = path->plc;
  // The band switch must come first: HfpSetCodec rewrites sequence_check and resets the codec's
  // concealment, which would undo single settings requested in the same batch.
  if (changes & kTuneBand) {
    HfpSetBand(path, tuning->band_wide.load() != 0, tuning->band_enable.load(),
               tuning->band_reset.load() != 0);
  }
  if (changes & kTuneReset) {
    qevhfp::PlcReset(&plc, plc.enabled, false, static_cast<uint8_t>(tuning->gain_ramp.load()));
  }
  if (changes & kTuneLossInterval) {
    plc.testLossInterval = tuning->loss_interval.load();
    plc.intervalCounter = 0;
    plc.simulatedLosses = 0;
  }
  if (changes & kTuneFirstFrame) plc.firstFrameRule = static_cast<uint8_t>(tuning->first_frame);
  if (changes & kTuneDumpCount) plc.dumpCount = tuning->dump_count.load();
  if (changes & kTuneSequenceCheck) path->sequence_check = tuning->sequence_check.load();
  if (changes & kTuneFrameRepeat) plc.frameRepeat = static_cast<uint8_t>(tuning->frame_repeat);
}

uint8_t HfpGetSendPacketLength(const HfpScoPacketPath* path, bool wide_band) {
  // Unframed audio goes one frame a packet.
  if (!qevhfp::VoiceCodecForBand(wide_band)->Framed()) return kNarrowPacketBytes;
  const uint16_t length = path->link_packet_length;
  return (length == 20 || length == 30 || length == 40) ? static_cast<uint8_t>(length) : 60;
}

void MsbcConsume(uint8_t* buffer, uint8_t* fill, uint32_t n) {
  // Consuming at least the whole fill empties the buffer, which also keeps the subtraction below
  // from wrapping.
  if (n >= *fill) {
    *fill = 0;
    return;
  }
  // The source and destination can overlap, hence memmove.
  std::memmove(buffer, buffer + n, *fill - n);
  *fill = static_cast<uint8_t>(*fill - n);
}

// Frames and packets need not line up. With 40-byte packets, the first build stages 60 bytes and
// leaves 20, the second adds a frame to make 80 and leaves 40, and the third sends those 40
// without PCM: two frames in three packets.
kern::Status HfpBuildSendPacketFromPcm(HfpScoPacketPath* path, const int16_t* pcm, uint8_t* packet,
                                       bool* pcm_used) {
  const qevhfp::VoiceCodec& codec = *path->codec;
  // A framed codec's frame goes out in an H2 frame spread over packets; an
  // unframed one is one packet's payload.
  const bool framed = codec.Framed();
  const uint8_t length = HfpGetSendPacketLength(path, codec.WideBand());
  *pcm_used = false;
  // Payload bytes beyond the packet's length go out as zeros, not as leftovers of the caller's
  // buffer.
  std::memset(packet, 0, kHfpSendPacketBytes);
  if (!framed || path->send_fill < length) {
    if (pcm == nullptr) return STATUS_UNSUCCESSFUL;
    *pcm_used = true;
    if (!framed) {
      codec.Encode(path, pcm, packet + kPacketPayload);
    } else {
      // Here send_fill is below length, which is at most 60, so a new frame ends at byte 119 or
      // earlier and fits the 128-byte staging.
      uint8_t* frame = path->send_staging.data() + path->send_fill;
      // Also supplies the frame's closing zero: 2 header bytes and 57 encoded bytes leave byte 59
      // untouched.
      std::memset(frame, 0, kMsbcH2FrameBytes);
      frame[0] = kH2Sync;
      frame[1] = kH2SequenceBytes[path->send_sequence];
      path->send_sequence = static_cast<uint8_t>((path->send_sequence + 1) % 4);
      if (codec.Encode(path, pcm, frame + 2) < 0) return STATUS_UNSUCCESSFUL;
      // The fill grows only after a successful encode, so a failed frame is overwritten by the
      // next build.
      path->send_fill = static_cast<uint8_t>(path->send_fill + kMsbcH2FrameBytes);
    }
  }
  if (framed) {
    std::memcpy(packet + kPacketPayload, path->send_staging.data(), length);
    MsbcConsume(path->send_staging.data(), &path->send_fill, length);
  }
  plat::bytes::StoreLe64(packet + kPacketAddress, path->remote_address);
  packet[kPacketStatus] = 0;
  packet[kPacketLength] = length;
  return STATUS_SUCCESS;
}

kern::Status HfpBuildSendPacket(HfpScoPacketPath* path, HfpStreamBuffer* render, uint8_t* packet) {
  const qevhfp::VoiceCodec& codec = *path->codec;
  const uint32_t needed = codec.PcmFrameBytes();
  int16_t pcm[kWideFrameSamples];
  const int16_t* source = nullptr;
  // Same condition as in HfpBuildSendPacketFromPcm. It must match, or PCM would be taken from the
  // ring and not used, or be missing when a frame has to be encoded.
  const bool staged_enough =
      codec.Framed() && path->send_fill >= HfpGetSendPacketLength(path, codec.WideBand());
  if (!staged_enough) {
    if (render == nullptr) return STATUS_UNSUCCESSFUL;
    if (RingBufferCount(&render->ring) < needed) {
      ++render->counts.short_reads;  // the air's slot goes without a packet
      return STATUS_UNSUCCESSFUL;
    }
    const kern::Status copied = StreamBufferCopy(render, pcm, needed, codec,
                                                 static_cast<uint32_t>(StreamCopyKind::FromRender));
    if (!NtSuccess(copied)) return copied;
    source = pcm;
  }
  bool used = false;
  return HfpBuildSendPacketFromPcm(path, source, packet, &used);
}

// A negative interval loses that many packets in a row: -3 counts up through -2 and -1 to 0, then
// stops. A positive one loses the last packet of each run of that many: with 5, four pass and the
// fifth is lost. Zero turns the test off.
bool HfpSimulateLoss(HfpScoPacketPath* path, bool already_bad) {
  qevhfp::PlcState& plc = path->plc;
  const int32_t interval = static_cast<int32_t>(plc.testLossInterval);
  if (interval == 0) return false;
  if (interval < 0) {
    ++plc.simulatedLosses;
    plc.testLossInterval = static_cast<uint32_t>(interval + 1);
    return true;
  }
  // A real loss restarts the run, so simulated losses keep their distance from real ones.
  if (already_bad) {
    plc.intervalCounter = 0;
    return false;
  }
  if (++plc.intervalCounter < static_cast<uint32_t>(interval)) return false;
  ++plc.simulatedLosses;
  plc.intervalCounter = 0;
  return true;
}

namespace {

// HfpCheckReceivedPacket on a payload's length and the link's status byte.
bool CheckReceived(HfpScoPacketPath* path, uint32_t length, uint8_t link_status,
                   kern::Status* status) {
  const bool framed = path->codec->Framed();
  const bool bad_status = link_status != 0;
  // Unframed audio takes exactly one frame; anything else is concealed.
  const bool bad_length = framed ? (length < kMinWidePayload || length > kMaxWidePayload)
                                 : length != path->codec->FrameBytes();
  const bool bad = bad_status || bad_length;
  // The simulation is called first because || would skip it for a bad packet, and its counters
  // must see those too.
  bool lost = HfpSimulateLoss(path, bad) || bad;
  if (path->plc.enabled) {
    // A running quality score that settles near 1024 on good packets and loses a sixteenth per
    // loss. Below the floor even good packets count as lost: at 476, the next two give 494 and 511
    // and are rejected, and the third gives 528 and passes.
    uint32_t& q = path->plc.qualityCounter;
    if (lost) {
      q -= q / 16;
    } else {
      q = q - q / 32 + 32;
      lost = q < kQualityFloor;
    }
  }
  if (!framed) {
    path->receive_packet_length = kNarrowPacketBytes;
  } else if (!bad) {
    // Rounds down to a standard packet size, so 48 becomes 40. Lengths from 6 to 19 leave the old
    // value, as does a bad packet, whose own length cannot be relied on when missing bytes are
    // counted.
    for (uint8_t size : {60, 40, 30, 20}) {
      if (size <= length) {
        path->receive_packet_length = size;
        break;
      }
    }
  }
  if (bad_length) *status = STATUS_INFO_LENGTH_MISMATCH;
  return lost;
}

}  // namespace

bool HfpCheckReceivedPacket(HfpScoPacketPath* path, const uint8_t* packet, kern::Status* status) {
  return CheckReceived(path, packet[kPacketLength], packet[kPacketStatus], status);
}

// Accepts three bytes together: the sync byte, a second byte with low nibble 8, and the SBC
// syncword. On failure *position is where the search stopped, normally two bytes before the end,
// as those are too few to test.
bool MsbcFindHeader(HfpScoPacketPath* path, uint32_t* position) {
  // The header was accepted on an earlier packet and its number already recorded; checking it
  // again would make it look out of sequence.
  if (path->receive_synchronised) return true;
  const uint8_t* buffer = path->reassembly.data();
  uint32_t i = *position;
  for (; i + 2 < path->receive_fill; ++i) {
    if (buffer[i] != kH2Sync || (buffer[i + 1] & 0x0F) != 0x08 ||
        buffer[i + 2] != qevhfp::kMsbcSyncword) {
      continue;
    }
    const uint8_t number = SequenceOf(buffer[i + 1]);
    if (path->sequence_check && number == kH2UnknownSequence) continue;
    const uint8_t expected = path->last_sequence == kH2UnknownSequence
                                 ? kH2UnknownSequence
                                 : static_cast<uint8_t>((path->last_sequence + 1) % 4);
    path->sequence_error =
        !(path->first_frame || !path->sequence_check || number == expected) ? 1 : 0;
    // Recorded even when the header is refused, so the following one is compared with this number.
    // After 1, a 3 is refused, but a 0 after it is accepted.
    path->last_sequence = number;
    if (!path->sequence_error) {
      path->receive_synchronised = 1;
      path->first_frame = 0;
      *position = i;
      return true;
    }
  }
  *position = i;
  return false;
}

uint32_t MsbcProcessFrame(HfpScoPacketPath* path, uint32_t bytes, int16_t* pcm) {
  if (bytes == 0) return MsbcConcealLostFrame(path, pcm);
  path->codec->Conceal(path, pcm, false);
  return bytes;
}

uint32_t MsbcConcealLostFrame(HfpScoPacketPath* path, int16_t* pcm) {
  path->sequence_error = 0;
  // Missing packets break the numbering, so the next header is accepted with any number.
  path->first_frame = 1;
  path->plc.intervalCounter = 0;
  if (path->codec->Framed() && path->receive_fill != 0) {
    // Discarded partial data counts as missing too, in whole tens: 42 buffered bytes add 40. The
    // sum fits in a byte: at most 59 carried over, 120 buffered and 60 for this packet make 239.
    path->lost_bytes =
        static_cast<uint8_t>(path->lost_bytes + path->receive_fill - path->receive_fill % 10);
    path->receive_fill = 0;
  }
  path->lost_bytes = static_cast<uint8_t>(path->lost_bytes + path->receive_packet_length);
  uint32_t produced = 0;
  // One frame is made up per 60 missing bytes, to keep the output in step with time. Three lost
  // 20-byte packets with an empty buffer give 20, 40, then 60, and only the third produces PCM.
  if (path->lost_bytes >= kMsbcH2FrameBytes) {
    path->lost_bytes = 0;
    // Without enough good frames to build on, the loss yields no PCM at all, and the missing bytes
    // are still written off.
    if (path->plc.enabled && path->plc.goodFrames >= kGoodFramesBeforeConcealment) {
      const int32_t made = path->codec->Conceal(path, pcm, true);
      produced = made > 0 ? static_cast<uint32_t>(made) : 0;
    }
  }
  driver_trace::Trace(kTrace, driver_trace::kVerbose, "%s %s",
                      produced != 0 ? "PLC comp" : "PLC LOST",
                      path->codec->WideBand() ? "mSBC" : "CVSD");
  return produced;
}

uint32_t MsbcReassembleAndDecode(HfpScoPacketPath* path, uint32_t appended, int16_t* pcm,
                                 uint32_t* pcm_bytes) {
  path->receive_fill = static_cast<uint8_t>(path->receive_fill + appended);
  *pcm_bytes = 0;
  if (path->receive_fill <= 2) return 1;
  uint8_t* buffer = path->reassembly.data();
  uint32_t i = 0;
  // Each failed decode moves i past the refused header, so the loop ends by finding a frame or
  // running out of bytes.
  for (;;) {
    if (!MsbcFindHeader(path, &i)) {
      DumpReassembly(path, "PktNone");
      MsbcConsume(buffer, &path->receive_fill, i);
      return 1;
    }
    if (path->receive_fill - i < kMsbcH2FrameBytes) {
      DumpReassembly(path, "PrtlPkt");
      // Moves the header to the front, because the next call starts at position 0 with
      // receive_synchronised still set. With 20-byte packets this happens at 20 and 40 bytes, and
      // the frame is decoded at 60.
      MsbcConsume(buffer, &path->receive_fill, i);
      return 0;
    }
    // Steps over the H2 header so that decoding starts at the syncword; the 58 bytes left in the
    // frame are added after success.
    i += 2;
    const size_t available = path->receive_fill - i;
    const int32_t samples = path->codec->Decode(path, buffer + i, available, pcm);
    if (samples > 0) {
      *pcm_bytes = MsbcProcessFrame(path, 2 * static_cast<uint32_t>(samples), pcm);
      i += kMsbcH2FrameBytes - 2;
      path->receive_synchronised = 0;
      MsbcConsume(buffer, &path->receive_fill, i);
      return 1;
    }
    ReportBadFrame(path, i - 2);
    // The match was chance or damage, so the search resumes behind it instead of reusing this
    // header.
    path->receive_synchronised = 0;
    if (i + 2 >= path->receive_fill) {
      MsbcConsume(buffer, &path->receive_fill, i);
      return 1;
    }
  }
}

uint32_t HfpReceivePacketToPcm(HfpScoPacketPath* path, const uint8_t* packet, int16_t* pcm) {
  return HfpReceivePayloadToPcm(path, packet + kPacketPayload, packet[kPacketLength],
                                packet[kPacketStatus], pcm);
}

// Three outcomes for framed audio: a decoded frame returns its bytes, an incomplete one returns 0
// without concealment, and everything else falls through to the concealment at the end.
uint32_t HfpReceivePayloadToPcm(HfpScoPacketPath* path, const uint8_t* payload, uint32_t length,
                                uint8_t link_status, int16_t* pcm) {
  path->bad_frame_reported = false;
  kern::Status status = STATUS_SUCCESS;
  if (!CheckReceived(path, length, link_status, &status)) {
    if (!path->codec->Framed()) {
      path->codec->Decode(path, payload, length, pcm);
      return MsbcProcessFrame(path, length, pcm);
    }
    // A payload that would overrun the buffer is not copied; the concealment below then empties
    // the buffer and counts its bytes as missing.
    if (path->receive_fill + length <= kReassemblyBytes) {
      std::memcpy(path->reassembly.data() + path->receive_fill, payload, length);
      uint32_t decoded = 0;
      if (MsbcReassembleAndDecode(path, length, pcm, &decoded) == 0) return 0;
      if (decoded > 0) return decoded;
    }
  }
  return MsbcProcessFrame(path, 0, pcm);
}

kern::Status HfpReceivePacket(HfpScoPacketPath* path, const uint8_t* packet,
                              HfpStreamBuffer* capture) {
  int16_t pcm[kWideFrameSamples];
  const uint32_t bytes = HfpReceivePacketToPcm(path, packet, pcm);
  // No PCM is a normal result, such as the first packets of a split frame, so it is not reported
  // as an error.
  if (bytes == 0) return STATUS_SUCCESS;
  return StreamBufferCopy(capture, pcm, bytes, *path->codec,
                          static_cast<uint32_t>(StreamCopyKind::IntoCapture));
}

}  // namespace qev::hfp
