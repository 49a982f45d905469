// The readers of the profile event queue for the events that end a request
// (TerminateEvent) and for the events the phone or the hands-free audio
// driver raise by themselves (UnsolicitedEvent). They move the service-wide
// states, carry out what the event calls for (requests to the SCO manager,
// connects and disconnects posted to the service's worker, the answers of
// the notification server, the call values kept in the hands-free profile)
// and decide whether and how the event reaches the SDK client.
//
// A refused state change ends a reader with 9 and nothing is sent, unless
// its row says otherwise. Trace texts are matched by tools and tests: keep
// them as they are, typos included.
#include <optional>
#include <string>

#include "common/debug_trace.h"
#include "common/qev_sdk_wire.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/bytes.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_sco_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/service/profile_event_queue.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// OBEX response codes the notification server answers with.
constexpr uint16_t kObexContinue = 0x90;
constexpr uint16_t kObexSuccess = 0xA0;
constexpr uint8_t kObexNotAcceptable = 0xC6;

// Bits 0 and 1 of the remote's message-access supported features: it
// sends notifications.
constexpr uint32_t kMapNotificationFeatures = 0x3;

// Codecs of the gateway's codec selection.
constexpr uint8_t kCodecCvsd = 1;
constexpr uint8_t kCodecMsbc = 2;

// Hands-free state sets of the rows.
constexpr uint32_t kHfAboveOperation =
    StateMask({HFP_STATE_DISCONNECT, HFP_STATE_CALL_INCOMING, HFP_STATE_CALL_ACTIVE,
               HFP_STATE_CONFERENCE, HFP_STATE_DIAL});
constexpr uint32_t kHfOperationOrAbove = kHfAboveOperation | StateMask({HFP_STATE_OPERATION});
constexpr uint32_t kHfNotConnected = StateMask({HFP_STATE_START, HFP_STATE_DISCONNECT});
// Where the driver's request to drop the link is carried out: connected.
// Asked while the link is already down (the driver leaving full power after
// a suspend took it down), the queued disconnect would otherwise take down
// the next connection, the one the resume makes.
constexpr uint32_t kHfDriverMayDisconnect = kHfOperationOrAbove & ~kHfNotConnected;
constexpr uint32_t kAnyState = 0xFFFFFFFFu;

constexpr uint32_t kMapBusy = StateMask({MAP_STATE_OPERATION, MAP_STATE_OPERATION_BUSY});
constexpr uint32_t kMapBusyOnly = StateMask({MAP_STATE_OPERATION_BUSY});
constexpr uint32_t kMnsBusy = StateMask({MAP_NS_STATE_OPERATION, MAP_NS_STATE_OPERATION_BUSY});

// How a state family's changes are traced: the name they go under and the
// trace of a refusal.
struct StateTrace {
  const char* name;
  const char* failed;
};

constexpr StateTrace kHfTrace{"QevAudioService::HfTransitionState",
                              "%s, QevAudioService::HfTransitionState failed, Status: 0x%x"};
// The form the unsolicited connect and disconnect requests trace.
constexpr StateTrace kHfRequestTrace{
    "QevAudioService::HfTransitionState",
    "%s QevAudioService::HfTransitionState failed, Status: 0x%x\n"};
constexpr StateTrace kMceTrace{"QevAudioService::MceTransitionState",
                               "%s, QevAudioService::MceTransitionState failed, Status: 0x%x"};
constexpr StateTrace kMnsTrace{"QevAudioService::MnsTransitionState",
                               "%s, QevAudioService::MnsTransitionState failed, Status: 0x%x"};
constexpr StateTrace kScoTrace{
    "QevAudioService::ScoManagerTransitionState",
    "%s, QevAudioService::ScoManagerTransitionState failed, Status: 0x%x"};

// Moves the family to `target` while its value is in `from` (a value
// outside it is kept; *applied tells which): 0, or 9 with the refusal
// traced under `function`'s name.
uint32_t ChangeState(ProfileStateFamily& states, const StateTrace& trace, int32_t target,
                     const char* function, uint32_t from = kAnyState, bool* applied = nullptr) {
  const uint32_t status = states.TransitionFrom(trace.name, from, target, applied);
  if (status == kStateChangeOk) return QEV_SDK_ERR_NONE;
  DebugTrace(L2, CAT, trace.failed, function, status);
  return QEV_SDK_ERR_BAD_PARM;
}

template <typename Message>
const Message* MessageAs(const QevProfileEventQueueManager::QueuedEvent& event,
                         const char* function) {
  const auto* message = dynamic_cast<const Message*>(event.message.get());
  if (message == nullptr) DebugTrace(L2, CAT, "%s Event queue entry is NULL!\n", function);
  return message;
}

using QueuedEvent = QevProfileEventQueueManager::QueuedEvent;
using HfReader = uint32_t (QevProfileEventQueueManager::*)(const QueuedEvent&,
                                                           const HfpApplExtract&,
                                                           HfpHfServiceProfile&, const char*);
using MapReader = uint32_t (QevProfileEventQueueManager::*)(const QueuedEvent&,
                                                            const MapApplExtract&,
                                                            MapMceServiceProfile&, const char*);

using GoneReader = uint32_t (QevProfileEventQueueManager::*)(const QueuedEvent&, const char*);

