/*
 * Runs the hands-free side of a phone connection, turning application commands into calls on the
 * HFP unit and leading the unit's events back to whoever waits for them. Commands that expect an
 * answer go through RunRequest, which installs a timer object with a state machine before it calls
 * the unit; DeliverUnitEvent later hands events to that object or sends them up as unsolicited.
 * The global HFP state lives in the ProfileHost, m_commandMutex lets one request start at a time,
 * and m_mutex guards the call values. HfInit must precede HfStart, and HfStart the first
 * HfConnect.
 */
#include "win_audio/bin/qev_audio_srv/hfp/hfp_hf_profile.h"

#include <cstring>
#include <string>

#include "common/debug_trace.h"
#include "common/qev_sdk_wire.h"
#include "platform/os/clock.h"
#include "platform/os/service_classes.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "win_audio/bin/qev_audio_srv/device/device_io_control_packet.h"
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_encode.h"
#include "win_audio/bin/qev_audio_srv/hfp/qev_sco_mgr_timer.h"
#include "win_audio/bin/qev_audio_srv/host/profile_host.h"
#include "win_audio/bin/qev_audio_srv/host/profile_power.h"

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

// The unit's error for a second outstanding command, and for a unit that is
// initialised already (it has no shutdown: a later profile reuses it).
constexpr uint16_t kUnitAlreadyInitialized = HFP_UNIT_ERR_INVALID_STATE;

// The result can be null. Code that dereferences it unchecked does so after CheckState or
// RunRequest has already found a service.
ProfileHost* Service() { return ProfileHost::AcquireInstance(); }

// The address as the stack takes it: 6 bytes, least significant first.
std::array<uint8_t, 6> AddressBytes(uint64_t address) {
  std::array<uint8_t, 6> bytes{};
  // Byte i takes bits 8*i to 8*i+7, so 0x010203 becomes 03 02 01 00 00 00. The top 16 bits of the
  // 64-bit value are dropped.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(address >> (8 * i));
  return bytes;
}

}  // namespace

_HfpHfProfile::_HfpHfProfile(const std::wstring& devicePath,
                             plat::devio::NotificationRecipient* notifyRecipient)
    : Profile(devicePath, notifyRecipient) {}

_HfpHfProfile::~_HfpHfProfile() = default;

std::vector<Guid> _HfpHfProfile::GetProfileUUIDs() {
  return {Guid::FromShort(plat::service_class::kHandsFree)};
}

bool _HfpHfProfile::Initialized() const { return Profile::Initialized(); }

// Stops at the first step that fails: the host, the base profile, then the SCO manager. The
// Profile argument is not used.
bool _HfpHfProfile::Initialize(Profile*) {
  static constexpr char kFn[] = "_HfpHfProfile::Initialize";
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid audio service object!\n", kFn);
    return false;
  }
  if (!Profile::Initialize(kHfpAudioGatewayClass)) {
    DebugTrace(L2, CAT, "%s Profile failed to initialize\n", kFn);
    return false;
  }
  const uint64_t address = GetRemoteAddress();
  // RFCOMM server channels run from 1 to 30, so a byte holds every valid one; the features are cut
  // to 16 bits in the same way.
  m_agChannel =
      static_cast<uint8_t>(service->SdpRfcommChannel(address, plat::service_class::kHandsFree));
  m_agFeatures = static_cast<uint16_t>(
      service->SdpSupportedFeatures(address, plat::service_class::kHandsFree));
  DebugTrace(L4, CAT, "AG RFCOMM Channel: %u, Supported Features: 0x%x\n",
             static_cast<uint32_t>(m_agChannel), static_cast<uint32_t>(m_agFeatures));
  // The SCO manager is registered under the device path, and Shutdown and the detach hook use the
  // same path to remove it.
  const uint32_t result =
      service->ScoManagerInitialize(GetDevicePath(), service->GetTimeout(), this);
  if (result != 0) {
    DebugTrace(L2, CAT, "%s ScoManagerInitialize failed, Result: 0x%x", kFn, result);
    return false;
  }
  return true;
}

void _HfpHfProfile::Shutdown() {
  static constexpr char kFn[] = "_HfpHfProfile::Shutdown";
  if (ProfileHost* service = Service()) {
    const uint32_t result = service->ScoManagerUninitialize(GetDevicePath());
    // A failure here is traced and the shutdown goes on, because the request threads still have to
    // end before the base profile shuts down.
    if (result != 0)
      DebugTrace(L2, CAT, "%s ScoManagerUninitialize failed, Result: 0x%x", kFn, result);
  }
  // The requests end with the profile.
  HfEndRequests();
  m_requests.JoinLeft();
  Profile::Shutdown();
}

// The order matters. The closing flag comes first so that no new request can slip in, then the
// current request is ended, then a waiting connect is woken, and the join comes last. From here on
// RunRequest refuses every command until HfInit clears the flag.
void _HfpHfProfile::HfEndRequests() {
  {
    // A command under way has installed its request by then; any later one
    // sees the flag.
    std::lock_guard<std::mutex> command(m_commandMutex);
    m_closing = true;
  }
  // The outstanding request ends with the answer it was already handed, if
  // any, else unanswered.
  m_requests.EndCurrent([](QevHfpTimerClass& timer) { timer.EndUnanswered(); });
  // A connect waiting for the link or a follow-up query returns now.
  m_connectEvent.Set();
  // Every request's thread has ended on return, so the end each one sent is
  // on the queue before the caller delivers it and lets the device go.
  m_requests.JoinLeft();
}

// Events of this kind are checked and traced, with no further effect; the unit's own events arrive
// through DeliverUnitEvent.
void _HfpHfProfile::EventHandler(const Event* event) {
  static constexpr char kFn[] = "_HfpHfProfile::EventHandler";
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

// The packet is owned here and is destroyed on return, after it has been traced.
void _HfpHfProfile::DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) {
  TraceUnhandledDeviceIoControl("_HfpHfProfile::DeviceIoControlHandler", packet.get());
}

