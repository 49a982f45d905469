// The engine thread and the keep-active thread of each device.
//
// The engine thread waits on fifteen objects and runs one action for the one
// that became signalled; every other path into the engine stores a field and
// signals one of them. Only the engine thread changes the link state on SOB
// messages, the credits, the SLC state on relay messages, trims the rings
// and clears the timers. It holds no lock while it calls the peers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/os/bytes.h"
#include "win_audio/bin/qevhfp/ag/hfp_ag_responder.h"
#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_manager.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values
using namespace std::chrono_literals;

namespace {

constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;

constexpr kern::Duration kOneSecond = 1s;

// Slots of the engine thread's wait, in this order.
enum Slot : uint32_t {
  kTeardown,
  kStreamState,
  kLinkStateChanged,
  kSobMessage,
  kCaptureCopy,
  kRenderCopy,
  kSlcChange,
  kRelayMessage,
  kWideBandAllowed,
  kCodecSelectionTimer,
  kReconnect,
  kDisconnect,
  kReconnectTimer,
  kLinkStopTimer,
  kOtherProfile,
};

// SOB message types and MPC codes.
constexpr uint32_t kSobAudioPacket = hfp_peers::kSobMsgAudioPacket;
constexpr uint32_t kSobSendCredits = hfp_peers::kSobMsgSendCredits;
constexpr uint32_t kSobLinkOnOff = hfp_peers::kSobMsgLinkOnOff;
constexpr uint32_t kSobLinkParameters = hfp_peers::kSobMsgLinkParameters;
constexpr uint32_t kSobNoAction = hfp_peers::kSobMsgNoAction;
constexpr size_t kSobAddressOffset = hfp_peers::kSobIncomingAddressOffset;
constexpr size_t kSobValueOffset = hfp_peers::kSobIncomingValueOffset;
using namespace hfp_peers;  // kMpc... codes
constexpr uint32_t kMpcHfpOff = kMpcHandsFreeOff;
constexpr uint32_t kMpcHfpOn = kMpcHandsFreeOn;

constexpr uint32_t kLinkOff = 0, kLinkOn = 1, kLinkStopping = 2;
constexpr uint32_t kSlcNone = 0, kSlcEstablished = 1, kSlcRelayUp = 3;
constexpr uint32_t kCodecCvsd = kSobCodecCvsd, kCodecMsbc = kSobCodecMsbc;
// Ring trimming: above the high level while the link is off, keep this many bytes.
constexpr uint32_t kTrimKeepBytes = 960;
constexpr uint32_t kTrimNarrowBytes = 720;

bool LowPower(const HfpEngineContext* e) { return e->low_power.load() != 0; }

// A notification timer stays signalled after expiry; setting it again
// resets that, and the cancel keeps it from expiring.
void ClearTimer(kern::Timer& timer) {
  timer.Set(kOneSecond);
  timer.Cancel();
}

bool LibraryStopping(HfpEngineContext* e) {
  kern::SpinLockGuard held(e->l2cap.operations_lock);
  return e->l2cap.stopping != 0;
}

// ---- Voice band (gateway role) ------------------------------------------------------
// A link keeps the band it was asked in from the request to open it until it
// is off: its codec, framing, stream formats and buffer levels all follow
// wide_band_in_use, so a band selected meanwhile waits for the next link.

bool LinkInFlightLocked(const HfpEngineContext* e) {
  return e->link_asked || e->link_state.load() != kLinkOff;
}

// `choice` becomes the band in use; the packet path takes it before its next
// packet.
void UseBandLocked(HfpEngineContext* e, const HfpEngineContext::BandChoice& choice) {
  e->wide_band_in_use.store(choice.wide ? 1 : 0);
  HfpRequestTuning(&e->tuning, kTuneBand, choice.enable, choice.wide, choice.reset_loss_interval);
}

// The request to open a link is over (the link came on, went off, or was
// never asked for); with the link off, a band selected while it was in
// flight becomes the band in use. True when one did.
bool AskEndedLocked(HfpEngineContext* e) {
  e->link_asked = false;
  if (e->link_state.load() != kLinkOff || !e->band_waiting) return false;
  UseBandLocked(e, *e->band_waiting);
  e->band_waiting.reset();
  return true;
}

const char* BandName(bool wide) { return wide ? "wide (mSBC)" : "narrow (CVSD)"; }

void TraceNextLinkBand(HfpEngineContext* e) {
  Trace(kTrace, driver_trace::kInfo, "voice band %s from the next link on",
        BandName(e->wide_band_in_use.load() != 0));
}

void EmptyRings(HfpEngineContext* e) {
  RingBufferReset(&e->capture_buffer.ring);
  RingBufferReset(&e->render_buffer.ring);
}

void CloseAudioLink(HfpEngineContext* e) {
  if (e->channels == nullptr) return;
  kern::Status status = e->channels->CloseAudioLink();
  if (!NtSuccess(status)) {
    Trace(kTrace, driver_trace::kError, "audio link close failed: 0x%08x",
          static_cast<unsigned>(status));
  }
}

void SetCredits(HfpEngineContext* e, uint32_t credits) {
  kern::SpinLockGuard held(e->credits_lock);
  e->send_credits = static_cast<uint8_t>(std::min<uint32_t>(credits, kMaxSendCredits));
}

uint8_t Credits(HfpEngineContext* e) {
  kern::SpinLockGuard held(e->credits_lock);
  return e->send_credits;
}

// Sends packets built from the render buffer while the peer grants credits.
// `more` says whether sending should go on.
template <typename More>
void SendWhileCredits(HfpEngineContext* e, More more) {
  if (e->channels == nullptr) return;
  std::array<uint8_t, kSobOutgoingBytes> message{};
  while (Credits(e) > 0 && more()) {
    HfpApplyTuning(&e->tuning, &e->packet_path);
    if (!NtSuccess(e->channels->BuildSendPacket(e, &message))) break;
    kern::Status status = e->channels->SendMessage(message);
    if (!NtSuccess(status)) {
      // The peer did not take it: its credit stays with us.
      Trace(kTrace, driver_trace::kWarning, "audio packet not posted: 0x%08x",
            static_cast<unsigned>(status));
      break;
    }
    kern::SpinLockGuard held(e->credits_lock);
    --e->send_credits;
  }
}

// Opens the audio link once the other profile has yielded (steps shared by
// both starts).
void ShortStart(HfpEngineContext* e) {
  if (HfpMpcGetA2dpState(e) != 0) {
    HfpMpcOverride(e);
    return;
  }
  HfpMpcSetHfpState(e, 1);
  HfpMpcSendCurrentState(e);
  if (e->channels == nullptr) {
    Trace(kTrace, driver_trace::kWarning, "no voice-link peer to open the audio link");
    return;
  }
  // The link is asked in the band in use, which it keeps until it is off. A
  // band that waited for an earlier request, still unanswered, goes with
  // this one.
  bool wide = false, asks = false, next_band = false;
  {
    kern::SpinLockGuard held(e->band_lock);
    next_band = AskEndedLocked(e);
    wide = HfpVoiceCodecInUse(e).WideBand();
    asks = wide || e->role == kRoleAudioGateway;
    e->link_asked = asks;
  }
  if (next_band) TraceNextLinkBand(e);
  if (!asks) {
    Trace(kTrace, driver_trace::kInfo, "narrow band in the hands-free role: voice runs elsewhere");
    return;
  }
  const kern::Status status = e->channels->OpenAudioLink(wide ? kCodecMsbc : kCodecCvsd);
  if (!NtSuccess(status)) {
    // No link is in flight from here on.
    {
      kern::SpinLockGuard held(e->band_lock);
      next_band = AskEndedLocked(e);
    }
    Trace(kTrace, driver_trace::kError, "audio link open failed: 0x%08x",
          static_cast<unsigned>(status));
    if (next_band) TraceNextLinkBand(e);
  }
}

void FullStart(HfpEngineContext* e) {
  if (!LibraryStopping(e)) {
    lower_stack::L2CAPEnterActiveMode(&e->l2cap);
    e->keep_active_timer.Set(kOneSecond);
  }
  if (e->role == kRoleAudioGateway && e->slc_state.load() != kSlcEstablished) return;
  ShortStart(e);
}

void TrimWhenIdle(HfpEngineContext* e, HfpStreamBuffer& buffer) {
  const uint32_t count = RingBufferCount(&buffer.ring);
  const uint32_t high = StreamBufferScaledLevel(kTrimNarrowBytes, HfpVoiceCodecInUse(e));
  if (buffer.flow_state == kFlowOverflow && count >= high && count > kTrimKeepBytes &&
      e->link_state.load() != kLinkOn) {
    RingBufferReadLocked(&buffer.ring, nullptr, static_cast<int32_t>(count - kTrimKeepBytes));
  }
}

// Hands a message of `type` for the service to a parked read.
void TellService(HfpEngineContext* e, uint32_t type) {
  kern::Request* read = HfpTakeParkedRead(e);
  if (read == nullptr) {
    Trace(kTrace, driver_trace::kWarning, "relay message %u dropped: no read waiting", type);
    return;
  }
  std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> message{};
  plat::bytes::StoreLe32(message.data(), type);
  if (!HfpCompleteParkedRead(read, message)) {
    Trace(kTrace, driver_trace::kWarning, "relay message %u dropped: read cancelled", type);
    return;
  }
  Trace(kTrace, driver_trace::kInfo, "relay message %u to the service", type);
}

// ---- Actions, one per slot ----------------------------------------------------------

void OnStreamState(HfpEngineContext* e) {
  const uint32_t combined = e->combined_state.load();
  const uint32_t link = e->link_state.load();
  if (combined == 0) {
    if (link == kLinkOn) e->link_stop_timer.Set(kOneSecond);
  } else if (combined == 2) {
    if (!LowPower(e) && link == kLinkOff) FullStart(e);
  } else if (link == kLinkOff && HfpMpcGetHfpState(e) == 1) {
    HfpMpcSetHfpState(e, 0);
    HfpMpcSendCurrentState(e);
  }
  Trace(kTrace, driver_trace::kInfo, "streams %u with link %u", combined, link);
}

void OnLinkState(HfpEngineContext* e) {
  const uint32_t link = e->link_state.load();
  if (link == kLinkOff) {
    HfpMpcSetHfpState(e, 0);
    HfpMpcSendCurrentState(e);
    SetCredits(e, kMaxSendCredits);
    if (!LowPower(e) && e->combined_state.load() == 2) FullStart(e);
  } else if (link == kLinkOn && e->combined_state.load() == 0) {
    e->link_stop_timer.Set(kOneSecond);
  }
  Trace(kTrace, driver_trace::kInfo, "link %u seen by the engine", link);
}

void OnSobMessage(HfpEngineContext* e, const std::array<uint8_t, kSobIncomingBytes>& m) {
  const uint8_t value = m[kSobValueOffset];
  switch (plat::bytes::LoadLe32(m.data())) {
    case kSobAudioPacket:
      HfpApplyTuning(&e->tuning, &e->packet_path);
      e->channels->ReceivePacket(e, m.data() + kSobAddressOffset);
      break;
    case kSobSendCredits: {
      SetCredits(e, uint32_t{Credits(e)} + value);
      Trace(kTrace, driver_trace::kInfo, "send credits %u", Credits(e));
      auto render_idle_link_on = [e] {
        return e->render_state.load() != 2 && e->link_state.load() == kLinkOn;
      };
      if (render_idle_link_on()) {
        // Keep the remote device hearing something while nothing is played.
        RingBufferWriteLocked(&e->render_buffer.ring, nullptr,
                              static_cast<int32_t>(HfpVoiceCodecInUse(e).PcmFrameBytes()));
        SendWhileCredits(e, render_idle_link_on);
      }
      break;
    }
    case kSobLinkOnOff: HfpSetLinkState(e, value != 0 ? kLinkOn : kLinkOff); break;
    case kSobLinkParameters:
      if (value == 0) {
        EmptyRings(e);
        HfpSetLinkParameters(e, m.data() + kSobAddressOffset);
        HfpSetLinkState(e, kLinkOn);
      } else {
        HfpSetLinkState(e, kLinkOff);
      }
      break;
    case kSobNoAction: break;
    default:
      Trace(kTrace, driver_trace::kWarning, "SOB message of type %u ignored",
            plat::bytes::LoadLe32(m.data()));
  }
}

void DrainSobMessages(HfpEngineContext* e) {
  if (e->channels == nullptr) return;
  std::array<uint8_t, kSobIncomingBytes> message{};
  while (NtSuccess(e->channels->ReceiveMessage(&message))) OnSobMessage(e, message);
}

void OnSlcChange(HfpEngineContext* e) {
  if (e->role != kRoleAudioGateway) {
    Trace(kTrace, driver_trace::kInfo, "SLC change in the hands-free role ignored");
    return;
  }
  if (e->notify_jack_change != nullptr) e->notify_jack_change(e->device);
  const uint32_t slc = e->slc_state.load();
  if (slc == kSlcNone) {
    e->no_slc.Set();
    return;
  }
  e->no_slc.Clear();
  if (slc == kSlcEstablished && e->combined_state.load() == 2 && e->link_state.load() == kLinkOff) {
    ShortStart(e);
  }
}

void SetSlc(HfpEngineContext* e, uint32_t state) {
  Trace(kTrace, driver_trace::kInfo, "SLC state %u", state);
  e->slc_state.store(state);
  e->slc_change.Set();
}

void OnRelaySlots(HfpEngineContext* e) {
  if (e->role != kRoleAudioGateway) {
    Trace(kTrace, driver_trace::kInfo, "relay messages in the hands-free role left as they are");
    return;
  }
  for (size_t i = 0; i < kRelaySlots; ++i) {
    uint32_t type = 0;
    {
      kern::SpinLockGuard held(e->relay_lock);
      type = plat::bytes::LoadLe32(e->relay_slots[i].data());
    }
    if (type == 0) continue;
    const uint32_t slc = e->slc_state.load();
    switch (type) {
      case HFP_RELAY_LINK_UP:
        if (slc != kSlcEstablished && slc != kSlcRelayUp) SetSlc(e, kSlcRelayUp);
        break;
      case HFP_RELAY_LINK_DOWN:
      case HFP_RELAY_DEVICE_GOING:
        if (slc != kSlcNone) SetSlc(e, kSlcNone);
        // A command half received from the lost link is not continued.
        e->at_line_fill = 0;
        e->at_line_overlong = false;
        HfpAgLinkDown(e);
        break;
      case HFP_RELAY_AT_FROM_HEADSET: {
        std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> slot{};
        {
          kern::SpinLockGuard held(e->relay_lock);
          slot = e->relay_slots[i];
        }
        HfpAgHandleAtCommand(e, slot.data());
        break;
      }
      case HFP_RELAY_READER_STARTED: e->reconnect_timer.Set(kOneSecond); break;
      default: Trace(kTrace, driver_trace::kInfo, "relay message %u ignored", type);
    }
    {
      kern::SpinLockGuard held(e->relay_lock);
      e->relay_slots[i].fill(0);
    }
    Trace(kTrace, driver_trace::kInfo, "relay message %u handled", type);
  }
}

void OnReconnect(HfpEngineContext* e) {
  if (e->role == kRoleAudioGateway) {
    TellService(e, HFP_RELAY_CONNECT_HEADSET);
  } else {
    Trace(kTrace, driver_trace::kInfo, "reconnect asked of the SCO manager");
    ScoMgrHfpConnectRequest(e->l2cap.sco_manager);
  }
}

void OnDisconnect(HfpEngineContext* e) {
  const bool for_power = e->power_disconnect_pending.exchange(0) != 0;
  if (e->role != kRoleAudioGateway) {
    if (!for_power && e->power_disconnect_withdrawn.exchange(0) != 0) return;
    Trace(kTrace, driver_trace::kInfo, "disconnect asked of the SCO manager");
    ScoMgrHfpDisconnectRequest(e->l2cap.sco_manager);
    return;
  }
  if (e->link_state.load() == kLinkOn && LowPower(e)) CloseAudioLink(e);
  TellService(e, HFP_RELAY_DISCONNECT_HEADSET);
}

void OnLinkStopTimer(HfpEngineContext* e) {
  ClearTimer(e->link_stop_timer);
  if (e->combined_state.load() == 0 && e->link_state.load() == kLinkOn) {
    EmptyRings(e);
    HfpSetLinkState(e, kLinkStopping);
    CloseAudioLink(e);
  }
}

void OnOtherProfile(HfpEngineContext* e) {
  if (HfpMpcGetA2dpState(e) == 0 &&
      (e->slc_state.load() == kSlcEstablished || e->role == kRoleHandsFree) &&
      e->combined_state.load() == 2 && e->link_state.load() == kLinkOff) {
    ShortStart(e);
  }
}

void OnTeardown(HfpEngineContext* e) {
  if (e->link_state.load() != kLinkOn) return;
  EmptyRings(e);
  HfpSetLinkState(e, kLinkStopping);
  CloseAudioLink(e);
  HfpSetLinkState(e, kLinkOff);
}

// Runs the action of `slot`; false ends the loop.
bool RunSlot(HfpEngineContext* e, uint32_t slot) {
  switch (slot) {
    case kTeardown: OnTeardown(e); return false;
    case kStreamState: OnStreamState(e); break;
    case kLinkStateChanged: OnLinkState(e); break;
    case kSobMessage: DrainSobMessages(e); break;
    case kCaptureCopy: TrimWhenIdle(e, e->capture_buffer); break;
    case kRenderCopy:
      TrimWhenIdle(e, e->render_buffer);
      if (e->combined_state.load() == 2 && e->link_state.load() == kLinkOn) {
        SendWhileCredits(e, [] { return true; });
      }
      break;
    case kSlcChange: OnSlcChange(e); break;
    case kRelayMessage: OnRelaySlots(e); break;
    case kWideBandAllowed:
      Trace(kTrace, driver_trace::kInfo, "wide band allowed: %u", e->wide_band_allowed.load());
      break;
    case kCodecSelectionTimer:
      ClearTimer(e->codec_selection_timer);
      HfpAgSendCodecSelection(e);
      break;
    case kReconnect: OnReconnect(e); break;
    case kDisconnect: OnDisconnect(e); break;
    case kReconnectTimer:
      ClearTimer(e->reconnect_timer);
      if (e->role == kRoleAudioGateway) {
        e->reconnect.Set();
      } else {
        Trace(kTrace, driver_trace::kInfo, "reconnect timer in the hands-free role");
      }
      break;
    case kLinkStopTimer: OnLinkStopTimer(e); break;
    case kOtherProfile: OnOtherProfile(e); break;
    default: break;
  }
  return true;
}

// Fills the wait array in slot order; false when an object is missing.
bool FillWaitObjects(HfpEngineContext* e) {
  kern::DispatcherObject* const order[kEngineWaitObjects] = {&e->teardown,
                                                             &e->stream_state,
                                                             &e->link_state_changed,
                                                             &e->sob_message,
                                                             &e->capture_copy,
                                                             &e->render_copy,
                                                             &e->slc_change,
                                                             &e->relay_message,
                                                             &e->wide_band_allowed_changed,
                                                             &e->codec_selection_timer,
                                                             &e->reconnect,
                                                             &e->disconnect,
                                                             &e->reconnect_timer,
                                                             &e->link_stop_timer,
                                                             &e->other_profile};
  bool filled = true;
  for (uint32_t i = 0; i < kEngineWaitObjects; ++i) {
    filled = filled && NtSuccess(HfpFillObject(e->wait_objects.data(), i, order[i]));
  }
  return filled;
}

// One wait of the engine's loop and the action of the slot it gave; false
// ends the loop (teardown, a failed wait, or nothing signalled within `timeout`).
bool EngineStep(HfpEngineContext* e, std::optional<kern::Duration> timeout) {
  for (;;) {
    const kern::Status waited =
        kern::WaitForMultipleObjects(e->wait_objects, kern::WaitType::Any, timeout);
    if (waited == STATUS_TIMEOUT) return false;
    if (waited < 0) {
      Trace(kTrace, driver_trace::kError, "engine wait failed: 0x%08x",
            static_cast<unsigned>(waited));
      return false;
    }
    const auto slot = static_cast<uint32_t>(waited - kern::STATUS_WAIT_0);
    if (slot >= kEngineWaitObjects) {
      Trace(kTrace, driver_trace::kWarning, "engine wait result 0x%08x",
            static_cast<unsigned>(waited));
      continue;
    }
    Trace(kTrace, driver_trace::kVerbose, "engine slot %u: capture %u, render %u bytes", slot,
          RingBufferCount(&e->capture_buffer.ring), RingBufferCount(&e->render_buffer.ring));
    return RunSlot(e, slot);
  }
}

void EngineThread(HfpEngineContext* e) {
  e->engine_ended.Clear();
  bool running = FillWaitObjects(e);
  while (running) running = EngineStep(e, std::nullopt);
  e->engine_ended.Set();
}

// The keep-active timer fell due.
void KeepActiveStep(HfpEngineContext* e) {
  e->keep_active_timer.Set(kOneSecond);
  if (e->link_state.load() == kLinkOff) {
    e->keep_active_timer.Cancel();
  } else if (!LibraryStopping(e)) {
    lower_stack::L2CAPEnterActiveMode(&e->l2cap);
  }
}

void KeepActiveThread(HfpEngineContext* e) {
  e->keep_active_ended.Clear();
  kern::DispatcherObject* const objects[] = {&e->teardown, &e->keep_active_timer};
  for (;;) {
    const kern::Status waited = kern::WaitForMultipleObjects(objects, kern::WaitType::Any);
    if (waited < 0 || waited == kern::STATUS_WAIT_0) break;
    if (waited != kern::STATUS_WAIT_0 + 1) {
      Trace(kTrace, driver_trace::kWarning, "keep-active wait result 0x%08x",
            static_cast<unsigned>(waited));
      continue;
    }
    KeepActiveStep(e);
  }
  e->keep_active_ended.Set();
}

// Set by a test that runs the engines' steps itself (HfpEngineRunPending).
std::atomic<bool> g_steps_by_caller{false};

}  // namespace

