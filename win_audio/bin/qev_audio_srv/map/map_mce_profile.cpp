/*
 * Runs the client end of a Bluetooth message access (MAP) link on top of the BT_map_mce_ stack
 * calls. Most commands check their input, build the stack's parameters and pass a small stack call
 * to RunRequest, which checks the global MAP state, installs a timer object as the pending request
 * and sends it. A true result means only that the request is under way; its answer comes later
 * through HandOverMasEvent. m_commandMutex orders the sending of requests against MceEndRequests,
 * which sets m_closing and ends whatever is pending. MceInit comes first, as it brings both global
 * states to INIT and clears m_closing.
 */
#include "win_audio/bin/qev_audio_srv/map/map_mce_profile.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/debug_trace.h"
#include "platform/os/clock.h"
#include "platform/os/service_classes.h"
#include "win_audio/bin/qev_audio_srv/device/device_io_control_packet.h"
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"
#include "win_audio/bin/qev_audio_srv/host/profile_power.h"

// Trace texts below are matched by tools; keep them as they are.

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// The MAP profile value the SDP look-ups take.
constexpr uint16_t kMapProfileUuid = plat::service_class::kMessageAccessProfile;

ProfileHost* Service() { return ProfileHost::AcquireInstance(); }

bool InStates(int32_t state, std::initializer_list<int32_t> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// A text header whose value is `text` followed by one zero byte.
struct TextHeader {
  // The size is cast to 16 bits, so callers must bound the length first. MceSetFolder takes at
  // most 65535 bytes and drops one, so 65534 bytes of text plus the zero byte make 65535, which
  // still fits.
  TextHeader(const uint8_t* text, size_t length) : bytes(text, text + length) {
    bytes.push_back(0);
    // The header points into this object's own vector. It is filled after the push_back, which may
    // move the storage, and the object has to outlive the stack call that reads it; a copy's
    // header would still point at the source's bytes.
    header = {bytes.data(), static_cast<uint16_t>(bytes.size())};
  }
  std::vector<uint8_t> bytes;
  MAP_MCE_HEADER header{};
};

// A message handle of a status or get request: bytes 0 and 1 are its two
// parameters, the handle text follows.
constexpr uint32_t kHandleTextOffset = 2;

}  // namespace

MapMceProfile::MapMceProfile(const std::wstring& devicePath,
                             plat::devio::NotificationRecipient* notifyRecipient)
    : Profile(devicePath, notifyRecipient) {}

MapMceProfile::~MapMceProfile() = default;

// Names the notification server class only. The SDP look-ups in Initialize ask for the message
// access profile instead.
std::vector<Guid> MapMceProfile::GetProfileUUIDs() {
  return {Guid::FromShort(plat::service_class::kMessageNotificationServer)};
}

bool MapMceProfile::Initialized() const { return Profile::Initialized(); }

bool MapMceProfile::Initialize(Profile*) {
  static constexpr char kFn[] = "MapMceProfile::Initialize";
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!\n", kFn);
    return false;
  }
  if (!Profile::Initialize(kMessageAccessServerClass)) {
    DebugTrace(L2, CAT, "%s Profile failed to initialize\n", kFn);
    return false;
  }
  // The address is read only once the base class has initialized. What the look-ups return is
  // stored and traced but does not decide the result, so true does not prove that the remote
  // device offers a usable channel.
  const uint64_t address = GetRemoteAddress();
  m_rfcommChannel = static_cast<uint8_t>(service->SdpRfcommChannel(address, kMapProfileUuid));
  m_supportedFeatures = service->SdpSupportedFeatures(address, kMapProfileUuid);
  DebugTrace(L4, CAT, "RFCOMM Channel: %u, Supported Features: 0x%x\n",
             static_cast<uint32_t>(m_rfcommChannel), m_supportedFeatures);
  return true;
}

void MapMceProfile::Shutdown() {
  // The requests end with the profile.
  MceEndRequests();
  // The base class goes down last: by now MceEndRequests has joined the request threads, which
  // were given a pointer to this profile.
  Profile::Shutdown();
}

// Ends things in a fixed order: bar new requests, end the pending one, report a disconnect that
// has no request yet, wake its wait, then join. The mutex is held only for the flags, because a
// disconnect on its way out needs it in LeaveDisconnect.
void MapMceProfile::MceEndRequests() {
  bool disconnect_ends = false;
  {
    // A command under way has installed its request by then; any later one
    // sees the flag.
    std::lock_guard<std::mutex> command(m_commandMutex);
    // From here RunRequest refuses any kind not marked while_closing, until MceInit clears the
    // flag.
    m_closing = true;
    // True only for an application disconnect that has not yet made its own request. Setting
    // m_disconnectEnded at once keeps a second call from sending the end twice, and lets
    // LeaveDisconnect tell MceDisconnect that it was already reported. Once the disconnect request
    // is pending, m_disconnectUnderWay is false and EndUnanswered above deals with it instead.
    disconnect_ends = m_disconnectUnderWay && !m_disconnectEnded;
    if (disconnect_ends) m_disconnectEnded = true;
  }
  // The pending request ends with the answer it was already handed, if any;
  // else a disconnect as done and any other request unanswered.
  m_requests.EndCurrent([](QevMapTimerClass& timer) { timer.EndUnanswered(); });
  // A disconnect that is still switching the notifications off or waiting
  // for their link's end has what it asked for too: the link goes with the
  // profile. Its wait returns now.
  if (disconnect_ends) {
    if (ProfileHost* service = Service()) {
      SendEndAsTheProfileGoes(*service, GetRemoteAddress(), true);
    }
  }
  // Wakes WaitForDisconnectEvent, which tells this wake-up from a real link end by looking at
  // m_closing. The flag must therefore be set before the event.
  m_disconnectEvent.Set();
  // Every request's thread has ended on return, so the end each one sent is
  // on the queue before the caller delivers it and lets the device go.
  m_requests.JoinLeft();
}

