/*
 * Turns events from the MAP client stack into message-access events for the service and decides
 * when a request is over. A stack callback first offers an event to the profile's waiting request
 * where that applies, and otherwise queues it as unsolicited. The request's machine reads the
 * event and result from the shared MapTimerContext, sends what the client should hear, and returns
 * kMapRequestFinished or kMapRequestWaiting; waiting keeps the same context for a further event.
 * Two endings bypass the machine: the time-out, and the profile going away while a request is
 * pending.
 */
#include "win_audio/bin/qev_audio_srv/map/qev_map_timer.h"

#include <memory>

#include "common/debug_trace.h"
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"
#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/map/map_mce_profile.h"

// Trace texts below are matched by tools; keep them as they are.

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t L5 = TRACE_LEVEL_VERBOSE;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

constexpr char kMasThreadProc[] = "Qev_TimerMasObjThreadProc";

// Both codes carry the OBEX final bit 0x80: 0x90 is 0x80 with Continue (0x10), 0xA0 is 0x80 with
// Success (0x20). Results are compared as whole bytes, so a code without that bit matches neither.
constexpr uint16_t kObexContinue = 0x90;
constexpr uint16_t kObexSuccess = 0xA0;

// Success: the event goes up and ends the request.
uint32_t Succeed(MapTimerContext* context) {
  MceEncodeAndSendMessage(context, 1, 1);
  return kMapRequestFinished;
}

// Counterpart of Succeed. The phone's own result code does not reach the client this way: whatever
// went wrong, the client gets the no-response event.
uint32_t Fail(MapTimerContext* context) {
  MceEncodeAndSendError(context);
  return kMapRequestFinished;
}

// What every machine does first: the MAS transport ending (the remote
// closed it, 4, or the stack closed it after a bad packet, 3) ends the
// request. The client hears the end of its request (242), then the link's
// end as an event of its own, in the order the states can take them.
bool TransportClosed(MapTimerContext* context, const char* function, uint32_t* result) {
  // A close confirmation counts as a lost link only when the request was not waiting for it. With
  // expected_event set to MAP_MCE_TRANSPORT_CLOSE_CNF, event 3 gives false here and the caller's
  // machine handles it as its answer, while event 4 gives true whatever was expected.
  const bool closed = context->event == MAP_MCE_TRANSPORT_CLOSE_IND ||
                      (context->event == MAP_MCE_TRANSPORT_CLOSE_CNF &&
                       context->expected_event != MAP_MCE_TRANSPORT_CLOSE_CNF);
  if (!closed) return false;
  DebugTrace(L2, CAT, "%s Remote MSE transport disconnected\n", function);
  MceEncodeAndSendError(context);
  // This second event is flagged Unsolicited because the error before it has already ended the
  // request. A failure to queue it is only traced; the request finishes all the same.
  if (SendMapEvent(*context->service, context->address, context->event, nullptr, context->result,
                   kProfileEventUp | kProfileEventUnsolicited, 1) != 0) {
    DebugTrace(L2, CAT, "%s failed on SendProfileEvent", function);
  }
  *result = kMapRequestFinished;
  // True tells the caller to return *result at once. On false *result is left untouched, so it
  // must not be used.
  return true;
}

void TraceIncoming(const MapTimerContext* context, const char* function) {
  DebugTrace(L5, CAT, "%s The incoming event is: 0x%x\n", function,
             static_cast<uint32_t>(context->event));
  DebugTrace(L5, CAT, "%s The incoming event status is: 0x%x\n", function,
             static_cast<uint32_t>(context->result));
}

// A request answered by one event whose 0xA0 is success and anything else
// a failure.
uint32_t SingleAnswer(MapTimerContext* context, const char* function, uint8_t expected,
                      const char* name) {
  uint32_t result = 0;
  // The link check has to come before the comparison with the expected event. Otherwise a closed
  // transport would take the default branch, and the client would hear 242 but not the end of the
  // link.
  if (TransportClosed(context, function, &result)) return result;
  if (context->event != expected) {
    DebugTrace(L4, CAT, "%s [default]", function);
    return Fail(context);
  }
  DebugTrace(L4, CAT, "%s [%s]", function, name);
  return context->result == kObexSuccess ? Succeed(context) : Fail(context);
}