// ---- Life cycle ---------------------------------------------------------------------

bool _HfpHfProfile::CheckState(const char* function, std::initializer_list<int32_t> allowed) {
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!\n", function);
    return false;
  }
  // The state is read once, so all comparisons use the same value. The answer describes that
  // moment: nothing here keeps the state from moving on after the return.
  const int32_t state = service->HfpHfState();
  for (int32_t s : allowed) {
    if (s == state) return true;
  }
  DebugTrace(L2, CAT, "%s, Invalid HFP global state\n", function);
  return false;
}

bool _HfpHfProfile::HfInit() {
  static constexpr char kFn[] = "_HfpHfProfile::HfInit";
  if (!CheckState(kFn, {HFP_STATE_NOT_INIT})) return false;
  // HfEndRequests may have left the flag set, and RunRequest would then refuse every command of
  // the new session.
  m_closing = false;
  const uint16_t status = BT_hfp_unit_init(&HfpUnitEventNotificationCallback);
  // The unit has no shutdown: for a later phone it is initialised already,
  // with this same callback.
  if (status != 0 && status != kUnitAlreadyInitialized) {
    DebugTrace(L2, CAT, "%s BT_hfp_unit_init failed, Status: 0x%x\n", kFn,
               static_cast<uint32_t>(status));
    return false;
  }
  // The global state moves only after the unit has accepted the callback, so a failed init leaves
  // it at HFP_STATE_NOT_INIT and HfInit can be tried again.
  const uint32_t result = Service()->HfTransitionState(HFP_STATE_INIT);
  if (result != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::HfTransitionState failed, Status: 0x%x", kFn, result);
    return false;
  }
  return true;
}

bool _HfpHfProfile::HfStart(const std::string& features, const std::string& codecs,
                            uint8_t channel) {
  static constexpr char kFn[] = "_HfpHfProfile::HfStart";
  if (!CheckState(kFn, {HFP_STATE_INIT})) return false;
  HFP_UNIT_START_PARAMS params{};
  // The parameters point into the caller's strings, which therefore have to stay alive and
  // unchanged across BT_hfp_unit_start.
  params.supported_features = features.c_str();
  // At most four characters of the feature text are announced: "502" gives a length of 3, while a
  // text of six characters would give 4.
  params.supported_features_len = static_cast<uint16_t>(std::min<size_t>(features.size(), 4));
  params.codec_list = codecs.c_str();
  params.codec_list_len = static_cast<uint16_t>(codecs.size());
  params.rfcomm_server_channel = channel;
  const uint16_t status = BT_hfp_unit_start(&params);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s BT_hfp_unit_start, Status: 0x%x\n", kFn, static_cast<uint32_t>(status));
    return false;
  }
  const uint32_t result = Service()->HfTransitionState(HFP_STATE_START);
  if (result != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::HfTransitionState failed, Status: 0x%x", kFn, result);
    return false;
  }
  return true;
}

bool _HfpHfProfile::HfStop() {
  static constexpr char kFn[] = "_HfpHfProfile::HfStop";
  if (!CheckState(kFn, {HFP_STATE_INIT, HFP_STATE_START, HFP_STATE_DISCONNECT})) return false;
  // Three answers count as stopped: 0, a stop that is still closing its link, and an invalid-state
  // error while the global state is HFP_STATE_INIT, where HfStart has not brought the unit up. The
  // same error in HFP_STATE_START is a failure.
  const uint16_t status = BT_hfp_unit_stop();
  // A stop that has a link to close finishes with HFP_UNIT_STOP_CNF.
  if (status != 0 && status != HFP_UNIT_ERR_STOP_PENDING &&
      !(status == HFP_UNIT_ERR_INVALID_STATE && Service()->HfpHfState() == HFP_STATE_INIT)) {
    DebugTrace(L2, CAT, "%s BT_hfp_unit_stop, Status: 0x%x\n", kFn, static_cast<uint32_t>(status));
    return false;
  }
  // This does not wait for a pending stop to finish. HFP_STATE_NOT_INIT is the one state from
  // which HfInit can run again.
  const uint32_t result = Service()->HfTransitionState(HFP_STATE_NOT_INIT);
  if (result != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::HfTransitionState failed, Status: 0x%x", kFn, result);
    return false;
  }
  return true;
}

// The reference is weak, so this profile does not keep the channel alive; HfScoInterface has to
// lock it for each write.
void _HfpHfProfile::SetScoManager(std::weak_ptr<QevScoManagerChannel> manager) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scoManager = std::move(manager);
}

// Blocks the thread that runs HfConnect until SignalConnectEvent or HfEndRequests sets the event,
// or the time runs out. One connect can wait here three times: for the link, for the indicator
// query and for the response-and-hold query.
bool _HfpHfProfile::WaitForConnectEvent() {
  ProfileHost* service = Service();
  const uint32_t timeout = service != nullptr ? service->GetTimeout() : kDefaultRequestTimeoutMs;
  const uint32_t status = m_connectEvent.Wait(plat::ScaledWaitMs(timeout));
  // This is tested before the wait's status because HfEndRequests sets the same event to wake the
  // waiter; a successful wait alone would look like an answer from the phone.
  if (m_closing) {
    DebugTrace(L2, CAT, "Wait on connect event ended: the profile goes");
    m_connectEvent.Set();  // for the next wait of the same connect
    return false;
  }
  if (status == plat::WAIT_OBJECT_0) {
    DebugTrace(L4, CAT, "Wait on connect event successful.");
    return true;
  }
  DebugTrace(L2, CAT, "Wait on connect event failed, Status: 0x%x\n", status);
  return false;
}

bool _HfpHfProfile::SignalConnectEvent() {
  m_connectEvent.Set();
  return true;
}

// ---- Requests -----------------------------------------------------------------------