void MapMceProfile::EventHandler(const Event* event) {
  static constexpr char kFn[] = "MapMceProfile::EventHandler";
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(L2, CAT, "%s Invalid event\n", kFn);
    return;
  }
  DebugTrace(L4, CAT, "%s Addr: 0x%llx, Maj: 0x%llx, Min: 0x%llx, Data: 0x%p (%llu)\n", kFn,
             static_cast<unsigned long long>(event->m_address),
             static_cast<unsigned long long>(event->m_major),
             static_cast<unsigned long long>(event->m_minor),
             static_cast<const void*>(event->m_pData),
             static_cast<unsigned long long>(event->m_length));
}

// The packet is only traced. This function owns it, so it is freed on return.
void MapMceProfile::DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) {
  TraceUnhandledDeviceIoControl("MapMceProfile::DeviceIoControlHandler", packet.get());
}

// ---- Life cycle -----------------------------------------------------------------------

bool MapMceProfile::MceInit() {
  static constexpr char kFn[] = "MapMceProfile::MceInit";
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid service object!\n", kFn);
    return false;
  }
  // Both global states must still be NOT_INIT, so a second MceInit without a reset in between is
  // refused before it touches the stack.
  if (service->MapMceState() != MAP_STATE_NOT_INIT) {
    DebugTrace(L2, CAT, "%s, Invalid MAS global state\n", kFn);
    return false;
  }
  if (service->MapMnsState() != MAP_NS_STATE_NOT_INIT) {
    DebugTrace(L2, CAT, "%s, Invalid MNS global state\n", kFn);
    return false;
  }
  // A profile that went through MceEndRequests would otherwise keep refusing commands. The flag is
  // cleared only after the state checks, so a refused MceInit does not reopen a closing profile.
  m_closing = false;
  const uint16_t status = BT_map_mce_init();
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BT_map_mce_init failed, Status: 0x%x\n", kFn, status);
    return false;
  }
  uint32_t result = service->MceTransitionState(MAP_STATE_INIT);
  if (result != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::MceTransitionState failed, Status: 0x%x\n", kFn,
               result);
    return false;
  }
  result = service->MnsTransitionState(MAP_NS_STATE_INIT);
  if (result != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::MnsTransitionState failed, Status: 0x%x\n", kFn,
               result);
    return false;
  }
  return true;
}

// Only the stack is shut down here; the global states that MceInit moved are left as they are.
bool MapMceProfile::MceShutdown() {
  const uint16_t status = BT_map_mce_shutdown();
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BT_map_mce_shutdown, Status: 0x%x\n", "MapMceProfile::MceShutdown",
               status);
  }
  return status == 0;
}

bool MapMceProfile::MceStart(uint32_t type, MAP_MCE_EVENT_NOTIFY_CB callback, uint8_t* handle) {
  static constexpr char kFn[] = "MapMceProfile::MceStart";
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid service object!\n", kFn);
    return false;
  }
  // Each service type is checked against its own state only. Another type matches neither check
  // and goes to the stack, whose status then decides.
  if (type == kMapAccessService && service->MapMceState() != MAP_STATE_INIT) {
    DebugTrace(L2, CAT, "%s, Invalid MAP global state\n", kFn);
    return false;
  }
  if (type == kMapNotificationService && service->MapMnsState() != MAP_NS_STATE_INIT) {
    DebugTrace(L2, CAT, "%s, Invalid MNS global state\n", kFn);
    return false;
  }
  const uint16_t status = BT_map_mce_start(type, callback, handle);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BT_map_mce_start, Status: 0x%x\n", kFn, status);
    return false;
  }
  return true;
}

bool MapMceProfile::MceStop(uint32_t type, uint8_t* handle) {
  static constexpr char kFn[] = "MapMceProfile::MceStop";
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid service object!\n", kFn);
    return false;
  }
  if (type == kMapAccessService) {
    // OPERATION and OPERATION_BUSY are left out on purpose: a service with a live link has to be
    // disconnected before it can be stopped.
    if (!InStates(service->MapMceState(),
                  {MAP_STATE_INIT, MAP_STATE_START, MAP_STATE_DISCONNECT})) {
      DebugTrace(L2, CAT, "%s, Invalid MAP global state\n", kFn);
      return false;
    }
  } else if (type == kMapNotificationService) {
    if (!InStates(service->MapMnsState(),
                  {MAP_NS_STATE_INIT, MAP_NS_STATE_START, MAP_NS_STATE_DISCONNECT})) {
      DebugTrace(L2, CAT, "%s, Invalid MNS global state\n", kFn);
      return false;
    }
  } else {
    // Unlike MceStart, an unknown type never reaches the stack here and counts as stopped.
    return true;
  }
  const uint16_t status = BT_map_mce_stop(type, handle);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BT_map_mce_stop, Status: 0x%x\n", kFn, status);
    return false;
  }
  return true;
}

