// The per-device engine of the hands-free audio driver: the lower-stack
// context, the two stream buffers between the wave streams and the air, the
// audio link and service-level states, send credits, the relay between the
// service and the audio-gateway responder (parked reads, relay slots), the
// other audio profile's state, and the changes the test controls ask.
//
// Threads: one engine thread and one keep-active thread per device
// (hfp_engine.cpp), or none while a test runs the steps itself. Every
// other path (device controls, the wave streams' state changes and copies,
// power, the peers' callbacks) stores a field and signals one of the
// engine's events; the engine thread alone changes the
// link state on peer messages, the credits, the SLC state on relay messages,
// trims the rings and clears the timers.
//
// Locks: parked-read slots change only under the I/O cancel lock; relay slots
// only under relay_lock; send_credits under credits_lock; each stream
// buffer's copy under its own lock; the voice band's selection (and the link
// coming on or going off) under band_lock. Other state fields are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/interfaces/qevhfp.h"
#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevhfp/ag/hfp_peer_channel.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap.h"
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"
#include "win_audio/bin/qevhfp/voice/hfp_sco_packet.h"

namespace qev::hfp {

namespace kern = plat::kernel;

// A device's role: an audio gateway's device (a headset: we are the gateway)
// or a hands-free device (a phone); the masks as the lower stack takes them.
inline constexpr uint32_t kRoleAudioGateway = 0;
inline constexpr uint32_t kRoleHandsFree = 1;
inline constexpr uint16_t kRoleMaskAudioGateway = 3;
inline constexpr uint16_t kRoleMaskHandsFree = 12;

inline constexpr size_t kParkedReadSlots = 4;
inline constexpr size_t kRelaySlots = 4;

inline constexpr size_t kEngineWaitObjects = 15;
inline constexpr size_t kLinkParametersBytes = 24;
inline constexpr uint8_t kMaxSendCredits = 4;
inline constexpr size_t kSobIncomingBytes = hfp_peers::kSobIncomingBytes;
inline constexpr size_t kSobOutgoingBytes = hfp_peers::kSobOutgoingBytes;

struct HfpEngineContext;

// What the engine uses of the two outside peer drivers (the SOB peer that
// owns the audio-gateway role's voice link, the MPC peer that runs the other
// audio profile) and of the voice packet framing. One per engine: the peer
// channels of hfp_peer_channel.h, or what a factory installed by a test makes
// instead.
class HfpEngineChannels {
 public:
  virtual ~HfpEngineChannels() = default;
  // SOB peer. Codec 0 CVSD, 1 mSBC.
  virtual kern::Status OpenAudioLink(uint32_t codec) = 0;
  virtual kern::Status CloseAudioLink() = 0;
  // The next waiting message for this device; a failure when none waits.
  virtual kern::Status ReceiveMessage(std::array<uint8_t, kSobIncomingBytes>* message) = 0;
  virtual kern::Status SendMessage(const std::array<uint8_t, kSobOutgoingBytes>& message) = 0;
  // MPC peer.
  virtual kern::Status SendMpcIndication(uint32_t code) = 0;
  // Framing: a received audio packet (from the message's remote-address
  // field on) into the capture buffer; the next packet to send out of the
  // render buffer (a failure when it holds too little).
  virtual void ReceivePacket(HfpEngineContext* engine, const uint8_t* packet) = 0;
  virtual kern::Status BuildSendPacket(HfpEngineContext* engine,
                                       std::array<uint8_t, kSobOutgoingBytes>* message) = 0;
};

using HfpEngineChannelFactory =
    std::function<std::unique_ptr<HfpEngineChannels>(HfpEngineContext* engine, uint64_t remote)>;
// Installs (or, with an empty function, removes) the factory.
void HfpSetEngineChannelFactory(HfpEngineChannelFactory factory);

struct HfpEngineContext {
  kern::DeviceObject* device = nullptr;
  bool initialized = false;
  uint32_t role = 0;
  lower_stack::L2CAP_CONTEXT l2cap;

  // Relay with the service (role 0).
  std::array<kern::Request*, kParkedReadSlots> parked_reads{};  // under the I/O cancel lock
  std::array<uint64_t, kParkedReadSlots> parked_at{};           // when each was parked, same lock
  uint64_t parks = 0;                                           // same lock
  std::array<std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>, kRelaySlots> relay_slots{};
  kern::SpinLock relay_lock;
  kern::Event relay_message{kern::EventType::Synchronization, false};