template <typename UnitCall>
bool _HfpHfProfile::RunRequest(const char* function, uint32_t request_code, uint8_t first_state,
                               HfpStateMachine machine, uint32_t handle, UnitCall unit_call) {
  // True means that the command has gone out and its timer is running, not that the phone has
  // agreed. The phone's answer comes later through DeliverUnitEvent and drives the given state
  // machine from first_state.
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!\n", function);
    return false;
  }
  // The unit is shared by successive profiles, so a profile that is not the host's current
  // hands-free instance must not send commands through it.
  if (service->HfpHfInstance().get() != this) {
    DebugTrace(L2, CAT, "%s, Invalid profile object!\n", function);
    return false;
  }
  // Held until the function returns. It keeps the two readings of the unit's last request and the
  // swap of the current request from mixing with another command, and it makes HfEndRequests wait
  // for a command under way.
  std::lock_guard<std::mutex> command(m_commandMutex);
  if (m_closing) {
    DebugTrace(L2, CAT, "%s, the profile goes: no new request", function);
    return false;
  }
  // The request is installed before the unit is asked, as its answer may
  // come before the call returns; its thread starts after the command has
  // gone out, so the command's way to the phone does not wait for it.
  auto timer =
      std::make_shared<QevHfpTimerClass>(this, service, request_code, first_state, machine, handle);
  const std::shared_ptr<QevHfpTimerClass> replaced = m_requests.Install(timer);
  // The number is read on both sides of the unit call. If it was 7 before and is 8 after, this
  // command wrote request 8 and the timer is told so; if it is unchanged, the call wrote no
  // request and the timer gets no number.
  const uint32_t before = BT_hfp_unit_last_request();
  const uint16_t status = unit_call();
  if (status == 0) {
    const uint32_t written = BT_hfp_unit_last_request();
    if (written != before) timer->SetUnitRequest(written);
  }
  // The short circuit matters: a command that the unit refused must not get a running timer, as no
  // answer will come for it.
  const bool started = status == 0 && timer->Start();
  // The unit refused (or the request cannot run): the earlier request, if
  // any, stays the current one.
  m_requests.Settle(timer, replaced, started);
  // The status tells the two failures apart: non-zero means the unit refused, zero means the
  // command went out but its timer did not start. Both end in the same abort towards the host.
  if (!started) {
    if (status != 0) {
      DebugTrace(L2, CAT, "%s unit call failed, Status: 0x%x", function,
                 static_cast<uint32_t>(status));
    } else {
      DebugTrace(L2, CAT, "%s, Invalid timer object!\n", function);
    }
    (void)service->AbortProfileEvent(nullptr, service->ActiveHfAddress());
  }
  m_requests.JoinLeft();
  return started;
}

void _HfpHfProfile::RequestEnded(QevHfpTimerClass* timer) { m_requests.Ended(timer); }

void _HfpHfProfile::DeliverUnitEvent(uint8_t event, uint16_t result, const void* data,
                                     uint16_t length) {
  static constexpr char kFn[] = "HfpUnitEventNotificationCallback";
  ProfileHost* service = Service();
  // The request the event is for is taken before a resume waiting for the
  // link's end may start its connect: the end of the suspend's link belongs
  // to no request, and the connect's machine would drop it unheard.
  const std::shared_ptr<QevHfpTimerClass> timer = m_requests.Current();
  // Either event ends the wait in ResumeAfterPower, whichever side closed the link. It is
  // signalled before the host is checked, so a missing host does not leave that wait hanging.
  if (event == HFP_UNIT_DISCONNECT_CNF || event == HFP_UNIT_DISCONNECT_IND) {
    // The unit has let the link go and takes a new one from now on.
    m_suspendLinkEnded.Set();
  }
  if (service == nullptr) return;
  if (timer) DebugTrace(L4, CAT, "TimerClass is set.");
  // Code 0 stands for "no request" in the test that follows.
  const uint32_t code = timer ? timer->RequestCode() : 0;
  // The answer depends on the event, the current request and the global state together, so the
  // same event can answer one request and be news during another.
  const bool unsolicited =
      isHfpUsolicitedMsg(event, code, static_cast<uint32_t>(service->HfpHfState()));
  if (!unsolicited && timer) {
    DebugTrace(L4, CAT, "Event message is not unsolicited. Timer Class is set.");
    // The local shared pointer keeps the timer object alive during this call, even if the request
    // leaves the current slot at the same time.
    if (timer->HandOver(event, result, data, length)) return;
    // The request ended meanwhile: the event goes out on its own.
  }
  DebugTrace(L4, CAT,
             "TimerClass was not set OR message was forced unsolicited. About to encode and send "
             "to the ASM.");
  const HfEventResult sent = SendHfEvent(*service, service->ActiveHfAddress(), event, data, length,
                                         kProfileEventUp | kProfileEventUnsolicited, 1);
  // Data of the wrong shape ends here. A connect indication with 5 address bytes instead of 6, for
  // example, makes the encoder return 9, and nothing goes up to the application.
  if (sent.outcome == HfEventQueued::kNotEncoded) {
    DebugTrace(L2, CAT, "%s failed on HfpApplEncodeMessage", kFn);
    return;
  }
  DebugTrace(L4, CAT, "Sending Profile event up to the app.");
  if (sent.outcome == HfEventQueued::kRefused)
    DebugTrace(L2, CAT, "%s failed on SendProfileEvent", kFn);
}

// ---- Commands -----------------------------------------------------------------------

