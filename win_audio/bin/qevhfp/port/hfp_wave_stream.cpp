/*
 * Runs one capture or render stream of the voice link on a timer, with no audio hardware behind
 * it. InitializeStream checks the format, allocates the cyclic buffer and claims the direction at
 * the miniport. SetState then starts or stops a timer whose DPC makes the miniport notify the
 * port. GetPosition derives the buffer position from elapsed time, under a lock shared with
 * SetState. CopyFrom and CopyTo move the audio: in the hands-free role through the SCO channel's
 * buffer pools, in the audio gateway role through the engine's stream buffers, with silence in
 * place of muted sound.
 */
#include "win_audio/bin/qevhfp/port/hfp_wave_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_device_extension.h"
#include "win_audio/bin/qevhfp/port/hfp_miniport.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values
namespace ks = plat::kernel::ks;
namespace df = plat::kernel::ks::data_format;
namespace wf = plat::kernel::ks::wave_format;
namespace b = plat::bytes;

const port::Iid IID_IDrmAudioStream{
    0x1915C967, 0x3299, 0x48CB, {0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E}};

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;

constexpr int64_t kTicksPerMs = 10'000;  // 100 ns units
// These ids are the positions of the mute nodes in the filter descriptor, so they have to follow
// its order.
constexpr uint32_t kCaptureMuteNode = 0;
constexpr uint32_t kRenderMuteNode = 1;

// The kernel clock counts nanoseconds. Dividing by 100 gives the units kTicksPerMs is stated in.
int64_t SystemTime() { return kern::Now().count() / 100; }

// Pause is 1, Run is 2 and everything else, Stop included, is 0.
uint32_t EngineState(port::KsState state) {
  switch (state) {
    case port::KsState::Pause: return 1;
    case port::KsState::Run: return 2;
    default: return 0;
  }
}

}  // namespace

// The object is unusable until InitializeStream has succeeded. It lives in nonpaged pool because
// its spin lock and position are touched at raised IRQL, where a page fault cannot be served.
kern::Status NewQEVMiniportWaveCyclicStream(port::Unknown*, QEVMiniportWaveCyclicStream** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = kern::PoolNew<QEVMiniportWaveCyclicStream>(kern::PoolType::NonPaged, kHfpPoolTag);
  return *out != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Each interface is answered with a cast to its own base, since a void pointer must point at the
// part of the object that the caller will use it as.
kern::Status QEVMiniportWaveCyclicStream::QueryInterface(const port::Iid& iid, void** out) {
  void* served = nullptr;
  if (iid == port::kIidUnknown || iid == port::kIidMiniportWaveCyclicStream ||
      iid == IID_IDrmAudioStream) {
    served = static_cast<port::MiniportWaveCyclicStream*>(this);
  } else if (iid == port::kIidDmaChannel) {
    served = static_cast<port::DmaChannel*>(this);
  }
  return port::AnswerQuery(out, served, count_);
}

uint32_t QEVMiniportWaveCyclicStream::Release() {
  return port::ReleaseInPool(this, count_, kHfpPoolTag);
}

// The order matters. The timer stops first because its DPC calls the miniport, and the direction
// is given up while the miniport is still referenced. A stream whose initialization failed has
// null pointers here and skips that step.
QEVMiniportWaveCyclicStream::~QEVMiniportWaveCyclicStream() {
  StopTimer();
  if (miniport_ != nullptr) miniport_->LeaveStream(capture_, this);
  port::ReleaseAndClear(miniport_);
  port::ReleaseAndClear(adapter_);
  FreeBuffer();
}

// The miniport and adapter pointers are borrowed until the last lines, which take the references.
// A failure can therefore just clear them, and a buffer already allocated is freed by the
// destructor.
kern::Status QEVMiniportWaveCyclicStream::InitializeStream(QEVMiniportWaveCyclic* miniport,
                                                           bool capture, const uint8_t* format,
                                                           uint32_t format_size) {
  if (miniport == nullptr || format == nullptr) return STATUS_INVALID_PARAMETER;
  // SetFormat refuses a running stream and needs adapter_ to find the codec, so both are set
  // before it is called.
  state_ = port::KsState::Stop;
  position_ = 0;
  last_time_ = time_remainder_ = 0;
  byte_remainder_ = 0;
  capture_ = capture;
  has_format_ = false;
  adapter_ = miniport->adapter();
  if (adapter_ == nullptr) return STATUS_INVALID_PARAMETER;
  miniport_ = miniport;
  kern::Status status = SetFormat(format, format_size);
  if (NtSuccess(status)) {
    status = AllocateBuffer(kMaxDmaBufferBytes);
  } else {
    // Any format failure is reported as an invalid parameter, including the STATUS_NO_MATCH that
    // SetFormat gives for an unsuitable format.
    status = STATUS_INVALID_PARAMETER;
  }
  // A stream opened beside this one may have taken the direction's place.
  if (NtSuccess(status) && !miniport_->EnterStream(capture_, this)) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NtSuccess(status)) {
    // With both pointers null the destructor neither leaves a direction this stream does not hold
    // nor releases references it never took.
    miniport_ = nullptr;
    adapter_ = nullptr;
    return status;
  }
  // The DPC holds a plain miniport pointer. It stays valid because the stream keeps its own
  // reference and the destructor stops the timer before dropping it.
  dpc_ = std::make_unique<kern::Dpc>([miniport] { miniport->NotifyPort(); });
  miniport_->AddRef();
  adapter_->AddRef();
  return STATUS_SUCCESS;
}

