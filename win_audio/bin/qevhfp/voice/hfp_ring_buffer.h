// The voice path's buffers between the audio endpoint's clock and the air's:
// HfpRingBuffer, a 1920-byte byte ring that never refuses data (the oldest
// bytes are dropped), and HfpStreamBuffer, a ring with a fill-level state and
// a copy routine that copies plainly, stretches or conceals when the ring
// runs dry and compresses when it runs full, as the copy-policy table says
// for the band, the driver-wide selector, the copy's kind and the buffer's
// concealment flag.
//
// Locks: a stream buffer's copy runs entirely under the buffer's lock; each
// ring operation that is not "unlocked" takes the ring's own lock inside it.
// The engine's direct ring operations (count, trim, reset, silence) take only
// the ring's lock. The staging buffers of narrow-band gathering belong to
// each stream buffer and are touched only under its lock.
//
// Audio is 16-bit signed mono PCM; a frame is the voice codec's frame of PCM:
// 60 bytes (30 samples) for CVSD, 240 bytes (120 samples) for mSBC. Nothing
// here allocates after StreamBufferAllocate.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevhfp/codec/plc.h"
#include "win_audio/bin/qevhfp/codec/voice_codec.h"

namespace qev::hfp {

namespace kern = plat::kernel;

inline constexpr kern::Status STATUS_INFO_LENGTH_MISMATCH = static_cast<int32_t>(0xC0000004u);

inline constexpr uint32_t kRingSignature = 0x1a2b3c4d;
inline constexpr uint32_t kRingBytes = 1920;
inline constexpr uint32_t kWorkAreaSamples = 960;
inline constexpr uint32_t kStagingBytes = 244;
inline constexpr uint32_t kGatherThreshold = 63;  // gathered bytes above this are released
inline constexpr uint32_t kNarrowFrameBytes = 60;
inline constexpr uint32_t kWideFrameBytes = 240;
inline constexpr uint32_t kMaxRemedySamples = 2880;

// A fill level given for 8 kHz PCM, scaled to the codec's rate.
inline uint32_t StreamBufferScaledLevel(uint32_t level, const qevhfp::VoiceCodec& codec) {
  return level * (codec.SampleRate() / 8000);
}

// The PCM bytes of one frame of the band's codec.
inline uint32_t FrameBytes(bool wide_band) {
  return qevhfp::VoiceCodecForBand(wide_band)->PcmFrameBytes();
}

struct HfpRingBuffer {
  uint32_t signature = 0;
  kern::SpinLock lock;
  kern::Irql saved_level = kern::Irql::Passive;
  uint8_t* storage = nullptr;  // owned once initialised (pool block)
  uint8_t* read = nullptr;     // oldest byte
  uint8_t* write = nullptr;    // next byte to write
  uint32_t size = 0;
  uint32_t not_empty = 0;  // tells full (1) from empty (0) when read == write
};

// Takes `block` (kRingBytes of pool memory with kRingStorageTag); a ring
// still initialised frees its old block first. None when either is missing.
HfpRingBuffer* RingBufferInitialize(HfpRingBuffer* ring, uint8_t* block);
void RingBufferFree(HfpRingBuffer* ring);
uint32_t RingBufferCount(HfpRingBuffer* ring);
// Unlocked forms; `source` none writes zeros, `destination` none discards.
uint32_t RingBufferWrite(HfpRingBuffer* ring, const uint8_t* source, int32_t n);
uint32_t RingBufferRead(HfpRingBuffer* ring, uint8_t* destination, int32_t n);
uint32_t RingBufferWriteLocked(HfpRingBuffer* ring, const uint8_t* source, int32_t n);
uint32_t RingBufferReadLocked(HfpRingBuffer* ring, uint8_t* destination, int32_t n);
// Empties the ring (read position := write position).
void RingBufferReset(HfpRingBuffer* ring);

inline constexpr uint32_t kRingStorageTag = kern::PoolTag("HVRB");

// The direction of a copy. Kinds 0 and 2 copy into a buffer, 1 and 3 out of it.
enum class StreamCopyKind : uint32_t {
  IntoCapture = 0,  // "HFPC2", receive path
  FromCapture = 1,  // "MPSCF", capture stream
  IntoRender = 2,   // "MPSC2", render stream
  FromRender = 3,   // "HFPCF", send path
};
inline constexpr uint32_t kCopyKinds = 4;
// Short names and trace texts of the kinds (fixed texts).
const char* StreamCopyKindName(uint32_t kind);
const char* StreamCopyKindText(uint32_t kind);

enum FlowState : uint32_t { kFlowNormal = 0, kFlowUnderflow = 1, kFlowOverflow = 2 };
// "NORMALFLOW", "UNDERFLOW-", "OVERFLOW++", "IS_UNKNOWN"; long forms with the
// "HFP_BUFFER_" prefix (fixed texts).
const char* FlowStateName(uint32_t state);
const char* FlowStateLongName(uint32_t state);

// What a copy does on underflow (u) and overflow (o).
enum UnderflowRemedy : uint8_t { kStretch = 0, kConceal = 1, kUnderflowPlain = 2 };
enum OverflowRemedy : uint8_t { kCompress = 0, kOverflowPlain = 2 };
struct CopyPolicy {
  uint8_t underflow;
  uint8_t overflow;
  bool operator==(const CopyPolicy&) const = default;
};
// The policy for band (0 narrow, 1 wide), selector (0-3), kind (0-3) and
// the buffer's concealment flag.
CopyPolicy StreamCopyPolicy(bool wide_band, uint32_t selector, uint32_t kind, bool conceal);

// The driver-wide selector of the copy policy (0-3), stepped by
// IOCTL_HFP_CYCLE_DEBUG_MODE.
extern std::atomic<uint32_t> g_copy_policy;

// What the copies did to the audio passing through a stream buffer, counted
// since its allocation; read without the lock (each count on its own).
struct StreamBufferCounts {
  std::atomic<uint32_t> concealed_frames{0};   // made up on underflow
  std::atomic<uint32_t> stretched_bytes{0};    // added by stretching
  std::atomic<uint32_t> compressed_bytes{0};   // removed by compression
  std::atomic<uint32_t> overwritten_bytes{0};  // the oldest bytes a full ring dropped
  std::atomic<uint32_t> short_reads{0};        // out-of copies that found too few bytes
};

// A snapshot of the counts, for the difference over a stretch of time.
struct StreamBufferTally {
  uint32_t concealed_frames = 0;
  uint32_t stretched_bytes = 0;
  uint32_t compressed_bytes = 0;
  uint32_t overwritten_bytes = 0;
  uint32_t short_reads = 0;