// Runs the reader of the event's profile with its message and the active
// profile object; when the profile has gone, `gone` (if given) has the
// last word.
uint32_t WithActiveProfile(QevProfileEventQueueManager& queue, QevAudioService& service,
                           const QueuedEvent& event, const char* function, HfReader hf_reader,
                           MapReader map_reader, GoneReader gone = nullptr) {
  std::shared_ptr<HfpHfServiceProfile> hf;
  std::shared_ptr<MapMceServiceProfile> map;
  if (event.entry.Type() == kProfileTypeHandsFree) {
    hf = service.HfpHfInstance();
  } else {
    map = service.MapMceInstance();
  }
  if (!hf && !map) {
    DebugTrace(L2, CAT, "%s Invalid profile object!", function);
    return gone != nullptr ? (queue.*gone)(event, function) : QEV_SDK_ERR_BAD_PARM;
  }
  if (hf) {
    const auto* message = MessageAs<HfpApplExtract>(event, function);
    return message != nullptr ? (queue.*hf_reader)(event, *message, *hf, function)
                              : QEV_SDK_ERR_BAD_PARM;
  }
  const auto* message = MessageAs<MapApplExtract>(event, function);
  return message != nullptr ? (queue.*map_reader)(event, *message, *map, function)
                            : QEV_SDK_ERR_BAD_PARM;
}

// ---- Hands-free ------------------------------------------------------------------

void SignalConnect(HfpHfServiceProfile& profile) {
  if (!profile.SignalConnectEvent()) DebugTrace(L2, CAT, "SetEvent failed for mConnectEvent");
}

// Hands one request for the active device to the hands-free audio driver's
// SCO manager; a failure is traced.
bool ScoRequest(QevAudioService& service, HfpHfServiceProfile& profile, uint32_t code,
                uint8_t codec, const char* function) {
  HfpScoData request;
  request.code = code;
  request.address = service.ActiveHfAddress();
  request.codec = codec;
  if (code == HFP_SCO_ACCEPT_CONNECT_REQ) {
    DebugTrace(L4, CAT, "%s Sco context: Data: %p, Status: 0x%x, TimerObj: %p\n", function,
               static_cast<const void*>(&request), static_cast<uint32_t>(request.status),
               static_cast<const void*>(nullptr));
  }
  if (profile.HfScoInterface(request)) return true;
  DebugTrace(L2, CAT, "%s HfScoInterface failed!\n", function);
  return false;
}

// Terminating 1: the service-level connection is up.
uint32_t HfConnectConfirmed(QevAudioService& service, HfpHfServiceProfile& profile,
                            const char* function) {
  const uint32_t status = ChangeState(service.HfStates(), kHfTrace, HFP_STATE_OPERATION, function);
  if (status != 0) return status;
  SignalConnect(profile);
  // The link is back before the audio's channel of the last one closed: the
  // driver is still registered, and stays so when that channel closes.
  service.HoldScoUnregistration(false);
  if (service.ScoManagerState() == SCO_STATE_UNREGISTERED) {
    if (!ScoRequest(service, profile, HFP_SCO_ACCEPT_CONNECT_REQ, 0, function)) {
      return QEV_SDK_ERR_DEV_NOT_RDY;
    }
  } else {
    DebugTrace(L4, CAT, "%s, SCO manager is already initialized!", function);
  }
  if (!profile.SendConnectIndicator()) {
    DebugTrace(L2, CAT, "%s SendConnectIndicator failed!\n", function);
  }
  return QEV_SDK_ERR_NONE;
}

// Terminating 3: the local disconnect has finished. The driver's
// registration for the audio link goes with the link; when the link went
// while the call's audio was still open (SCO state CONNECTED or ACTIVE),
// the unregistration waits until the audio's channel has closed
// (HFP_SCO_REMOTE_DISCONNECT_IND): the SCO state leaves those states only
// through DISCONNECTED, so an unregistration confirmed before would be
// refused and the state would never come back to UNREGISTERED, and the next
// link would not register again.
uint32_t HfDisconnectConfirmed(QevAudioService& service, HfpHfServiceProfile& profile,
                               const char* function) {
  if (service.ScoManager() != nullptr) {
    if (!profile.SendDisconnectIndicator()) {
      DebugTrace(L2, CAT, "%s SendDisconnectIndicator failed!\n", function);
    }
    const int32_t sco = service.ScoManagerState();
    const bool channel_open = sco == SCO_STATE_CONNECTED || sco == SCO_STATE_ACTIVE;
    service.HoldScoUnregistration(channel_open);
    if (sco != SCO_STATE_UNREGISTERED && !channel_open) {
      (void)ScoRequest(service, profile, HFP_SCO_REFUSE_CONNECT_REQ, 0, function);
    }
  } else {
    DebugTrace(L4, CAT, "%s SCO manager is already uninitialized!", function);
  }
  return ChangeState(service.HfStates(), kHfTrace, HFP_STATE_DISCONNECT, function);
}

// One value of an indicator read and the state it calls for.
struct IndicatorValueRow {
  uint32_t value;
  const char* trace;
  int32_t target;  // negative: no change
};

constexpr IndicatorValueRow kCallRows[] = {
    {0, "call is 0. need to transition to Operation", HFP_STATE_OPERATION},
    {1, "call is 1. need to transition to Active", HFP_STATE_CALL_ACTIVE},
};
constexpr IndicatorValueRow kCallSetupRows[] = {
    {0, "callsetup is 0. no transition necessary.", -1},
    {1, "callsetup is 1. need to transition to Incoming", HFP_STATE_CALL_INCOMING},
    {2, "callsetup is 2. need to transition to Dial", HFP_STATE_DIAL},
    {3, "callsetup is 3. need to transition to Dial", HFP_STATE_DIAL},
};

