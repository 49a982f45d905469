/*
 * Runs hands-free requests against the HFP unit and reports their progress to the service's event
 * queue. The unit's callback hands its events to the profile; a request's state machine then reads
 * the current event from the shared TimerThreadContext, queues messages and answers whether the
 * request is finished or still waiting. Messages go through SendHfEvent, which encodes first and
 * queues second. A request that times out, or whose profile goes away, is closed with an event
 * built here, after its call state has been rolled back. Terminate is 1 on the event that closes a
 * request and 0 on those sent along the way.
 */
#include "win_audio/bin/qev_audio_srv/hfp/qev_hfp_timer.h"

#include <memory>

#include "common/debug_trace.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_encode.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_hf_profile.h"
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// The first byte of the event's data, when it has one.
bool DataValue(const TimerThreadContext* context, uint8_t* value) {
  // On false *value is left untouched. Callers start it at 0, which is also a meaningful callsetup
  // value, so they must look at the return value and not just at the number.
  if (context->data == nullptr || context->length == 0) return false;
  *value = *static_cast<const uint8_t*>(context->data);
  return true;
}

// Queues an event the request's machine builds itself (no stack data).
void QueueBare(TimerThreadContext* context, uint8_t indicator, uint32_t flags, int32_t terminate,
               const char* encode_failure) {
  // Uses only the service and address of the context; its event, result and data do not go into
  // the message.
  const HfEventResult sent =
      SendHfEvent(*context->service, context->address, indicator, nullptr, 0, flags, terminate);
  // Failures are traced and not returned, so the caller ends or continues its request in the same
  // way whether or not the event was queued.
  if (sent.outcome == HfEventQueued::kNotEncoded) DebugTrace(L2, CAT, "%s", encode_failure);
  if (sent.outcome == HfEventQueued::kRefused) {
    DebugTrace(L2, CAT, "%s failed on SendProfileEvent", "QevHfpTimerClass");
  }
}

}  // namespace

// Keeps the two ways to fail apart: kNotEncoded means no message was made and the service was not
// called, kRefused means the service turned the message down. The status beside it comes from the
// step that failed.
HfEventResult SendHfEvent(ProfileHost& service, uint64_t address, uint8_t indicator,
                          const void* data, uint16_t length, uint32_t flags, int32_t terminate) {
  std::unique_ptr<HfpApplExtract> message;
  uint32_t status = HfpApplEncodeMessage(indicator, data, length, &message);
  // The message is tested as well as the status, so an encoder that answers 0 without making an
  // object still ends here; the result is then kNotEncoded with status 0.
  if (status != 0 || !message) return {HfEventQueued::kNotEncoded, status};
  status = service.SendProfileEvent(address, kProfileTypeHandsFree, message, flags, terminate);
  return {status == 0 ? HfEventQueued::kYes : HfEventQueued::kRefused, status};
}

// ---- The request ------------------------------------------------------------------

QevHfpTimerClass::QevHfpTimerClass(_HfpHfProfile* profile, ProfileHost* service,
                                   uint32_t request_code, uint8_t first_state,
                                   HfpStateMachine machine, uint32_t handle)
    : machine_(machine) {
  context_.timer = this;
  context_.profile = profile;
  context_.service = service;
  // A null service is tolerated while constructing, with the default timeout and address 0; CanRun
  // is what refuses it.
  context_.timeout_ms = service != nullptr ? service->GetTimeout() : kDefaultRequestTimeoutMs;
  // Taken once, here: the request's events keep going to the phone that was active at this moment,
  // even if another becomes active later.
  context_.address = service != nullptr ? service->ActiveHfAddress() : 0;
  context_.state = first_state;
  context_.request_code = request_code;
  context_.handle = handle;
  DebugTrace(L4, CAT, "Creating Event handle (hEventHandle");
}

// Stops while context_ and machine_ still exist, since RunMachine uses both and they are destroyed
// once this body is done.
QevHfpTimerClass::~QevHfpTimerClass() { Stop(); }