// Gives the event callback that matches the service type, or null for any other type.
MAP_MCE_EVENT_NOTIFY_CB MapMceProfile::MceEventCallback(uint32_t type) {
  if (type == kMapAccessService) return &MapMasEventNotificationCallback;
  if (type == kMapNotificationService) return &MapMnsEventNotificationCallback;
  return nullptr;
}

// ---- Requests -------------------------------------------------------------------------

ProfileHost* MapMceProfile::ActiveService(const char* function) {
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!", function);
    return nullptr;
  }
  // A command reaches only the active message-access device.
  if (service->MapMceInstance().get() != static_cast<MapMceServiceProfile*>(this)) {
    DebugTrace(L2, CAT, "%s Invalid profile object!", function);
    return nullptr;
  }
  return service;
}

// busy says whether RunRequest itself moved the state to OPERATION_BUSY. Without that test a
// failed MceAbort, which runs with busy false, would reset the BUSY state that belongs to the
// request it tried to abort.
void MapMceProfile::LeaveBusy(ProfileHost& service, bool busy) {
  if (!busy) return;
  const uint32_t status = service.MceTransitionState(MAP_STATE_OPERATION);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::MceTransitionState failed, Status: 0x%x",
               "MapMceProfile", status);
  }
}

// Sends one request and returns without waiting for its answer. stack_call runs on the caller's
// thread before this returns, so commands may capture their locals by reference. It also runs with
// m_commandMutex held, which is not recursive, so it must not call another command or
// LeaveDisconnect. HandOverMasEvent does not take this mutex, so an early answer on another thread
// is not held up by the send.
bool MapMceProfile::RunRequest(const RequestKind& kind, uint8_t* handle,
                               const std::function<uint16_t(MapTimerContext&)>& stack_call) {
  ProfileHost* service = ActiveService(kind.function);
  if (service == nullptr) return false;
  if (handle == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid MAP request structure!\n", kind.function);
    return false;
  }
  std::lock_guard<std::mutex> command(m_commandMutex);
  if (m_closing && !kind.while_closing) {
    DebugTrace(L2, CAT, "%s, the profile goes: no request starts", kind.function);
    return false;
  }
  m_requests.JoinEnded();
  // The state is read under the mutex, so two commands cannot both see OPERATION and both go busy.
  const int32_t state = service->MapMceState();
  if (std::find(kind.states.begin(), kind.states.end(), state) == kind.states.end()) {
    DebugTrace(L2, CAT, "%s, Invalid MAP global state\n", kind.function);
    return false;
  }
  if (kind.busy) {
    // For example, MceGetMessage finds OPERATION and sets OPERATION_BUSY here. A second
    // MceGetMessage then fails the state check above, while MceAbort, which accepts only
    // OPERATION_BUSY, gets through.
    const uint32_t status = service->MceTransitionState(MAP_STATE_OPERATION_BUSY);
    if (status != 0) {
      DebugTrace(L2, CAT, "%s, QevAudioService::MceTransitionState failed, Status: 0x%x",
                 kind.function, status);
      return false;
    }
  }
  auto timer = std::make_shared<QevMapTimerClass>(this, service, kind.machine);
  MapTimerContext& context = *timer->Context();
  context.mas_handle = *handle;
  // Lets HandOverMasEvent pass a transport close indication on to this request for as long as it
  // waits for its answer.
  context.awaiting_response = 1;
  // m_closing can be true here only for a kind marked while_closing, such as MceTransportClose;
  // such a request is marked silent.
  context.silent = m_closing;
  // The request is pending before the stack is asked, as its answer may
  // come before the call returns; its thread starts after the request has
  // gone out.
  // An abort takes the aborted request's place and retires it.
  const std::shared_ptr<QevMapTimerClass> replaced = m_requests.Install(timer);
  const uint16_t status = stack_call(context);
  // The thread is started only if the stack accepted the request. Settle is then told the outcome
  // together with the request that was replaced, if there was one.
  const bool started = status == 0 && timer->Start();
  m_requests.Settle(timer, replaced, started);
  if (!started) {
    // A status of 0x0 in this trace means that the stack took the request but Start failed.
    DebugTrace(L2, CAT, "%s stack request failed, Status: 0x%x\n", kind.function, status);
    LeaveBusy(*service, kind.busy);
    return false;
  }
  return true;
}

// Offers a stack event to the pending request. False means that no request took it: none is
// pending, or the link closed after the request had its answer, or HandOver itself declined.
bool MapMceProfile::HandOverMasEvent(uint8_t event, uint16_t result, const void* data,
                                     uint16_t length) {
  // The local shared pointer keeps the request alive through HandOver even if another thread
  // retires or replaces it meanwhile.
  const std::shared_ptr<QevMapTimerClass> timer = m_requests.Current();
  if (!timer) return false;
  if (event == MAP_MCE_TRANSPORT_CLOSE_IND && timer->Context()->awaiting_response == 0) {
    return false;
  }
  return timer->HandOver(event, result, data, length);
}

void MapMceProfile::RequestEnded(QevMapTimerClass* timer) { m_requests.Ended(timer); }