// Moves the hands-free state to what `value` calls for, when it differs.
template <size_t N>
uint32_t FollowIndicator(QevAudioService& service, const IndicatorValueRow (&rows)[N],
                         uint32_t value, const char* default_trace, const char* function) {
  for (const IndicatorValueRow& row : rows) {
    if (row.value != value) continue;
    DebugTrace(L4, CAT, "%s", row.trace);
    if (row.target < 0) return QEV_SDK_ERR_NONE;
    return ChangeState(service.HfStates(), kHfTrace, row.target, function,
                       ~StateMask({row.target}));
  }
  DebugTrace(L4, CAT, "%s", default_trace);
  return QEV_SDK_ERR_NONE;
}

// Terminating 43: the gateway's indicators were read; the state follows the
// call and call-setup values. The connect event is set whatever the state
// changes gave, so that its waiter goes on.
uint32_t HfIndicatorsRead(QevAudioService& service, HfpHfServiceProfile& profile,
                          const char* function) {
  const uint32_t call = profile.Call();
  const uint32_t call_held = profile.CallHeld();
  const uint32_t call_setup = profile.CallSetup();
  DebugTrace(L4, CAT, "call status is: 0x%x\n", call);
  DebugTrace(L4, CAT, "callheld status is: 0x%x\n", call_held);
  DebugTrace(L4, CAT, "callsetup status is: 0x%x\n", call_setup);
  const uint32_t call_status =
      FollowIndicator(service, kCallRows, call, "default case hit for call.", function);
  const uint32_t setup_status = FollowIndicator(service, kCallSetupRows, call_setup,
                                                "default case hit for callsetup.", function);
  SignalConnect(profile);
  return call_status != 0 ? call_status : setup_status;
}

// Unsolicited 2 and 4: the gateway connected or disconnected the link.
uint32_t HfLinkRequest(QevAudioService& service, uint32_t from, int32_t target,
                       const char* wrong_state, const char* function, bool* changed = nullptr) {
  bool applied = false;
  const uint32_t status =
      ChangeState(service.HfStates(), kHfRequestTrace, target, function, from, &applied);
  if (status == 0 && !applied) DebugTrace(L2, CAT, wrong_state, function);
  if (changed != nullptr) *changed = status == 0 && applied;
  return status;
}

// The first byte of an indicator's text, when it has one.
std::optional<uint8_t> FirstByte(const HfpApplExtractString& text) {
  if (text.Data().empty()) return std::nullopt;
  return static_cast<uint8_t>(text.Data()[0]);
}

// Unsolicited 20: stores the call-setup value; false when the event is not
// to be sent.
bool StoreCallSetup(QevAudioService& service, HfpHfServiceProfile& profile, uint8_t value,
                    const char* function) {
  if (value != 0) DebugTrace(L4, CAT, "Call Setup Indicator data is: 0x%x\n", value);
  if (value > 3) return true;  // sent without storing
  profile.SetCallSetup(value);
  if (value != 1) return true;
  bool applied = false;
  (void)service.HfStates().TransitionFrom(kHfTrace.name, StateMask({HFP_STATE_OPERATION}),
                                          HFP_STATE_CALL_INCOMING, &applied);
  if (applied) return true;
  DebugTrace(L2, CAT, "%s Unsolicited incoming call request could not be fulfilled. Wrong state!\n",
             function);
  return false;
}

// Unsolicited 69: stores the call-held value.
void StoreCallHeld(HfpHfServiceProfile& profile, uint8_t value) {
  if (value != 0) DebugTrace(L4, CAT, "Call Held Indicator data is: 0x%x\n", value);
  switch (value) {
    case 0: break;
    case 1:
      DebugTrace(L4, CAT, "AG sent callheld indicator 1: AG has an Active and a Held call\n");
      break;
    case 2:
      DebugTrace(L4, CAT,
                 "AG sent callheld indicator 2: AG has a call on Hold and No Active Call\n");
      break;
    default: DebugTrace(L2, CAT, "AG sent callheld indicator with bad data\n"); return;
  }
  profile.SetCallHeld(value);
}

// Unsolicited 82: the gateway selected a codec; the driver is told.
uint32_t HfCodecSelected(QevAudioService& service, HfpHfServiceProfile& profile,
                         const HfpApplExtractDataBcs& selection, const char* function) {
  DebugTrace(L4, CAT, "Received unsolicited BCS_IND");
  const uint8_t value = selection.Data()[0];
  const uint8_t codec = (value == kCodecCvsd || value == kCodecMsbc) ? value : kCodecCvsd;
  profile.SetCodec(codec);
  return ScoRequest(service, profile, HFP_SCO_CODEC_IND, codec, function) ? QEV_SDK_ERR_NONE
                                                                          : QEV_SDK_ERR_DEV_NOT_RDY;
}

// Unsolicited 117 and 120: the driver asks for the link; the connect or
// disconnect runs on the service's worker.
void HfSlcRequest(QevAudioService& service, bool connect, const char* function) {
  const int32_t state = service.HfpHfState();
  if (connect) {
    DebugTrace(L4, CAT, "%s Received HFP_SLC_CONNECT_REQ request\n", function);
    if ((kHfNotConnected & StateMask({state})) != 0) {
      (void)service.HfpHfConnectAsync();
    } else {
      DebugTrace(L2, CAT, "%s HF profile cannot be connected from state 0x%x\n", function,
                 static_cast<uint32_t>(state));
    }
    return;
  }
  DebugTrace(L4, CAT, "%s Received HFP_SLC_DISCONNECT_REQ request\n", function);
  if ((kHfDriverMayDisconnect & StateMask({state})) != 0) {
    (void)service.HfpHfDisconnectAsync();
  } else {
    DebugTrace(L2, CAT, "%s HF profile cannot be disconnected from state 0x%x\n", function,
               static_cast<uint32_t>(state));
  }
}