// A GET in as many pieces as the phone sends: each 0x90 piece goes up and
// the next is asked for; the 0xA0 piece ends the request.
uint32_t MultiPacketGet(MapTimerContext* context, const char* function, uint8_t operation,
                        const char* name) {
  // Runs once per piece. Answers 0x90, 0x90, 0xA0 give three events going up with terminate 0, 0
  // and 1, two further requests to the phone, and the return values waiting, waiting, finished.
  uint32_t result = 0;
  if (TransportClosed(context, function, &result)) return result;
  if (context->event != operation) {
    DebugTrace(L4, CAT, "%s [default]", function);
    return Fail(context);
  }
  DebugTrace(L4, CAT, "%s [%s]", function, name);
  if (context->result == kObexSuccess) {
    DebugTrace(L4, CAT, "%s [MAP_SUCCESS_RSP]", function);
    return Succeed(context);
  }
  if (context->result != kObexContinue) {
    DebugTrace(L4, CAT, "%s Sending error...", function);
    return Fail(context);
  }
  DebugTrace(L4, CAT, "%s [MAP_CONTINUE_RSP]", function);
  // The piece is encoded before the next is asked for, while the context still describes it. If
  // the request below then fails, the client has this piece already and gets the terminating error
  // after it, so a client can see some pieces and still a failed request.
  MceEncodeAndSendMessage(context, 1, 0);
  uint16_t length = 0;
  // The operation code that identified the answer is also the one sent to ask for more, and no
  // headers go with it.
  const uint16_t status =
      BT_map_mce_send_request(&context->mas_handle, operation, nullptr, 0, &length);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BT_map_mce_send_request failed, Status: 0x%x\n", function, status);
    return Fail(context);
  }
  return kMapRequestWaiting;
}

}  // namespace

uint32_t SendMapEvent(ProfileHost& service, uint64_t address, uint16_t event, const void* data,
                      uint16_t result, uint32_t flags, int32_t terminate) {
  std::unique_ptr<MapApplExtract> message;
  // The return value mixes two sources: the encoder's status, or the one from SendProfileEvent
  // once there is an object. An encoder that reports 0 but leaves no object is turned into
  // kMapEncodeNoObject, so 0 does mean the event was passed on and accepted.
  const uint32_t status = MapApplEncodeMessage(event, data, &message, result);
  if (status != 0 || !message) return status != 0 ? status : kMapEncodeNoObject;
  return service.SendProfileEvent(address, kProfileTypeMessageAccess, message, flags, terminate);
}

// ---- The request ------------------------------------------------------------------

QevMapTimerClass::QevMapTimerClass(MapMceProfile* profile, ProfileHost* service,
                                   MapStateMachine machine)
    : machine_(machine) {
  // The device address is taken once, here. Events of this request keep going to that device even
  // if the active one changes before the answer comes. A null service is tolerated at this point,
  // with the default time-out and address 0; CanRun turns such a request down.
  context_.timer = this;
  context_.profile = profile;
  context_.service = service;
  context_.timeout_ms = service != nullptr ? service->GetTimeout() : kDefaultRequestTimeoutMs;
  context_.address = service != nullptr ? service->ActiveMapAddress() : 0;
}

// Stop has to run here and not be left to the base destructor: by then context_ and machine_ are
// destroyed and the overrides below are no longer reached, though the request thread uses them.
QevMapTimerClass::~QevMapTimerClass() { Stop(); }

bool QevMapTimerClass::Start() {
  if (StartThread()) return true;
  DebugTrace(L2, CAT, "%s Invalid context object!", "QevMapTimerClass");
  return false;
}

// TimedOut dereferences the service without a check of its own, so it depends on this test having
// passed.
bool QevMapTimerClass::CanRun() {
  if (context_.profile != nullptr && context_.service != nullptr) return true;
  DebugTrace(L2, CAT, "%s Invalid map profile object!", kMasThreadProc);
  return false;
}

// Any value other than kMapRequestFinished leaves the request open for another event.
bool QevMapTimerClass::RunMachine() { return machine_(&context_) == kMapRequestFinished; }