bool _HfpHfProfile::HfConnect(uint64_t address, uint8_t channel, uint32_t handle) {
  // Runs synchronously: it returns once the link is up and both follow-up queries have finished or
  // failed. True means that the link reached HFP_STATE_OPERATION; a failed query does not turn the
  // result into false.
  static constexpr char kFn[] = "_HfpHfProfile::HfConnect";
  // A link that is up already (an application that connected it ended
  // without disconnecting, its call still up): the unit refuses a second
  // one. Said plainly, with what the next application does about it.
  const int32_t before = Service() != nullptr ? Service()->HfpHfState() : HFP_STATE_NOT_INIT;
  // Judged from the state before the attempt, because the state can change while the attempt runs.
  // The helper below uses it on both early failure paths to explain a refusal.
  const bool link_up = HfpLinkUpIn(before);
  const auto refused_on_link = [&] {
    if (!link_up) return;
    DebugTrace(L2, CAT,
               "%s: the link to the phone is up already (state 0x%x), connected earlier and "
               "never disconnected; hang up any call and disconnect before connecting again",
               kFn, static_cast<uint32_t>(before));
  };
  // The call states are let through so that the unit itself decides about them.
  // HFP_STATE_OPERATION is not in the list, so a connect over an idle link that is already up ends
  // here.
  if (!CheckState(kFn, {HFP_STATE_START, HFP_STATE_DISCONNECT, HFP_STATE_CALL_INCOMING,
                        HFP_STATE_CALL_ACTIVE, HFP_STATE_CONFERENCE, HFP_STATE_DIAL})) {
    refused_on_link();
    return false;
  }
  // This has to come before the request. A signal left over from an earlier connect would end the
  // first wait at once, and a reset after the unit call could wipe out an answer that came
  // quickly.
  m_connectEvent.Reset();
  const std::array<uint8_t, 6> bytes = AddressBytes(address);
  if (!RunRequest(kFn, kHfpRequestConnect, 1, &HfConnectStateMachine, handle,
                  [&] { return BT_hfp_unit_connect(bytes.data(), channel); })) {
    refused_on_link();
    return false;
  }
  // The event says that the attempt is over and the global state says how it ended, so both are
  // needed.
  if (!WaitForConnectEvent() || Service()->HfpHfState() != HFP_STATE_OPERATION) {
    DebugTrace(L2, CAT, "WaitForConnectEvent failed");
    return false;
  }
  // The follow-up queries run strictly one after the other, since each installs its own request as
  // the current one. The wait after the first lets it finish before the second takes its place.
  bool indicators = HfQueryIndicators(handle);
  if (!indicators) {
    DebugTrace(L2, CAT, "HfQueryIndicators failed!");
  } else if (!WaitForConnectEvent()) {
    DebugTrace(L2, CAT, "WaitForConnectEvent failed");
    indicators = false;
  }
  // Asked even when the indicator query failed; the two results are kept apart and judged together
  // below.
  bool response_hold = HfQueryResponseHold(handle);
  if (!response_hold) {
    DebugTrace(L2, CAT, "HfQueryResponseHold failed!");
  } else if (!WaitForConnectEvent()) {
    DebugTrace(L2, CAT, "WaitForConnectEvent failed");
    response_hold = false;
  }
  // One failed query is tolerated: with the indicators read and response and hold unanswered,
  // nothing is sent. When both fail the application is told by an event, and the connect still
  // counts as successful because the link is up.
  if (!indicators && !response_hold) {
    ProfileHost* service = Service();
    const HfEventResult sent =
        SendHfEvent(*service, service->ActiveHfAddress(), QEV_SDK_HFP_EVT_QUERIES_FAILED, nullptr,
                    0, kProfileEventUp | kProfileEventUnsolicited, 1);
    if (sent.outcome == HfEventQueued::kNotEncoded) {
      DebugTrace(L2, CAT, "%s HfpApplEncodeMessage failed with status 0x%x", kFn, sent.status);
    } else if (sent.outcome == HfEventQueued::kRefused) {
      DebugTrace(L2, CAT, "%s QevAudioService::SendProfileEvent failed with status 0x%x", kFn,
                 sent.status);
    }
  }
  return true;
}

bool _HfpHfProfile::HfDisconnect(uint32_t handle, uint32_t sleeping) {
  static constexpr char kFn[] = "_HfpHfProfile::HfDisconnect";
  bool result = false;
  if (CheckState(kFn, {HFP_STATE_OPERATION, HFP_STATE_CALL_INCOMING, HFP_STATE_CALL_ACTIVE,
                       HFP_STATE_CONFERENCE, HFP_STATE_DIAL})) {
    // A disconnect for sleep calls the unit directly and installs no request, so the link's end is
    // awaited through m_suspendLinkEnded in ResumeAfterPower. The ordinary disconnect is a request
    // with its own state machine and timer.
    if (sleeping != 0) {
      DebugTrace(L4, CAT, "%s, Performing Sx HFP HF disconnect", kFn);
      (void)Service()->HfTransitionState(HFP_STATE_DISCONNECT);
      // The link's end may be reported before the unit call returns.
      m_suspendLinkEnded.Reset();
      const uint16_t status = BT_hfp_unit_disconnect(handle);
      if (status != 0) {
        DebugTrace(L2, CAT, "%s, BT_hfp_unit_disconnect failed, Status: 0x%x", kFn,
                   static_cast<uint32_t>(status));
        // A refused disconnect brings no report of the link's end, so the event is set here;
        // otherwise the next resume would wait for something that does not come.
        m_suspendLinkEnded.Set();
      }
      result = status == 0;
    } else {
      DebugTrace(L4, CAT, "%s, Performing S0 HFP HF disconnect", kFn);
      result = RunRequest(kFn, kHfpRequestDisconnect, 1, &HfDisconnectStateMachine, handle,
                          [&] { return BT_hfp_unit_disconnect(handle); });
    }
  }
  DebugTrace(L4, CAT, "HfDisconnect() returning %s", result ? "true" : "false");
  return result;
}