// What a message of the SCO manager does, by its code.
struct ScoRow {
  uint32_t code;
  const char* name;
  int32_t success_state;  // negative: no change
  bool success_sent;      // with data type 0
  bool error_sent;        // with data type 10 and the status
  bool negotiate_codec;   // on success
  // On success: the unregistration a disconnect held back while this
  // channel was open goes now (see HfDisconnectConfirmed).
  bool sends_held_unregistration = false;
};

// A failed audio set-up (108) keeps the state and reports its status as
// the other error rows do.
constexpr ScoRow kScoRows[] = {
    {HFP_SCO_REMOTE_CONNECT_IND, "HFP_SCO_REMOTE_CONNECT_IND", SCO_STATE_CONNECTED, false, true,
     false},
    {HFP_SCO_ACCEPT_CONNECT_CNF, "HFP_SCO_ACCEPT_CONNECT_CNF", SCO_STATE_DISCONNECTED, false, true,
     false},
    {HFP_SCO_REFUSE_CONNECT_CNF, "HFP_SCO_REFUSE_CONNECT_CNF", SCO_STATE_UNREGISTERED, false, true,
     false},
    {HFP_SCO_CONNECT_CNF, "HFP_SCO_CONNECT_CNF", -1, false, true, false},
    {HFP_SCO_REMOTE_DISCONNECT_IND, "HFP_SCO_REMOTE_DISCONNECT_IND", SCO_STATE_DISCONNECTED, false,
     true, false, true},
    {HFP_SCO_CLOSE_CHANNEL_CNF, "HFP_SCO_CLOSE_CHANNEL_CNF", -1, false, false, false},
    {HFP_SCO_FLUSH_CNF, "HFP_SCO_FLUSH_CNF", -1, false, false, false},
    {HFP_SCO_AUDIO_ESTABLISHED_IND, "HFP_SCO_AUDIO_ESTABLISHED_IND", SCO_STATE_ACTIVE, true, true,
     false},
    {HFP_SCO_AUDIO_RELEASED_IND, "HFP_SCO_AUDIO_RELEASED_IND", SCO_STATE_CONNECTED, true, false,
     false},
    {HFP_SCO_AUDIO_FAILED_IND, "HFP_SCO_AUDIO_FAILED_IND", -1, false, false, false},
    {HFP_SCO_EXIT_IND, "HFP_SCO_EXIT_IND", -1, false, false, false},
    {HFP_SCO_QUERY_AUDIO_CNF, "HFP_SCO_QUERY_AUDIO_CNF", -1, false, false, false},
    {HFP_SCO_CODEC_CNF, "HFP_SCO_CODEC_CNF", -1, false, false, true},
};

const ScoRow* ScoRowOf(uint8_t indicator) {
  for (const ScoRow& row : kScoRows) {
    if (row.code == indicator) return &row;
  }
  return nullptr;
}

// The outcome of an SCO-manager message: the reader's result and what is
// sent (nothing, the event alone, or the event with the status).
struct ScoOutcome {
  uint32_t result = QEV_SDK_ERR_NONE;
  bool send = false;
  bool with_status = false;
};

ScoOutcome HandleScoMessage(QevAudioService& service, HfpHfServiceProfile& profile,
                            const ScoRow& row, uint16_t status, const char* function) {
  if (status != 0) {
    DebugTrace(L4, CAT, "%s %s arrived with error, Status: 0x%x\n", function, row.name,
               static_cast<uint32_t>(status));
    return {QEV_SDK_ERR_NONE, row.error_sent, true};
  }
  DebugTrace(L4, CAT, "%s %s succeeded\n", function, row.name);
  if (row.success_state >= 0) {
    const uint32_t result =
        ChangeState(service.ScoStates(), kScoTrace, row.success_state, function);
    if (result != 0) return {result, false, false};
  }
  if (row.sends_held_unregistration && service.TakeHeldScoUnregistration()) {
    (void)ScoRequest(service, profile, HFP_SCO_REFUSE_CONNECT_REQ, 0, function);
  }
  if (row.negotiate_codec && !profile.HfCodecNegotiation(profile.HfUnitHandle())) {
    DebugTrace(L2, CAT, "Failed to configure codec");
  }
  return {QEV_SDK_ERR_NONE, row.success_sent, false};
}

// ---- Message access --------------------------------------------------------------

// Terminating 1: the MAS is connected; the notification server registers
// when the remote sends notifications. True when a registration went out:
// its end then completes the connect, so the client's next command does
// not meet the MAP client in the middle of it.
bool RegisterNotifications(QevAudioService& service, MapMceServiceProfile& profile,
                           uint64_t address, const char* function) {
  DebugTrace(L2, CAT, "%s, MAS connect is complete.. Trying to connect MNS.. ", function);
  const uint32_t features = service.Subsystems().SdpSupportedFeatures(
      address, static_cast<uint16_t>(kProfileTypeMessageAccess));
  if ((features & kMapNotificationFeatures) == 0) {
    DebugTrace(L2, CAT, "%s, MNS is not supported", function);
    return false;
  }
  uint8_t mas = profile.GetMasHandle();
  if (!profile.MceRegisterAfterConnect(&mas)) {
    DebugTrace(L2, CAT, "%s, MceMnsServerRegistration failed", function);
    return false;
  }
  return true;
}

