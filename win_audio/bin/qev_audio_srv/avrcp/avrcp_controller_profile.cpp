// The remote-control controller: its life with the A2DP sink of its device,
// the SDK's button commands, playback-status registration, and the play
// status and connection state it publishes. Trace texts are fixed texts that
// log readers match: never reword one.
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"

#include <new>
#include <utility>

#include "common/debug_trace.h"
#include "platform/os/bytes.h"
#include "platform/os/service_classes.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

namespace {

// Turns SDK calls, bus events and AVCTP callbacks into one connection state and one play status,
// and announces changes to either. Outgoing traffic is built as an AvrcpFrame and goes through
// AvrcpSendCommand, which stamps it with the next label; incoming traffic enters at
// AvctpEventCallback and is sorted by event, opcode, PDU and response type. Connecting and
// disconnecting are asynchronous: the request methods only start them, and the confirm and
// indication handlers move the state. SetConnState and AvrcpSetPlayStatus both take m_stateMutex,
// which is not recursive, so callers must release it first. Initialize has to run before the
// profile counts as initialized, and Shutdown undoes it.
constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;

// The A/V Remote Control Controller service class.
constexpr uint16_t kAvrcpControllerUuid = plat::service_class::kAvRemoteControlController;

}  // namespace

AvrcpControllerProfile::AvrcpControllerProfile(const std::wstring& devicePath,
                                               plat::devio::NotificationRecipient* notifyRecipient)
    : Profile(devicePath, notifyRecipient) {}

AvrcpControllerProfile::~AvrcpControllerProfile() = default;

std::vector<Guid> AvrcpControllerProfile::GetProfileUUIDs() {
  return {Guid::FromShort(kAvrcpControllerUuid)};
}

// The base class being ready is not enough: m_avrcpInitialized is set only at the end of
// Initialize and cleared first in Shutdown.
bool AvrcpControllerProfile::Initialized() const {
  return Profile::Initialized() && m_avrcpInitialized.load();
}

bool AvrcpControllerProfile::Initialize() {
  static const char* kFn = "AvrcpControllerProfile::Initialize";
  if (!Profile::Initialize(std::wstring())) {
    DebugTrace(kError, kCat, "%s Profile::Initialize failed", kFn);
    return false;
  }
  // The subscription is limited to this device's address but covers every A2DP minor event;
  // EventHandler picks out the two it acts on. A return of 0 means the registration failed.
  if (RegisterForEvents(ProfileEventRegistration(GetRemoteAddress(), EVENT_MAJOR_A2DPPROFILE,
                                                 EVENT_MINOR_ALL)) == 0) {
    DebugTrace(kError, kCat, "%s Failed to register for events", kFn);
    return false;
  }
  // Leaves the NONE state before the transport can report anything, because
  // AvrcpHandleAvctpConnectInd accepts a phone's request only in DISCONNECTED. As this is a change
  // of state, it also publishes a first DISCONNECTED event.
  SetConnState(AVRCP_CONN_STATE_DISCONNECTED);
  // The pointer passed here comes back as the callback's void* context and is cast to
  // AvrcpControllerProfile*. With two base classes, passing a pointer to either base instead could
  // yield a wrong address after that cast.
  if (!AvctpRegisterForAvctpEvents(this)) {
    DebugTrace(kError, kCat, "%s AvctpRegisterForAvctpEvents failed", kFn);
    return false;
  }
  // A failed request does not fail initialization: the channel can still come from the phone, from
  // the SDK's connect or from the next A2DP connected event.
  if (!AvrcpConnect()) DebugTrace(kError, kCat, "%s AvrcpConnect failed", kFn);
  m_avrcpInitialized.store(true);
  return true;
}

// The disconnect is requested while the transport is still registered, and the base class is shut
// down last because the two steps before it still work through the profile.
void AvrcpControllerProfile::Shutdown() {
  m_avrcpInitialized.store(false);
  (void)AvrcpDisconnect();
  AvctpDeregisterForAvctpEvents();
  Profile::Shutdown();
}

void AvrcpControllerProfile::DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) {
  AvctpDeviceIoControlHandler(std::move(packet));
}

// ---- The A2DP sink of this device ----------------------------------------------------