// Opens the span in which MceEndRequests may complete an application disconnect by itself. It must
// be paired with LeaveDisconnect, or a later MceEndRequests would report the end of a disconnect
// that is long over.
void MapMceProfile::EnterDisconnect() {
  std::lock_guard<std::mutex> command(m_commandMutex);
  m_disconnectUnderWay = true;
  m_disconnectEnded = false;
}

// Reads and clears both flags in one locked step. True means that MceEndRequests has claimed this
// disconnect as done, so its caller must report success whatever its own steps gave.
bool MapMceProfile::LeaveDisconnect() {
  std::lock_guard<std::mutex> command(m_commandMutex);
  const bool ended = m_disconnectEnded;
  m_disconnectUnderWay = false;
  m_disconnectEnded = false;
  return ended;
}

bool MapMceProfile::WaitForNoPendingRequest(ProfileHost& service) {
  return m_requests.WaitForEmpty(
      std::chrono::milliseconds(plat::ScaledWaitMs(service.GetTimeout())));
}

// ---- Commands -------------------------------------------------------------------------

bool MapMceProfile::MceConnect(uint8_t* handle, const QevSdkMapConnectParams& params) {
  static constexpr char kFn[] = "MapMceProfile::MceConnect";
  if (params.address == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid MAP request structure!\n", kFn);
    return false;
  }
  std::array<uint8_t, 6> address{};
  for (size_t i = 0; i < address.size(); ++i) {
    // Lowest byte first: 0x112233445566 becomes 66 55 44 33 22 11, as i = 0 shifts by 0 and i = 5
    // by 40. Bits above the lower 48 are dropped.
    address[i] = static_cast<uint8_t>(*params.address >> (8 * i));
  }
  MAP_MCE_CONNECT_PARAMS connect{address.data(), params.maxPacketLength, params.channel};
  // The kind's fields are, in order, the name for traces, the allowed states, whether the request
  // makes the link busy, its state machine, and while_closing, which is given only where it is
  // true.
  return RunRequest({kFn, {MAP_STATE_START, MAP_STATE_DISCONNECT}, false, &MceConnectStateMachine},
                    handle, [&](MapTimerContext& c) {
                      // Set before the stack is called, since the answer may arrive during the
                      // call and has to find the event it is matched against.
                      c.expected_event = MAP_MCE_CONNECT_CNF;
                      return BT_map_mce_connect(handle, &connect);
                    });
}

// The one command here marked while_closing, so the link can still be closed once MceEndRequests
// has barred the others. It needs the OPERATION state; a busy link is refused.
bool MapMceProfile::MceTransportClose(uint8_t* handle) {
  static constexpr char kFn[] = "MapMceProfile::MceTransportClose";
  const bool ok =
      RunRequest({kFn, {MAP_STATE_OPERATION}, false, &MceTransportCloseStateMachine, true}, handle,
                 [&](MapTimerContext& c) {
                   c.expected_event = MAP_MCE_TRANSPORT_CLOSE_CNF;
                   return BT_map_mce_transport_close(handle);
                 });
  if (!ok) DebugTrace(L2, CAT, "MceTransportClose() returning false");
  return ok;
}