// Unsolicited 16: the remote connected to the notification server. Only
// the active message-access device with a good connect is accepted.
uint32_t NotificationConnect(QevAudioService& service, MapMceServiceProfile& profile,
                             const MapApplExtract& message, const char* function) {
  DebugTrace(L4, CAT, "%s, [MAP_MCE_NS_CONNECT_IND]", function);
  const auto* connect = dynamic_cast<const MapApplExtractConnect*>(&message);
  const std::optional<uint64_t> address =
      connect != nullptr ? MapConnectAddress(*connect) : std::nullopt;
  uint8_t answer = static_cast<uint8_t>(kObexSuccess);
  if (connect == nullptr || connect->EventResult() != kObexSuccess || !address) {
    DebugTrace(L2, CAT, "%s, Invalid Data", function);
    answer = kObexNotAcceptable;
  } else if (*address != service.ActiveMapAddress()) {
    DebugTrace(L2, CAT, "%s, MNS connect from 0x%llx is not the active message-access device",
               function, static_cast<unsigned long long>(*address));
    answer = kObexNotAcceptable;
  }
  uint8_t mns = profile.GetMnsHandle();
  if (!profile.MceNsSendResponse(&mns, MAP_MCE_NS_CONNECT_IND, answer, nullptr)) {
    DebugTrace(L2, CAT, "%s, MapProfileObj->MceNsSendResponse failed", function);
    return QEV_SDK_ERR_BAD_PARM;
  }
  return ChangeState(service.MnsStates(), kMnsTrace, MAP_NS_STATE_OPERATION, function);
}

// Unsolicited 20: an event report; its body goes to the client, and a
// report the stack accepted is answered.
MapBody EventReport(MapMceServiceProfile& profile, const MapApplExtract& message,
                    const char* function) {
  DebugTrace(L4, CAT, "%s, [MAP_MCE_NS_EVENT_REPORT_IND]", function);
  const auto* request = dynamic_cast<const MapApplExtractRequest*>(&message);
  const MapBody body = request != nullptr ? MapRequestBody(*request) : MapBody{};
  if (body.length != 0) {
    DebugTrace(L4, CAT, "%s Data.body->length %d\n", function, static_cast<int>(body.length));
  } else {
    DebugTrace(L4, CAT, "%s Data is NULL\n", function);
  }
  if (request != nullptr &&
      (request->EventResult() == kObexContinue || request->EventResult() == kObexSuccess)) {
    uint8_t mns = profile.GetMnsHandle();
    (void)profile.MceNsSendResponse(&mns, MAP_MCE_NS_EVENT_REPORT_IND,
                                    static_cast<uint8_t>(request->EventResult()), nullptr);
  }
  return body;
}

}  // namespace

uint32_t QevProfileEventQueueManager::TerminateEvent(const QueuedEvent& event) {
  static constexpr char kFn[] = "QevProfileEventQueueManager::TerminateEvent";
  const uint32_t result =
      CheckReader(event, kFn, "%s Terminating event 0x%p on profile 0x%llx:0x%x\n");
  if (result != 0) return result;
  return WithActiveProfile(*this, *service_, event, kFn,
                           &QevProfileEventQueueManager::TerminateHandsFree,
                           &QevProfileEventQueueManager::TerminateMessageAccess,
                           &QevProfileEventQueueManager::TerminateWithoutProfile);
}

// The profile went after its request had ended (its device is going): the
// application still hears how its request ended, before the device's
// removal. The states are left alone (the profile's removal has reset
// them). The hands-free connect's own steps, which have no completion of
// their own, send nothing; nor does a message-access end that needs its
// profile (the connect's registration) or carries an answer.
uint32_t QevProfileEventQueueManager::TerminateWithoutProfile(const QueuedEvent& event,
                                                              const char* function) {
  if (event.entry.Type() != kProfileTypeHandsFree) {
    const auto* message = MessageAs<MapApplExtract>(event, function);
    if (message == nullptr) return QEV_SDK_ERR_BAD_PARM;
    switch (message->Event()) {
      case MAP_MCE_DISCONNECT_CNF:
      case MAP_MCE_TRANSPORT_CLOSE_CNF:
      case MAP_MCE_UPDATE_INBOX_CNF:
      case MAP_MCE_SET_FOLDER_CNF:
      case MAP_MCE_SET_MESSAGE_STATUS_CNF:
      case MAP_MCE_PUSH_MESSAGE_CNF:
      case MAP_MCE_SET_NTF_REGISTRATION_CNF:
      case MAP_MCE_ABORT_CNF:
        return SendToClient(event, HFP_ZELTA_COMPLETED, kPrfEvtDataNone, nullptr, 0, function);
      case MAP_ZELTA_NO_RESPONSE:
        return SendToClient(event, MAP_ZELTA_NO_RESPONSE, kPrfEvtDataNone, nullptr, 0, function);
      default: return QEV_SDK_ERR_BAD_PARM;
    }
  }
  const auto* message = MessageAs<HfpApplExtract>(event, function);
  if (message == nullptr) return QEV_SDK_ERR_BAD_PARM;
  const uint8_t indicator = message->Indicator();
  if (indicator == HFP_UNIT_CONNECT_CNF || indicator == HFP_UNIT_PEER_IND_STATUS_CNF) {
    return QEV_SDK_ERR_BAD_PARM;
  }
  const uint32_t completion =
      indicator == HFP_ZELTA_NO_RESPONSE ? HFP_ZELTA_NO_RESPONSE : HFP_ZELTA_COMPLETED;
  return SendToClient(event, completion, kPrfEvtDataNone, nullptr, 0, function);
}

uint32_t QevProfileEventQueueManager::UnsolicitedEvent(const QueuedEvent& event) {
  static constexpr char kFn[] = "QevProfileEventQueueManager::UnsolicitedEvent";
  const uint32_t result =
      CheckReader(event, kFn, "%s Unsolicited event 0x%p on profile 0x%llx:0x%x\n");
  if (result != 0) return result;
  return WithActiveProfile(*this, *service_, event, kFn,
                           &QevProfileEventQueueManager::UnsolicitedHandsFree,
                           &QevProfileEventQueueManager::UnsolicitedMessageAccess);
}