// ---- Format ------------------------------------------------------------------

kern::Status QEVMiniportWaveCyclicStream::SetFormat(const uint8_t* format, uint32_t size) {
  if (format == nullptr) return STATUS_INVALID_PARAMETER;
  // The position arithmetic and the copies use the format while running, so it cannot change until
  // the stream is paused or stopped.
  if (state_ == port::KsState::Run) return STATUS_UNSUCCESSFUL;
  const uint32_t format_size = size >= 4 ? b::LoadLe32(format + df::kFormatSize) : 0;
  // The size stated inside the format must cover a WAVEFORMATEX and must not exceed the bytes
  // really passed, because it sets the length of the copy below.
  if (size < ks::kDataFormatWaveSize || format_size < ks::kDataFormatWaveSize ||
      format_size > size || adapter_ == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint8_t* wave = format + df::kSize;
  const qevhfp::VoiceCodec& codec = HfpVoiceCodecInUse(adapter_->GetEngineContext());
  const bool accepted =
      ks::LoadGuid(format + df::kMajorFormat) == ks::KSDATAFORMAT_TYPE_AUDIO &&
      ks::LoadGuid(format + df::kSubFormat) == ks::KSDATAFORMAT_SUBTYPE_PCM &&
      ks::LoadGuid(format + df::kSpecifier) == ks::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
      NtSuccess(HfpCheckWaveFormat(wave, codec));
  Trace(kTrace, driver_trace::kInfo, "stream format %s", accepted ? "Accepted" : "Denied");
  if (!accepted) return kern::STATUS_NO_MATCH;
  // The stored format is replaced after acceptance, so a refused one leaves the previous format in
  // force. The copy is cut to the size of format_, and the fill clears what a longer earlier
  // format left behind.
  format_.fill(0);
  std::memcpy(format_.data(), format, std::min<size_t>(format_size, format_.size()));
  has_format_ = true;
  return STATUS_SUCCESS;
}

// This and the next two return 0 until a format has been accepted, so callers that divide by them
// have to test first.
uint32_t QEVMiniportWaveCyclicStream::AvgBytesPerSec() const {
  return has_format_ ? b::LoadLe32(format_.data() + df::kSize + wf::kAvgBytesPerSec) : 0;
}
uint16_t QEVMiniportWaveCyclicStream::BlockAlign() const {
  return has_format_ ? b::LoadLe16(format_.data() + df::kSize + wf::kBlockAlign) : 0;
}
uint32_t QEVMiniportWaveCyclicStream::SamplesPerSec() const {
  return has_format_ ? b::LoadLe32(format_.data() + df::kSize + wf::kSamplesPerSec) : 0;
}

// With a null frame_size this just reads the interval. Otherwise it stores the interval, with 0
// choosing the default, and computes the bytes per interval: 2 * 8000 * 20 / 1000 = 320 for 20 ms
// at 8000 Hz. A timer already running keeps its period until the next Run.
uint32_t QEVMiniportWaveCyclicStream::SetNotificationFreq(uint32_t interval_ms,
                                                          uint32_t* frame_size) {
  if (frame_size != nullptr) {
    interval_ms_ = interval_ms != 0 ? interval_ms : kDefaultNotificationMs;
    *frame_size = static_cast<uint32_t>(static_cast<uint64_t>(BlockAlign()) * SamplesPerSec() *
                                        interval_ms_ / 1000);
  }
  return interval_ms_;
}

// ---- State and position -----------------------------------------------------------

HfpEngineContext* QEVMiniportWaveCyclicStream::Engine() const {
  return adapter_ != nullptr ? adapter_->GetEngineContext() : nullptr;
}

// Falls back to the audio gateway role when there is no adapter or device extension.
uint32_t QEVMiniportWaveCyclicStream::Role() const {
  HfpDeviceExtension* extension =
      adapter_ != nullptr ? ExtensionOf(adapter_->GetDeviceObject()) : nullptr;
  return extension != nullptr ? extension->role : kRoleAudioGateway;
}

// The manager is loaded anew on each call and not remembered, so a copy sees the channel of that
// moment. No manager or extension gives nullptr or whatever ScoMgrChannelOf makes of it.
ScoChannel* QEVMiniportWaveCyclicStream::Channel() const {
  HfpDeviceExtension* extension =
      adapter_ != nullptr ? ExtensionOf(adapter_->GetDeviceObject()) : nullptr;
  return extension != nullptr ? ScoMgrChannelOf(extension->sco_manager.load()) : nullptr;
}

// Fills the destination from the ready buffers and returns the bytes written, which may be fewer
// than asked. Link buffers and copies differ in size, so the unused rest of a buffer waits in
// carry_. If 40 bytes are missing and a buffer holds 60, 20 stay for the next copy.
uint32_t QEVMiniportWaveCyclicStream::TakeCapture(uint8_t* destination, uint32_t bytes) {
  ScoChannel* channel = Channel();
  uint32_t done = 0;
  auto from_carry = [&] {
    const uint32_t n = std::min(carry_bytes_, bytes - done);
    std::memcpy(destination + done, carry_.data(), n);
    std::memmove(carry_.data(), carry_.data() + n, carry_bytes_ - n);
    carry_bytes_ -= n;
    done += n;
  };
  // The rest of the last buffer is older than anything in the pool, so it goes out first to keep
  // the audio in order.
  from_carry();
  // Only a running pool (its transfers under way) is read.
  if (channel == nullptr || channel->capture_pool.running.load() == 0) return done;
  ScoMgrBufferPool* pool = &channel->capture_pool;
  ScoMgrPoolLockForStream(pool);
  while (done < bytes) {
    ScoMgrBuffer* buffer = ScoMgrPoolTakeReady(pool);
    if (buffer == nullptr) break;
    // Overwriting carry_ loses nothing: the loop continues while bytes are still missing, and that
    // means from_carry has emptied it.
    carry_bytes_ = std::min<uint32_t>(buffer->length, kScoBufferBytes);
    std::memcpy(carry_.data(), buffer->data.data(), carry_bytes_);
    ScoMgrPoolReturnFree(pool, buffer);
    from_carry();
  }
  ScoMgrPoolUnlock(pool);
  return done;
}

// Cuts the stream into buffers of exactly kScoBufferBytes, collecting the pieces in carry_. A null
// source stands for silence of the same length. The return value is the number of bytes dropped.
uint32_t QEVMiniportWaveCyclicStream::GiveRender(const uint8_t* source, uint32_t bytes) {
  ScoChannel* channel = Channel();
  // Without a running pool (no transfers to take it) the audio is dropped.
  if (channel == nullptr || channel->render_pool.running.load() == 0) return bytes;
  ScoMgrBufferPool* pool = &channel->render_pool;
  uint32_t dropped = 0;
  ScoMgrPoolLockForStream(pool);
  for (uint32_t done = 0; done < bytes;) {
    // Takes the smaller of the room left in carry_ and the bytes still to come. There is always
    // room, because a full carry_ is emptied before the next round.
    const uint32_t n = std::min(kScoBufferBytes - carry_bytes_, bytes - done);
    if (source != nullptr) {
      std::memcpy(carry_.data() + carry_bytes_, source + done, n);
    } else {
      Silence(carry_.data() + carry_bytes_, n);
    }
    carry_bytes_ += n;
    done += n;
    if (carry_bytes_ < kScoBufferBytes) break;  // the next copy completes it
    ScoMgrBuffer* buffer = ScoMgrPoolTakeFree(pool);
    if (buffer != nullptr) {
      std::memcpy(buffer->data.data(), carry_.data(), kScoBufferBytes);
      buffer->length = static_cast<uint16_t>(kScoBufferBytes);
      ScoMgrPoolAppendReady(pool, buffer);
    } else {
      // The whole collected buffer is lost, which may include bytes from an earlier copy.
      dropped += kScoBufferBytes;
    }
    // Emptied whether the buffer was queued or dropped, so the next one starts afresh.
    carry_bytes_ = 0;
  }
  ScoMgrPoolUnlock(pool);
  if (dropped != 0) pool->dropped_bytes += dropped;
  return dropped;
}

void QEVMiniportWaveCyclicStream::TellEngine(uint32_t state) {
  if (capture_) {
    HfpSetCaptureState(Engine(), state);
  } else {
    HfpSetRenderState(Engine(), state);
  }
}

// The exchange reads and clears the counter, so each report covers the time since the last one.
// CopyFrom counts in the hands-free role, hence the early return for others.
void QEVMiniportWaveCyclicStream::TraceCaptureShort() {
  if (!capture_ || Role() != kRoleHandsFree) return;
  const uint32_t bytes = capture_short_bytes_.exchange(0);
  Trace(kTrace, bytes != 0 ? driver_trace::kWarning : driver_trace::kInfo,
        "capture stream over the link: silence for %u bytes not yet arrived", bytes);
}

// Measures the gap between copies. The first copy after Run finds 0 and just records its time.
void QEVMiniportWaveCyclicStream::NoteCopy() {
  const int64_t now = kern::Now().count();
  const int64_t last = last_copy_ns_.exchange(now);
  if (last == 0) return;
  // With a 20 ms interval, a gap of 65 ms counts as 45 ms late.
  const int64_t late_ms = (now - last) / 1'000'000 - static_cast<int64_t>(interval_ms_);
  if (late_ms <= static_cast<int64_t>(kLateCopyMs)) return;
  ++late_copies_;
  if (static_cast<uint32_t>(late_ms) > most_late_copy_ms_.load()) {
    most_late_copy_ms_ = static_cast<uint32_t>(late_ms);
  }
}

void QEVMiniportWaveCyclicStream::TraceCopyLateness() {
  const uint32_t late = late_copies_.exchange(0);
  Trace(kTrace, late != 0 ? driver_trace::kWarning : driver_trace::kInfo,
        "%s stream over the link: %u copies more than %u ms late, at most %u ms",
        capture_ ? "capture" : "render", late, kLateCopyMs, most_late_copy_ms_.exchange(0));
}

// Cancelling keeps the timer from queueing another DPC, and the flush then waits for one already
// queued. Reversed, a DPC could slip in after the flush. Because it waits, it must not be called
// with a spin lock held or from the DPC itself.
void QEVMiniportWaveCyclicStream::StopTimer() {
  timer_.Cancel();
  kern::FlushQueuedDpcs();
}

// state_ changes at the very end, so within the switch it still names the state being left. The
// lateness reports rely on this to appear just after a run.
kern::Status QEVMiniportWaveCyclicStream::SetState(port::KsState state) {
  if (adapter_ == nullptr) return STATUS_UNSUCCESSFUL;
  // Acquire succeeds without being recorded, so a later request is still compared with the state
  // before it.
  if (state == port::KsState::Acquire) return STATUS_SUCCESS;
  if (state == state_) return STATUS_INVALID_PARAMETER;
  switch (state) {
    case port::KsState::Stop:
      TellEngine(EngineState(state));
      {
        // The guard has its own block, so the lock is released before StopTimer waits.
        kern::SpinLockGuard guard(position_lock_);
        position_ = 0;
        time_remainder_ = 0;
        byte_remainder_ = 0;
      }
      running_ = false;
      StopTimer();
      TraceCaptureShort();
      if (state_ == port::KsState::Run) TraceCopyLateness();
      break;
    case port::KsState::Pause:
      TellEngine(EngineState(state));
      // Pausing keeps the position and its byte remainder, so a later Run continues from the same
      // place.
      running_ = false;
      StopTimer();
      if (state_ == port::KsState::Run) TraceCopyLateness();
      break;
    case port::KsState::Run:
      TellEngine(EngineState(state));
      {
        kern::SpinLockGuard guard(position_lock_);
        // Restarting the clock here keeps the paused time out of the position.
        last_time_ = SystemTime();
        time_remainder_ = 0;
      }
      running_ = true;
      // Without this, the pause would count as one very late copy.
      last_copy_ns_ = 0;
      // The first tick is due at once, then one follows every interval. The timer is armed last,
      // when the clock and running_ are ready for the GetPosition calls it brings about.
      timer_.Set(kern::Duration::zero(), std::chrono::milliseconds(interval_ms_), dpc_.get());
      break;
    default: return STATUS_INVALID_PARAMETER;
  }
  state_ = state;
  return STATUS_SUCCESS;
}

// Reading also advances the state, hence the lock. Elapsed time is counted in whole milliseconds
// and the rest is kept for the next call, so frequent calls do not make the position drift. A
// stream that is not running returns its last position.
kern::Status QEVMiniportWaveCyclicStream::GetPosition(uint32_t* position) {
  if (position == nullptr) return STATUS_INVALID_PARAMETER;
  kern::SpinLockGuard guard(position_lock_);
  if (running_) {
    const int64_t now = SystemTime();
    const int64_t elapsed = now - last_time_ + time_remainder_;
    time_remainder_ = elapsed % kTicksPerMs;
    const auto ms = static_cast<uint64_t>(elapsed / kTicksPerMs);
    // The amount is in thousandths of a byte. At 16000 bytes per second, 205,000 ticks are 20 ms
    // with 5,000 ticks kept, and 20 * 16000 / 1000 advances 320 bytes.
    const uint64_t amount = ms * AvgBytesPerSec() + byte_remainder_;
    byte_remainder_ = amount % 1000;
    // The position wraps within the cyclic buffer: in one of 4000 bytes, 3900 plus 320 becomes
    // 220.
    position_ =
        buffer_size_ != 0 ? static_cast<uint32_t>((position_ + amount / 1000) % buffer_size_) : 0;
    last_time_ = now;
  }
  *position = position_;
  return STATUS_SUCCESS;
}

// Converts a byte position in place to 100 ns units. With 2-byte blocks at 8000 Hz, 16000 bytes
// become 5,000,000 * 16000 / 8000 = 10,000,000, which is one second.
kern::Status QEVMiniportWaveCyclicStream::NormalizePhysicalPosition(int64_t* position) {
  if (position == nullptr) return STATUS_INVALID_PARAMETER;
  const int64_t align = BlockAlign(), rate = SamplesPerSec();
  if (align == 0 || rate == 0) return STATUS_INVALID_PARAMETER;
  *position = (10'000'000 / align) * *position / rate;
  return STATUS_SUCCESS;
}

void QEVMiniportWaveCyclicStream::Silence(void* buffer, uint32_t bytes) {
  if (buffer == nullptr || bytes == 0) return;
  const bool sixteen =
      has_format_ && b::LoadLe16(format_.data() + df::kSize + wf::kBitsPerSample) == 16;
  // Signed 16-bit PCM rests at 0, unsigned 8-bit PCM at 0x80. The latter is also used when no
  // format is set.
  std::memset(buffer, sixteen ? 0 : 0x80, bytes);
}

// ---- DMA channel ---------------------------------------------------------------

kern::Status QEVMiniportWaveCyclicStream::AllocateBuffer(uint32_t size) {
  // Zero is refused before the old buffer is freed, so that failure leaves the stream's buffer as
  // it was. Larger sizes are cut to kMaxDmaBufferBytes.
  if (size == 0) return STATUS_INVALID_PARAMETER;
  FreeBuffer();
  const uint32_t bytes = std::min(size, kMaxDmaBufferBytes);
  buffer_ = static_cast<uint8_t*>(kern::AllocatePool(kern::PoolType::NonPaged, bytes, kHfpPoolTag));
  if (buffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  buffer_size_ = bytes;
  return STATUS_SUCCESS;
}

// Can be called repeatedly. Clearing the size makes GetPosition report 0 instead of dividing by
// it.
void QEVMiniportWaveCyclicStream::FreeBuffer() {
  if (buffer_ != nullptr) kern::FreePool(buffer_, kHfpPoolTag);
  buffer_ = nullptr;
  buffer_size_ = 0;
}

kern::Status QEVMiniportWaveCyclicStream::SetContentId(uint32_t, const void*) {
  return STATUS_SUCCESS;
}

// Fills the client's buffer for a capture stream. The source is checked but not read, because the
// audio comes straight from the link's buffers.
void QEVMiniportWaveCyclicStream::CopyFrom(void* destination, const void* source, uint32_t bytes) {
  if (destination == nullptr || source == nullptr || bytes == 0) {
    Trace(kTrace, driver_trace::kWarning, "capture copy without buffers");
    return;
  }
  NoteCopy();
  HfpEngineContext* engine = Engine();
  if (engine == nullptr) {
    Trace(kTrace, driver_trace::kWarning, "capture copy without engine");
    return;
  }
  // Stays 0, meaning unmuted, if the adapter does not fill it in.
  uint32_t muted = 0;
  adapter_->GetNodeMute(kCaptureMuteNode, &muted);
  if (Role() == kRoleHandsFree) {
    // The phone's voice from the SCO channel's capture pool; what has not
    // arrived yet is silence. Muted, the voice is taken all the same (no
    // backlog builds up) and silence given instead.
    auto* out = static_cast<uint8_t*>(destination);
    const uint32_t taken = TakeCapture(out, bytes);
    if (muted != 0) {
      Silence(out, bytes);
    } else if (taken < bytes) {
      Silence(out + taken, bytes - taken);
      // Counted for unmuted copies, and reported by TraceCaptureShort when the stream stops.
      capture_short_bytes_ += bytes - taken;
    }
  } else {
    // The headset's voice from the capture buffer; muted, it is taken all
    // the same (no backlog builds up) and silence given instead.
    kern::Status status =
        StreamBufferCopy(&engine->capture_buffer, destination, bytes, HfpVoiceCodecInUse(engine),
                         static_cast<uint32_t>(StreamCopyKind::FromCapture));
    if (!NtSuccess(status)) {
      Trace(kTrace, driver_trace::kVerbose, "capture copy of %u bytes: 0x%08x", bytes,
            static_cast<unsigned>(status));
    }
    // A failed copy may have left the destination partly filled, so all of it becomes silence.
    if (!NtSuccess(status) || muted != 0) Silence(destination, bytes);
  }
  engine->capture_copy.Set();
}

// Takes a render stream's audio from the source and sends it toward the link. The destination is
// ignored, since the cyclic buffer is not where the link reads from.
void QEVMiniportWaveCyclicStream::CopyTo(void*, const void* source, uint32_t bytes) {
  if (source == nullptr || bytes == 0) {
    Trace(kTrace, driver_trace::kWarning, "render copy without source");
    return;
  }
  NoteCopy();
  HfpEngineContext* engine = Engine();
  if (engine == nullptr) {
    Trace(kTrace, driver_trace::kWarning, "render copy without engine");
    return;
  }
  uint32_t muted = 0;
  adapter_->GetNodeMute(kRenderMuteNode, &muted);
  if (Role() == kRoleHandsFree) {
    // To the phone through the SCO channel's render pool, silence while
    // muted so the phone keeps hearing the link; a full pool drops the
    // newest, as a late link would.
    const uint32_t dropped =
        GiveRender(muted == 0 ? static_cast<const uint8_t*>(source) : nullptr, bytes);
    if (dropped != 0) {
      Trace(kTrace, driver_trace::kVerbose, "render pool full: %u of %u bytes dropped", dropped,
            bytes);
    }
  } else if (Role() == kRoleAudioGateway) {
    // To the headset through the render buffer, silence while muted so the
    // headset keeps hearing the link. Into copies only read the data.
    static constexpr std::array<uint8_t, kMaxDmaBufferBytes> kSilence{};
    // StreamBufferCopy has one data pointer for both directions, so the const has to be cast away
    // here.
    void* data = const_cast<void*>(source);
    if (muted != 0) {
      // kSilence is kMaxDmaBufferBytes long, and the cut keeps the copy from reading past its end.
      bytes = std::min<uint32_t>(bytes, kMaxDmaBufferBytes);
      data = const_cast<uint8_t*>(kSilence.data());
    }
    kern::Status status =
        StreamBufferCopy(&engine->render_buffer, data, bytes, HfpVoiceCodecInUse(engine),
                         static_cast<uint32_t>(StreamCopyKind::IntoRender));
    if (!NtSuccess(status)) {
      Trace(kTrace, driver_trace::kVerbose, "render copy of %u bytes: 0x%08x", bytes,
            static_cast<unsigned>(status));
    }
  }
  // Set in both roles and also after dropped or failed audio, so whoever waits on it learns of
  // each copy that got as far as the engine.
  engine->render_copy.Set();
}

}  // namespace qev::hfp