// False means that no thread was started, so the caller cannot count on a timeout to end the
// request.
bool QevHfpTimerClass::Start() {
  DebugTrace(L4, CAT, "Creating Timer Object Thread (hThreadHandle)");
  if (StartThread()) return true;
  DebugTrace(L2, CAT,
             "hThreadHandle equal to NULL. create thread failed. freeing timer thread context");
  return false;
}

// Only prints the two traces; nothing is unblocked or waited for in this body.
void QevHfpTimerClass::HandedOver() {
  DebugTrace(L4, CAT, "Calling UnblockTimerThread");
  DebugTrace(L4, CAT, "Wait on getCB_EventHandle");
}

// TimedOut and the state machines use the service without a check, and several machines use the
// profile too, so both pointers must pass here first. A null machine is not tested, because
// RunMachine deals with it.
bool QevHfpTimerClass::CanRun() {
  if (context_.profile != nullptr && context_.service != nullptr) return true;
  DebugTrace(L2, CAT, "%s Invalid hfp profile object!", "Qev_TimerObjThreadProc");
  return false;
}

bool QevHfpTimerClass::RunMachine() {
  DebugTrace(L4, CAT, "TimerObjectThreadProc encountered WAIT_OBJECT_0");
  // Without a machine the result is kHfpRequestNoContext. That is not the finished value, so the
  // method returns false, just as it does for a request that is still waiting.
  const uint32_t result = machine_ != nullptr ? machine_(&context_) : kHfpRequestNoContext;
  DebugTrace(L4, CAT, "Unblocking callback");
  return result == kHfpRequestFinished;
}

void QevHfpTimerClass::EndUnanswered() {
  DebugTrace(L2, CAT, "The profile goes: its pending request ends");
  // Without a service there is neither a state to roll back nor a queue to write to. This method
  // checks for itself, while TimedOut does not.
  if (context_.service == nullptr) return;
  context_.service->RollBackHfRequestState();
  // The link goes with the profile: a disconnect has what it asked for,
  // whether or not the unit's confirmation got here first (the phone may
  // leave before it does). Any other request ends unanswered.
  const bool done = context_.request_code == kHfpRequestDisconnect;
  // Terminate is 1 for either event, so a pending disconnect is closed as completed and a pending
  // dial as unanswered. Flags are 0, unlike the failures that the machines report through
  // HfEncodeAndSendError.
  QueueBare(&context_, done ? HFP_ZELTA_COMPLETED : HFP_ZELTA_NO_RESPONSE, 0, 1,
            "Qev_TimerObjThreadProc failed on HfpApplEncodeMessage");
}

void QevHfpTimerClass::TimedOut() {
  DebugTrace(L4, CAT, "TimerObjectThreadProc encountered WAIT_TIMEOUT");
  // The request ends with one 242, through the queue; a call state it had
  // moved to goes back to OPERATION.
  context_.service->RollBackHfRequestState();
  // A value of 0 means there is no unit request to abandon, and the unit is then not called. The
  // trace is printed only when the unit answers 0; the event below is queued in either case.
  if (unit_request_ != 0 && BT_hfp_unit_abandon_request(unit_request_) == 0) {
    DebugTrace(L2, CAT, "The phone did not answer; its command is abandoned");
  }
  QueueBare(&context_, HFP_ZELTA_NO_RESPONSE, 0, 1,
            "Qev_TimerObjThreadProc failed on HfpApplEncodeMessage");
  DebugTrace(L4, CAT, "TimerObjectThreadProc returning FALSE");
}

// The profile receives this object's address, which tells it which request has ended.
void QevHfpTimerClass::OnEnded() {
  if (context_.profile != nullptr) context_.profile->RequestEnded(this);
}

// ---- The HFP unit's callback -----------------------------------------------------------