// A hands-free request ends: the client gets 242 when it failed or timed
// out, else 243, without data.
uint32_t QevProfileEventQueueManager::TerminateHandsFree(const QueuedEvent& event,
                                                         const HfpApplExtract& message,
                                                         HfpHfServiceProfile& profile,
                                                         const char* function) {
  QevAudioService& service = *service_;
  const uint8_t indicator = message.Indicator();
  uint32_t status = QEV_SDK_ERR_NONE;
  switch (indicator) {
    case HFP_UNIT_CONNECT_CNF: return HfConnectConfirmed(service, profile, function);
    case HFP_UNIT_PEER_IND_STATUS_CNF: return HfIndicatorsRead(service, profile, function);
    case HFP_UNIT_DISCONNECT_CNF: status = HfDisconnectConfirmed(service, profile, function); break;
    case HFP_UNIT_CALLSETUP_IND:  // a dial or an incoming call ended before it was answered
      status = ChangeState(service.HfStates(), kHfTrace, HFP_STATE_OPERATION, function,
                           StateMask({HFP_STATE_DIAL, HFP_STATE_CALL_INCOMING}));
      break;
    case HFP_UNIT_CALL_INACTIVE_IND:  // the call ended
      // The gateway's call indicator, as an unsolicited report keeps it: a
      // later hang-up asks whether a call is up.
      profile.SetCall(0);
      status = ChangeState(service.HfStates(), kHfTrace, HFP_STATE_OPERATION, function,
                           StateMask({HFP_STATE_CALL_ACTIVE}));
      break;
    case HFP_UNIT_CALL_ACTIVE_IND:  // the incoming call was answered
      profile.SetCall(1);
      status = ChangeState(service.HfStates(), kHfTrace, HFP_STATE_CALL_ACTIVE, function,
                           StateMask({HFP_STATE_CALL_INCOMING}));
      break;
    default: break;
  }
  if (status != 0) return status;
  const uint32_t completion =
      indicator == HFP_ZELTA_NO_RESPONSE ? HFP_ZELTA_NO_RESPONSE : HFP_ZELTA_COMPLETED;
  const uint32_t sent = SendToClient(event, completion, kPrfEvtDataNone, nullptr, 0, function);
  // The connect's last step: its completion is on its way to the client
  // before the connect returns, so that nothing the client sends after the
  // connect can be taken for it.
  if (indicator == HFP_UNIT_SEND_BTRH_CNF) SignalConnect(profile);
  return sent;
}

uint32_t QevProfileEventQueueManager::TerminateMessageAccess(const QueuedEvent& event,
                                                             const MapApplExtract& message,
                                                             MapMceServiceProfile& profile,
                                                             const char* function) {
  QevAudioService& service = *service_;
  const uint16_t map_event = message.Event();
  uint32_t indicator = HFP_ZELTA_COMPLETED;
  uint32_t data_type = kPrfEvtDataNone;
  MapBody body;
  uint32_t status = QEV_SDK_ERR_NONE;
  switch (map_event) {
    case MAP_MCE_CONNECT_CNF:
      // The connect record carries no text: the client gets data type 3
      // without data.
      status = ChangeState(service.MceStates(), kMceTrace, MAP_STATE_OPERATION, function);
      if (status != 0) return status;
      data_type = kPrfEvtDataBlock;
      if (RegisterNotifications(service, profile, event.entry.Address(), function)) {
        return QEV_SDK_ERR_NONE;
      }
      break;
    case MAP_MCE_DISCONNECT_CNF:
    case MAP_MCE_SET_FOLDER_CNF:
    case MAP_MCE_SET_MESSAGE_STATUS_CNF: break;
    case MAP_MCE_TRANSPORT_CLOSE_CNF:
      status = ChangeState(service.MceStates(), kMceTrace, MAP_STATE_DISCONNECT, function);
      profile.MasLinkEnded();
      break;
    case MAP_MCE_TRANSPORT_CLOSE_IND:
      DebugTrace(L2, CAT, "%s, Remote MAP MSE transport disconnected", function);
      status =
          ChangeState(service.MceStates(), kMceTrace, MAP_STATE_DISCONNECT, function, kMapBusy);
      profile.MasLinkEnded();
      indicator = map_event;
      break;
    case MAP_MCE_GET_FOLDER_LISTING_CNF:
    case MAP_MCE_GET_MESSAGES_LISTING_CNF:
    case MAP_MCE_GET_MESSAGE_CNF: {
      const auto* response = dynamic_cast<const MapApplExtractResponse*>(&message);
      status = ChangeState(service.MceStates(), kMceTrace, MAP_STATE_OPERATION, function);
      if (response != nullptr && response->CopyStatus() != 0) {
        // The answer could not be kept: the request fails rather than
        // handing on part of it.
        DebugTrace(L2, CAT, "%s, MAP response copy failed, Status: 0x%x", function,
                   response->CopyStatus());
        indicator = MAP_ZELTA_NO_RESPONSE;
        break;
      }
      data_type = kPrfEvtDataBlock;
      if (response != nullptr) body = MapResponseBody(*response);
      break;
    }
    // These end requests that may or may not have made the link busy: a
    // busy link is freed, one at OPERATION stays, and either way the
    // client hears the end of its request.
    case MAP_MCE_UPDATE_INBOX_CNF:
    case MAP_MCE_PUSH_MESSAGE_CNF:
    case MAP_MCE_ABORT_CNF:
      status =
          ChangeState(service.MceStates(), kMceTrace, MAP_STATE_OPERATION, function, kMapBusyOnly);
      break;
    // The end of a registration the client asked for, or of the one that
    // followed a connect (which completes the connect).
    case MAP_MCE_SET_NTF_REGISTRATION_CNF: break;
    case MAP_ZELTA_NO_RESPONSE:
      status =
          ChangeState(service.MceStates(), kMceTrace, MAP_STATE_OPERATION, function, kMapBusyOnly);
      indicator = map_event;
      break;
    default:
      DebugTrace(L2, CAT, "%s Unsupported Map indicator type: 0x%x\n", function,
                 static_cast<uint32_t>(map_event));
      break;
  }
  if (status != 0) return status;
  return SendToClient(event, indicator, data_type, body.data, body.length, function);
}