void QevMapTimerClass::EndUnanswered() {
  DebugTrace(L2, CAT, "The profile goes: its pending request ends");
  // The machine pointer is the only record of what kind of request this is. Another machine that
  // ends a connection would have to be added to the comparison below to be reported as completed.
  if (context_.service == nullptr || context_.silent) return;
  SendEndAsTheProfileGoes(*context_.service, context_.address,
                          machine_ == &MceDisconnectStateMachine);
}

// Queues directly through SendMapEvent because MceEncodeAndSendError sends the same event with the
// Up flag set.
void QevMapTimerClass::TimedOut() {
  // The request ends with one 242 (terminating, without Up).
  const uint32_t status =
      SendMapEvent(*context_.service, context_.address, MAP_ZELTA_NO_RESPONSE, nullptr, 0, 0, 1);
  if (status != 0) DebugTrace(L2, CAT, "%s failed on SendProfileEvent", kMasThreadProc);
}

void QevMapTimerClass::OnEnded() {
  // The constructor accepts a null profile, hence the test. The profile is given this object, so
  // it can tell which request has ended.
  if (context_.profile != nullptr) context_.profile->RequestEnded(this);
}

// ---- Sending from a request -------------------------------------------------------------

void SendEndAsTheProfileGoes(ProfileHost& service, uint64_t address, bool disconnect) {
  // The link goes with the profile: a disconnect has what it asked for,
  // whether or not the phone's confirmation got here first (the phone may
  // leave before it does). The disconnect's confirmation ends it without
  // moving the link's state: the profile's own teardown still sees the link
  // it has to close.
  if (disconnect) DebugTrace(L4, CAT, "The link goes with the profile: the disconnect is complete");
  // Event and result are chosen as a pair: a disconnect goes out as its confirmation with 0xA0,
  // any other request as MAP_ZELTA_NO_RESPONSE with 0. Service and address come as arguments, so
  // no request context is needed.
  const uint16_t event = disconnect ? MAP_MCE_DISCONNECT_CNF : MAP_ZELTA_NO_RESPONSE;
  const uint16_t result = disconnect ? kObexSuccess : 0;
  const uint32_t status =
      SendMapEvent(service, address, event, nullptr, result, kProfileEventUp, 1);
  if (status != 0) DebugTrace(L2, CAT, "%s failed on SendProfileEvent", kMasThreadProc);
}

void MceEncodeAndSendMessage(MapTimerContext* context, uint8_t up, uint8_t terminate) {
  if (context == nullptr || context->service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid context object!\n", "MceEncodeAndSendMessage");
    return;
  }
  std::unique_ptr<MapApplExtract> message;
  // The object carries 0xA0 and not context->result. A 0x90 piece from MultiPacketGet therefore
  // goes up looking like a success, and only terminate tells the client whether more follows.
  const uint32_t status =
      MapApplEncodeMessage(context->event, context->data, &message, kObexSuccess);
  // Dropped as soon as encoding has been tried, whether or not it worked, so a later send on this
  // context cannot encode the same buffer again.
  context->data = nullptr;
  context->length = 0;
  if (status != 0 || !message) {
    DebugTrace(L2, CAT, "failed to encode %u to audio service",
               static_cast<uint32_t>(context->event));
    return;
  }
  (void)context->service->SendProfileEvent(context->address, kProfileTypeMessageAccess, message,
                                           up == 1 ? kProfileEventUp : 0, terminate);
}

void MceEncodeAndSendError(MapTimerContext* context) {
  if (context == nullptr || context->service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid context object!\n", "MceEncodeAndSendError");
    return;
  }
  const uint32_t status = SendMapEvent(*context->service, context->address, MAP_ZELTA_NO_RESPONSE,
                                       nullptr, 0, kProfileEventUp, 1);
  // SendMapEvent also returns the queue's status. Only the two encoder codes are traced, since the
  // text speaks of encoding.
  if (status == kMapEncodeUnsupported || status == kMapEncodeNoObject) {
    DebugTrace(L2, CAT, "failed to encode MAP_ZELTA_NO_RESPONSE to audio service");
  }
}

// ---- The stack's callbacks ---------------------------------------------------------------