bool isHfpUsolicitedMsg(uint8_t event, uint32_t request_code, uint32_t hfp_state) {
  // The listed events count as unsolicited whatever request is pending. Only event 20 depends on
  // the arguments, and an event not listed gives false.
  switch (event) {
    case 2:
    case 4:
    case 17:
    case 18:
    case 19:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
    case 69:
    case 70:
    case 82: return true;
    // Unsolicited only in OPERATION and with no hang-up pending. Once HfDialStateMachine has moved
    // the state to HFP_STATE_DIAL, the same event gives false and can go to the dial request.
    case 20:
      return hfp_state == static_cast<uint32_t>(HFP_STATE_OPERATION) &&
             request_code != kHfpRequestHangUp;
    default: return false;
  }
}

uint16_t HfpUnitEventNotificationCallback(uint32_t, uint8_t event, uint16_t result,
                                          const void* data, uint16_t length) {
  static constexpr char kFn[] = "HfpUnitEventNotificationCallback";
  DebugTrace(L4, CAT, "%s Event indicator: 0x%x", kFn, static_cast<uint32_t>(event));
  ProfileHost* service = ProfileHost::AcquireInstance();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!\n", kFn);
    // 0xFFFF means that there was no service or hands-free profile to take the event. A 0 at the
    // end means only that the event was passed to the profile, not that a request made use of it.
    return 0xFFFF;
  }
  // The shared pointer keeps the profile alive until DeliverUnitEvent returns, even if the service
  // lets go of it meanwhile. The cast gives an empty pointer when the instance is missing or of
  // another type.
  std::shared_ptr<_HfpHfProfile> profile =
      std::dynamic_pointer_cast<_HfpHfProfile>(service->HfpHfInstance());
  if (!profile) {
    DebugTrace(L2, CAT, "%s Invalid profile object!\n", kFn);
    return 0xFFFF;
  }
  profile->DeliverUnitEvent(event, result, data, length);
  return 0;
}

// ---- Sending from a request -------------------------------------------------------------

void HfEncodeAndSendMessage(TimerThreadContext* context, uint8_t up, uint8_t terminate) {
  if (context == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid context value!\n", "HfEncodeAndSendMessage");
    return;
  }
  // Forwards the unit's current event with its own data. Only an up value of exactly 1 sets
  // kProfileEventUp; any other value means no flags.
  const HfEventResult sent =
      SendHfEvent(*context->service, context->address, context->event, context->data,
                  context->length, up == 1 ? kProfileEventUp : 0, terminate);
  if (sent.outcome == HfEventQueued::kNotEncoded) {
    DebugTrace(L2, CAT, "failed to encode %u to audio service",
               static_cast<uint32_t>(context->event));
  } else if (sent.outcome == HfEventQueued::kRefused) {
    DebugTrace(L2, CAT, "%s failed on SendProfileEvent", "HfEncodeAndSendMessage");
  }
}

// Reports a failure by sending HFP_ZELTA_NO_RESPONSE in place of the current event, so the unit's
// event code, result and data are not passed on. It also closes the request, so a machine that
// calls it returns finished afterwards.
void HfEncodeAndSendError(TimerThreadContext* context) {
  if (context == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid context value!\n", "HfEncodeAndSendError");
    return;
  }
  QueueBare(context, HFP_ZELTA_NO_RESPONSE, kProfileEventUp, 1,
            "failed to encode HFP_ZELTA_NO_RESPONSE to audio service");
}

// ---- State machines -----------------------------------------------------------------------

#define QEV_REQUIRE_CONTEXT(context, name)                      \
  do {                                                          \
    if ((context) == nullptr) {                                 \
      DebugTrace(L2, CAT, "%s Invalid context value!\n", name); \
      return kHfpRequestNoContext;                              \
    }                                                           \
  } while (false)