bool _HfpHfProfile::HfDial(uint32_t handle, const char* number, uint8_t length) {
  static constexpr char kFn[] = "_HfpHfProfile::HfDial";
  if (!CheckState(kFn, {HFP_STATE_OPERATION})) return false;
  return RunRequest(kFn, kHfpRequestDial, 1, &HfDialStateMachine, handle, [&]() -> uint16_t {
    // Checking inside the call sends a bad number down the same path as a refusal by the unit: the
    // new request is withdrawn, an earlier one stays current, and the host gets the abort.
    if (number == nullptr || length == 0) return HFP_UNIT_ERR_INVALID_PARAMETER;
    return BT_hfp_unit_service_request(handle, HFP_UNIT_AT_DIAL,
                                       reinterpret_cast<const uint8_t*>(number), length);
  });
}

bool _HfpHfProfile::HfMemoryDial(uint32_t handle, const char* index, uint8_t length) {
  static constexpr char kFn[] = "_HfpHfProfile::HfMemoryDial";
  if (!CheckState(kFn, {HFP_STATE_OPERATION})) return false;
  // This only traces. The refusal itself comes from the lambda below, so that RunRequest still
  // does its clean-up.
  if (index == nullptr || length == 0) {
    DebugTrace(L2, CAT, "bad parameter provided to HfMemoryDial()");
  }
  const bool ok =
      RunRequest(kFn, kHfpRequestMemoryDial, 1, &HfDialStateMachine, handle, [&]() -> uint16_t {
        if (index == nullptr || length == 0) return HFP_UNIT_ERR_INVALID_PARAMETER;
        return BT_hfp_unit_service_request(handle, HFP_UNIT_AT_MEMORY_DIAL,
                                           reinterpret_cast<const uint8_t*>(index), length);
      });
  if (!ok) DebugTrace(L2, CAT, "bad status returned from BT_hfp_unit_memdial");
  return ok;
}

bool _HfpHfProfile::HfRedial(uint32_t handle) {
  static constexpr char kFn[] = "_HfpHfProfile::HfRedial";
  if (!CheckState(kFn, {HFP_STATE_OPERATION})) return false;
  // Redial takes no number, as the phone picks the last one dialled. It shares its state machine
  // with the two other ways of dialling and differs in the request code.
  return RunRequest(kFn, kHfpRequestRedial, 1, &HfDialStateMachine, handle, [&] {
    return BT_hfp_unit_service_request(handle, HFP_UNIT_AT_REDIAL, nullptr, 0);
  });
}

namespace {

constexpr const char* kMultipartyFailed =
    "HfCallHold. Return from BT_hfp_unit_control_multiparty_call not successful";
constexpr const char* kResponseHoldFailed =
    "HfCallHold. Return from BT_hfp_unit_send_resp_hold_values not successful";

}  // namespace

bool _HfpHfProfile::MultipartyCommand(const char* function, uint32_t handle, uint8_t command,
                                      const char* failure) {
  // Common path of the AT+CHLD commands. It leaves m_callWaiting alone, because what happens to a
  // waiting call depends on the command, and the callers deal with it.
  const bool ok =
      RunRequest(function, kHfpRequestMultiparty, 1, &HfActiveCallHoldStateMachine, handle,
                 [&] { return BT_hfp_unit_service_request(0, command, nullptr, 0); });
  if (!ok) DebugTrace(L2, CAT, "%s", failure);
  return ok;
}

bool _HfpHfProfile::ResponseHoldCommand(const char* function, uint32_t handle, uint8_t first_state,
                                        uint8_t command, bool held_after) {
  // Common path of the AT+BTRH commands. The callers start the shared state machine at 1 to hold
  // an incoming call, at 2 to accept a held one and at 3 to reject it.
  const bool ok =
      RunRequest(function, kHfpRequestResponseHold, first_state, &HfIncomingCallHoldStateMachine,
                 handle, [&] { return BT_hfp_unit_service_request_1_5(0, command, nullptr, 0); });
  if (!ok) {
    DebugTrace(L2, CAT, "%s", kResponseHoldFailed);
    return false;
  }
  // The flag follows the command that went out, not the phone's confirmation. The lock is taken
  // only now, so it is not held while RunRequest calls the unit.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_incomingCallHeld = held_after;
  return true;
}

bool _HfpHfProfile::HfCallAccept(uint32_t handle) {
  static constexpr char kFn[] = "_HfpHfProfile::HfCallAccept";
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!\n", kFn);
    return false;
  }
  bool held;
  bool waiting;
  uint32_t call_held;
  {
    // The three values are copied under one lock so that they belong to the same moment. The lock
    // is released before any command runs, since SetCallWaiting and ResponseHoldCommand take it
    // again and it is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    held = m_incomingCallHeld;
    waiting = m_callWaiting;
    call_held = m_callHeld;
  }
  const int32_t state = service->HfpHfState();
  if (state == HFP_STATE_CALL_INCOMING) {
    // A call that was put on hold while still incoming is taken with AT+BTRH=1; a plain answer is
    // for a call that is still ringing.
    if (held) {
      DebugTrace(L4, CAT, "Global State Incoming, Call is Held");
      return ResponseHoldCommand(kFn, handle, 2, HFP_UNIT_AT_BTRH_1, false);
    }
    DebugTrace(L4, CAT, "Global State Incoming, No Call Held");
    const bool ok = RunRequest(kFn, kHfpRequestAccept, 1, &HfCallAcceptStateMachine, handle, [&] {
      return BT_hfp_unit_service_request(handle, HFP_UNIT_AT_ANSWER, nullptr, 0);
    });
    if (!ok) DebugTrace(L2, CAT, "HfCallAccept. Return from BT_hfp_unit_callaccept not successful");
    return ok;
  }
  if (state == HFP_STATE_CALL_ACTIVE) {
    uint8_t command;
    // A held call is looked at before a waiting one, so with both present AT+CHLD=2 is sent, which
    // holds the active call and takes the other.
    if (call_held != 0) {
      DebugTrace(L4, CAT, "Global State Active, Call is Held");
      command = HFP_UNIT_AT_CHLD_2;
    } else if (waiting) {
      DebugTrace(L4, CAT, "Global State Active, Call is Waiting");
      // AT+CHLD=1 ends the active call and takes the waiting one, so accepting here gives up the
      // current conversation.
      command = HFP_UNIT_AT_CHLD_1;
    } else {
      // An active call with nothing held or waiting leaves nothing to accept, so no command is
      // sent.
      DebugTrace(L4, CAT, "Global State Active, No Call Waiting");
      return false;
    }
    const bool ok = MultipartyCommand(kFn, handle, command, kMultipartyFailed);
    SetCallWaiting(false);
    return ok;
  }
  DebugTrace(L2, CAT, "HfCallAccept invalid global state!");
  return false;
}

