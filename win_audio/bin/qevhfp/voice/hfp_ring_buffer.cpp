/*
 * Holds voice audio in byte rings between a writer and a reader, and evens out differences in
 * their pace by concealing, stretching or compressing. StreamBufferCopy takes the stream buffer's
 * lock, looks up a policy and hands over to Copy, which derives the flow state from the fill
 * level, picks the remedy and moves the bytes through the ring. The flow state, the concealment
 * state, the staging buffers and the work area belong to the stream buffer; the ring has a lock of
 * its own, taken inside the other. StreamBufferAllocate has to succeed before the first copy.
 */
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"

#include <algorithm>
#include <cstring>

#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values

// Selects the row of the policy table. It is read once per copy and only its two low bits count,
// so 5 acts like 1.
std::atomic<uint32_t> g_copy_policy{0};

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;

// RingBufferFree clears the signature, so a freed ring is turned away here until it is initialized
// again.
bool Valid(const HfpRingBuffer* ring) {
  return ring != nullptr && ring->signature == kRingSignature;
}

// The caller holds the lock. In a ring of 100 bytes with read at 80 and write at 10, the count is
// 100 - 70 = 30. Equal positions mean either empty or full, and not_empty tells which.
uint32_t CountUnlocked(const HfpRingBuffer* ring) {
  if (ring->write > ring->read) return static_cast<uint32_t>(ring->write - ring->read);
  if (ring->read > ring->write) {
    return ring->size - static_cast<uint32_t>(ring->read - ring->write);
  }
  return ring->not_empty != 0 ? ring->size : 0;
}

// Levels of the fill-level state, in bytes of narrow band (doubled in wide band).
constexpr uint32_t kLowLevel = 240;
constexpr uint32_t kMiddleLevel = 480;
constexpr uint32_t kHighLevel = 720;
// A narrow-band buffer counts as overflowing from this many bytes on.
constexpr uint32_t kNarrowOverflowBytes = 480;
// The extra bytes an out-of compression reads beyond the asked count.
constexpr uint32_t kCompressExtraBytes = 240;

// Copies `n` bytes of `source`, or writes zeros when there is none.
void CopyOrZero(uint8_t* destination, const uint8_t* source, uint32_t n) {
  if (source != nullptr) {
    std::memcpy(destination, source, n);
  } else {
    std::memset(destination, 0, n);
  }
}

uint32_t Scaled(uint32_t level, const qevhfp::VoiceCodec& codec) {
  return StreamBufferScaledLevel(level, codec);
}

}  // namespace

// ---- The ring --------------------------------------------------------------

HfpRingBuffer* RingBufferInitialize(HfpRingBuffer* ring, uint8_t* block) {
  if (ring == nullptr || block == nullptr) return nullptr;
  // A ring already in use first gives back its old block. On success the ring owns the new one,
  // which must come from the pool with kRingStorageTag because RingBufferFree releases it under
  // that tag. On a null argument the block stays with the caller.
  if (ring->signature == kRingSignature) RingBufferFree(ring);
  std::memset(block, 0, kRingBytes);
  ring->storage = block;
  ring->read = block;
  ring->write = block;
  ring->size = kRingBytes;
  ring->not_empty = 0;
  ring->signature = kRingSignature;
  return ring;
}

// Frees the storage but not the ring structure. A second call finds the signature cleared and does
// nothing.
void RingBufferFree(HfpRingBuffer* ring) {
  if (!Valid(ring)) return;
  ring->saved_level = ring->lock.Acquire();
  kern::FreePool(ring->storage, kRingStorageTag);
  ring->storage = ring->read = ring->write = nullptr;
  ring->signature = 0;
  ring->lock.Release(ring->saved_level);
}

uint32_t RingBufferCount(HfpRingBuffer* ring) {
  if (!Valid(ring)) return 0;
  kern::SpinLockGuard guard(ring->lock);
  return CountUnlocked(ring);
}