// Only HFP_UNIT_CONNECT_CNF ends this request; other events are traced and dropped, and the wait
// goes on. The result of the confirmation then decides between success and failure.
uint32_t HfConnectStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfConnectStateMachine");
  if (context->event != HFP_UNIT_CONNECT_CNF) {
    DebugTrace(L4, CAT, "HfConnectStateMachine Default case hit. dropping event 0x%x\n",
               static_cast<uint32_t>(context->event));
    return kHfpRequestWaiting;
  }
  context->state = 2;
  DebugTrace(L4, CAT, "received HFP_UNIT_CONNECT_CNF.");
  DebugTrace(L4, CAT, "event status is: 0x%x\n", static_cast<uint32_t>(context->result));
  if (context->result != 0) {
    // The link did not come up: the request fails, and the connect that
    // waits for the service-level connection learns it at once.
    HfEncodeAndSendError(context);
    (void)context->profile->SignalConnectEvent();
    return kHfpRequestFinished;
  }
  // Nothing signals the waiting connect on this path: a link that is up does not yet mean that the
  // service-level connection is.
  HfEncodeAndSendMessage(context, 1, 1);
  return kHfpRequestFinished;
}

// Ends on the first event, whatever it is: the confirmation is forwarded, and anything else is
// reported as a failure. The connect machine, by contrast, drops foreign events and keeps waiting.
uint32_t HfDisconnectStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfDisconnectStateMachine");
  if (context->event == HFP_UNIT_DISCONNECT_CNF) {
    HfEncodeAndSendMessage(context, 1, 1);
  } else {
    HfEncodeAndSendError(context);
  }
  return kHfpRequestFinished;
}

// An answered call runs like this: the confirmation moves state 1 to 3, callsetup 2 makes it 6
// without a message, callsetup 3 leaves it at 6 but is forwarded, call active sets it back to 3,
// and callsetup 0 makes it 4 and ends the request. The state is only a record of progress here;
// which event arrives, and its value, decide what is sent and returned.
uint32_t HfDialStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfDialStateMachine");
  uint8_t value = 0;
  switch (context->event) {
    case HFP_UNIT_DIAL_CNF:
      if (context->result != 0) {
        // The gateway refused the dial: the request fails.
        HfEncodeAndSendError(context);
        return kHfpRequestFinished;
      }
      if (context->state == 1) context->state = 3;
      // The call is being set up from now on. The state changes here, before
      // the stack's next event is routed: the callsetup events that follow
      // belong to this request, whether or not the queue's reader has handled
      // the event below yet.
      (void)context->service->HfStates().TransitionFrom(
          "QevAudioService::HfTransitionState", StateMask({HFP_STATE_OPERATION}), HFP_STATE_DIAL);
      // Sent with neither the up flag nor terminate, because the accepted dial is only the start
      // and the request stays pending for the call's events.
      HfEncodeAndSendMessage(context, 0, 0);
      return kHfpRequestWaiting;
    // Does not end the request, which goes on until callsetup 0 or the end of the call. State 3 is
    // set whatever it was before, so that a following callsetup 0 can move it to 4.
    case HFP_UNIT_CALL_ACTIVE_IND:
      context->state = 3;
      HfEncodeAndSendMessage(context, 1, 0);
      return kHfpRequestWaiting;
    case HFP_UNIT_CALL_INACTIVE_IND:
      HfEncodeAndSendMessage(context, 1, 1);
      return kHfpRequestFinished;
    case HFP_UNIT_CALLSETUP_IND:
      // An event without data must not fall through to the switch: value would still be 0 there
      // and end the request as if the set-up were over.
      if (!DataValue(context, &value)) {
        context->state = 3;
        HfEncodeAndSendMessage(context, 1, 0);
        return kHfpRequestWaiting;
      }
      switch (value) {
        // The end of the set-up closes the request whether or not the call became active, and the
        // event itself is forwarded so that the receiver can tell.
        case 0:
          if (context->state == 3) context->state = 4;
          HfEncodeAndSendMessage(context, 1, 1);
          return kHfpRequestFinished;
        // Callsetup 1 does not fit an outgoing call, so the dial is given up as failed.
        case 1: HfEncodeAndSendError(context); return kHfpRequestFinished;
        // The one known step that is not forwarded; the state alone records it.
        case 2:
          if (context->state == 3) context->state = 6;
          return kHfpRequestWaiting;
        case 3:
          if (context->state == 3) context->state = 2;
          HfEncodeAndSendMessage(context, 1, 0);
          return kHfpRequestWaiting;
        // Reached with a value of 4 or more; the request is neither ended nor failed and keeps
        // waiting.
        default:
          DebugTrace(L2, CAT, "CATASTROPHIC ERROR: Callsetup returned with no data");
          return kHfpRequestWaiting;
      }
    // An event not listed above fails the dial, whereas the accept and hang-up machines ignore
    // such events and wait on.
    default: HfEncodeAndSendError(context); return kHfpRequestFinished;
  }
}