uint32_t QevProfileEventQueueManager::UnsolicitedHandsFree(const QueuedEvent& event,
                                                           const HfpApplExtract& message,
                                                           HfpHfServiceProfile& profile,
                                                           const char* function) {
  QevAudioService& service = *service_;
  const uint8_t indicator = message.Indicator();
  if (const ScoRow* row = ScoRowOf(indicator)) {
    DebugTrace(L4, CAT, "%s Unsolicited %s\n", function, row->name);
    const auto* sco = MessageAs<HfpScoApplExtractContainer>(event, function);
    if (sco == nullptr) return QEV_SDK_ERR_BAD_PARM;
    const ScoOutcome outcome =
        HandleScoMessage(service, profile, *row, sco->Data().status, function);
    if (!outcome.send) return outcome.result;
    if (!outcome.with_status) {
      return SendToClient(event, indicator, kPrfEvtDataNone, nullptr, 0, function);
    }
    uint8_t status_word[2];
    plat::bytes::StoreLe16(status_word, sco->Data().status);
    return SendToClient(event, indicator, kPrfEvtDataScoStatus, status_word, sizeof(status_word),
                        function);
  }
  switch (indicator) {
    case HFP_UNIT_CONNECT_IND:
      return HfLinkRequest(service, kHfNotConnected, HFP_STATE_OPERATION,
                           "%s Unsolicited connect request could not be fulfilled. Wrong state!\n",
                           function);
    case HFP_UNIT_DISCONNECT_IND: {
      bool changed = false;
      const uint32_t status =
          HfLinkRequest(service, kHfOperationOrAbove, HFP_STATE_DISCONNECT,
                        "%s Unsolicited disconnect request could not be fulfilled. Wrong state!\n",
                        function, &changed);
      // The application hears that the phone dropped the link (with its
      // address), as it hears of its own disconnect.
      if (status != 0 || !changed) return status;
      return SendUpHandsFree(event, function);
    }
    case HFP_UNIT_DISCONNECT_CNF:
      // The end of a link the service took down itself at a suspend, with no
      // request waiting for it: the application hears of it as it hears of
      // its own disconnect, and does not go on believing the link is up.
      if (service.HfpHfState() == HFP_STATE_DISCONNECT) return SendUpHandsFree(event, function);
      break;
    case HFP_UNIT_CALLSETUP_IND:
    case HFP_UNIT_CALLHELD_IND: {
      const auto* text = MessageAs<HfpApplExtractString>(event, function);
      if (text == nullptr) return QEV_SDK_ERR_BAD_PARM;
      const bool setup = indicator == HFP_UNIT_CALLSETUP_IND;
      if (setup) {
        DebugTrace(L4, CAT, "received unsolicited callsetup!");
      } else {
        DebugTrace(L4, CAT, "%s Unsolicited Call Held Indicator from AG\n", function);
      }
      // An empty text is sent as it is: there is no value to store.
      if (const std::optional<uint8_t> value = FirstByte(*text)) {
        if (!setup) {
          StoreCallHeld(profile, *value);
        } else if (!StoreCallSetup(service, profile, *value, function)) {
          return QEV_SDK_ERR_NONE;
        }
      }
      return SendUpHandsFree(event, function);
    }
    case HFP_UNIT_RING_IND:
      DebugTrace(L4, CAT, "%s Unsolicited ring notification from AG\n", function);
      return SendUpHandsFree(event, function);
    case HFP_UNIT_CLIP_IND:
      DebugTrace(L4, CAT, "%s Unsolicited clip notification from AG\n", function);
      return SendUpHandsFree(event, function);
    case HFP_UNIT_CCWA_IND: profile.SetCallWaiting(true); return SendUpHandsFree(event, function);
    case HFP_UNIT_SERVICE_IND:
    case HFP_UNIT_SIGNAL_IND:
    case HFP_UNIT_ROAM_IND:
    case HFP_UNIT_BATTCHG_IND:
    case HFP_UNIT_BSIR_IND:
    case HFP_UNIT_VGM_IND:
    case HFP_UNIT_VGS_IND:
    case HFP_UNIT_BVRA_IND:
    case HFP_UNIT_CME_ERROR_IND: return SendUpHandsFree(event, function);
    case HFP_UNIT_BCS_IND: {
      const auto* selection = MessageAs<HfpApplExtractDataBcs>(event, function);
      if (selection == nullptr) return QEV_SDK_ERR_BAD_PARM;
      return HfCodecSelected(service, profile, *selection, function);
    }
    case HFP_UNIT_CALL_INACTIVE_IND: {
      DebugTrace(L4, CAT, "Received unsolicited NO_CALL");
      const uint32_t status = ChangeState(service.HfStates(), kHfTrace, HFP_STATE_OPERATION,
                                          function, kHfAboveOperation);
      if (status != 0) return status;
      profile.SetCall(0);
      return SendToClient(event, indicator, kPrfEvtDataNone, nullptr, 0, function);
    }
    case HFP_UNIT_CALL_ACTIVE_IND: {
      const uint32_t status =
          ChangeState(service.HfStates(), kHfTrace, HFP_STATE_CALL_ACTIVE, function,
                      StateMask({HFP_STATE_OPERATION, HFP_STATE_CALL_INCOMING, HFP_STATE_DIAL}));
      if (status != 0) return status;
      profile.SetCall(1);
      return SendToClient(event, indicator, kPrfEvtDataNone, nullptr, 0, function);
    }
    case HFP_UNIT_ERROR_IND:
      DebugTrace(L2, CAT, "%s Unsolicited error from AG\n", function);
      return QEV_SDK_ERR_NONE;
    case HFP_SLC_CONNECT_REQ:
      DebugTrace(L4, CAT, "%s Unsolicited %s\n", function, "HFP_SLC_CONNECT_REQ");
      HfSlcRequest(service, true, function);
      return QEV_SDK_ERR_NONE;
    case HFP_SLC_DISCONNECT_REQ: HfSlcRequest(service, false, function); return QEV_SDK_ERR_NONE;
    case HFP_SLC_CONNECT_RSP:
    case HFP_SLC_DISCONNECT_RSP:
      DebugTrace(
          L4, CAT, "%s Unsolicited %s\n", function,
          indicator == HFP_SLC_CONNECT_RSP ? "HFP_SLC_CONNECT_RSP" : "HFP_SLC_DISCONNECT_RSP");
      return QEV_SDK_ERR_NONE;
    case QEV_SDK_PRF_EVT_PROFILE_ARRIVED:
    case QEV_SDK_PRF_EVT_SPARE_241:
    case HFP_ZELTA_NO_RESPONSE:
    case HFP_ZELTA_COMPLETED:
      DebugTrace(L4, CAT, "%s Unsolicited Zelta event: 0x%x\n", function,
                 static_cast<uint32_t>(indicator));
      return QEV_SDK_ERR_NONE;
    case QEV_SDK_HFP_EVT_QUERIES_FAILED:  // the gateway's indicators could not be read
      DebugTrace(L2, CAT, "%s Unsolicited Zelta AG query indicator failure event: 0x%x\n", function,
                 static_cast<uint32_t>(indicator));
      return SendToClient(event, indicator, kPrfEvtDataNone, nullptr, 0, function);
    default: break;
  }
  DebugTrace(L2, CAT, "%s Unsupported unsolicited indicator type: 0x%x\n", function,
             static_cast<uint32_t>(indicator));
  return QEV_SDK_ERR_UNKNOWN_PARM;
}

