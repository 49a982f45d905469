// The per-device engine record of the hands-free audio driver, as far as the
// driver's shell, adapter and miniport use it: the lower-stack context, the
// relay between the service and the audio-gateway responder (parked reads,
// relay slots), the link and power state the properties report, the events
// that start the engine's reconnect and disconnect actions, and the tuning
// values the test controls set for the voice path.
//
// Locks: parked-read slots change only under the I/O cancel lock; relay slots
// only under relay_lock. Flags read by properties and copy routines are
// atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevhfp/hfp_ring_buffer.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"

namespace qev::hfp {

namespace kern = plat::kernel;

inline constexpr size_t kParkedReadSlots = 4;
inline constexpr size_t kRelaySlots = 4;

// Values of the voice path's tuning controls.
struct HfpTuning {
  std::atomic<uint32_t> loss_interval{0};
  std::atomic<uint32_t> wide_band_plc{1};
  std::atomic<uint32_t> narrow_band_plc{1};
  std::atomic<uint32_t> plc_first_frame{0};
  std::atomic<uint32_t> plc_dump_count{0};
  std::atomic<uint32_t> sequence_check{0};
  std::atomic<uint32_t> plc_gain_ramp{0};
  std::atomic<uint32_t> frame_repeat{0};
  std::atomic<uint32_t> capture_plc{0};
  std::atomic<uint32_t> render_plc{0};
  std::atomic<uint32_t> flow_control{0};
};

struct HfpEngineContext {
  bool initialized = false;
  uint32_t role = 0;
  lower_stack::L2CAP_CONTEXT l2cap;

  // Relay with the service (role 0).
  std::array<kern::Request*, kParkedReadSlots> parked_reads{};  // under the I/O cancel lock
  std::array<std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>, kRelaySlots> relay_slots{};
  kern::SpinLock relay_lock;
  kern::Event relay_message{kern::EventType::Synchronization, false};

  // Link and power state.
  std::atomic<uint32_t> slc_state{0};             // 1: service-level connection established
  std::atomic<uint32_t> hands_free_connected{0};  // role 1, set by the SCO manager
  std::atomic<uint32_t> low_power{0};
  std::atomic<uint32_t> wide_band_in_use{0};
  std::atomic<uint32_t> wide_band_allowed{0};
  kern::Event wide_band_allowed_changed{kern::EventType::Synchronization, false};
  kern::Event reconnect{kern::EventType::Synchronization, false};
  kern::Event disconnect{kern::EventType::Synchronization, false};
  kern::Event link_off{kern::EventType::Notification, true};
  kern::Event no_slc{kern::EventType::Notification, true};
  kern::Timer reconnect_timer;

  HfpTuning tuning;

  // Voice between the wave streams and the air (role 0): received audio in
  // the capture buffer, audio to send in the render buffer.
  HfpStreamBuffer capture_buffer;
  HfpStreamBuffer render_buffer;
  kern::Event capture_copy{kern::EventType::Synchronization, false};
  kern::Event render_copy{kern::EventType::Synchronization, false};

  // Wave stream states: 0 stopped, 1 paused, 2 running; combined the larger.
  std::atomic<uint32_t> capture_state{0};
  std::atomic<uint32_t> render_state{0};
  std::atomic<uint32_t> combined_state{0};
  kern::Event stream_state{kern::EventType::Synchronization, false};
  kern::Event streams_idle{kern::EventType::Notification, true};
};

// The wave streams' run state for the engine: stop 0, pause 1, run 2.
void HfpSetCaptureState(HfpEngineContext* engine, uint32_t state);
void HfpSetRenderState(HfpEngineContext* engine, uint32_t state);
uint32_t HfpGetStreamState(HfpEngineContext* engine);

// Brings the engine up for `device` (its lower-stack context among it);
// `sco` starts the SCO manager in the hands-free role.
kern::Status HfpEngineInitialize(HfpEngineContext* engine, kern::DeviceObject* device,
                                 uint32_t role, const lower_stack::ScoManagerStart* sco);
// Takes it down; a second call does nothing.
void HfpEngineUninitialize(HfpEngineContext* engine);

}  // namespace qev::hfp