void AvrcpControllerProfile::EventHandler(const Event* event) {
  static const char* kFn = "AvrcpControllerProfile::EventHandler";
  if (event == nullptr) return;
  if (event->m_major != EVENT_MAJOR_A2DPPROFILE) {
    DebugTrace(kInfo, kCat, "%s Event not handled", kFn);
    return;
  }
  // Checked although the subscription already names the address, since a caller can hand in an
  // event directly. Without it, another device's sink could open or close this channel.
  if (event->m_address != GetRemoteAddress()) {
    DebugTrace(kInfo, kCat, "%s BDADDR mismatch", kFn);
    return;
  }
  // Other A2DP events, such as a stream start, fall through without effect or trace.
  if (event->m_minor == EVENT_MINOR_A2DP_CONNECTED) {
    (void)AvrcpConnect();
  } else if (event->m_minor == EVENT_MINOR_A2DP_DISCONNECTED) {
    (void)AvrcpDisconnect();
  }
}

// ---- Connection ----------------------------------------------------------------------

uint32_t AvrcpControllerProfile::AvrcpGetConnState() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_connState;
}

// Returns the last status accepted from the phone, which goes back to stopped on disconnection. It
// does not ask the phone.
uint32_t AvrcpControllerProfile::AvrcpGetPlayStatus() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_lastPlayStatus;
}

// True means the channel is already up or the request was sent, not that the connection is made;
// the outcome arrives later in AvrcpHandleAvctpConnectCfm. The connection state is not touched
// here, so it stays DISCONNECTED while an outgoing request is pending.
bool AvrcpControllerProfile::AvrcpConnect() {
  if (AvctpIsConnected()) {
    DebugTrace(kInfo, kCat, "%s AVCTP already connected", "AvrcpControllerProfile::AvrcpConnect");
    return true;
  }
  return AvctpConnectRequest();
}

// Succeeds at once when there is nothing to close. Otherwise the state changes only when the
// transport reports the disconnection.
bool AvrcpControllerProfile::AvrcpDisconnect() {
  if (!AvctpIsConnected()) {
    DebugTrace(kInfo, kCat, "%s AVCTP already disconnected",
               "AvrcpControllerProfile::AvrcpDisconnect");
    return true;
  }
  return AvctpDisconnectRequest();
}

// Builds one bus event for this device, with either no payload or a 4-byte little-endian status:
// status 2 becomes 02 00 00 00. Both setters call it with m_stateMutex held, so it must not take
// that lock. They ignore a failure, so the stored state stays changed even if no event went out.
bool AvrcpControllerProfile::PublishAvrcpEvent(uint64_t minor, const uint32_t* status) {
  static const char* kFn = "AvrcpControllerProfile::PublishAvrcpEvent";
  // The non-throwing new turns an allocation failure into a null pointer, which is traced below
  // instead of raising an exception.
  std::unique_ptr<Event> event(new (std::nothrow) Event(
      GetRemoteAddress(), EVENT_MAJOR_AVRCPPROFILE, minor, status != nullptr ? 4 : 0));
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(kError, kCat, "%s Failed to create event", kFn);
    return false;
  }
  if (status != nullptr) plat::bytes::StoreLe32(event->m_pData, *status);
  if (!SendEvent(std::move(event))) {
    DebugTrace(kError, kCat, "%s SendEvent failed", kFn);
    return false;
  }
  return true;
}

// Setting the current state again publishes nothing, so a refused outgoing request, which never
// left DISCONNECTED, causes no second event. CONNECTING is stored but has no event of its own.
void AvrcpControllerProfile::SetConnState(AvrcpConnState state) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (state == m_connState) return;
  m_connState = state;
  // A phone that is gone cannot report that playback ended, so the status is reset here, before
  // the disconnection is published. If the last status was 1, listeners see play status 0 and then
  // DISCONNECTED.
  if (state == AVRCP_CONN_STATE_DISCONNECTED && m_lastPlayStatus != AVRCP_PLAY_STATUS_STOPPED) {
    m_lastPlayStatus = AVRCP_PLAY_STATUS_STOPPED;
    (void)PublishAvrcpEvent(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, &m_lastPlayStatus);
  }
  if (state == AVRCP_CONN_STATE_DISCONNECTED) {
    (void)PublishAvrcpEvent(EVENT_MINOR_AVRCP_DISCONNECTED, nullptr);
  } else if (state == AVRCP_CONN_STATE_CONNECTED) {
    (void)PublishAvrcpEvent(EVENT_MINOR_AVRCP_CONNECTED, nullptr);
  }
}

void AvrcpControllerProfile::AvrcpSetPlayStatus(uint32_t status) {
  static const char* kFn = "AvrcpControllerProfile::AvrcpSetPlayStatus";
  // The value comes from the phone's message. One out of range, such as 5, is dropped and the
  // previous status stays.
  if (status >= AVRCP_PLAY_STATUS_COUNT) {
    DebugTrace(kError, kCat, "%s AvrcpPlayStatusIsValid failed", kFn);
    return;
  }
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // Suppresses repeats: two INTERIM answers with status 1 give one event.
  if (status == m_lastPlayStatus) {
    DebugTrace(kInfo, kCat, "%s Play status has not changed", kFn);
    return;
  }
  m_lastPlayStatus = status;
  (void)PublishAvrcpEvent(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, &m_lastPlayStatus);
}