// sx 0 is the application's disconnect and any other value a suspend. Both first switch off a live
// notification link and wait for it to end. The application's then goes through RunRequest as a
// pending request; the suspend calls the stack directly and its end is seen through
// m_suspendCloseEnded. No return may be added between EnterDisconnect and LeaveDisconnect.
bool MapMceProfile::MceDisconnect(uint8_t* handle, uint32_t sx) {
  static constexpr char kFn[] = "MapMceProfile::MceDisconnect";
  ProfileHost* service = ActiveService(kFn);
  if (service != nullptr && m_closing) {
    // The profile goes and takes its link down itself: nothing is left to
    // send or to wait for.
    DebugTrace(L2, CAT, "%s, the profile goes: its link goes with it", kFn);
    DebugTrace(L4, CAT, "%s, returning %s", kFn, "true");
    return true;
  }
  // The application's disconnect: until its request is pending, the
  // profile's going ends it as done.
  const bool application = service != nullptr && sx == 0;
  if (application) EnterDisconnect();
  bool result = false;
  if (service != nullptr) {
    result = true;
    if (InStates(service->MapMnsState(), {MAP_NS_STATE_OPERATION, MAP_NS_STATE_OPERATION_BUSY})) {
      // Turning the notifications off is what makes the phone close the notification link, which
      // the next step waits for. The silent mode marks this registration as a step of the
      // disconnect, not a command of its own.
      if (!Register(handle, 0, RegistrationMode::kSilent)) {
        DebugTrace(L2, CAT, "MceMnsServerRegistration failed");
        result = false;
      } else if (!WaitForDisconnectEvent()) {
        DebugTrace(L2, CAT, "WaitForDisconnectEvent failed");
        result = false;
      } else if (!WaitForNoPendingRequest(*service)) {
        // The phone may close the notification link before it answers the
        // registration: the session takes no other request until it has.
        DebugTrace(L2, CAT, "%s, the notification registration did not end", kFn);
        result = false;
      }
    }
  }
  if (result && sx != 0) {
    DebugTrace(L4, CAT, "%s, Performing Sx MAP MCE disconnect", kFn);
    // A suspend also takes down a link in the middle of a request (BUSY).
    // The session cannot be ended in order while a request is in flight: its
    // transport is closed under it, and the request ends with the link
    // instead of at its time-out.
    const int32_t state = service->MapMceState();
    // The link's end may be reported before the stack call returns.
    if (state == MAP_STATE_OPERATION_BUSY || state == MAP_STATE_OPERATION) {
      // Has to come before the stack call: a reset after it could wipe out the signal from
      // MasLinkEnded, and ResumeAfterPower would then wait for an end that has already happened.
      m_suspendCloseEnded.Reset();
    }
    if (state == MAP_STATE_OPERATION_BUSY) {
      const uint16_t stack = BT_map_mce_transport_close(handle);
      if (stack != 0) {
        DebugTrace(L2, CAT, "%s, BT_map_mce_transport_close failed, Status: 0x%x", kFn, stack);
      }
      result = stack == 0;
    } else if (state != MAP_STATE_OPERATION) {
      DebugTrace(L2, CAT, "%s, Invalid MAP global state\n", kFn);
      result = false;
    } else {
      // The state moves before the stack is asked. A failed transition is only traced, and the
      // link is still taken down; the stack's status alone decides the result.
      const uint32_t status = service->MceTransitionState(MAP_STATE_DISCONNECT);
      if (status != 0) {
        DebugTrace(L2, CAT, "%s, QevAudioService::MceTransitionState failed, Status: 0x%x", kFn,
                   status);
      }
      const uint16_t stack = BT_map_mce_disconnect(handle);
      if (stack != 0) {
        DebugTrace(L2, CAT, "%s, BT_map_mce_disconnect failed, Status: 0x%x", kFn, stack);
      }
      result = stack == 0;
    }
    // Nothing was started that would end the link, so the event is set again to keep
    // ResumeAfterPower from waiting for it.
    if (!result) m_suspendCloseEnded.Set();
  } else if (result) {
    DebugTrace(L4, CAT, "%s, Performing S0 MAP MCE disconnect", kFn);
    // The stack call clears m_disconnectUnderWay under the mutex RunRequest holds, after the
    // request is installed. MceEndRequests therefore finds either the flag still set or a pending
    // request, never both and never a gap between them.
    result = RunRequest({kFn, {MAP_STATE_OPERATION}, false, &MceDisconnectStateMachine}, handle,
                        [&](MapTimerContext& c) {
                          // The request is pending from here on: the
                          // profile's going ends it, not its way there.
                          m_disconnectUnderWay = false;
                          // The disconnect counts as answered when the transport's close is
                          // confirmed, the same event MceTransportClose waits for.
                          c.expected_event = MAP_MCE_TRANSPORT_CLOSE_CNF;
                          return BT_map_mce_disconnect(handle);
                        });
  }
  // Example: the profile goes while this thread waits for the notification link. The wait returns
  // false, result is false and no request is made, but MceEndRequests has already sent the end, so
  // LeaveDisconnect gives true and the caller gets success.
  if (application && LeaveDisconnect()) {
    DebugTrace(L4, CAT, "%s, the profile went: the disconnect is complete", kFn);
    result = true;
  }
  DebugTrace(L4, CAT, "%s, returning %s", kFn, result ? "true" : "false");
  return result;
}

bool MapMceProfile::MceSetFolder(uint8_t* handle, const uint8_t* data, uint32_t length) {
  static constexpr char kFn[] = "MapMceProfile::MceSetFolder";
  // A length of 1 is valid: the mode alone, with a name that holds just the zero byte. With a mode
  // byte and "inbox" the length is 6 and the name header carries 6 bytes, the text plus its zero.
  if (data == nullptr || length == 0 || length > UINT16_MAX) {
    DebugTrace(L2, CAT, "%s: memcpy_s failed, Result: 0x%x\n", kFn, 0x16u);
    return false;
  }
  // Byte 0 is the SETPATH mode; the folder name follows.
  TextHeader name(data + 1, length - 1);
  // The precision stops the trace at the end of the data, which need not be zero-terminated.
  DebugTrace(L4, CAT, "%s:namevar.value: %.*s, \n", kFn, static_cast<int>(length - 1),
             reinterpret_cast<const char*>(data + 1));
  MAP_MCE_APPL_PARAMS params{};
  MAP_MCE_REQUEST request{&name.header, nullptr, &params, data[0]};
  const bool ok =
      RunRequest({kFn, {MAP_STATE_OPERATION}, false, &MceSetFolderStateMachine}, handle,
                 [&](MapTimerContext& c) {
                   c.expected_event = MAP_MCE_SET_FOLDER_CNF;
                   const uint16_t status = BT_map_mce_set_folder(handle, &request);
                   if (status != 0) {
                     DebugTrace(L2, CAT, "%s BT_map_mce_set_folder, Status: 0x%x\n", kFn, status);
                   }
                   return status;
                 });
  return ok;
}

bool MapMceProfile::MceMnsServerRegistration(uint8_t* handle, uint32_t on) {
  // Only off (0) and on (1) are values of the request.
  if (on > 1) {
    DebugTrace(L2, CAT, "%s, Invalid MAP request structure!\n",
               "MapMceProfile::MceMnsServerRegistration");
    return false;
  }
  return Register(handle, on, RegistrationMode::kExplicit);
}

// Marks the registration as automatic, so its state machine can tell it from one the application
// asked for.
bool MapMceProfile::MceRegisterAfterConnect(uint8_t* handle) {
  return Register(handle, 1, RegistrationMode::kAfterConnect);
}

