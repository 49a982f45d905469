// Voice packets on the air: render PCM into link packets and received link
// packets back into PCM for capture.
//
// Narrow band (CVSD): the radio converts, so a packet's payload is plain
// 8 kHz 16-bit PCM, 60 bytes (one 30-sample frame).
// Wide band (mSBC): 16 kHz audio in frames of 120 samples, each encoded into
// 57 bytes and sent as a 60-byte frame: the two-byte H2 header (0x01, then
// 0x08, 0x38, 0xC8 or 0xF8 for sequence numbers 0 to 3), the SBC frame
// (syncword 0xAD) and one zero byte. A frame is spread over packets of the
// link's packet length (20, 30, 40 or 60 bytes); received frames are
// reassembled from packets, checked (H2 sync and sequence, SBC header and
// CRC), decoded and passed through loss concealment, which also fills in for
// packets that are lost, damaged or of the wrong size.
//
// Packet record (both directions): u64 remote address at 0, u8 status at 8
// (0 good), u8 payload length at 9, payload from 10. An outgoing packet is
// 80 bytes; a received one is read as kHfpReceivedPacketBytes.
//
// Everything here is one HfpScoPacketPath, owned by one thread at a time
// (the engine's or a SCO transfer thread's); nothing locks and nothing
// allocates. Received bytes are outside input: every read stays inside the
// packet record and the reassembly buffer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevhfp/codec/voice_codec.h"
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"

namespace qev::hfp {

namespace kern = plat::kernel;

inline constexpr uint32_t kHfpSendPacketBytes = 80;
inline constexpr uint32_t kHfpReceivedPacketBytes = 80;  // an 88-byte message from byte 8 on
inline constexpr uint32_t kPacketAddress = 0;
inline constexpr uint32_t kPacketStatus = 8;
inline constexpr uint32_t kPacketLength = 9;
inline constexpr uint32_t kPacketPayload = 10;

inline constexpr uint32_t kMsbcH2FrameBytes = 60;  // H2 header, 57-byte SBC frame, one 0
inline constexpr uint8_t kH2Sync = 0x01;
// Second H2 byte by sequence number 0 to 3 (wire bytes).
inline constexpr std::array<uint8_t, 4> kH2SequenceBytes = {0x08, 0x38, 0xC8, 0xF8};
inline constexpr uint8_t kH2UnknownSequence = 4;
inline constexpr uint32_t kReassemblyBytes = 120;
inline constexpr uint32_t kSendStagingBytes = 128;

// The codec's state (concealment, SBC encoder and decoder) is the path's base.
struct HfpScoPacketPath : qevhfp::VoiceCodecState {
  // The codec the negotiated id picked (see HfpSetCodec): what the path asks
  // for frame sizes and framing; wide_band mirrors its band. Then receive state.
  const qevhfp::VoiceCodec* codec = qevhfp::VoiceCodecFor(qevhfp::kVoiceCodecCvsd);
  uint32_t wide_band = 0;
  uint32_t receive_synchronised = 0;  // a header was found and not yet consumed
  uint32_t sequence_error = 0;        // the last header found was out of sequence
  uint32_t first_frame = 1;           // the next header is taken whatever its number
  uint32_t sequence_check = 0;
  uint8_t lost_bytes = 0;  // bytes of missing packets not yet covered by a concealed frame
  uint8_t receive_packet_length = 60;
  uint8_t receive_fill = 0;
  uint8_t send_fill = 0;
  uint8_t last_sequence = 0;         // 0..3, kH2UnknownSequence
  uint8_t send_sequence = 0;         // 0..3 over the path's whole life
  uint16_t link_packet_length = 60;  // the link's packet length for sending
  uint64_t remote_address = 0;
  bool bad_frame_reported = false;  // per received packet