namespace {

// Gives the callbacks the service and a shared reference that keeps the profile alive while they
// use it. The cast yields null both when there is no instance and when it is of another class.
// *service may be set even when the result is null, so callers test the profile first.
std::shared_ptr<MapMceProfile> ActiveProfile(ProfileHost** service, const char* function) {
  *service = ProfileHost::AcquireInstance();
  if (*service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!", function);
    return nullptr;
  }
  auto profile = std::dynamic_pointer_cast<MapMceProfile>((*service)->MapMceInstance());
  if (!profile) DebugTrace(L2, CAT, "%s Invalid profile object!", function);
  return profile;
}

// Queues an event outside any request: Up and Unsolicited, terminating.
void QueueUnsolicited(ProfileHost& service, uint8_t event, uint16_t result, const void* data,
                      const char* function) {
  // There is no request context to take an address from, so the event goes to the device that is
  // active when it is queued, unlike a request's events, which keep the address from construction.
  std::unique_ptr<MapApplExtract> message;
  uint32_t flags = kProfileEventUp | kProfileEventUnsolicited;
  if (MapApplEncodeMessage(event, data, &message, result) != 0) {
    DebugTrace(L2, CAT, "%s failed on MapApplEncodeMessage", function);
    // Nothing to carry: an event without an object is not queued.
    return;
  }
  if (service.SendProfileEvent(service.ActiveMapAddress(), kProfileTypeMessageAccess, message,
                               flags, 1) != 0) {
    DebugTrace(L2, CAT, "%s failed on SendProfileEvent", function);
  }
}

// Events listed here are not offered to a pending request, so no machine sees them. An event that
// must not disturb a request belongs in this list.
bool AlwaysUnsolicited(uint8_t event) {
  switch (event) {
    case MAP_MCE_NS_CONNECT_IND:
    case MAP_MCE_NS_DISCONNECT_IND:
    case MAP_MCE_NS_TRANSPORT_CLOSE_IND:
    case MAP_MCE_NS_EVENT_REPORT_IND:
    case 39: return true;
    default: return false;
  }
}

}  // namespace

uint16_t MapMasEventNotificationCallback(MAP_MCE_HANDLE_INFO*, uint8_t event, uint16_t result,
                                         void* data, uint16_t length) {
  static constexpr char kFn[] = "MapMasEventNotificationCallback";
  DebugTrace(L4, CAT, "%s Event indicator: 0x%x", kFn, static_cast<uint32_t>(event));
  ProfileHost* service = nullptr;
  std::shared_ptr<MapMceProfile> profile = ActiveProfile(&service, kFn);
  if (!profile) return 0;
  // The order of the two tests matters: HandOverMasEvent has an effect, and must not be called for
  // an event on the list. When it returns false, nobody took the event, and it goes up as
  // unsolicited instead of being lost.
  if (!AlwaysUnsolicited(event) && profile->HandOverMasEvent(event, result, data, length)) {
    return 0;
  }
  QueueUnsolicited(*service, event, result, data, kFn);
  return 0;
}

uint16_t MapMnsEventNotificationCallback(MAP_MCE_HANDLE_INFO*, uint8_t event, uint16_t result,
                                         void* data, uint16_t) {
  static constexpr char kFn[] = "MapMnsEventNotificationCallback";
  DebugTrace(L4, CAT, "%s Event indicator: 0x%x", kFn, static_cast<uint32_t>(event));
  ProfileHost* service = nullptr;
  // The profile is needed only as proof that one exists. Unlike the MAS callback, this one does
  // not offer its events to a request, whatever their code.
  if (!ActiveProfile(&service, kFn)) return 0;
  QueueUnsolicited(*service, event, result, data, kFn);
  return 0;
}

// ---- State machines -----------------------------------------------------------------------

#define QEV_MAP_REQUIRE_CONTEXT(context, name)                   \
  do {                                                           \
    if ((context) == nullptr) {                                  \
      DebugTrace(L2, CAT, "%s Invalid context object!\n", name); \
      return kMapRequestFinished;                                \
    }                                                            \
    DebugTrace(L4, CAT, "%s", name);                             \
  } while (false)