  // Link and power state.
  std::atomic<uint32_t> slc_state{0};             // 1: service-level connection established
  std::atomic<uint32_t> hands_free_connected{0};  // role 1, set by the SCO manager
  std::atomic<uint32_t> low_power{0};
  // The band of the voice (1 mSBC, 0 CVSD): in the gateway role, the band
  // of the link in flight (from the engine's request to open it until it is
  // off), or with none, the band the next link is asked in. Written in the
  // gateway role under band_lock (HfpEngineSelectBand); read without it.
  std::atomic<uint32_t> wide_band_in_use{0};
  std::atomic<uint32_t> wide_band_allowed{0};
  kern::Event wide_band_allowed_changed{kern::EventType::Synchronization, false};
  kern::Event reconnect{kern::EventType::Synchronization, false};
  kern::Event disconnect{kern::EventType::Synchronization, false};
  // Role 1: a disconnect the adapter asked as it left full power that the
  // engine has not acted on yet, and one the return to full power withdrew
  // before the engine got to it (the service brings the link back then, and
  // the request would take the new link down).
  std::atomic<uint32_t> power_disconnect_pending{0};
  std::atomic<uint32_t> power_disconnect_withdrawn{0};
  kern::Event link_off{kern::EventType::Notification, true};
  kern::Event no_slc{kern::EventType::Notification, true};
  kern::Timer reconnect_timer;

  // Changes the test and tuning controls asked of packet_path, taken by the
  // engine thread before it handles the next packet.
  HfpPathTuning tuning;

  // Voice between the wave streams and the air (role 0): received audio in
  // the capture buffer, audio to send in the render buffer.
  HfpStreamBuffer capture_buffer;
  HfpStreamBuffer render_buffer;
  // Framing and codec of the voice packets exchanged with the SOB peer
  // (engine thread only; the band is set by the codec selection).
  HfpScoPacketPath packet_path;
  kern::Event capture_copy{kern::EventType::Synchronization, false};
  kern::Event render_copy{kern::EventType::Synchronization, false};

  // Wave stream states: 0 stopped, 1 paused, 2 running; combined the larger.
  std::atomic<uint32_t> capture_state{0};
  std::atomic<uint32_t> render_state{0};
  std::atomic<uint32_t> combined_state{0};
  kern::SpinLock stream_state_lock;  // serialises the setters below
  kern::Event stream_state{kern::EventType::Synchronization, false};
  kern::Event streams_idle{kern::EventType::Notification, true};

  // The audio link: 0 off, 1 on, 2 stopping (close requested). Changed on
  // the engine's thread alone, under band_lock.
  std::atomic<uint32_t> link_state{0};
  // How many times the link has come on: tells one link from the next.
  std::atomic<uint32_t> links_opened{0};
  kern::Event link_state_changed{kern::EventType::Synchronization, false};
  std::array<uint8_t, kLinkParametersBytes> link_parameters{};  // engine thread only
  // A link keeps the band it was asked in until it is off: a band selected
  // meanwhile waits here and takes the next link.
  kern::SpinLock band_lock;
  bool link_asked = false;  // under band_lock: an open request not yet answered
  struct BandChoice {
    bool wide = false;
    uint32_t enable = 1;  // the packet path's concealment
    bool reset_loss_interval = false;
  };
  std::optional<BandChoice> band_waiting;  // under band_lock
  // Packets the SOB peer still accepts (at most kMaxSendCredits).
  uint8_t send_credits = kMaxSendCredits;  // under credits_lock
  kern::SpinLock credits_lock;

  // The other audio profile of the same device, through the MPC peer.
  std::atomic<uint32_t> mpc_hfp_state{0};   // told to the peer: 0 audio off, 1 on
  std::atomic<uint32_t> mpc_a2dp_state{0};  // 0 idle, 1 streaming
  std::atomic<uint8_t> override_sent{0};
  kern::Event other_profile{kern::EventType::Synchronization, false};

  // Set by the audio-gateway responder.
  std::atomic<uint32_t> codec_negotiation_seen{0};
  std::atomic<uint32_t> wide_band_capable{0};
  kern::Event slc_change{kern::EventType::Synchronization, false};
  kern::Event call_answered{kern::EventType::Synchronization, false};
  // A headset command gathered across relay messages, its CR included
  // (engine thread only); while overlong, bytes are dropped up to the CR.
  std::array<uint8_t, HFP_RELAY_MAX_DATA> at_line{};
  size_t at_line_fill = 0;
  bool at_line_overlong = false;