bool MapMceProfile::Register(uint8_t* handle, uint32_t on, RegistrationMode mode) {
  static constexpr char kFn[] = "MapMceProfile::MceMnsServerRegistration";
  ProfileHost* service = ActiveService(kFn);
  if (service == nullptr) return false;
  // Adds both state values to the trace for a switch-on that cannot succeed. It passes when either
  // condition holds, but RunRequest still insists on OPERATION for the message access state.
  if (on == 1 && service->MapMceState() != MAP_STATE_OPERATION &&
      !InStates(service->MapMnsState(), {MAP_NS_STATE_START, MAP_NS_STATE_DISCONNECT})) {
    DebugTrace(L2, CAT, "%s, Invalid MNS global state\n", kFn);
    DebugTrace(L2, CAT, "%s, MAS state: %u\n", kFn, static_cast<uint32_t>(service->MapMceState()));
    DebugTrace(L2, CAT, "%s, MNS state: %u\n", kFn, static_cast<uint32_t>(service->MapMnsState()));
    return false;
  }
  MAP_MCE_APPL_PARAMS params{};
  params.NotificationStatus = static_cast<uint8_t>(on);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_NOTIFICATION_STATUS);
  MAP_MCE_HEADER no_name{nullptr, 0};
  MAP_MCE_REQUEST request{&no_name, nullptr, &params, 0};
  // One request at a time: a registration waits for a busy link to end.
  return RunRequest({kFn, {MAP_STATE_OPERATION}, false, &MceMnsServerRegistrationStateMachine},
                    handle, [&](MapTimerContext& c) {
                      c.expected_event = MAP_MCE_SET_NTF_REGISTRATION_CNF;
                      c.automatic = mode == RegistrationMode::kAfterConnect;
                      // Replaces the value RunRequest took from m_closing. Nothing is lost, as a
                      // registration is not marked while_closing and so gets here only when that
                      // was false.
                      c.silent = mode == RegistrationMode::kSilent;
                      const uint16_t status = BT_map_mce_set_ntf_registration(handle, &request);
                      if (status != 0) {
                        DebugTrace(L2, CAT, "%s BT_map_mce_set_ntf_registration, Status: 0x%x\n",
                                   kFn, status);
                      }
                      return status;
                    });
}

bool MapMceProfile::MceUpdateInbox(uint8_t* handle) {
  static constexpr char kFn[] = "MapMceProfile::MceUpdateInbox";
  // The true makes the link busy while the inbox is updated, so further requests are refused and
  // MceAbort becomes possible.
  const bool ok = RunRequest({kFn, {MAP_STATE_OPERATION}, true, &MceUpdateInboxStateMachine},
                             handle, [&](MapTimerContext& c) {
                               c.expected_event = MAP_MCE_UPDATE_INBOX_CNF;
                               return BT_map_mce_update_inbox(handle);
                             });
  DebugTrace(ok ? L4 : L2, CAT,
             ok ? "MceUpdateFolder() returning True" : "MceUpdateFolder() returning false");
  return ok;
}

bool MapMceProfile::MceGetMessageList(uint8_t* handle) {
  static constexpr char kFn[] = "MapMceProfile::MceGetMessageList";
  // A name header with null data and length 0, and no parameter tag set: the request names no
  // folder and no filter.
  MAP_MCE_HEADER name{nullptr, 0};
  MAP_MCE_APPL_PARAMS params{};
  MAP_MCE_REQUEST request{&name, nullptr, &params, 0};
  return RunRequest({kFn, {MAP_STATE_OPERATION}, true, &MceGetMessageListStateMachine}, handle,
                    [&](MapTimerContext& c) {
                      c.expected_event = MAP_MCE_GET_MESSAGES_LISTING_CNF;
                      const uint16_t status = BT_map_mce_get_messages_listing(handle, &request);
                      if (status != 0) {
                        DebugTrace(L2, CAT, "%s BT_map_mce_get_messages_listing, Status: 0x%x\n",
                                   kFn, status);
                      }
                      return status;
                    });
}

bool MapMceProfile::MceGetFolderListing(uint8_t* handle) {
  static constexpr char kFn[] = "MapMceProfile::MceGetFolderListing";
  MAP_MCE_APPL_PARAMS params{};
  // No name header is passed at all here, unlike the empty one in MceGetMessageList.
  MAP_MCE_REQUEST request{nullptr, nullptr, &params, 0};
  return RunRequest({kFn, {MAP_STATE_OPERATION}, true, &MceGetFolderListingStateMachine}, handle,
                    [&](MapTimerContext& c) {
                      c.expected_event = MAP_MCE_GET_FOLDER_LISTING_CNF;
                      return BT_map_mce_get_folder_listing(handle, &request);
                    });
}