uint32_t MceConnectStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceConnectStateMachine";
  // The macro returns from the enclosing function when the context is null, so the code after it
  // may dereference the context freely. It must stay the first use of the context in each machine.
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  uint32_t result = 0;
  if (TransportClosed(context, kFn, &result)) return result;
  if (context->event != MAP_MCE_CONNECT_CNF) return Fail(context);
  // A refused connect is a failed request (the stack's transport close
  // follows on its own).
  return context->result == kObexSuccess ? Succeed(context) : Fail(context);
}

// Leaves out TransportClosed because the close is the very answer wanted here. A close by the
// remote (4) thus ends as a plain failure, without the extra unsolicited event the other machines
// send.
uint32_t MceTransportCloseStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceTransportCloseStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  if (context->silent) return kMapRequestFinished;  // the profile's own, as it goes
  return context->event == MAP_MCE_TRANSPORT_CLOSE_CNF ? Succeed(context) : Fail(context);
}

// Takes two events: the disconnect confirmation keeps the request waiting, then the transport's
// close confirmation completes it. For that, expected_event must be MAP_MCE_TRANSPORT_CLOSE_CNF
// when the close arrives; with another value TransportClosed would report a lost link.
uint32_t MceDisconnectStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceDisconnectStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  uint32_t result = 0;
  if (TransportClosed(context, kFn, &result)) return result;
  if (context->event == MAP_MCE_DISCONNECT_CNF) {
    // The OBEX disconnect is answered; the request ends with the transport
    // (one completion for the client).
    DebugTrace(L4, CAT, "%s [MAP_MCE_DISCONNECT_CNF]", kFn);
    return kMapRequestWaiting;
  }
  return context->event == MAP_MCE_TRANSPORT_CLOSE_CNF ? Succeed(context) : Fail(context);
}

uint32_t MceUpdateInboxStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceUpdateInboxStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  uint32_t result = 0;
  if (TransportClosed(context, kFn, &result)) return result;
  // Unlike SingleAnswer, this looks only at which event came. The result code is traced and does
  // not decide the outcome.
  if (context->event != MAP_MCE_UPDATE_INBOX_CNF) return Fail(context);
  DebugTrace(L4, CAT, "The response for update inbox case is:  %x  \n",
             static_cast<uint32_t>(context->result));
  return Succeed(context);
}

uint32_t MceSetFolderStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceSetFolderStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  // Traced ahead of the link check, so the log shows the event even when a closed transport ends
  // the request.
  TraceIncoming(context, kFn);
  return SingleAnswer(context, kFn, MAP_MCE_SET_FOLDER_CNF, "MAP_MCE_SET_FOLDER_CNF");
}

uint32_t MceGetFolderListingStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceGetFolderListingStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  return MultiPacketGet(context, kFn, MAP_MCE_GET_FOLDER_LISTING_CNF,
                        "MAP_MCE_GET_FOLDER_LISTING_CNF");
}

uint32_t MceGetMessageListStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceGetMessageListStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  return MultiPacketGet(context, kFn, MAP_MCE_GET_MESSAGES_LISTING_CNF,
                        "MAP_MCE_GET_MESSAGES_LISTING_CNF");
}

uint32_t MceGetMessageStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceGetMessageStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  TraceIncoming(context, kFn);
  return MultiPacketGet(context, kFn, MAP_MCE_GET_MESSAGE_CNF, "MAP_MCE_GET_MESSAGE_CNF");
}

uint32_t MceSetMessageStatusStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceSetMessageStatusStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  TraceIncoming(context, kFn);
  return SingleAnswer(context, kFn, MAP_MCE_SET_MESSAGE_STATUS_CNF,
                      "MAP_MCE_SET_MESSAGE_STATUS_CNF");
}