// The caller holds the lock and has checked the ring. New data wins: when there is no room, the
// oldest bytes are given up. The result is `n`, or 0 if `n` is below 1 or larger than the ring.
uint32_t RingBufferWrite(HfpRingBuffer* ring, const uint8_t* source, int32_t n) {
  if (n < 1 || static_cast<uint32_t>(n) > kRingBytes) return 0;
  // True when unread data begins at or ahead of the write position, which is the only case in
  // which moving `write` forward can run over `read`.
  const bool overrun = ring->not_empty != 0 && ring->read >= ring->write;
  uint8_t* end = ring->storage + ring->size;
  const auto count = static_cast<uint32_t>(n);
  // A write that ends exactly at the end takes the wrapping path below, so `write` never rests on
  // `end`.
  if (ring->write + count < end) {
    CopyOrZero(ring->write, source, count);
    ring->write += count;
    ring->not_empty = 1;
    // Equal positions with not_empty set mean a full ring. In a ring of 100 bytes with read at 20
    // and write at 10, writing 30 bytes puts both at 40: 100 bytes are held and the 20 oldest are
    // gone.
    if (overrun && ring->write > ring->read) ring->read = ring->write;
    return count;
  }
  const auto first = static_cast<uint32_t>(end - ring->write);
  CopyOrZero(ring->write, source, first);
  // The unread bytes up to the end have just been overwritten, so the oldest one left is at the
  // start of the storage.
  if (overrun) ring->read = ring->storage;
  ring->write = ring->storage;
  ring->not_empty = 1;
  // Writes the rest from the start of the storage; with write at 90 of 100, 30 bytes split into 10
  // and 20. `first` is at least 1, so the rest is shorter than the ring and cannot wrap again. A
  // rest of 0 returns at the first check.
  RingBufferWrite(ring, source != nullptr ? source + first : nullptr,
                  static_cast<int32_t>(count - first));
  return count;
}

// All or nothing: if fewer than `n` bytes are held, nothing moves and the result is 0. A null
// destination drops the bytes instead of copying them. The caller holds the lock.
uint32_t RingBufferRead(HfpRingBuffer* ring, uint8_t* destination, int32_t n) {
  if (n < 1 || CountUnlocked(ring) < static_cast<uint32_t>(n)) return 0;
  const auto count = static_cast<uint32_t>(n);
  uint8_t* end = ring->storage + ring->size;
  if (ring->read + count < end) {
    if (destination != nullptr) std::memcpy(destination, ring->read, count);
    ring->read += count;
  } else {
    const auto first = static_cast<uint32_t>(end - ring->read);
    if (destination != nullptr) {
      std::memcpy(destination, ring->read, first);
      std::memcpy(destination + first, ring->storage, count - first);
    }
    // When the read ends exactly at the end of the storage, count - first is 0 and `read` goes
    // back to the start.
    ring->read = ring->storage + (count - first);
  }
  // After a read, equal positions mean empty; without clearing the flag the ring would count as
  // full.
  if (ring->read == ring->write) ring->not_empty = 0;
  return count;
}

// The entry for callers that do not hold the ring's lock. RingBufferWrite does not check the
// signature, so that is done here.
uint32_t RingBufferWriteLocked(HfpRingBuffer* ring, const uint8_t* source, int32_t n) {
  if (!Valid(ring) || n < 1) return 0;
  kern::SpinLockGuard guard(ring->lock);
  return RingBufferWrite(ring, source, n);
}

uint32_t RingBufferReadLocked(HfpRingBuffer* ring, uint8_t* destination, int32_t n) {
  if (!Valid(ring) || n < 1) return 0;
  kern::SpinLockGuard guard(ring->lock);
  return RingBufferRead(ring, destination, n);
}

// Drops the content by moving `read` up to `write`; the storage and the write position stay as
// they are.
void RingBufferReset(HfpRingBuffer* ring) {
  if (ring == nullptr) return;
  kern::SpinLockGuard guard(ring->lock);
  ring->read = ring->write;
  ring->not_empty = 0;
}

// ---- Names -----------------------------------------------------------------