// The usual run is answer confirmed (1 to 2), call active (2 to 3, forwarded), callsetup 0 (3 to
// 4, forwarded and finished). A state moves on only from the step before it, but callsetup 0 ends
// the request from any state, so a missing earlier event does not leave it hanging.
uint32_t HfCallAcceptStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfCallAcceptStateMachine");
  uint8_t value = 0;
  switch (context->event) {
    case HFP_UNIT_ANSWER_CNF:
      if (context->state == 1) context->state = 2;
      return kHfpRequestWaiting;
    case HFP_UNIT_CALL_ACTIVE_IND:
      if (context->state == 2) context->state = 3;
      HfEncodeAndSendMessage(context, 1, 0);
      return kHfpRequestWaiting;
    case HFP_UNIT_CALLSETUP_IND:
      // Without this return an event with no data would leave value at 0 and be taken for the end
      // of the set-up.
      if (!DataValue(context, &value)) return kHfpRequestWaiting;
      if (value == 0) {
        if (context->state == 3) context->state = 4;
        HfEncodeAndSendMessage(context, 1, 1);
        return kHfpRequestFinished;
      }
      DebugTrace(L2, CAT, "CATASTROPHIC ERROR: Callsetup returned with no data");
      return kHfpRequestWaiting;
    default:
      DebugTrace(L4, CAT, "HfCallAcceptStateMachine default case reached: event is: 0x%x\n",
                 static_cast<uint32_t>(context->event));
      return kHfpRequestWaiting;
  }
}

// Two events can finish a hang-up: the call going inactive, or callsetup 0 when it belongs to this
// request. The gateway's confirmation alone does not.
uint32_t HfCallHangUpStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfCallHangUpStateMachine");
  uint8_t value = 0;
  switch (context->event) {
    case HFP_UNIT_HANGUP_CNF:
      // More than a record: leaving state 1 is what lets a later callsetup 0 end the request while
      // the profile still reports a call.
      if (context->state == 1) context->state = 2;
      return kHfpRequestWaiting;
    case HFP_UNIT_CALL_INACTIVE_IND:
      // The new state depends on the confirmation having arrived, but the ending does not: a call
      // that goes inactive first still completes the hang-up.
      if (context->state == 2) context->state = 4;
      HfEncodeAndSendMessage(context, 1, 1);
      return kHfpRequestFinished;
    case HFP_UNIT_CALLSETUP_IND:
      if (!DataValue(context, &value)) return kHfpRequestWaiting;
      // With Call() at 1, callsetup 0 in state 1 is passed over. The same event after
      // HFP_UNIT_HANGUP_CNF finds state 2, skips this test and finishes the request below. With
      // Call() at 0 it finishes in either state.
      if (value == 0 && context->state == 1 && context->profile->Call() == 1) {
        // While a call is up, the end of a set-up before the gateway's answer
        // to AT+CHUP is not the hang-up's: a dialled call that the far end
        // answered reports call 1, then callsetup 0, and an application that
        // hangs up on the first may see the second only now. Ending here
        // would report the call hung up while the gateway still holds it
        // (and still answers): the hang-up waits for the gateway's answer
        // and the call's end. With no call up (a ringing call rejected, an
        // outgoing one cancelled) the set-up's end is the hang-up's, whether
        // it comes before the answer or after it.
        return kHfpRequestWaiting;
      }
      if (value == 0) {
        HfEncodeAndSendMessage(context, 1, 1);
        return kHfpRequestFinished;
      }
      DebugTrace(L2, CAT, "CATASTROPHIC ERROR: Callsetup returned with no data");
      return kHfpRequestWaiting;
    default:
      DebugTrace(L4, CAT, "HfCallHangupStateMachine hit default case. Event is: 0x%x:\n",
                 static_cast<uint32_t>(context->event));
      return kHfpRequestWaiting;
  }
}