// ---- Commands ------------------------------------------------------------------------

uint8_t AvrcpControllerProfile::NextLabel() {
  std::lock_guard<std::mutex> lock(m_labelMutex);
  // Hands out the current label and advances with wrap-around, as an AVCTP transaction label has 4
  // bits: after 15 comes (15 + 1) % 16 = 0. The lock keeps SDK commands and the handler thread's
  // re-registrations from drawing the same one.
  const uint8_t label = m_nextLabel;
  m_nextLabel = static_cast<uint8_t>((m_nextLabel + 1) % 16);
  return label;
}

bool AvrcpControllerProfile::AvrcpSendCommand(const AvrcpFrame& frame, const char* fn) {
  // The 0 marks the message as a command in the C/R bit. The label is used up even if the send
  // fails. The fn argument lets the trace name the calling method.
  if (!AvctpSendMsg(NextLabel(), 0, frame.Bytes(), frame.Length())) {
    DebugTrace(kError, kCat, "%s AvctpSendMsg failed", fn);
    return false;
  }
  return true;
}

// Press and release differ only in the released flag, which shows up in the operation byte: play
// goes out as 0x44 when pressed and 0xC4 when released.
bool AvrcpControllerProfile::AvrcpSendPassThrough(uint8_t operationId, bool released) {
  static const char* kFn = "AvrcpControllerProfile::AvrcpSendPassThrough";
  AvrcpFrame frame;
  if (!frame.InitializePassThrough(operationId, released)) {
    DebugTrace(kError, kCat, "%s InitializePassThrough failed", kFn);
    return false;
  }
  return AvrcpSendCommand(frame, kFn);
}

bool AvrcpControllerProfile::AvrcpSendButtonPressed(uint8_t operationId) {
  return AvrcpSendPassThrough(operationId, false);
}

bool AvrcpControllerProfile::AvrcpSendButtonReleased(uint8_t operationId) {
  return AvrcpSendPassThrough(operationId, true);
}

// The release is skipped when the press could not be sent, so a button while disconnected costs
// one failed send, not two. True means both frames were sent; the phone's answers are only traced
// later.
bool AvrcpControllerProfile::AvrcpSendButtonCycle(uint8_t operationId) {
  return AvrcpSendButtonPressed(operationId) && AvrcpSendButtonReleased(operationId);
}

bool AvrcpControllerProfile::Play() { return AvrcpSendButtonCycle(AVC_OP_PLAY); }
bool AvrcpControllerProfile::Pause() { return AvrcpSendButtonCycle(AVC_OP_PAUSE); }
bool AvrcpControllerProfile::Stop() { return AvrcpSendButtonCycle(AVC_OP_STOP); }
bool AvrcpControllerProfile::Forward() { return AvrcpSendButtonCycle(AVC_OP_FORWARD); }
bool AvrcpControllerProfile::Backward() { return AvrcpSendButtonCycle(AVC_OP_BACKWARD); }
bool AvrcpControllerProfile::VolumeUp() { return AvrcpSendButtonCycle(AVC_OP_VOLUME_UP); }
bool AvrcpControllerProfile::VolumeDown() { return AvrcpSendButtonCycle(AVC_OP_VOLUME_DOWN); }
// Sends one half per call, so the button can be held: the caller must follow true with false. The
// flag is inverted because AvrcpSendPassThrough asks whether the button is released.
bool AvrcpControllerProfile::FastForward(bool pressed) {
  return AvrcpSendPassThrough(AVC_OP_FAST_FORWARD, !pressed);
}
bool AvrcpControllerProfile::Rewind(bool pressed) {
  return AvrcpSendPassThrough(AVC_OP_REWIND, !pressed);
}

bool AvrcpControllerProfile::AvrcpSendRegisterNotification() {
  static const char* kFn = "AvrcpControllerProfile::AvrcpSendRegisterNotification";
  AvrcpFrame frame;
  if (!frame.InitializeRegisterNotification()) {
    DebugTrace(kError, kCat, "%s InitializeRegisterNotification failed", kFn);
    return false;
  }
  return AvrcpSendCommand(frame, kFn);
}

bool AvrcpControllerProfile::AvrcpSendRegisterNotificationCommand() {
  return AvrcpSendRegisterNotification();
}

// ---- AVCTP events --------------------------------------------------------------------