  kern::Event teardown{kern::EventType::Notification, false};
  kern::Event sob_message{kern::EventType::Synchronization, true};
  kern::Event engine_ended{kern::EventType::Notification, true};
  kern::Event keep_active_ended{kern::EventType::Notification, true};
  kern::Timer keep_active_timer;
  kern::Timer codec_selection_timer;
  kern::Timer link_stop_timer;
  std::array<kern::DispatcherObject*, kEngineWaitObjects> wait_objects{};
  std::unique_ptr<kern::SystemThread> engine_thread;
  std::unique_ptr<kern::SystemThread> keep_active_thread;
  // The outside peers' channels (unused while a test's factory replaces them).
  SobChannel sob;
  MpcChannel mpc;
  std::unique_ptr<HfpEngineChannels> channels;
  // Tells the device's wave port that its jack changed (the service-level
  // connection came or went); set by the adapter that owns the engine, whose
  // port sits above the engine.
  void (*notify_jack_change)(kern::DeviceObject* device) = nullptr;
};

// The wave streams' run state for the engine: stop 0, pause 1, run 2.
void HfpSetCaptureState(HfpEngineContext* engine, uint32_t state);
void HfpSetRenderState(HfpEngineContext* engine, uint32_t state);
uint32_t HfpGetStreamState(HfpEngineContext* engine);

// Link state: a change signals the engine; setting off again re-announces
// the hands-free audio as off to the MPC peer.
void HfpSetLinkState(HfpEngineContext* engine, uint32_t state);
uint32_t HfpGetLinkState(HfpEngineContext* engine);
uint32_t HfpGetSlcState(HfpEngineContext* engine);
void HfpSetLinkParameters(HfpEngineContext* engine, const uint8_t* record);
// The engine's side of the relay: takes the oldest parked read (nullptr when
// none) and completes it with one relay message (false when the read was
// cancelled meanwhile: it ends cancelled, the message undelivered). Reads
// are parked by the driver's device-control dispatch under the I/O cancel lock.
kern::Request* HfpTakeParkedRead(HfpEngineContext* engine);
bool HfpCompleteParkedRead(kern::Request* request,
                           const std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>& message);

// Stores `object` at `index` of a wait array of kEngineWaitObjects.
kern::Status HfpFillObject(kern::DispatcherObject** objects, uint32_t index,
                           kern::DispatcherObject* object);

// MPC peer: its indications, and what the engine tells it.
void HfpMpcIndicationCallback(HfpEngineContext* engine, uint32_t code);
void HfpMpcSendCurrentState(HfpEngineContext* engine);
uint32_t HfpMpcGetHfpState(HfpEngineContext* engine);
void HfpMpcSetHfpState(HfpEngineContext* engine, uint32_t state);
uint32_t HfpMpcGetA2dpState(HfpEngineContext* engine);
void HfpMpcSetA2dpState(HfpEngineContext* engine, uint32_t state);
void HfpMpcReqestState(HfpEngineContext* engine);
void HfpMpcOverride(HfpEngineContext* engine);
// The SOB peer's wake: messages wait on its board.
void HfpSobMessageNotify(HfpEngineContext* engine);

// On the return to full power (role 1): the disconnect asked as the device
// left full power that has not reached the service yet, neither acted on by
// the engine nor read from the SCO manager, is withdrawn.
void HfpWithdrawPowerDownDisconnect(HfpEngineContext* engine);

// The engine's own threads (started by HfpEngineInitialize).
kern::Status HfpEngineStartThreads(HfpEngineContext* engine);

// For tests and fuzz targets that need one order of events: while set,
// engines started afterwards start no threads, and their caller runs the
// engine's steps with HfpEngineRunPending (off by default).
void HfpSetEngineStepsByCaller(bool by_caller);
// Runs, in the calling thread, the engine's and the keep-active actions
// whose objects are signalled now (a timer only once kernel time passed its
// due), until none is; after teardown, only the teardown action.
void HfpEngineRunPending(HfpEngineContext* engine);

// Brings the engine up for `device` (its lower-stack context among it);
// `sco` starts the SCO manager in the hands-free role.
kern::Status HfpEngineInitialize(HfpEngineContext* engine, kern::DeviceObject* device,
                                 uint32_t role, const lower_stack::ScoManagerStart* sco);
// Takes it down; a second call does nothing.
void HfpEngineUninitialize(HfpEngineContext* engine);

// Selects the voice band in the gateway role (any thread), as a codec
// selection or the band switch controls do: the band in use, so the codec
// the next link is asked in, the stream formats and buffer levels, and the
// packet path's framing and codec (`enable` and `reset_loss_interval` as
// HfpSetBand takes them; the path takes them before its next packet). A
// link in flight keeps the band it was asked in and stays whole: the
// selection then waits until that link is off and takes the next one.
void HfpEngineSelectBand(HfpEngineContext* engine, bool wide, uint32_t enable,
                         bool reset_loss_interval);
// Whether the band the next link is asked in is the wide band: a selection
// waiting for the link in flight to go, or else the band in use.
bool HfpEngineNextBandWide(HfpEngineContext* engine);

// The voice codec in use, as the codec selection or the audio link's setup
// recorded it (wide_band_in_use): what sizes the voice frames, the stream
// buffers' levels and the endpoints' rate. In the gateway role it stays that
// of the link in flight until the link is off.
inline const qevhfp::VoiceCodec& HfpVoiceCodecInUse(const HfpEngineContext* engine) {
  return *qevhfp::VoiceCodecForBand(engine->wide_band_in_use.load() != 0);
}

}  // namespace qev::hfp