// Only HFP_UNIT_SEND_BTRH_CNF ends this request, from whatever state it is in. HFP_UNIT_BTRH_IND
// may move state 3 to 2 but queues nothing.
uint32_t HfIncomingCallHoldStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfIncomingCallHoldStateMachine");
  switch (context->event) {
    case HFP_UNIT_BTRH_IND:
      if (context->state == 3) context->state = 2;
      return kHfpRequestWaiting;
    case HFP_UNIT_SEND_BTRH_CNF:
      if (context->state == 1) context->state = 4;
      HfEncodeAndSendMessage(context, 1, 1);
      return kHfpRequestFinished;
    default:
      DebugTrace(L4, CAT,
                 "HfIncomingCallHoldStateMachine: Default Case Hit. Dropping event: 0x%x\n",
                 static_cast<uint32_t>(context->event));
      return kHfpRequestWaiting;
  }
}

// Waits for HFP_UNIT_CHLD_CNF and drops everything else. The request finishes with that event even
// when the gateway answered with an error.
uint32_t HfActiveCallHoldStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfActiveCallHoldStateMachine");
  if (context->event != HFP_UNIT_CHLD_CNF) {
    DebugTrace(L4, CAT, "HfActiveCallHoldStateMachine default case hit. Dropping event 0x%x",
               static_cast<uint32_t>(context->event));
    return kHfpRequestWaiting;
  }
  if (context->state == 1) context->state = 2;
  DebugTrace(L4, CAT, "event status is: 0x%x\n", static_cast<uint32_t>(context->result));
  if (context->result == HFP_UNIT_ERR_AT_ERROR) {
    // An AT error puts two events in the queue: 245 first with terminate 0, then the confirmation
    // with terminate 1. The order matters, since the event that closes the request has to come
    // last.
    QueueBare(context, 245, kProfileEventUp, 0, "failed to encode 245 to audio service");
  }
  HfEncodeAndSendMessage(context, 1, 1);
  return kHfpRequestFinished;
}

// Works in two steps: the indication brings the values and stores them in the profile, then the
// confirmation closes the request. The confirmation is not held back if no values came.
uint32_t HfQueryIndicatorsStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfQueryIndicatorsStateMachine");
  switch (context->event) {
    case HFP_UNIT_PEER_IND_STATUS_IND: {
      DebugTrace(L4, CAT, "HFP_UNIT_PEER_IND_STATUS_IND received.");
      std::unique_ptr<HfpApplExtract> message;
      const HfpApplExtractCindReadResult* values = nullptr;
      // The encoder is used here only to parse the data, and the message is not queued. values
      // points into the object that message owns, so it may be used only inside this block.
      if (HfpApplEncodeMessage(context->event, context->data, context->length, &message) == 0) {
        values = dynamic_cast<const HfpApplExtractCindReadResult*>(message.get());
      }
      // Called with null when encoding failed or gave another type, so the profile is told of a
      // failed read too.
      context->profile->SetIndicatorSnapshot(values != nullptr ? values->Data() : nullptr);
      if (values != nullptr) {
        // The traces read up to index 7, so Data() must hold at least eight bytes. Index 3 is left
        // out of the traces.
        const uint8_t* v = values->Data();
        DebugTrace(L4, CAT, "QUERY_RESULT: service is: 0x%x\n", static_cast<uint32_t>(v[0]));
        DebugTrace(L4, CAT, "QUERY_RESULT: call is: 0x%x\n", static_cast<uint32_t>(v[1]));
        DebugTrace(L4, CAT, "QUERY_RESULT: callsetup is: 0x%x\n", static_cast<uint32_t>(v[2]));
        DebugTrace(L4, CAT, "QUERY_RESULT: signal is: 0x%x\n", static_cast<uint32_t>(v[4]));
        DebugTrace(L4, CAT, "QUERY_RESULT: roam is: 0x%x\n", static_cast<uint32_t>(v[5]));
        DebugTrace(L4, CAT, "QUERY_RESULT: battchg is: 0x%x\n", static_cast<uint32_t>(v[6]));
        DebugTrace(L4, CAT, "QUERY_RESULT: callheld is: 0x%x\n", static_cast<uint32_t>(v[7]));
      }
      return kHfpRequestWaiting;
    }
    case HFP_UNIT_PEER_IND_STATUS_CNF:
      DebugTrace(L4, CAT, "HFP_UNIT_PEER_IND_STATUS_CNF received.");
      HfEncodeAndSendMessage(context, 1, 1);
      return kHfpRequestFinished;
    default:
      DebugTrace(L4, CAT, "HfQueryIndicatorsStateMachine Default case hit. dropping event 0x%x\n",
                 static_cast<uint32_t>(context->event));
      return kHfpRequestWaiting;
  }
}