uint32_t QevProfileEventQueueManager::UnsolicitedMessageAccess(const QueuedEvent& event,
                                                               const MapApplExtract& message,
                                                               MapMceServiceProfile& profile,
                                                               const char* function) {
  QevAudioService& service = *service_;
  const uint16_t map_event = message.Event();
  uint32_t status = QEV_SDK_ERR_NONE;
  switch (map_event) {
    case MAP_MCE_CONNECT_CNF:
    case MAP_MCE_DISCONNECT_CNF:
    case MAP_MCE_TRANSPORT_CLOSE_CNF:
    case MAP_MCE_TRANSPORT_CLOSE_IND:
      DebugTrace(L2, CAT, "%s, Remote MAP MSE transport disconnected", function);
      status =
          ChangeState(service.MceStates(), kMceTrace, MAP_STATE_DISCONNECT, function, kMapBusy);
      if (map_event == MAP_MCE_TRANSPORT_CLOSE_CNF || map_event == MAP_MCE_TRANSPORT_CLOSE_IND) {
        profile.MasLinkEnded();
      }
      break;
    case MAP_MCE_UPDATE_INBOX_CNF:
    case MAP_MCE_SET_FOLDER_CNF:
    case MAP_MCE_GET_MESSAGES_LISTING_CNF:
    case MAP_MCE_GET_MESSAGE_CNF:
    case MAP_MCE_SET_MESSAGE_STATUS_CNF:
    case MAP_MCE_PUSH_MESSAGE_CNF:
    case MAP_MCE_SET_NTF_REGISTRATION_CNF:
    case MAP_MCE_ABORT_CNF: break;
    case MAP_MCE_NS_CONNECT_IND: return NotificationConnect(service, profile, message, function);
    case MAP_MCE_NS_DISCONNECT_IND:
      DebugTrace(L4, CAT, "%s, [MAP_MCE_NS_DISCONNECT_IND]", function);
      return QEV_SDK_ERR_NONE;
    case MAP_MCE_NS_TRANSPORT_CLOSE_IND:
      DebugTrace(L4, CAT, "%s, [MAP_MCE_NS_TRANSPORT_CLOSE_IND]", function);
      status =
          ChangeState(service.MnsStates(), kMnsTrace, MAP_NS_STATE_DISCONNECT, function, kMnsBusy);
      if (status == 0 && !profile.SignalDisconnectEvent()) {
        DebugTrace(L2, CAT, "SetEvent failed for mDisconnectEvent");
      }
      break;
    case MAP_MCE_NS_EVENT_REPORT_IND: {
      const MapBody body = EventReport(profile, message, function);
      return SendToClient(event, map_event, kPrfEvtDataBlock, body.data, body.length, function);
    }
    default:
      DebugTrace(L2, CAT, "%s Unsupported Map indicator type: 0x%x\n", function,
                 static_cast<uint32_t>(map_event));
      return QEV_SDK_ERR_UNKNOWN_PARM;
  }
  if (status != 0) return status;
  return SendToClient(event, map_event, kPrfEvtDataNone, nullptr, 0, function);
}