// Picks the call to end in a fixed order: a waiting call first, then an incoming call held by
// response and hold, and then by the callheld value. The global state is not consulted.
bool _HfpHfProfile::HfCallHangUp(uint32_t handle) {
  static constexpr char kFn[] = "_HfpHfProfile::HfCallHangUp";
  bool waiting;
  bool incoming_held;
  bool response_hold;
  uint32_t held;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    waiting = m_callWaiting;
    incoming_held = m_incomingCallHeld;
    response_hold = m_responseHoldSupported;
    held = m_callHeld;
  }
  // AT+CHLD=0 turns the waiting call away, and the active call goes on. To end the active call as
  // well, the application has to hang up again.
  if (waiting) {
    DebugTrace(L4, CAT, "Hangup Issued. call is waiting.");
    const bool ok = MultipartyCommand(kFn, handle, HFP_UNIT_AT_CHLD_0, kMultipartyFailed);
    // If the command failed the flag stays set, so the next hang-up tries the waiting call again.
    if (ok) SetCallWaiting(false);
    return ok;
  }
  if (incoming_held) {
    if (!response_hold) {
      DebugTrace(L2, CAT,
                 "Encountered a situation where BTRH is not supported but BTRH call is held... "
                 "Oops");
      return false;
    }
    DebugTrace(L4, CAT, "Hangup issued. Call is held by response and hold");
    return ResponseHoldCommand(kFn, handle, 3, HFP_UNIT_AT_BTRH_2, false);
  }
  // The value follows the callheld indicator: 0 is no held call, 1 an active and a held call, 2 a
  // held call alone. For 0 an ordinary AT+CHUP is enough.
  switch (held) {
    case 0: {
      const bool ok = RunRequest(kFn, kHfpRequestHangUp, 1, &HfCallHangUpStateMachine, handle, [&] {
        return BT_hfp_unit_service_request(handle, HFP_UNIT_AT_CHUP, nullptr, 0);
      });
      if (!ok) DebugTrace(L2, CAT, "BT_hfp_unit_callhangup did not return success");
      return ok;
    }
    case 1:
    case 2: {
      DebugTrace(L4, CAT,
                 held == 1 ? "Hangup Issued. call is Active and a call is held."
                           : "hangup issued. call is on hold and no call is active.");
      // With 1, AT+CHLD=1 ends the active call and brings back the held one. With 2 there is no
      // active call, and AT+CHLD=0 releases the held one.
      const bool ok = MultipartyCommand(
          kFn, handle, held == 1 ? HFP_UNIT_AT_CHLD_1 : HFP_UNIT_AT_CHLD_0, kMultipartyFailed);
      SetCallWaiting(false);
      return ok;
    }
    default:
      // Neither SetCallHeld nor the indicator snapshot limits the value, so a 3, for example, gets
      // as far as this and sends nothing.
      DebugTrace(L2, CAT, "CallHangup Default case hit. Call Held data was bad.");
      return false;
  }
}

bool _HfpHfProfile::HfCallHold(uint32_t handle, uint32_t) {
  static constexpr char kFn[] = "_HfpHfProfile::HfCallHold";
  ProfileHost* service = Service();
  if (service == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid service object!\n", kFn);
    return false;
  }
  const int32_t state = service->HfpHfState();
  if (state == HFP_STATE_CALL_ACTIVE) {
    DebugTrace(L4, CAT, "HfCallHold. Global State Active");
    // AT+CHLD=2 holds the active call and, if another call is held or waiting, takes that one, so
    // the same command also swaps two calls.
    const bool ok = MultipartyCommand(kFn, handle, HFP_UNIT_AT_CHLD_2, kMultipartyFailed);
    SetCallWaiting(false);
    return ok;
  }
  if (state == HFP_STATE_CALL_INCOMING) {
    bool response_hold;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      response_hold = m_responseHoldSupported;
    }
    // Response and hold is an optional feature of the phone, so the command is withheld until
    // SetResponseHoldSupported has recorded it.
    if (!response_hold) {
      DebugTrace(L2, CAT, "Response and Hold Feature not enabled on AG. Invalid Command.");
      return false;
    }
    DebugTrace(L4, CAT, "HfCallHold. Global State Incoming");
    // The last argument marks the call as held. That mark later makes HfCallAccept send AT+BTRH=1
    // and HfCallHangUp send AT+BTRH=2 for the same call.
    return ResponseHoldCommand(kFn, handle, 1, HFP_UNIT_AT_BTRH_0, true);
  }
  DebugTrace(L2, CAT, "HfCallHold Default Case Hit");
  return false;
}

bool _HfpHfProfile::HfCallMerge(uint32_t handle, uint32_t) {
  static constexpr char kFn[] = "_HfpHfProfile::HfCallMerge";
  if (!CheckState(kFn, {HFP_STATE_CALL_ACTIVE})) return false;
  bool waiting;
  uint32_t held;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    waiting = m_callWaiting;
    held = m_callHeld;
  }
  // A merge needs a second call beside the active one. A callheld value of 1 is enough, but 2
  // means a held call with no active one and is refused unless a call is waiting.
  if (!waiting && held != 1) {
    DebugTrace(L2, CAT,
               "The AG does not have a waiting call OR an active call and a held call. Cannot "
               "Merge.\n");
    return false;
  }
  const bool ok = MultipartyCommand(kFn, handle, HFP_UNIT_AT_CHLD_3, kMultipartyFailed);
  // Once the command has gone out the waiting call is treated as part of the conversation; after a
  // failure it is still waiting.
  if (ok) SetCallWaiting(false);
  return ok;
}