void AvrcpControllerProfile::AvctpEventCallback(AvctpEvent* event, void* context) {
  static const char* kFn = "AvrcpControllerProfile::AvctpEventCallback";
  if (event == nullptr) return;
  auto* self = static_cast<AvrcpControllerProfile*>(context);
  if (self == nullptr) {
    DebugTrace(kError, kCat, "%s Context is null", kFn);
    return;
  }
  switch (event->eventId) {
    case AVCT_EventId_Connect_Ind: self->AvrcpHandleAvctpConnectInd(); break;
    case AVCT_EventId_Connect_Cfm: self->AvrcpHandleAvctpConnectCfm(event->result); break;
    case AVCT_EventId_Disconnect_Ind: self->AvrcpHandleAvctpDisconnectInd(); break;
    case AVCT_EventId_Disconnect_Cfm: self->AvrcpHandleAvctpDisconnectCfm(event->result); break;
    case AVCT_EventId_MessageRec_Ind:
      // Label, command flag and message are meaningful for this event only. The message is moved
      // out, so the transport must not read it after the callback.
      self->AvrcpHandleAvctpMessageRcvInd(event->label, event->command != 0,
                                          std::move(event->message));
      break;
    default: DebugTrace(kError, kCat, "%s unhandled event", kFn); break;
  }
}

void AvrcpControllerProfile::AvrcpHandleAvctpConnectInd() {
  static const char* kFn = "AvrcpControllerProfile::AvrcpHandleAvctpConnectInd";
  uint32_t state = 0;
  {
    // Copies the state and releases the lock at once, because SetConnState below locks the same
    // mutex.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    state = m_connState;
  }
  if (state == AVRCP_CONN_STATE_DISCONNECTED) {
    // Set before answering so that a failed accept is a real change back to DISCONNECTED and gets
    // published. After a successful accept, the connect confirmation moves the state to CONNECTED.
    SetConnState(AVRCP_CONN_STATE_CONNECTING);
    // An accept that cannot be sent leaves no connection under way.
    if (!AvctpConnectResponse(true)) SetConnState(AVRCP_CONN_STATE_DISCONNECTED);
  } else {
    // A request that arrives while another connection is being made or is up is refused, and the
    // current state is left alone.
    DebugTrace(kError, kCat, "%s State is not DISCONNECTED but is=%d", kFn,
               static_cast<int>(state));
    (void)AvctpConnectResponse(false);
  }
}

// Completes both directions, the phone's accepted request as well as our own. Here 0 means failure
// and any other value success.
void AvrcpControllerProfile::AvrcpHandleAvctpConnectCfm(uint8_t result) {
  if (result == 0) {
    SetConnState(AVRCP_CONN_STATE_DISCONNECTED);
    return;
  }
  // CONNECTED is published before the registration goes out, so listeners learn of the connection
  // before any status it brings.
  SetConnState(AVRCP_CONN_STATE_CONNECTED);
  bool registerNotification = false;
  {
    // The flag is read under the lock but the command is sent outside it. Once the phone has
    // refused notifications the flag stays false, so a reconnection does not ask again.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    registerNotification = m_registerNotification;
  }
  if (registerNotification) (void)AvrcpSendRegisterNotificationCommand();
}

void AvrcpControllerProfile::AvrcpHandleAvctpDisconnectInd() {
  SetConnState(AVRCP_CONN_STATE_DISCONNECTED);
}

void AvrcpControllerProfile::AvrcpHandleAvctpDisconnectCfm(uint8_t result) {
  DebugTrace(kInfo, kCat, "%s State=%u Result=%u",
             "AvrcpControllerProfile::AvrcpHandleAvctpDisconnectCfm", AvrcpGetConnState(),
             static_cast<unsigned>(result));
  // Applied whatever the result was, so even a close reported as failed ends in DISCONNECTED.
  SetConnState(AVRCP_CONN_STATE_DISCONNECTED);
}