// The result is judged before the event is looked at, so even an event dropped further down
// updates the profile's response-and-hold support. A result other than HFP_UNIT_ERR_AT_ERROR
// counts as supported.
uint32_t HfQueryResponseHoldStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfQueryResponseHoldStateMachine");
  if (context->result == HFP_UNIT_ERR_AT_ERROR) {
    DebugTrace(L2, CAT, "ERROR: event status is: 0x%x. Response and Hold is Not Supported\n",
               static_cast<uint32_t>(context->result));
    context->profile->SetResponseHoldSupported(false);
    // Queued with terminate 0, because the request is still open at this point. With
    // HFP_UNIT_SEND_BTRH_CNF the closing event follows right after it.
    QueueBare(context, 245, kProfileEventUp, 0, "failed to encode 245 to audio service");
  } else {
    context->profile->SetResponseHoldSupported(true);
  }
  switch (context->event) {
    // Records that the phone's state has come, but sends nothing; the request stays open until the
    // confirmation.
    case HFP_UNIT_BTRH_IND: context->state = 1; return kHfpRequestWaiting;
    case HFP_UNIT_SEND_BTRH_CNF:
      context->state = 2;
      DebugTrace(L4, CAT, "received HFP_UNIT_SEND_BTRH_CNF.");
      HfEncodeAndSendMessage(context, 1, 1);
      return kHfpRequestFinished;
    default:
      DebugTrace(L4, CAT, "HfQueryresponesHoldStateMachine Default case hit. dropping event 0x%x\n",
                 static_cast<uint32_t>(context->event));
      return kHfpRequestWaiting;
  }
}

uint32_t HfCodecNegotiationStateMachine(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfCodecNegotiationStateMachine");
  if (context->event != HFP_UNIT_BCS_CNF) {
    DebugTrace(L4, CAT, "HfSendCodecStateMachine: Default Case Hit. Dropping event: 0x%x\n",
               static_cast<uint32_t>(context->event));
    return kHfpRequestWaiting;
  }
  DebugTrace(L4, CAT, "event status is: 0x%x\n", static_cast<uint32_t>(context->result));
  // Closes the request without the up flag, unlike the other confirmations that finish a request
  // here.
  HfEncodeAndSendMessage(context, 0, 1);
  return kHfpRequestFinished;
}

// Completes on HFP_UNIT_SEND_DTMF_CNF alone and does not touch the state; other events leave the
// request waiting until its timeout.
uint32_t HfpUnitHfSendDtmfCallBack(TimerThreadContext* context) {
  QEV_REQUIRE_CONTEXT(context, "HfpUnitHfSendDtmfCallBack");
  if (context->event != HFP_UNIT_SEND_DTMF_CNF) {
    DebugTrace(L4, CAT, "HfpUnitSendDTMFCallBack default case hit. Dropping event: 0x%x\n",
               static_cast<uint32_t>(context->event));
    return kHfpRequestWaiting;
  }
  HfEncodeAndSendMessage(context, 1, 1);
  return kHfpRequestFinished;
}