  StreamBufferTally operator-(const StreamBufferTally& earlier) const;
  // Anything but plain copies.
  bool Changed() const;
};
StreamBufferTally StreamBufferTallyOf(const StreamBufferCounts& counts);

struct HfpStreamBuffer {
  qevhfp::PlcState plc{};  // enabled selects the policy column; flowControl the hysteresis
  HfpRingBuffer ring;
  std::array<int16_t, kWorkAreaSamples> work{};
  std::atomic<uint32_t> flow_state{kFlowUnderflow};  // read by the engine without the lock
  kern::SpinLock lock;
  kern::Irql saved_level = kern::Irql::Passive;
  // Narrow-band gathering of kinds 0 and 2 (index kind / 2).
  alignas(int16_t) std::array<std::array<uint8_t, kStagingBytes>, 2> staging{};
  std::array<uint32_t, 2> staged{};
  StreamBufferCounts counts;
};

// Resets the concealment (enabled), empties the staging, allocates and
// initialises the ring; flow state := underflow. The ring, or none when no
// memory could be had.
HfpRingBuffer* StreamBufferAllocate(HfpStreamBuffer* buffer);
// The copy of `n` bytes (16-bit samples, 2-byte aligned) into or out of the
// buffer; into copies only read `data`. STATUS_INVALID_PARAMETER for a missing buffer or data, an
// invalid ring, n of 0 or a kind above 3. A failed out-of copy leaves silence in `data`.
// The codec in use sizes frames, scales the fill levels by its rate and
// tells whether its PCM arrives in whole frames; the band forms take the
// band's codec.
kern::Status StreamBufferCopy(HfpStreamBuffer* buffer, void* data, uint32_t n,
                              const qevhfp::VoiceCodec& codec, uint32_t kind);
kern::Status StreamBufferCopy(HfpStreamBuffer* buffer, void* data, uint32_t n, bool wide_band,
                              uint32_t kind);
void StreamBufferUpdateFlow(HfpStreamBuffer* buffer, const qevhfp::VoiceCodec& codec);
void StreamBufferUpdateFlow(HfpStreamBuffer* buffer, bool wide_band);
// The nominal level of a state, for traces.
uint32_t StreamBufferFlowLevel(uint32_t state, const qevhfp::VoiceCodec& codec);
uint32_t StreamBufferFlowLevel(uint32_t state, bool wide_band);

// Q9 weights (512 is 1.0): 16 wide band, 8 narrow band.
extern const std::array<int16_t, 16> kCrossFadeWide;
extern const std::array<int16_t, 8> kCrossFadeNarrow;

// output[i] = b[i] + (weights[i] * (a[i] - b[i]) >> 9).
kern::Status HfpCrossFade(const int16_t* a, const int16_t* b, const int16_t* weights,
                          int16_t* output, uint32_t count);
// Shorten n_in samples to n_out (the tail, its start faded in from the
// input's start) or lengthen them (repeating runs joined by cross-fades,
// ending with the input's last sample). Outside the limits:
// STATUS_INVALID_PARAMETER and n_out samples of silence (when there is a
// destination).
kern::Status HfpCompressSamples(const int16_t* source, uint32_t n_in, bool wide_band,
                                int16_t* destination, uint32_t n_out);
kern::Status HfpStretchSamples(const int16_t* source, uint32_t n_in, bool wide_band,
                               int16_t* destination, uint32_t n_out);

}  // namespace qev::hfp
