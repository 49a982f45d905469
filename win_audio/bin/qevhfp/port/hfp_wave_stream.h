// QEVMiniportWaveCyclicStream: one capture or render stream of the filter
// "HandsFreeWave", and on the same object the DMA channel the port copies
// through. There is no hardware buffer: the DMA buffer only gives the port a
// cycle to count positions against, and the port's copies go straight to the
// engine's stream buffers (role 0) or to the SCO channel's buffer pools (role
// 1: render appends to the render pool, capture takes from the capture pool,
// silence for what has not arrived). The position comes from kernel time at
// the format's byte rate; a periodic timer's DPC asks the port to service
// the stream's group; each state change is told to the engine, which opens
// and closes the voice link.
//
// Threads: CopyTo, CopyFrom and GetPosition come from the port, the copies
// from the timer's DPC at DISPATCH_LEVEL; SetState, SetFormat and
// SetNotificationFreq at PASSIVE_LEVEL. The position fields are touched by
// GetPosition and SetState only, which the port does not run at once for one
// stream (position_lock_ guards them all the same). The copies hold no lock
// of their own: each stream buffer's copy takes the buffer's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/kernel/ks.h"
#include "platform/kernel/portcls.h"
#include "win_audio/bin/qevhfp/port/hfp_adapter_interface.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_channel.h"

namespace qev::hfp {

class QEVMiniportWaveCyclic;

inline constexpr uint32_t kMaxDmaBufferBytes = 1920;
// Used when the port asks for notifications every 0 ms.
inline constexpr uint32_t kDefaultNotificationMs = 10;
// A copy that comes more than this after its notification interval is late.
inline constexpr uint32_t kLateCopyMs = 5;

extern const port::Iid IID_IDrmAudioStream;  // {1915C967-3299-48CB-A3E4-69FD1D1B306E}

class QEVMiniportWaveCyclicStream final : public port::MiniportWaveCyclicStream,
                                          public port::DmaChannel {
 public:
  kern::Status QueryInterface(const port::Iid& iid, void** out) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override;

  kern::Status InitializeStream(QEVMiniportWaveCyclic* miniport, bool capture,
                                const uint8_t* format, uint32_t format_size);

  // The stream.
  kern::Status SetFormat(const uint8_t* format, uint32_t size) override;
  uint32_t SetNotificationFreq(uint32_t interval_ms, uint32_t* frame_size) override;
  kern::Status SetState(port::KsState state) override;
  kern::Status GetPosition(uint32_t* position) override;
  // A byte count in 100 ns units.
  kern::Status NormalizePhysicalPosition(int64_t* position);
  void Silence(void* buffer, uint32_t bytes) override;

  // The DMA channel.
  kern::Status AllocateBuffer(uint32_t size) override;
  void FreeBuffer() override;
  uint32_t BufferSize() override { return buffer_size_; }
  uint32_t TransferCount() { return buffer_size_; }
  uint32_t MaximumBufferSize() { return kMaxDmaBufferBytes; }
  uint32_t AllocatedBufferSize() { return buffer_size_; }
  void SetBufferSize(uint32_t size) { buffer_size_ = std::min(size, kMaxDmaBufferBytes); }
  void* SystemAddress() override { return buffer_; }
  void CopyTo(void* destination, const void* source, uint32_t bytes) override;
  void CopyFrom(void* destination, const void* source, uint32_t bytes) override;

  // The DRM interface accepts any content and does nothing.
  kern::Status SetContentId(uint32_t content_id, const void* rights);

  port::KsState state() const { return state_.load(); }
  ~QEVMiniportWaveCyclicStream() override;

 private:
  void StopTimer();
  // The hands-free role's capture: traces and clears the silence its copies
  // gave since it ran where the phone's audio had not arrived yet.
  void TraceCaptureShort();
  // Notes when a copy came: one that came more than kLateCopyMs after its
  // notification interval (the port serviced the stream late, so the copy
  // moved that much more at once) is counted.
  void NoteCopy();
  // Traces and clears how late the copies came since the stream ran.
  void TraceCopyLateness();
  HfpEngineContext* Engine() const;
  uint32_t Role() const;
  uint32_t AvgBytesPerSec() const;
  uint16_t BlockAlign() const;
  uint32_t SamplesPerSec() const;
  void TellEngine(uint32_t state);
  // The hands-free role: the device's SCO channel and its pools (copies run
  // one at a time for a stream; the carry is the copies' own).
  ScoChannel* Channel() const;
  uint32_t TakeCapture(uint8_t* destination, uint32_t bytes);
  // Queues `bytes` of the source (silence without one) in whole pool
  // buffers; a buffer's worth not yet complete waits in the carry for the
  // next copy. Returns the bytes dropped for want of a free buffer (also
  // counted in the pool's dropped bytes).
  uint32_t GiveRender(const uint8_t* source, uint32_t bytes);

  port::RefCount count_;
  std::atomic<port::KsState> state_{port::KsState::Stop};
  // A copy of the format: the port's memory may go before the stream.
  std::array<uint8_t, kern::ks::kDataFormatExtensibleSize> format_{};
  bool has_format_ = false;
  QEVMiniportWaveCyclic* miniport_ = nullptr;  // one reference
  IQEVAdapter* adapter_ = nullptr;             // one reference
  std::unique_ptr<kern::Dpc> dpc_;
  kern::Timer timer_;
  uint32_t interval_ms_ = kDefaultNotificationMs;
  std::atomic<bool> running_{false};
  kern::SpinLock position_lock_;
  uint32_t position_ = 0;        // under position_lock_
  int64_t last_time_ = 0;        // 100 ns units; under position_lock_
  int64_t time_remainder_ = 0;   // under position_lock_
  uint64_t byte_remainder_ = 0;  // thousandths of a byte; under position_lock_
  uint8_t* buffer_ = nullptr;
  uint32_t buffer_size_ = 0;
  bool capture_ = false;
  // The hands-free role: capture, the rest of a pool buffer the last copy
  // took; render, the start of a pool buffer the next copy completes.
  std::array<uint8_t, kScoBufferBytes> carry_{};
  uint32_t carry_bytes_ = 0;
  std::atomic<uint32_t> capture_short_bytes_{0};
  // The copies' lateness since the stream ran (NoteCopy); 0: no copy yet.
  std::atomic<int64_t> last_copy_ns_{0};
  std::atomic<uint32_t> late_copies_{0};
  std::atomic<uint32_t> most_late_copy_ms_{0};
};

// A zeroed stream with one reference.
kern::Status NewQEVMiniportWaveCyclicStream(port::Unknown* outer,
                                            QEVMiniportWaveCyclicStream** out);

}  // namespace qev::hfp