void HfpWithdrawPowerDownDisconnect(HfpEngineContext* e) {
  if (e->role == kRoleAudioGateway) return;
  bool withdrawn = false;
  if (e->power_disconnect_pending.exchange(0) != 0) {
    e->power_disconnect_withdrawn.store(1);
    withdrawn = true;
  }
  if (ScoMgrWithdrawAnswers(e->l2cap.sco_manager, HFP_SLC_DISCONNECT_REQ) != 0) withdrawn = true;
  if (withdrawn) {
    Trace(kTrace, driver_trace::kInfo,
          "disconnect asked on leaving full power withdrawn by the return");
  }
}

void HfpSetEngineStepsByCaller(bool by_caller) { g_steps_by_caller.store(by_caller); }

void HfpEngineRunPending(HfpEngineContext* engine) {
  if (engine == nullptr || !FillWaitObjects(engine)) return;
  bool running = true;
  while (running) {
    if (!engine->teardown.IsSignalled() &&
        kern::WaitForSingleObject(engine->keep_active_timer, kern::Duration::zero()) ==
            kern::STATUS_WAIT_0) {
      KeepActiveStep(engine);
    }
    running = EngineStep(engine, kern::Duration::zero());
  }
}

kern::Status HfpEngineStartThreads(HfpEngineContext* engine) {
  if (engine == nullptr) return STATUS_INVALID_PARAMETER;
  if (g_steps_by_caller.load()) return STATUS_SUCCESS;
  engine->engine_ended.Clear();
  engine->engine_thread = kern::SystemThread::Start([engine] { EngineThread(engine); });
  if (engine->engine_thread == nullptr) {
    engine->engine_ended.Set();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  engine->keep_active_ended.Clear();
  engine->keep_active_thread = kern::SystemThread::Start([engine] { KeepActiveThread(engine); });
  if (engine->keep_active_thread == nullptr) {
    engine->keep_active_ended.Set();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

kern::Status HfpFillObject(kern::DispatcherObject** objects, uint32_t index,
                           kern::DispatcherObject* object) {
  if (objects == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
  if (index >= kEngineWaitObjects) return STATUS_BUFFER_OVERFLOW;
  objects[index] = object;
  return STATUS_SUCCESS;
}

// ---- Link state ----------------------------------------------------------------------

void HfpSetLinkState(HfpEngineContext* engine, uint32_t state) {
  if (engine == nullptr) return;
  // Set on the engine's thread alone. A link coming on is counted before it
  // shows as on: whoever sees the link on reads that link's count or a later
  // one's, never the one before it. The state changes under the band lock: a
  // band selected meanwhile either was in use before the link was asked for
  // or waits until it is off, and takes the next link then.
  uint32_t previous = kLinkOff;
  bool next_band = false;
  {
    kern::SpinLockGuard held(engine->band_lock);
    if (state == kLinkOn && engine->link_state.load() != kLinkOn) {
      engine->links_opened.fetch_add(1);
    }
    previous = engine->link_state.exchange(state);
    if (state != kLinkStopping) next_band = AskEndedLocked(engine);
  }
  if (next_band) TraceNextLinkBand(engine);
  if (previous != state) {
    Trace(kTrace, driver_trace::kInfo, "link state %u", state);
    engine->link_state_changed.Set();
    if (state == kLinkOff) {
      engine->link_off.Set();
    } else {
      engine->link_off.Clear();
    }
  } else if (state == kLinkOff) {
    HfpMpcSetHfpState(engine, 0);
    HfpMpcSendCurrentState(engine);
  }
}

void HfpEngineSelectBand(HfpEngineContext* engine, bool wide, uint32_t enable,
                         bool reset_loss_interval) {
  if (engine == nullptr) return;
  const HfpEngineContext::BandChoice choice{wide, enable, reset_loss_interval};
  bool waits = false;
  {
    kern::SpinLockGuard held(engine->band_lock);
    waits = LinkInFlightLocked(engine);
    if (waits) {
      engine->band_waiting = choice;
    } else {
      engine->band_waiting.reset();
      UseBandLocked(engine, choice);
    }
  }
  Trace(kTrace, driver_trace::kInfo,
        waits ? "voice band %s once the link in flight is off" : "voice band %s", BandName(wide));
}

bool HfpEngineNextBandWide(HfpEngineContext* engine) {
  if (engine == nullptr) return false;
  kern::SpinLockGuard held(engine->band_lock);
  return engine->band_waiting ? engine->band_waiting->wide : engine->wide_band_in_use.load() != 0;
}

uint32_t HfpGetLinkState(HfpEngineContext* engine) {
  return engine != nullptr ? engine->link_state.load() : 0;
}

uint32_t HfpGetSlcState(HfpEngineContext* engine) {
  return engine != nullptr ? engine->slc_state.load() : 0;
}

void HfpSetLinkParameters(HfpEngineContext* engine, const uint8_t* record) {
  if (engine == nullptr || record == nullptr) return;
  constexpr size_t kSendLength = 12, kSecondLength = 14;  // within the record
  const uint16_t send = plat::bytes::LoadLe16(record + kSendLength);
  const uint16_t second = plat::bytes::LoadLe16(record + kSecondLength);
  if (send != plat::bytes::LoadLe16(engine->link_parameters.data() + kSendLength) ||
      second != plat::bytes::LoadLe16(engine->link_parameters.data() + kSecondLength)) {
    Trace(kTrace, driver_trace::kInfo, "link packet lengths %u and %u: %s", send, second,
          send == second ? "equal" : "NotEqual!!!");
  }
  std::memcpy(engine->link_parameters.data(), record, kLinkParametersBytes);
}

// ---- MPC peer ---------------------------------------------------------------------------

void HfpMpcIndicationCallback(HfpEngineContext* engine, uint32_t code) {
  if (engine == nullptr) return;
  switch (code) {
    case kMpcStateQuery:
    case kMpcStateQuery2: HfpMpcSendCurrentState(engine); break;
    case kMpcOtherIdle:
    case kMpcOtherIdle2: HfpMpcSetA2dpState(engine, 0); break;
    case kMpcOtherStreaming: HfpMpcSetA2dpState(engine, 1); break;
    default: break;
  }
}

void HfpMpcSendCurrentState(HfpEngineContext* engine) {
  if (engine == nullptr || engine->channels == nullptr) return;
  engine->channels->SendMpcIndication(engine->mpc_hfp_state.load() == 0 ? kMpcHfpOff : kMpcHfpOn);
}

uint32_t HfpMpcGetHfpState(HfpEngineContext* engine) {
  return engine != nullptr ? engine->mpc_hfp_state.load() : 0;
}

void HfpMpcSetHfpState(HfpEngineContext* engine, uint32_t state) {
  if (engine == nullptr) return;
  engine->mpc_hfp_state.store(state);
  if (state == 1 && engine->mpc_a2dp_state.load() == 1) {
    Trace(kTrace, driver_trace::kWarning, "hands-free and the other profile both active");
  }
}

uint32_t HfpMpcGetA2dpState(HfpEngineContext* engine) {
  return engine != nullptr ? engine->mpc_a2dp_state.load() : 0;
}

void HfpMpcSetA2dpState(HfpEngineContext* engine, uint32_t state) {
  if (engine == nullptr) return;
  engine->mpc_a2dp_state.store(state);
  if (state == 0) engine->override_sent.store(0);
  if (state == 1 && engine->mpc_hfp_state.load() == 1) {
    Trace(kTrace, driver_trace::kWarning, "hands-free and the other profile both active");
  }
  engine->other_profile.Set();
}

void HfpMpcReqestState(HfpEngineContext* engine) {
  if (engine != nullptr && engine->channels != nullptr) {
    engine->channels->SendMpcIndication(kMpcRequestState);
  }
}

void HfpMpcOverride(HfpEngineContext* engine) {
  if (engine == nullptr || engine->channels == nullptr) return;
  if (engine->override_sent.exchange(1) == 0) engine->channels->SendMpcIndication(kMpcOverride);
}

void HfpSobMessageNotify(HfpEngineContext* engine) {
  if (engine != nullptr) engine->sob_message.Set();
}

// ---- Life ------------------------------------------------------------------------------

namespace {

constexpr kern::Duration kTeardownWait = 5s;

std::mutex g_factory_mutex;
HfpEngineChannelFactory g_factory;  // guarded by g_factory_mutex

// The engine's use of the outside peers through its SOB and MPC channels.
// Voice packets go through the engine's packet path: plain PCM in narrow
// band, mSBC frames in wide band (the band the codec selection set).
class PeerChannels final : public HfpEngineChannels {
 public:
  // The packet path starts in narrow band until a codec selection.
  explicit PeerChannels(HfpEngineContext* engine) : e_(engine) {
    HfpSetCodec(&engine->packet_path, HfpVoiceCodecInUse(engine).Id(), 1, true);
  }
  ~PeerChannels() override {
    SobDestroy(&e_->sob);
    MpcDestroy(&e_->mpc, kMpcGoodbye);
  }
  PeerChannels(const PeerChannels&) = delete;
  PeerChannels& operator=(const PeerChannels&) = delete;

  kern::Status OpenAudioLink(uint32_t codec) override { return SobOpenAudioLink(&e_->sob, codec); }
  kern::Status CloseAudioLink() override { return SobCloseAudioLink(&e_->sob); }
  kern::Status ReceiveMessage(std::array<uint8_t, kSobIncomingBytes>* message) override {
    return SobReceiveMessage(&e_->sob, e_->sob.remote, message);
  }
  kern::Status SendMessage(const std::array<uint8_t, kSobOutgoingBytes>& message) override {
    return SobSendMessage(&e_->sob, &message);
  }
  kern::Status SendMpcIndication(uint32_t code) override {
    return MpcSendIndication(&e_->mpc, code);
  }
  // `packet` starts at the message's remote address: the packet record of
  // the packet path.
  void ReceivePacket(HfpEngineContext* engine, const uint8_t* packet) override {
    HfpReceivePacket(&engine->packet_path, packet, &engine->capture_buffer);
  }
  kern::Status BuildSendPacket(HfpEngineContext* engine,
                               std::array<uint8_t, kSobOutgoingBytes>* message) override {
    static_assert(kSobOutgoingBytes == kHfpSendPacketBytes);
    constexpr size_t kSendLength = 12;  // within the link-parameter record
    HfpScoPacketPath* path = &engine->packet_path;
    path->remote_address = engine->sob.remote;
    path->link_packet_length = plat::bytes::LoadLe16(engine->link_parameters.data() + kSendLength);
    return HfpBuildSendPacket(path, &engine->render_buffer, message->data());
  }

 private:
  HfpEngineContext* const e_;
};

void WakeEngine(void* engine) { HfpSobMessageNotify(static_cast<HfpEngineContext*>(engine)); }
void OnMpcCode(void* engine, uint32_t code) {
  HfpMpcIndicationCallback(static_cast<HfpEngineContext*>(engine), code);
}

// A test's factory, or else the SOB and MPC channels to the outside peers.
kern::Status MakeChannels(HfpEngineContext* engine, kern::DeviceObject* device) {
  const uint64_t remote = engine->l2cap.RemoteAddress();
  {
    std::lock_guard<std::mutex> held(g_factory_mutex);
    if (g_factory) {
      engine->channels = g_factory(engine, remote);
      return STATUS_SUCCESS;
    }
  }
  kern::Status status = SobInitialize(&engine->sob, device, remote, &WakeEngine, engine);
  if (NtSuccess(status)) status = MpcInitialize(&engine->mpc, remote, &OnMpcCode, engine);
  if (!NtSuccess(status)) {
    SobDestroy(&engine->sob);
    MpcDestroy(&engine->mpc, 0);
    return status;
  }
  engine->channels = std::make_unique<PeerChannels>(engine);
  return STATUS_SUCCESS;
}

}  // namespace

void HfpSetEngineChannelFactory(HfpEngineChannelFactory factory) {
  std::lock_guard<std::mutex> held(g_factory_mutex);
  g_factory = std::move(factory);
}

kern::Status HfpEngineInitialize(HfpEngineContext* engine, kern::DeviceObject* device,
                                 uint32_t role, const lower_stack::ScoManagerStart* sco) {
  if (engine == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
  engine->device = device;
  engine->initialized = true;
  engine->wide_band_allowed.store(1);
  engine->teardown.Clear();
  SetCredits(engine, kMaxSendCredits);
  if (StreamBufferAllocate(&engine->capture_buffer) == nullptr ||
      StreamBufferAllocate(&engine->render_buffer) == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  kern::Status status = lower_stack::L2CAPInitialize(&engine->l2cap, device, 0, sco);
  if (!NtSuccess(status)) return status;
  status = MakeChannels(engine, device);
  if (!NtSuccess(status)) return status;
  engine->role = role;
  return HfpEngineStartThreads(engine);
}

void HfpEngineUninitialize(HfpEngineContext* engine) {
  if (engine == nullptr || !engine->initialized) return;
  engine->initialized = false;
  for (kern::Timer* timer : {&engine->keep_active_timer, &engine->codec_selection_timer,
                             &engine->reconnect_timer, &engine->link_stop_timer}) {
    timer->Cancel();
  }
  engine->teardown.Set();
  // Without an engine thread the caller runs its teardown step.
  if (engine->engine_thread == nullptr) HfpEngineRunPending(engine);
  kern::DispatcherObject* settled[] = {&engine->streams_idle, &engine->link_off};
  if (kern::WaitForMultipleObjects(settled, kern::WaitType::All, kTeardownWait) !=
      kern::STATUS_WAIT_0) {
    Trace(kTrace, driver_trace::kWarning, "engine torn down with streams or link still up");
  }
  // The threads go before anything they use.
  engine->engine_thread.reset();
  engine->keep_active_thread.reset();
  if (lower_stack::L2CAPValidateContext(&engine->l2cap) && !LibraryStopping(engine)) {
    lower_stack::L2CAPEnterActiveMode(&engine->l2cap);
  }
  // The peers' channels close here (the MPC peer is told goodbye).
  engine->channels.reset();
  // Parked reads stay with the service until it cancels them; they no longer
  // name this engine, so their cancel touches no slot of it.
  kern::Irql old = kern::AcquireCancelLock();
  for (kern::Request*& slot : engine->parked_reads) {
    if (slot != nullptr) slot->driver_context[0] = nullptr;
    slot = nullptr;
  }
  kern::ReleaseCancelLock(old);
  lower_stack::L2CAPUninitialize(&engine->l2cap);
  RingBufferFree(&engine->capture_buffer.ring);
  RingBufferFree(&engine->render_buffer.ring);
}

}  // namespace qev::hfp