// Kind names and flow-state names are fixed texts that trace readers match.
const char* StreamCopyKindName(uint32_t kind) {
  // Indexed by the copy kind, so the order must follow the kind values. StreamCopyKindText depends
  // on the same order.
  static constexpr const char* kNames[kCopyKinds] = {"HFPC2", "MPSCF", "MPSC2", "HFPCF"};
  return kind < kCopyKinds ? kNames[kind] : "?";
}

const char* StreamCopyKindText(uint32_t kind) {
  static constexpr const char* kTexts[kCopyKinds] = {
      "Copy Into CaptureBuffer", "Copy From CaptureBuffer", "Copy Into Render Buffer",
      "Copy From Render Buffer"};
  return kind < kCopyKinds ? kTexts[kind] : "?";
}

const char* FlowStateName(uint32_t state) {
  switch (state) {
    // All these short names are ten characters long, so changing one would shift what follows it
    // in a trace line.
    case kFlowNormal: return "NORMALFLOW";
    case kFlowUnderflow: return "UNDERFLOW-";
    case kFlowOverflow: return "OVERFLOW++";
    default: return "IS_UNKNOWN";
  }
}

const char* FlowStateLongName(uint32_t state) {
  switch (state) {
    case kFlowNormal: return "HFP_BUFFER_NORMALFLOW";
    case kFlowUnderflow: return "HFP_BUFFER_UNDERFLOW-";
    case kFlowOverflow: return "HFP_BUFFER_OVERFLOW++";
    default: return "HFP_BUFFER_IS_UNKNOWN";
  }
}

// ---- The copy policy -------------------------------------------------------

namespace {

// Takes the underflow remedy first and the overflow remedy second, the order in which the table
// entries below are read.
constexpr CopyPolicy P(uint8_t u, uint8_t o) { return CopyPolicy{u, o}; }

// [selector][kind][concealment off, on]; narrow band. Wide band differs only
// where kWideSendPolicy says.
constexpr CopyPolicy kNarrowPolicy[4][kCopyKinds][2] = {
    {{P(0, 0), P(1, 0)}, {P(2, 2), P(2, 2)}, {P(2, 0), P(2, 0)}, {P(0, 2), P(1, 0)}},
    {{P(0, 0), P(1, 0)}, {P(2, 2), P(2, 2)}, {P(2, 2), P(2, 2)}, {P(0, 0), P(1, 0)}},
    {{P(0, 2), P(1, 2)}, {P(2, 0), P(2, 0)}, {P(2, 0), P(2, 0)}, {P(0, 2), P(1, 0)}},
    {{P(0, 2), P(1, 2)}, {P(2, 0), P(2, 0)}, {P(0, 2), P(2, 2)}, {P(2, 0), P(1, 0)}},
};
// Wide band, send path with concealment under selectors 0 and 2: no compression.
constexpr CopyPolicy kWideSendConcealPolicy = P(1, 2);

}  // namespace

CopyPolicy StreamCopyPolicy(bool wide_band, uint32_t selector, uint32_t kind, bool conceal) {
  // Mask and clamp keep the lookup inside the table: selector 6 becomes 2, and a kind beyond the
  // last is treated as the last.
  selector &= 3;
  kind = std::min(kind, kCopyKinds - 1);
  // For these two selectors the narrow table has the same underflow remedy, so only the overflow
  // remedy changes in wide band.
  if (wide_band && conceal && kind == 3 && (selector == 0 || selector == 2)) {
    return kWideSendConcealPolicy;
  }
  return kNarrowPolicy[selector][kind][conceal ? 1 : 0];
}

// ---- Compression, stretching, cross-fades ----------------------------------

const std::array<int16_t, 16> kCrossFadeWide = {15,  38,  60,  94,  128, 171, 212, 257,
                                                300, 344, 384, 421, 452, 478, 497, 508};
// Every second weight of the wide table. At half the sampling rate the fade thus keeps its shape
// and its duration.
const std::array<int16_t, 8> kCrossFadeNarrow = {15, 60, 128, 212, 300, 384, 452, 497};