  std::array<uint8_t, kSendStagingBytes> send_staging{};
  std::array<uint8_t, kReassemblyBytes> reassembly{};
};

// ---- Test and tuning changes ---------------------------------------------------

// What the device's test and tuning controls ask of a receiving path (its
// framing and the decoder's concealment). The controls run on any thread
// while one thread at a time owns the path, so a change is kept here until
// the owner takes it (HfpApplyTuning) before it handles its next packet.
enum HfpTuningChange : uint32_t {
  kTuneBand = 1u << 0,           // HfpSetBand(band_wide, band_enable, band_reset)
  kTuneReset = 1u << 1,          // PlcReset(current enable, keep the loss interval, gain_ramp)
  kTuneLossInterval = 1u << 2,   // test loss interval; its counter and losses := 0
  kTuneFirstFrame = 1u << 3,     // the concealment's first-frame rule
  kTuneDumpCount = 1u << 4,      // concealment frames to hex-dump into the trace
  kTuneSequenceCheck = 1u << 5,  // the H2 sequence check
  kTuneFrameRepeat = 1u << 6,    // the concealment's frame repeat
};

struct HfpPathTuning {
  std::atomic<uint32_t> pending{0};  // HfpTuningChange bits not yet taken
  std::atomic<uint32_t> band_wide{0};
  std::atomic<uint32_t> band_enable{1};
  std::atomic<uint32_t> band_reset{0};  // the test loss interval is cleared too
  std::atomic<uint32_t> gain_ramp{0};
  std::atomic<uint32_t> loss_interval{0};
  std::atomic<uint32_t> first_frame{0};
  std::atomic<uint32_t> dump_count{0};
  std::atomic<uint32_t> sequence_check{0};
  std::atomic<uint32_t> frame_repeat{0};
};

// Asks for one change (any thread). For kTuneBand `value` is the enable,
// `wide` the band and `reset_loss_interval` whether the test loss interval
// is cleared (a band switch control keeps it, a codec selection clears it);
// other changes ignore both.
void HfpRequestTuning(HfpPathTuning* tuning, HfpTuningChange change, uint32_t value,
                      bool wide = false, bool reset_loss_interval = false);
// Takes the changes asked since the last call into the path (its owner's
// thread): the band switch first, then the reset, then single fields.
void HfpApplyTuning(HfpPathTuning* tuning, HfpScoPacketPath* path);

// Codec selection: the codec of the negotiated id (qevhfp::VoiceCodecFor);
// resets the receive side, the send staging and the codec (its concealment:
// enable above 1 counts as 0; the test loss interval is cleared only with
// reset_loss_interval).
void HfpSetCodec(HfpScoPacketPath* path, uint16_t codec_id, uint32_t enable_concealment,
                 bool reset_loss_interval);
// The same by band: mSBC for wide band, CVSD for narrow band.
void HfpSetBand(HfpScoPacketPath* path, bool wide_band, uint32_t enable_concealment,
                bool reset_loss_interval);

// The payload length of packets to send: wide band the link's length when it
// is 20, 30 or 40, else 60; narrow band always 60.
uint8_t HfpGetSendPacketLength(const HfpScoPacketPath* path, bool wide_band);

// PCM bytes one packet build takes: 240 wide band, 60 narrow band.
inline constexpr uint32_t HfpSendPcmBytes(bool wide_band) { return wide_band ? 240 : 60; }

// Builds the next 80-byte packet. `pcm` holds HfpSendPcmBytes of audio, or
// is null when none is available: then a wide-band packet is still built
// when the staging holds a whole packet, and otherwise STATUS_UNSUCCESSFUL
// (no packet, staging untouched). *pcm_used tells whether pcm was taken.
kern::Status HfpBuildSendPacketFromPcm(HfpScoPacketPath* path, const int16_t* pcm, uint8_t* packet,
                                       bool* pcm_used);
// The same, with the PCM taken from the render stream buffer (copy kind 3)
// when it holds enough.
kern::Status HfpBuildSendPacket(HfpScoPacketPath* path, HfpStreamBuffer* render, uint8_t* packet);

// Checks a received packet (kHfpReceivedPacketBytes readable): true when it
// counts as lost. A bad length sets *status to STATUS_INFO_LENGTH_MISMATCH.
bool HfpCheckReceivedPacket(HfpScoPacketPath* path, const uint8_t* packet, kern::Status* status);
// The test loss of the concealment's loss interval; true when lost.
bool HfpSimulateLoss(HfpScoPacketPath* path, bool already_bad);

// A received packet (kHfpReceivedPacketBytes readable) into PCM (capacity
// 120 samples): the bytes of PCM it yields (0 while a frame is incomplete or
// a loss is not yet a whole frame).
uint32_t HfpReceivePacketToPcm(HfpScoPacketPath* path, const uint8_t* packet, int16_t* pcm);
// The same for a received payload alone (`length` bytes, the link's status
// byte `status`, 0 good), as the SCO transfers receive it.
uint32_t HfpReceivePayloadToPcm(HfpScoPacketPath* path, const uint8_t* payload, uint32_t length,
                                uint8_t status, int16_t* pcm);
// The same, copied into the capture stream buffer (copy kind 0).
kern::Status HfpReceivePacket(HfpScoPacketPath* path, const uint8_t* packet,
                              HfpStreamBuffer* capture);

// Inner steps (exposed for tests).
// `appended` bytes were added to the reassembly buffer. Returns 1 when the
// caller is done with this packet (a frame was decoded: *pcm_bytes > 0;
// otherwise conceal), 0 while a frame is still incomplete.
uint32_t MsbcReassembleAndDecode(HfpScoPacketPath* path, uint32_t appended, int16_t* pcm,
                                 uint32_t* pcm_bytes);
// Looks for an H2 header from *position; true with *position at it.
bool MsbcFindHeader(HfpScoPacketPath* path, uint32_t* position);
// Drops n bytes from the front of buffer (fill bytes used).
void MsbcConsume(uint8_t* buffer, uint8_t* fill, uint32_t n);
// Byte count 0: conceals one frame; else passes the frame through the
// concealment in place. Returns the PCM bytes.
uint32_t MsbcProcessFrame(HfpScoPacketPath* path, uint32_t bytes, int16_t* pcm);
uint32_t MsbcConcealLostFrame(HfpScoPacketPath* path, int16_t* pcm);

}  // namespace qev::hfp