bool MapMceProfile::MceSetMessageStatus(uint8_t* handle, const uint8_t* data, uint32_t length) {
  static constexpr char kFn[] = "MapMceProfile::MceSetMessageStatus";
  // At least 3 bytes are needed, two parameters and one character of the handle. For the bytes 0,
  // 1, '2', '0' the indicator is 0, the value is 1 and the name is "20" plus its zero byte, 3
  // bytes in all.
  if (data == nullptr || length <= kHandleTextOffset || length > UINT16_MAX) {
    DebugTrace(L2, CAT, "%s, Invalid MAP header structure!\n", kFn);
    return false;
  }
  TextHeader name(data + kHandleTextOffset, length - kHandleTextOffset);
  MAP_MCE_APPL_PARAMS params{};
  params.StatusIndicator = data[0];
  params.StatusValue = data[1];
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_STATUS_INDICATOR);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_STATUS_VALUE);
  DebugTrace(L4, CAT, "%s:applParam->status_indicator: %d, \n", kFn,
             static_cast<int>(params.StatusIndicator));
  DebugTrace(L4, CAT, "%s:applParam->status_value: %d, \n", kFn,
             static_cast<int>(params.StatusValue));
  MAP_MCE_REQUEST request{&name.header, nullptr, &params, 0};
  // This kind does not make the link busy, so MceAbort, which needs OPERATION_BUSY, cannot be used
  // on it.
  return RunRequest({kFn, {MAP_STATE_OPERATION}, false, &MceSetMessageStatusStateMachine}, handle,
                    [&](MapTimerContext& c) {
                      c.expected_event = MAP_MCE_SET_MESSAGE_STATUS_CNF;
                      const uint16_t status = BT_map_mce_set_message_status(handle, &request);
                      if (status != 0) {
                        DebugTrace(L2, CAT, "%s BT_map_mce_set_message_status, Status: 0x%x\n", kFn,
                                   status);
                      }
                      return status;
                    });
}

bool MapMceProfile::MceGetMessage(uint8_t* handle, const uint8_t* data, uint32_t length) {
  static constexpr char kFn[] = "MapMceProfile::MceGetMessage";
  if (data == nullptr || length <= kHandleTextOffset || length > UINT16_MAX) {
    DebugTrace(L2, CAT, "%s, Invalid MAP header structure!\n", kFn);
    return false;
  }
  // The two parameter bytes are printed raw ahead of the handle text, and a zero among them ends
  // the printed text early.
  DebugTrace(L4, CAT, "%s: getInfoData received is: %.*s", kFn, static_cast<int>(length),
             reinterpret_cast<const char*>(data));
  TextHeader name(data + kHandleTextOffset, length - kHandleTextOffset);
  MAP_MCE_APPL_PARAMS params{};
  params.Attachment = data[0];
  params.Charset = data[1];
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_ATTACHMENT);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_CHARSET);
  DebugTrace(L4, CAT, "%s: applParam->attachment is set to: %d", kFn,
             static_cast<int>(params.Attachment));
  DebugTrace(L4, CAT, "%s: applParam->charset is set to: %d", kFn,
             static_cast<int>(params.Charset));
  MAP_MCE_REQUEST request{&name.header, nullptr, &params, 0};
  return RunRequest({kFn, {MAP_STATE_OPERATION}, true, &MceGetMessageStateMachine}, handle,
                    [&](MapTimerContext& c) {
                      c.expected_event = MAP_MCE_GET_MESSAGE_CNF;
                      const uint16_t status = BT_map_mce_get_message(handle, &request);
                      if (status != 0) {
                        DebugTrace(L2, CAT, "%s BT_map_mce_get_message, Status: 0x%x\n", kFn,
                                   status);
                      }
                      return status;
                    });
}

bool MapMceProfile::McePushMessage(uint8_t* handle, const uint8_t* data, uint32_t length) {
  static constexpr char kFn[] = "MapMceProfile::McePushMessage";
  // The body's length field is 16 bits and counts the closing zero byte: a
  // message that cannot be carried whole is refused, never cut.
  if (data == nullptr || length == 0 || length >= UINT16_MAX) {
    DebugTrace(L2, CAT, "%s, Invalid MAP header structure!\n", kFn);
    return false;
  }
  MAP_MCE_HEADER name{nullptr, 0};
  MAP_MCE_APPL_PARAMS params{};
  params.Transparent = 0;
  params.Retry = 0;
  params.Charset = 1;
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_TRANSPARENT);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_RETRY);
  MAP_MCE_SET_APPL_PARAM(&params, MAP_MCE_TAG_CHARSET);
  return RunRequest(
      {kFn, {MAP_STATE_OPERATION}, true, &McePushMessageStateMachine}, handle,
      [&](MapTimerContext& c) {
        c.expected_event = MAP_MCE_PUSH_MESSAGE_CNF;
        // The body is copied into the request's context, not a local, so it stays in place after
        // this command returns. push_sent below records beside it how much the stack took in this
        // first call.
        c.push_body.assign(data, data + length);
        c.push_body.push_back(0);
        MAP_MCE_HEADER body{c.push_body.data(), static_cast<uint16_t>(c.push_body.size())};
        MAP_MCE_REQUEST request{&name, &body, &params, 0};
        uint16_t sent = 0;
        const uint16_t status = BT_map_mce_push_message(handle, &request, 0, &sent);
        c.push_sent = sent;
        return status;
      });
}