// Moves from `b` to `a` as the weights rise, in steps of 1/512: a = 1000, b = 0 and weight 128
// give 250. The output may be the same array as either input, since each sample is read before its
// place is written.
kern::Status HfpCrossFade(const int16_t* a, const int16_t* b, const int16_t* weights,
                          int16_t* output, uint32_t count) {
  if (a == nullptr || b == nullptr || weights == nullptr || output == nullptr || count == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Taken in 32 bits, because two 16-bit samples can differ by up to 65535.
    const int32_t delta = static_cast<int32_t>(a[i]) - b[i];
    output[i] = static_cast<int16_t>(b[i] + ((weights[i] * delta) >> 9));
  }
  return STATUS_SUCCESS;
}

namespace {

uint32_t FadeLength(bool wide_band) { return wide_band ? 16 : 8; }
const int16_t* FadeWeights(bool wide_band) {
  return wide_band ? kCrossFadeWide.data() : kCrossFadeNarrow.data();
}

// Each side must hold at least two fades and stay within the maximum. The larger length comes
// first in the subtraction, as the unsigned difference would wrap otherwise.
bool WithinRemedyLimits(uint32_t n_in, uint32_t n_out, uint32_t fade) {
  const uint32_t difference = n_in > n_out ? n_in - n_out : n_out - n_in;
  return n_in >= 2 * fade && n_out >= 2 * fade && n_in <= kMaxRemedySamples &&
         n_out <= kMaxRemedySamples && difference <= kMaxRemedySamples;
}

// Leaves silence in the destination, so a caller that plays it despite the error does not send
// stale samples. The fill is capped because n_out may itself be the value out of range.
kern::Status Refuse(int16_t* destination, uint32_t n_out) {
  if (destination != nullptr) {
    std::fill_n(destination, std::min(n_out, kMaxRemedySamples), int16_t{0});
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

// Keeps the tail of the input and blends its beginning into it. From 180 narrow-band samples to
// 60, the output is samples 120 to 179, with the first eight fading over from samples 0 to 7. The
// buffers must not overlap, as the start of the source is read after the destination has been
// written.
kern::Status HfpCompressSamples(const int16_t* source, uint32_t n_in, bool wide_band,
                                int16_t* destination, uint32_t n_out) {
  const uint32_t fade = FadeLength(wide_band);
  if (source == nullptr || destination == nullptr || n_in < n_out + fade ||
      !WithinRemedyLimits(n_in, n_out, fade)) {
    return Refuse(destination, n_out);
  }
  std::copy_n(source + (n_in - n_out), n_out, destination);
  // The output starts on the input's start and fades into its tail.
  return HfpCrossFade(destination, source, FadeWeights(wide_band), destination, fade);
}

// Copies the input and then repeats its tail until the output is full, with a cross-fade at each
// joint. Every repeat ends on the last input sample, so the block that follows can continue from
// there.
kern::Status HfpStretchSamples(const int16_t* source, uint32_t n_in, bool wide_band,
                               int16_t* destination, uint32_t n_out) {
  const uint32_t fade = FadeLength(wide_band);
  if (source == nullptr || destination == nullptr || n_out < n_in + 2 * fade ||
      !WithinRemedyLimits(n_in, n_out, fade)) {
    return Refuse(destination, n_out);
  }
  std::copy_n(source, n_in, destination);
  uint32_t p = n_in;
  while (p < n_out) {
    // At most n_in - fade samples per turn, so the fade always finds `fade` samples in front of
    // `s`. From 60 narrow-band samples to 120, the first turn takes samples 8 to 59 for places 60
    // to 111, and the second takes 52 to 59 for the last eight.
    const uint32_t k = std::min(n_in - fade, n_out - p);
    const uint32_t s = n_in - k;
    int16_t* joint = destination + (p - fade);
    HfpCrossFade(source + (s - fade), joint, FadeWeights(wide_band), joint, fade);
    std::copy_n(source + s, k, destination + p);
    p += k;
  }
  return STATUS_SUCCESS;
}

// ---- The stream buffer -----------------------------------------------------

StreamBufferTally StreamBufferTally::operator-(const StreamBufferTally& earlier) const {
  // The difference of two snapshots is what happened between them.
  return {concealed_frames - earlier.concealed_frames, stretched_bytes - earlier.stretched_bytes,
          compressed_bytes - earlier.compressed_bytes,
          overwritten_bytes - earlier.overwritten_bytes, short_reads - earlier.short_reads};
}

bool StreamBufferTally::Changed() const {
  return concealed_frames != 0 || stretched_bytes != 0 || compressed_bytes != 0 ||
         overwritten_bytes != 0 || short_reads != 0;
}

// Each counter is loaded on its own, so a copy running at the same time may show in some values
// and not yet in others.
StreamBufferTally StreamBufferTallyOf(const StreamBufferCounts& counts) {
  return {counts.concealed_frames.load(), counts.stretched_bytes.load(),
          counts.compressed_bytes.load(), counts.overwritten_bytes.load(),
          counts.short_reads.load()};
}

// Resets the concealment, drops staged bytes and gives the ring a new block, which RingBufferFree
// releases later. It returns null if there is no buffer or no memory.
HfpRingBuffer* StreamBufferAllocate(HfpStreamBuffer* buffer) {
  if (buffer == nullptr) return nullptr;
  qevhfp::PlcReset(&buffer->plc, 1, true, 0);
  buffer->staged = {};
  auto* block = static_cast<uint8_t*>(
      kern::AllocatePool(kern::PoolType::NonPaged, kRingBytes, kRingStorageTag));
  if (block == nullptr) return nullptr;
  if (RingBufferInitialize(&buffer->ring, block) == nullptr) {
    // The ring did not take the block over, so it has to be freed here.
    kern::FreePool(block, kRingStorageTag);
    return nullptr;
  }
  // An empty ring is at the bottom of its range, so the stream starts in underflow.
  buffer->flow_state = kFlowUnderflow;
  return &buffer->ring;
}

uint32_t StreamBufferFlowLevel(uint32_t state, const qevhfp::VoiceCodec& codec) {
  switch (state) {
    case kFlowNormal: return Scaled(kMiddleLevel, codec);
    case kFlowUnderflow: return Scaled(kLowLevel, codec);
    case kFlowOverflow: return Scaled(kHighLevel, codec);
    default: return Scaled(kRingBytes / 2, codec);
  }
}

uint32_t StreamBufferFlowLevel(uint32_t state, bool wide_band) {
  return StreamBufferFlowLevel(state, *qevhfp::VoiceCodecForBand(wide_band));
}

void StreamBufferUpdateFlow(HfpStreamBuffer* buffer, bool wide_band) {
  StreamBufferUpdateFlow(buffer, *qevhfp::VoiceCodecForBand(wide_band));
}

// Levels before scaling are 240, 480 and 720 bytes. With flow control on, underflow and overflow
// are left only at the middle level: 300 bytes stay underflow when coming from underflow, but stay
// normal when coming from normal. This keeps the state from flipping around one level.
void StreamBufferUpdateFlow(HfpStreamBuffer* buffer, const qevhfp::VoiceCodec& codec) {
  if (buffer == nullptr) return;
  const uint32_t count = RingBufferCount(&buffer->ring);
  const uint32_t low = Scaled(kLowLevel, codec);
  const uint32_t middle = Scaled(kMiddleLevel, codec);
  const uint32_t high = Scaled(kHighLevel, codec);
  const uint32_t old_state = buffer->flow_state;
  uint32_t state = old_state;
  // Without flow control the state follows the count alone, whatever it was before.
  if (buffer->plc.flowControl == 0 || old_state == kFlowNormal) {
    state = count <= low ? kFlowUnderflow : count >= high ? kFlowOverflow : kFlowNormal;
  } else if (old_state == kFlowUnderflow) {
    // Tested before the middle level, so one large write can go straight from underflow to
    // overflow.
    if (count >= high) {
      state = kFlowOverflow;
    } else if (count >= middle) {
      state = kFlowNormal;
    }
  } else if (old_state == kFlowOverflow) {
    if (count <= low) {
      state = kFlowUnderflow;
    } else if (count <= middle) {
      state = kFlowNormal;
    }
  }
  if (state != old_state) {
    buffer->flow_state = state;
    Trace(kTrace, driver_trace::kInfo, "stream buffer %s -> %s at %u bytes",
          FlowStateLongName(old_state), FlowStateLongName(state), count);
  }
}

namespace {

// One copy's arguments, under the stream buffer's lock.
struct Copy {
  HfpStreamBuffer* buffer;
  const qevhfp::VoiceCodec& codec;
  uint32_t kind;
  CopyPolicy policy;

  int band() const { return codec.WideBand() ? qevhfp::kPlcWideBand : qevhfp::kPlcNarrowBand; }
  uint32_t frame_bytes() const { return codec.PcmFrameBytes(); }
  HfpRingBuffer* ring() const { return &buffer->ring; }
  int16_t* work() const { return buffer->work.data(); }

  kern::Status WriteRing(const void* data, uint32_t n) const {
    // The count and the write take the ring's lock separately. The stream buffer's lock, held for
    // the whole copy, keeps other copies from changing the ring in between, so the overwritten
    // figure matches what the write drops.
    const uint32_t held = RingBufferCount(ring());
    if (held + n > kRingBytes && n <= kRingBytes) {
      buffer->counts.overwritten_bytes += held + n - kRingBytes;
    }
    return RingBufferWriteLocked(ring(), static_cast<const uint8_t*>(data),
                                 static_cast<int32_t>(n)) == n
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
  }
  // A short read moves nothing, so `data` is left unwritten; Out then fills it with zeros.
  kern::Status ReadRing(void* data, uint32_t n) const {
    if (RingBufferReadLocked(ring(), static_cast<uint8_t*>(data), static_cast<int32_t>(n)) == n) {
      return STATUS_SUCCESS;
    }
    ++buffer->counts.short_reads;
    return STATUS_UNSUCCESSFUL;
  }

  // ---- into the ring
  kern::Status CompressInto(const int16_t* data, uint32_t samples) const {
    // Halves the block: 120 samples are stored as 60, and 120 bytes are counted as compressed.
    const uint32_t out = samples / 2;
    if (out > kWorkAreaSamples) return STATUS_INVALID_PARAMETER;
    kern::Status status = HfpCompressSamples(data, samples, codec.WideBand(), work(), out);
    if (NtSuccess(status)) buffer->counts.compressed_bytes += (samples - out) * 2;
    return NtSuccess(status) ? WriteRing(work(), out * 2) : status;
  }
  kern::Status StretchInto(const int16_t* data, uint32_t samples) const {
    // Adds one frame's worth of samples, so a single frame is stored as two.
    const uint32_t out = samples + frame_bytes() / 2;
    if (out > kWorkAreaSamples) return STATUS_INVALID_PARAMETER;
    kern::Status status = HfpStretchSamples(data, samples, codec.WideBand(), work(), out);
    if (NtSuccess(status)) buffer->counts.stretched_bytes += (out - samples) * 2;
    return NtSuccess(status) ? WriteRing(work(), out * 2) : status;
  }
  kern::Status ConcealInto(const void* data, uint32_t n) const {
    // The real audio goes in first and one made-up frame follows it, so a copy raises the level by
    // more than it was given. The concealment's result is used as the byte count.
    if (!NtSuccess(WriteRing(data, n))) return STATUS_UNSUCCESSFUL;
    const int32_t made = qevhfp::PlcBadFrame(&buffer->plc, work(), band());
    if (made <= 0) return STATUS_UNSUCCESSFUL;
    ++buffer->counts.concealed_frames;
    return WriteRing(work(), static_cast<uint32_t>(made));
  }

  // ---- out of the ring
  kern::Status CompressOut(int16_t* data, uint32_t samples) const {
    // Takes 240 bytes more than asked, so the level falls faster than the reader plays: for 60
    // samples it reads 360 bytes, which is 180 samples, and shortens them to 60.
    const uint32_t in_bytes = samples * 2 + kCompressExtraBytes;
    if (in_bytes > kWorkAreaSamples * 2) return STATUS_INVALID_PARAMETER;
    if (!NtSuccess(ReadRing(work(), in_bytes))) return STATUS_UNSUCCESSFUL;
    buffer->counts.compressed_bytes += kCompressExtraBytes;
    return HfpCompressSamples(work(), in_bytes / 2, codec.WideBand(), data, samples);
  }
  kern::Status StretchOut(int16_t* data, uint32_t samples) const {
    // Reads only half of what is asked and stretches it to the full length, so the ring drains at
    // half the pace.
    const uint32_t in = samples / 2;
    if (!NtSuccess(ReadRing(work(), in * 2))) return STATUS_UNSUCCESSFUL;
    buffer->counts.stretched_bytes += (samples - in) * 2;
    return HfpStretchSamples(work(), in, codec.WideBand(), data, samples);
  }
  kern::Status ConcealOut(int16_t* data, uint32_t n) const {
    // The concealment makes exactly one frame; a caller asking for another
    // length would get too few or too many bytes written.
    if (n != frame_bytes()) return STATUS_INFO_LENGTH_MISMATCH;
    // Nothing is read from the ring here, which gives the writer time to raise the level again.
    if (qevhfp::PlcBadFrame(&buffer->plc, data, band()) <= 0) return STATUS_UNSUCCESSFUL;
    ++buffer->counts.concealed_frames;
    return STATUS_SUCCESS;
  }

  // Framed audio comes in whole frames and follows the flow state; plain PCM
  // comes packet by packet and is judged by its count.
  bool Overflows() const {
    // Plain PCM is compressed from 480 bytes on and so does not wait for the flow state to reach
    // the high level.
    return codec.Framed() ? buffer->flow_state == kFlowOverflow
                          : RingBufferCount(ring()) >= kNarrowOverflowBytes;
  }

  // Steps shared by both directions: pick the remedy by the fill level.
  kern::Status Move(void* data, uint32_t n, bool into) const {
    // Refreshed before the choice, as other copies have moved the level since the last one, and
    // once more after the move so that the state left behind matches the new level.
    StreamBufferUpdateFlow(buffer, codec);
    auto* samples = static_cast<int16_t*>(data);
    kern::Status status;
    // If the policy has no remedy for an overflow, the bytes are moved unchanged, and a write then
    // costs the oldest bytes in the ring.
    if (Overflows() && policy.overflow != kOverflowPlain) {
      status = into ? CompressInto(samples, n / 2) : CompressOut(samples, n / 2);
    } else if (buffer->flow_state == kFlowUnderflow && policy.underflow == kConceal) {
      status = into ? ConcealInto(data, n) : ConcealOut(samples, n);
    } else if (buffer->flow_state == kFlowUnderflow && policy.underflow == kStretch) {
      status = into ? StretchInto(samples, n / 2) : StretchOut(samples, n / 2);
    } else {
      status = into ? WriteRing(data, n) : ReadRing(data, n);
      if (!NtSuccess(status)) {
        Trace(kTrace, driver_trace::kVerbose, "%s: %u bytes not moved, %s level %u",
              StreamCopyKindText(kind), n, FlowStateName(buffer->flow_state.load()),
              StreamBufferFlowLevel(buffer->flow_state.load(), codec));
      }
    }
    StreamBufferUpdateFlow(buffer, codec);
    return status;
  }

  // The good-frame step: one whole frame through the concealment, in place.
  kern::Status GoodFrame(int16_t* frame, uint32_t n) const {
    // Only a policy that conceals feeds frames to the concealment, which needs the recent good
    // audio to build a replacement from. Other policies accept any length.
    if (policy.underflow != kConceal) return STATUS_SUCCESS;
    if (n != frame_bytes()) return STATUS_INFO_LENGTH_MISMATCH;
    qevhfp::PlcGoodFrame(&buffer->plc, frame, band());
    return STATUS_SUCCESS;
  }

  kern::Status Into(const void* data, uint32_t n) const {
    // The caller's data is only read; the good-frame step works on a copy.
    alignas(int16_t) uint8_t frame[kWideFrameBytes];
    if (policy.underflow == kConceal) {
      if (n != frame_bytes()) return STATUS_INFO_LENGTH_MISMATCH;
      std::memcpy(frame, data, n);
      // The result can be ignored, since the policy and the length have been checked just above.
      GoodFrame(reinterpret_cast<int16_t*>(frame), n);
      data = frame;
    }
    if (codec.Framed() || policy.overflow == kOverflowPlain)
      return Move(const_cast<void*>(data), n, true);
    return Gather(data, n);
  }

  // Plain PCM (narrow band): small packets wait in the staging buffer until more than
  // 63 bytes are gathered, so that remedies see whole blocks.
  kern::Status Gather(const void* data, uint32_t n) const {
    // The kinds that write into a ring are 0 and 2, so halving gives each one its own staging
    // buffer, 0 or 1.
    auto& staging = buffer->staging[kind / 2];
    uint32_t& staged = buffer->staged[kind / 2];
    if (staged + n <= kStagingBytes) {
      std::memcpy(staging.data() + staged, data, n);
      staged += n;
      // Success here means staged, not yet in the ring: with packets of 24 bytes, 24 and 48 wait,
      // and the third packet sends 72 on as one block.
      if (staged <= kGatherThreshold) return STATUS_SUCCESS;
      const uint32_t held = staged;
      // Cleared before the move, so a block that fails is dropped and not sent again with the next
      // packet.
      staged = 0;
      return Move(staging.data(), held, true);
    }
    // Too much to gather: what was gathered goes first, then the new data.
    const uint32_t held = staged;
    staged = 0;
    kern::Status first = held > 0 ? Move(staging.data(), held, true) : STATUS_SUCCESS;
    kern::Status second = Move(const_cast<void*>(data), n, true);
    // Both moves are tried even if the first one fails, and the first failure is the one reported.
    return NtSuccess(first) ? second : first;
  }

  // Whatever goes wrong, the caller gets zeros and not the old content of its buffer, together
  // with the failing status. Under a concealing policy this also covers a length that is not one
  // whole frame.
  kern::Status Out(void* data, uint32_t n) const {
    kern::Status status = Move(data, n, false);
    if (NtSuccess(status)) status = GoodFrame(static_cast<int16_t*>(data), n);
    if (!NtSuccess(status)) std::memset(data, 0, n);
    return status;
  }
};

bool IsInto(uint32_t kind) {
  return kind == static_cast<uint32_t>(StreamCopyKind::IntoCapture) ||
         kind == static_cast<uint32_t>(StreamCopyKind::IntoRender);
}

}  // namespace

kern::Status StreamBufferCopy(HfpStreamBuffer* buffer, void* data, uint32_t n, bool wide_band,
                              uint32_t kind) {
  // Turns the band flag into its codec, so both overloads share one path.
  return StreamBufferCopy(buffer, data, n, *qevhfp::VoiceCodecForBand(wide_band), kind);
}

kern::Status StreamBufferCopy(HfpStreamBuffer* buffer, void* data, uint32_t n,
                              const qevhfp::VoiceCodec& codec, uint32_t kind) {
  // `n` is a byte count. `data` is the source for the kinds that go into a ring and the
  // destination for the others.
  if (buffer == nullptr || !Valid(&buffer->ring) || data == nullptr || n == 0 ||
      kind >= kCopyKinds) {
    return STATUS_INVALID_PARAMETER;
  }
  // Held over the whole copy, because the work area, the staging buffers and the concealment state
  // are shared by all copies of this stream buffer. The ring's lock is taken inside it, so code
  // that holds a ring's lock must not call in here.
  buffer->saved_level = buffer->lock.Acquire();
  // The policy is fixed here for the whole copy; a change of the selector or of the concealment
  // switch counts from the next copy on.
  const Copy copy{
      buffer, codec, kind,
      StreamCopyPolicy(codec.WideBand(), g_copy_policy.load(), kind, buffer->plc.enabled != 0)};
  kern::Status status = IsInto(kind) ? copy.Into(data, n) : copy.Out(data, n);
  buffer->lock.Release(buffer->saved_level);
  return status;
}

}  // namespace qev::hfp