void AvrcpControllerProfile::AvrcpHandleAvctpMessageRcvInd(uint8_t label, bool command,
                                                           std::vector<uint8_t> message) {
  static const char* kFn = "AvrcpControllerProfile::AvrcpHandleAvctpMessageRcvInd";
  if (message.empty()) {
    DebugTrace(kError, kCat, "%s Invalid parameters", kFn);
    return;
  }
  AvrcpFrame frame;
  if (!frame.SetData(message.data(), static_cast<uint32_t>(message.size()))) {
    DebugTrace(kError, kCat, "%s SetData failed", kFn);
    return;
  }
  // The frame's own type and the C/R bit of its AVCTP packet must agree. An INTERIM notification
  // sent in a packet marked as a command is dropped here.
  if (frame.IsCommand() != command) {
    DebugTrace(kError, kCat, "%s Command type mismatch", kFn);
    return;
  }
  DebugTrace(kInfo, kCat, "%s Label=0x%x Opcode=0x%x", kFn, static_cast<unsigned>(label),
             static_cast<unsigned>(frame.Opcode()));
  // These are accepted and traced but change nothing; no state depends on the phone's answer to a
  // button.
  if (frame.Opcode() == AVC_OPCODE_PASS_THROUGH) {
    DebugTrace(kInfo, kCat, "%s Opcode: PASS THROUGH, AVC Type: 0x%x", kFn,
               static_cast<unsigned>(frame.Type()));
    return;
  }
  if (frame.Opcode() != AVC_OPCODE_VENDOR_DEPENDENT) {
    DebugTrace(kError, kCat, "%s Opcode: Unknown (0x%x)", kFn,
               static_cast<unsigned>(frame.Opcode()));
    return;
  }
  AvrcpHandleVendorDependent(frame);
}

void AvrcpControllerProfile::AvrcpHandleVendorDependent(const AvrcpFrame& frame) {
  static const char* kFn = "AvrcpControllerProfile::AvrcpHandleAvctpMessageRcvInd";
  const uint8_t type = frame.Type();
  // An answer to a play status query updates the status only when its type is IMPLEMENTED; other
  // types are traced and dropped.
  if (frame.Pdu() == PDU_ID_GET_PLAY_STATUS) {
    if (type == AVC_RTYPE_IMPLEMENTED) {
      AvrcpSetPlayStatus(frame.PlayStatus());
    } else {
      DebugTrace(kError, kCat, "%s AVC Type: Unknown (0x%x)", kFn, static_cast<unsigned>(type));
    }
    return;
  }
  if (frame.Pdu() != PDU_ID_REGISTER_NOTIFICATION) {
    DebugTrace(kError, kCat, "%s PDU Id: Unknown (0x%x)", kFn, static_cast<unsigned>(frame.Pdu()));
    return;
  }
  // Checked before the type, so a refusal or change concerning another event cannot switch off or
  // renew the playback-status registration.
  if (frame.EventId() != AVRCP_NOTIFICATION_EVENT_PLAYBACK_STATUS_CHANGED) {
    DebugTrace(kError, kCat, "%s Event Id: Unknown (0x%x)", kFn,
               static_cast<unsigned>(frame.EventId()));
    return;
  }
  switch (type) {
    case AVC_RTYPE_NOT_IMPLEMENTED:
    // The phone does not support or refuses the notification, so it is not asked again. A later
    // CHANGED still updates the status but no longer renews the registration.
    case AVC_RTYPE_REJECTED: {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      m_registerNotification = false;
      break;
    }
    // In AVRCP a registration ends with its one CHANGED answer, so a new one is sent to hear of
    // the next change. For a change to paused, status 2 is published and then a fresh registration
    // goes out.
    case AVC_RTYPE_CHANGED: {
      AvrcpSetPlayStatus(frame.NotifiedPlayStatus());
      bool again = false;
      {
        // The lock is taken only after AvrcpSetPlayStatus has returned, since that method locks
        // the same mutex.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        again = m_registerNotification;
      }
      if (again) (void)AvrcpSendRegisterNotificationCommand();
      break;
    }
    // The immediate answer to a registration carries the current status and leaves the
    // registration standing, so nothing is sent back.
    case AVC_RTYPE_INTERIM: AvrcpSetPlayStatus(frame.NotifiedPlayStatus()); break;
    default:
      DebugTrace(kError, kCat, "%s AVC Type: Unknown (0x%x)", kFn, static_cast<unsigned>(type));
      break;
  }
}

// ---- Registration with the Plug and Play manager ------------------------------------

void RegisterAvrcpControllerProfileClass() {
  _QevPnPManager::ProfileClass cls;
  cls.create = [](const std::wstring& path, plat::devio::NotificationRecipient* recipient) {
    return std::static_pointer_cast<Profile>(
        std::make_shared<AvrcpControllerProfile>(path, recipient));
  };
  // The manager hands back a Profile reference, so the cast recovers the concrete class to reach
  // its own Initialize without arguments, which is not the base overload taking a string. An
  // object of another class yields false.
  cls.initialize = [](Profile& profile) {
    auto* avrcp = dynamic_cast<AvrcpControllerProfile*>(&profile);
    return avrcp != nullptr && avrcp->Initialize();
  };
  _QevPnPManager::RegisterProfileClass(kPnPKindAvrcpController, std::move(cls));
}