uint32_t McePushMessageStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "McePushMessageStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  uint32_t result = 0;
  if (TransportClosed(context, kFn, &result)) return result;
  if (context->event != MAP_MCE_PUSH_MESSAGE_CNF) return Fail(context);
  // Success needs both the 0xA0 and the whole body gone. Take a body of 1000 bytes with push_sent
  // at 400: a 0x90 offers the 600 bytes from offset 400, and if the stack takes 250, push_sent
  // becomes 650 and the request waits. A 0xA0 at that point fails the request, since 350 bytes
  // have not been sent.
  if (context->result == kObexSuccess && context->push_sent == context->push_body.size()) {
    return Succeed(context);
  }
  if (context->result == kObexContinue && context->push_sent < context->push_body.size()) {
    // The phone takes the next part: what is left goes as the body, from
    // its start, as far as it fits.
    MAP_MCE_HEADER body{context->push_body.data() + context->push_sent,
                        static_cast<uint16_t>(context->push_body.size() - context->push_sent)};
    MAP_MCE_REQUEST request{nullptr, &body, nullptr, 0};
    MAP_MCE_REQUEST* request_ptr = &request;
    uint16_t sent = 0;
    const uint16_t status = BT_map_mce_send_request(&context->mas_handle, MAP_MCE_PUSH_MESSAGE_CNF,
                                                    &request_ptr, 0, &sent);
    // A call that succeeds but takes no bytes is a failure too: push_sent would stand still and
    // every further 0x90 would offer the same part again. The trace then shows status 0.
    if (status != 0 || sent == 0) {
      DebugTrace(L2, CAT, "%s BT_map_mce_send_request failed, Status: 0x%x\n", kFn, status);
      return Fail(context);
    }
    context->push_sent += sent;
    return kMapRequestWaiting;
  }
  // Reached by a refusal, by a 0xA0 while part of the body is left, and by a 0x90 when nothing is
  // left to send.
  DebugTrace(L4, CAT, "The response code for Push Message case is:  %x  \n",
             static_cast<uint32_t>(context->result));
  return Fail(context);
}

uint32_t MceMnsServerRegistrationStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceMnsServerRegistrationStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  TraceIncoming(context, kFn);
  uint32_t result = 0;
  if (TransportClosed(context, kFn, &result)) return result;
  // Written before the event is checked, so this line in a log does not prove that the
  // confirmation arrived.
  DebugTrace(L4, CAT, "%s [MAP_MCE_SET_NTF_REGISTRATION_CNF]", kFn);
  const bool answered = context->event == MAP_MCE_SET_NTF_REGISTRATION_CNF;
  if (context->silent) return kMapRequestFinished;
  if (context->automatic) {
    // The registration after a connect: its end completes the connect.
    if (!answered || context->result != kObexSuccess) {
      DebugTrace(L2, CAT, "%s, automatic registration failed, Status: 0x%x", kFn,
                 static_cast<uint32_t>(context->result));
    }
    // The send encodes whatever event the context holds, so the event is overwritten to make the
    // connect complete even when something else came. The data belonged to the event that arrived
    // and is cleared, as it may not fit the new code.
    context->event = MAP_MCE_SET_NTF_REGISTRATION_CNF;
    context->data = nullptr;
    MceEncodeAndSendMessage(context, 0, 1);
    return kMapRequestFinished;
  }
  if (!answered || context->result != kObexSuccess) return Fail(context);
  MceEncodeAndSendMessage(context, 1, 1);
  return kMapRequestFinished;
}

uint32_t MceAbortStateMachine(MapTimerContext* context) {
  static constexpr char kFn[] = "MceAbortStateMachine";
  QEV_MAP_REQUIRE_CONTEXT(context, kFn);
  uint32_t result = 0;
  if (TransportClosed(context, kFn, &result)) return result;
    // The text is fixed as tools match it, with its odd conversion.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  DebugTrace(L4, CAT, "%s The incoming event status is : 0x % x\n", kFn,
             static_cast<uint32_t>(context->result));
#pragma GCC diagnostic pop
  // The abort may be settled by its own confirmation or by the aborted request's event with
  // MAP_MCE_ERR_ABORTED, whichever comes first. If a listing is aborted and a 0x90 piece was
  // already on its way, that piece is swallowed without being sent up, and the request goes on
  // waiting.
  if (context->event == MAP_MCE_ABORT_CNF) return Succeed(context);
  if (context->event == context->aborted_event) {
    if (context->result == MAP_MCE_ERR_ABORTED) return Succeed(context);
    return kMapRequestWaiting;  // the aborted request's own late answer
  }
  return Fail(context);
}