bool _HfpHfProfile::HfRemoveSelfFromConference(uint32_t handle) {
  static constexpr char kFn[] = "_HfpHfProfile::HfRemoveSelfFromConference";
  if (!CheckState(kFn, {HFP_STATE_CALL_ACTIVE})) return false;
  // AT+CHLD=4 joins the two other parties and drops this one. Whether there is a second call is
  // not checked here and is left to the phone.
  return MultipartyCommand(
      kFn, handle, HFP_UNIT_AT_CHLD_4,
      "HfRemoveSelfFromConference. Return from BT_hfp_unit_control_multiparty_call not "
      "successful");
}

bool _HfpHfProfile::HfSendDtmf(uint32_t handle, const char* digits, uint8_t length) {
  static constexpr char kFn[] = "_HfpHfProfile::HfSendDtmf";
  if (!CheckState(kFn, {HFP_STATE_CALL_ACTIVE})) return false;
  // All the digits are handed to the unit in a single service request. A null or empty text is
  // refused inside the call, as in HfDial.
  return RunRequest(
      kFn, kHfpRequestDtmf, 23, &HfpUnitHfSendDtmfCallBack, handle, [&]() -> uint16_t {
        if (digits == nullptr || length == 0) return HFP_UNIT_ERR_INVALID_PARAMETER;
        return BT_hfp_unit_service_request(handle, HFP_UNIT_AT_VTS,
                                           reinterpret_cast<const uint8_t*>(digits), length);
      });
}

bool _HfpHfProfile::HfQueryIndicators(uint32_t handle) {
  static constexpr char kFn[] = "_HfpHfProfile::HfQueryIndicators";
  // There is no state check here; HfConnect makes sure of HFP_STATE_OPERATION before it asks. True
  // means that the query has gone out, and HfConnect then waits for its end.
  const bool ok = RunRequest(
      kFn, kHfpRequestIndicatorQuery, 0, &HfQueryIndicatorsStateMachine, handle,
      [&] { return BT_hfp_unit_service_request(handle, HFP_UNIT_AT_CIND_READ, nullptr, 0); });
  if (!ok) DebugTrace(L2, CAT, "BT_hfp_unit_get_peer_indicator_status() FAILED!");
  return ok;
}

bool _HfpHfProfile::HfQueryResponseHold(uint32_t handle) {
  static constexpr char kFn[] = "_HfpHfProfile::HfQueryResponseHold";
  const bool ok = RunRequest(
      kFn, kHfpRequestResponseHoldQuery, 0, &HfQueryResponseHoldStateMachine, handle,
      [&] { return BT_hfp_unit_service_request_1_5(handle, HFP_UNIT_AT_BTRH_READ, nullptr, 0); });
  if (!ok) DebugTrace(L2, CAT, "BT_hfp_unit_get_peer_indicator_status() FAILED!");
  return ok;
}

bool _HfpHfProfile::HfCodecNegotiation(uint32_t handle) {
  static constexpr char kFn[] = "_HfpHfProfile::HfCodecNegotiation";
  // Copied under m_mutex before the request starts, so the codec confirmed is the one that was set
  // when the command was given.
  const uint8_t codec = Codec();
  return RunRequest(kFn, kHfpRequestCodec, 0, &HfCodecNegotiationStateMachine, handle,
                    [&] { return BT_hfp_unit_codec_confirm(handle, codec); });
}

// The audio channel follows the phone: in an active call there is nothing to
// ask of it, and the command completes at once (the application waits for a
// request's end after every accepted hands-free command).
bool _HfpHfProfile::CompleteAtOnce(const char* function) {
  if (!CheckState(function, {HFP_STATE_CALL_ACTIVE})) return false;
  ProfileHost* service = Service();
  // Sent with flags 0, without the unsolicited mark, because the application takes this event as
  // the end of its own command. Both a message that could not be encoded and one that was refused
  // count as failure.
  if (SendHfEvent(*service, service->ActiveHfAddress(), HFP_ZELTA_COMPLETED, nullptr, 0, 0, 1)
          .outcome != HfEventQueued::kYes) {
    DebugTrace(L2, CAT, "%s failed on SendProfileEvent", function);
    return false;
  }
  return true;
}

bool _HfpHfProfile::HfCreateAudioChannel(uint32_t) {
  return CompleteAtOnce("_HfpHfProfile::HfCreateAudioChannel");
}

bool _HfpHfProfile::HfRemoveAudioChannel(uint32_t) {
  return CompleteAtOnce("_HfpHfProfile::HfRemoveAudioChannel");
}

// ---- Values -------------------------------------------------------------------------

uint32_t _HfpHfProfile::Call() {
  // Each accessor locks for one value. Code that needs several values from the same moment copies
  // them under a single lock, as HfCallHangUp does, and must not call an accessor while holding
  // it, since the mutex is not recursive.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_call;
}
uint32_t _HfpHfProfile::CallHeld() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_callHeld;
}
uint32_t _HfpHfProfile::CallSetup() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_callSetup;
}
void _HfpHfProfile::SetCall(uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_call = value;
}
void _HfpHfProfile::SetCallHeld(uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_callHeld = value;
}
void _HfpHfProfile::SetCallSetup(uint32_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_callSetup = value;
}
void _HfpHfProfile::SetCallWaiting(bool waiting) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_callWaiting = waiting;
}
bool _HfpHfProfile::CallWaiting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_callWaiting;
}
void _HfpHfProfile::SetCodec(uint8_t codec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_codec = codec;
}
uint8_t _HfpHfProfile::Codec() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_codec;
}
void _HfpHfProfile::SetResponseHoldSupported(bool supported) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_responseHoldSupported = supported;
}