bool MapMceProfile::MceAbort(uint8_t* handle) {
  static constexpr char kFn[] = "MapMceProfile::MceAbort";
  uint8_t aborted = 0;
  // Read before RunRequest, because Install makes the abort itself the current request. It stays 0
  // if nothing is pending.
  if (const auto pending = m_requests.Current()) aborted = pending->Context()->expected_event;
  uint16_t status = 0;
  const bool ok = RunRequest({kFn, {MAP_STATE_OPERATION_BUSY}, false, &MceAbortStateMachine},
                             handle, [&](MapTimerContext& c) {
                               c.expected_event = MAP_MCE_ABORT_CNF;
                               c.aborted_event = aborted;
                               status = BT_map_mce_abort(handle);
                               return status;
                             });
  // status keeps its initial 0 when RunRequest refuses before reaching the stack, so 0x0 here
  // means success only together with the next trace.
  DebugTrace(L4, CAT, "%s, ****** BT_map_mce_abort Status is: 0x%x", kFn, status);
  DebugTrace(ok ? L4 : L2, CAT, ok ? "MceAbort() returning True" : "MceAbort() returning false");
  return ok;
}

// ---- Notification server ----------------------------------------------------------------

bool MapMceProfile::MceNsSendResponse(uint8_t* handle, uint8_t event, uint8_t response_code,
                                      void*) {
  static constexpr char kFn[] = "MapMceProfile::MceNsSendResponse";
  DebugTrace(L4, CAT, "%s, Sending response to remote MAP MSE\n", kFn);
  // Goes straight to the stack, with no state check, mutex or pending request, so the phone can be
  // answered while a command of ours is still waiting.
  const uint16_t status = BT_map_mce_send_response(handle, event, response_code);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BT_map_mce_ns_send_response, Status: 0x%x\n", kFn, status);
  }
  return status == 0;
}

// Reports the notification link's end to a disconnect that waits in WaitForDisconnectEvent.
bool MapMceProfile::SignalDisconnectEvent() {
  m_disconnectEvent.Set();
  return true;
}

bool MapMceProfile::WaitForDisconnectEvent() {
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!\n", "MapMceProfile::WaitForDisconnectEvent");
    return false;
  }
  // When the profile is already going there is no point in waiting; the check below then turns
  // this into a failure.
  const uint32_t status = m_closing
                              ? plat::WAIT_OBJECT_0
                              : m_disconnectEvent.Wait(plat::ScaledWaitMs(service->GetTimeout()));
  // Checked again after the wait, since MceEndRequests sets the same event. The false returned
  // here stops MceDisconnect from sending anything more, and LeaveDisconnect then makes its result
  // true.
  if (m_closing) {
    DebugTrace(L2, CAT, "Wait on disconnect event ended: the profile goes");
    m_disconnectEvent.Set();  // for another wait of the same kind
    return false;
  }
  if (status == plat::WAIT_OBJECT_0) {
    DebugTrace(L4, CAT, "Wait on disconnect event successful.");
    return true;
  }
  DebugTrace(L2, CAT, "Wait on disconnect event failed, Status: 0x%x\n", status);
  return false;
}

// ---- Registration -----------------------------------------------------------------------

void RegisterMapMceProfileClass() {
  // Gives the device manager the functions that take a profile through its life: create,
  // initialize, attach to the service, and detach. They receive the base type, so initialize and
  // attach cast down and fail if the profile is of another class.
  _QevPnPManager::ProfileClass cls;
  cls.create = [](const std::wstring& path, plat::devio::NotificationRecipient* recipient) {
    return std::static_pointer_cast<Profile>(std::make_shared<MapMceProfile>(path, recipient));
  };
  cls.initialize = [](Profile& profile) {
    auto* map = dynamic_cast<MapMceProfile*>(&profile);
    return map != nullptr && map->Initialize(&profile);
  };
  cls.attach = [](Profile& profile) -> uint32_t {
    auto* map = dynamic_cast<MapMceProfile*>(&profile);
    ProfileHost* service = ProfileHost::AcquireInstance();
    // 0x80004005 is E_FAIL, the general failure HRESULT.
    if (map == nullptr || service == nullptr) return 0x80004005;
    uint8_t mas = 0;
    uint8_t mns = 0;
    const uint32_t status = service->MapMceInitialize(&profile, &mas, &mns);
    // The handles go through locals and are stored only on success, so a failed attach leaves the
    // profile's own handles unchanged.
    if (status == 0) {
      map->SetMasHandle(mas);
      map->SetMnsHandle(mns);
    }
    return status;
  };
  cls.detach = [](Profile& profile) -> uint32_t {
    ProfileHost* service = ProfileHost::AcquireInstance();
    if (service == nullptr) return 0x80004005;
    return service->MapMceUninitialize(&profile);
  };
  _QevPnPManager::RegisterProfileClass(kPnPKindMapMce, std::move(cls));
}

bool MapMceProfile::SuspendForPower(PowerStates& states) {
  return SuspendMessageAccess(*this, GetRemoteAddress(), states);
}

// Lets a resume that waits in ResumeAfterPower go on. It must be called when the message access
// link ends, as the suspend path of MceDisconnect has no pending request to report that.
void MapMceProfile::MasLinkEnded() { m_suspendCloseEnded.Set(); }

bool MapMceProfile::ResumeAfterPower(PowerStates& states, const SavedPowerStates& saved) {
  // A resume that comes while the suspend's disconnect is still taking the
  // link down would find it connected and leave it, and the link would end
  // for good afterwards: it waits for that end, so that the link is brought
  // back once it is down.
  WaitForSuspendsDisconnect(m_suspendCloseEnded, Service(), "MapMceProfile::ResumeAfterPower",
                            "MAP MCE");
  return ResumeMessageAccess(*this, GetRemoteAddress(), states, saved);
}