// Replaces the whole snapshot and the three call values taken from it under one lock, so a reader
// does not see a mix of old and new. Null clears them all to zero.
void _HfpHfProfile::SetIndicatorSnapshot(const uint8_t* values) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (values == nullptr) {
    m_indicators.fill(0);
  } else {
    // The source carries no length, so the caller has to provide as many bytes as m_indicators
    // holds.
    std::memcpy(m_indicators.data(), values, m_indicators.size());
  }
  // The positions follow the parser's order, in which callsetup appears twice and callheld comes
  // last. The bytes 1, 0, 2, 2, 4, 0, 5, 1 give call 0, callsetup 2 and callheld 1.
  m_call = m_indicators[1];
  m_callSetup = m_indicators[2];
  m_callHeld = m_indicators[7];
}

// ---- The SCO manager channel ------------------------------------------------------------

bool _HfpHfProfile::HfScoInterface(const HfpScoData& request) {
  static constexpr char kFn[] = "_HfpHfProfile::HfScoInterface";
  std::shared_ptr<QevScoManagerChannel> manager;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The shared pointer keeps the channel alive for the write below, which runs after m_mutex has
    // been released. It is empty if no channel was set or the channel has gone.
    manager = m_scoManager.lock();
  }
  if (!manager) {
    DebugTrace(L2, CAT, "%s Invalid timer object!\n", kFn);
    return false;
  }
  return HfScoWrite(manager.get(), GetRemoteAddress(), request);
}

bool _HfpHfProfile::SendScoCode(uint32_t code) {
  // Only the code and the address are filled in; the other fields keep what HfpScoData starts
  // with.
  HfpScoData request;
  request.code = code;
  request.address = GetRemoteAddress();
  if (!HfScoInterface(request)) {
    DebugTrace(L2, CAT, "%s HfScoInterface failed!\n", "_HfpHfProfile::SendScoCode");
    return false;
  }
  return true;
}

bool _HfpHfProfile::SendConnectIndicator() { return SendScoCode(HFP_SLC_CONNECT_IND); }
bool _HfpHfProfile::SendDisconnectIndicator() { return SendScoCode(HFP_SLC_DISCONNECT_IND); }

// ---- Registration -----------------------------------------------------------------------

void RegisterHfpHfProfileClass() {
  // The hooks receive a plain Profile, so those that need the hands-free class cast it with a
  // run-time check and fail if it is another class.
  _QevPnPManager::ProfileClass cls;
  cls.create = [](const std::wstring& path, plat::devio::NotificationRecipient* recipient) {
    return std::static_pointer_cast<Profile>(std::make_shared<_HfpHfProfile>(path, recipient));
  };
  cls.initialize = [](Profile& profile) {
    auto* hf = dynamic_cast<_HfpHfProfile*>(&profile);
    return hf != nullptr && hf->Initialize(&profile);
  };
  cls.attach = [](Profile& profile) -> uint32_t {
    static constexpr char kFn[] = "_QevPnPManager::CreateProfile";
    auto* hf = dynamic_cast<_HfpHfProfile*>(&profile);
    ProfileHost* service = ProfileHost::AcquireInstance();
    // 0x80004005 is the Windows error E_FAIL; 0 means success, as with the host's own results.
    if (hf == nullptr || service == nullptr) return 0x80004005;
    DebugTrace(L4, CAT, "%s Supported Features '%s', Available Codecs: '%s', Channel: 0x%x", kFn,
               "502", "2", static_cast<uint32_t>(hf->HfAgChannel()));
    // The trace above repeats these texts as its own literals, so a change to the features or the
    // codec list has to be made in both places.
    const uint32_t status = service->HfpHfInitialize(&profile, "502", "2", hf->HfAgChannel());
    if (status != 0) {
      DebugTrace(L2, CAT, "%s QevAudioService::HfpHfInitialize failed, Status: 0x%x", kFn, status);
    }
    return status;
  };
  cls.detach = [](Profile& profile) -> uint32_t {
    static constexpr char kFn[] = "_QevPnPManager::ShutdownProfile";
    ProfileHost* service = ProfileHost::AcquireInstance();
    if (service == nullptr) return 0x80004005;
    // The SCO manager goes before the hands-free side. Its failure is traced but does not keep
    // HfpHfUninitialize from running, and that call's status is the one returned.
    const uint32_t status = service->ScoManagerUninitialize(profile.GetDevicePath());
    if (status != 0) {
      DebugTrace(L2, CAT, "%s QevAudioService::ScoManagerUninit failed, Status: 0x%x", kFn, status);
    }
    // ShutdownProfile traces the result, and the device's shut-down.
    return service->HfpHfUninitialize(&profile);
  };
  _QevPnPManager::RegisterProfileClass(kPnPKindHfpHf, std::move(cls));
}

bool _HfpHfProfile::SuspendForPower(PowerStates& states) {
  return SuspendHandsFree(*this, GetRemoteAddress(), states);
}

bool _HfpHfProfile::ResumeAfterPower(PowerStates& states, const SavedPowerStates& saved) {
  // The unit takes no new link while the suspend's disconnect is still
  // closing the old one: the reconnection waits for its end.
  WaitForSuspendsDisconnect(m_suspendLinkEnded, Service(), "_HfpHfProfile::ResumeAfterPower",
                            "HFP HF");
  // Both waits come before ResumeHandsFree, which starts the reconnection. The event of the first
  // wait is reset by the sleep branch of HfDisconnect and set by DeliverUnitEvent, or by
  // HfDisconnect itself when the unit refuses.
  WaitForDriverMessagesBeforeResume(Service(), "_HfpHfProfile::ResumeAfterPower");
  return ResumeHandsFree(*this, GetRemoteAddress(), states, saved);
}
