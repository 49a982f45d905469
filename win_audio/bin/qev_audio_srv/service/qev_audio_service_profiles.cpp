// QevAudioService: the service-wide profile states, the request time-out,
// the active hands-free and message-access instances, the SCO manager
// channel and the asynchronous hands-free worker.
#include <chrono>
#include <functional>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/clock.h"
#include "platform/os/service_classes.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"
#include "win_audio/bin/qev_audio_srv/host/sdk_profile_commands.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

namespace {

constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;
constexpr uint32_t CAT = TRACE_CAT_SERVICE;

constexpr uint32_t E_FAIL_ = 0x80004005;
constexpr uint32_t E_INVALIDARG_ = 0x80070057;

// The largest time-out in seconds whose milliseconds fit 32 bits.
constexpr uint32_t kMaximumRequestTimeoutSeconds = 0xFFFFFFFFu / 1000u;

// The service classes the active profiles are found under.
const plat::Guid kHandsFreeClass = plat::Guid::FromShort(plat::service_class::kHandsFree);
const plat::Guid kMessageAccessClientClass =
    plat::Guid::FromShort(plat::service_class::kMessageNotificationServer);
// Bits 0 and 1 of the remote's message-access supported features: it
// sends notifications.
constexpr uint32_t kMapNotificationFeatures = 0x3;

}  // namespace

// ---- Time-out ------------------------------------------------------------------

uint32_t QevAudioService::GetTimeout() const { return m_timeoutMs.load(); }

uint32_t QevAudioService::SetTimeout(uint32_t seconds) {
  static constexpr char kFn[] = "QevAudioService::SetTimeout";
  uint32_t result = 0;
  if (seconds < kMinimumRequestTimeoutSeconds) {
    DebugTrace(L2, CAT, "%s, Timeout is too small: %i (must be at least %i)", kFn,
               static_cast<int>(seconds), static_cast<int>(kMinimumRequestTimeoutSeconds));
    result = E_INVALIDARG_;
  } else if (seconds > kMaximumRequestTimeoutSeconds) {
    // Its milliseconds would wrap to a short time-out.
    DebugTrace(L2, CAT, "%s, Timeout is too large: %u (must be at most %u)", kFn, seconds,
               kMaximumRequestTimeoutSeconds);
    result = E_INVALIDARG_;
  } else {
    m_timeoutMs.store(seconds * 1000u);
  }
  DebugTrace(L4, CAT, "%s, Timeout: %u, Result: 0x%x", kFn, m_timeoutMs.load(), result);
  return result;
}

// ---- States --------------------------------------------------------------------

uint32_t QevAudioService::HfTransitionState(int32_t target) {
  return m_hfpState.Transition("QevAudioService::HfTransitionState", target);
}
uint32_t QevAudioService::MceTransitionState(int32_t target) {
  return m_mapState.Transition("QevAudioService::MceTransitionState", target);
}
uint32_t QevAudioService::MnsTransitionState(int32_t target) {
  return m_mnsState.Transition("QevAudioService::MnsTransitionState", target);
}
uint32_t QevAudioService::ScoManagerTransitionState(int32_t target) {
  return m_scoState.Transition("QevAudioService::ScoManagerTransitionState", target);
}
uint32_t QevAudioService::HfValidTransitionState(int32_t current, int32_t target) const {
  return m_hfpState.Valid(current, target);
}
uint32_t QevAudioService::MceValidTransitionState(int32_t current, int32_t target) const {
  return m_mapState.Valid(current, target);
}
uint32_t QevAudioService::MnsValidTransitionState(int32_t current, int32_t target) const {
  return m_mnsState.Valid(current, target);
}
uint32_t QevAudioService::ScoManagerValidTransitionState(int32_t current, int32_t target) const {
  return m_scoState.Valid(current, target);
}

// ---- Hands-free ----------------------------------------------------------------

uint32_t QevAudioService::HfpHfInitialize(Profile* profile, const std::string& features,
                                          const std::string& codecs, uint8_t channel) {
  static constexpr char kFn[] = "QevAudioService::HfpHfInitialize";
  auto* hf = dynamic_cast<HfpHfServiceProfile*>(profile);
  if (hf == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid parameter", kFn);
    return E_INVALIDARG_;
  }
  std::lock_guard<std::mutex> lock(m_hfMutex);
  if (m_activeHfAddress.load() != 0) {
    DebugTrace(L2, CAT, "%s, HFP instance is already active", kFn);
    return E_FAIL_;
  }
  m_activeHfAddress.store(profile->GetRemoteAddress());
  if (!hf->HfInit()) {
    DebugTrace(L2, CAT, "%s, HfpHfProfile::HfInit failed", kFn);
    m_activeHfAddress.store(0);
    return E_FAIL_;
  }
  DebugTrace(L4, CAT, "%s, Supported Features: '%s', Avaliable Codecs: '%s', Channel Number: 0x%x",
             kFn, features.c_str(), codecs.c_str(), static_cast<uint32_t>(channel));
  if (!hf->HfStart(features, codecs, channel)) {
    DebugTrace(L2, CAT, "%s, HfpHfProfile::HfStart failed", kFn);
    (void)HfTransitionState(HFP_STATE_NOT_INIT);
    m_activeHfAddress.store(0);
    return E_FAIL_;
  }
  return 0;
}

uint32_t QevAudioService::HfpHfUninitialize(Profile* profile) {
  static constexpr char kFn[] = "QevAudioService::HfpHfUninitialize";
  auto* hf = dynamic_cast<HfpHfServiceProfile*>(profile);
  if (hf == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid parameter", kFn);
    return E_INVALIDARG_;
  }
  DeliverQueuedProfileEvents();
  uint32_t result = 0;
  // The link goes before the unit stops, in a call as well: the unit stops
  // only once its link has gone (HFP_STATE_DISCONNECT), and a unit left
  // started would refuse the next phone. The profile has left the device
  // table by now (its device went, or the service stops), so it is no longer
  // the service's instance and a request on it would be refused: its link is
  // closed without one, as at a suspend.
  if (HfpLinkUpIn(HfpHfState()) && !hf->HfDisconnect(0, 1)) {
    DebugTrace(L2, CAT, "%s, HfpHfProfile::HfDisconnect failed", kFn);
    result = E_FAIL_;
  }
  if (!hf->HfStop()) {
    DebugTrace(L2, CAT, "%s, HfpHfProfile::HfStop failed", kFn);
    result = E_FAIL_;
  }
  // A later phone's profile must find the hands-free slot free.
  uint64_t address = profile->GetRemoteAddress();
  (void)m_activeHfAddress.compare_exchange_strong(address, 0);
  // Its pending request ends now and a connect on the worker returns, so the
  // worker is joined without waiting out request time-outs.
  hf->HfEndRequests();
  // Connects and disconnects still waiting concern the stopped profile.
  if (!m_hfWorker.Stop()) DebugTrace(L2, CAT, "%s, called on the worker itself", kFn);
  // The requests' ends reach the application before the device's removal
  // is announced: the client library ends a request still waiting at the
  // removal as unanswered, so an end sent later would turn a command the
  // phone had answered into a failure.
  DeliverQueuedProfileEvents();
  return result;
}

std::shared_ptr<HfpHfServiceProfile> QevAudioService::HfpHfInstance() {
  const uint64_t address = m_activeHfAddress.load();
  if (address == 0) return nullptr;
  return std::dynamic_pointer_cast<HfpHfServiceProfile>(
      m_subsystems->PnPManagerGetProfileInstance(address, kHandsFreeClass));
}

std::shared_ptr<HfpHfServiceProfile> QevAudioService::GetHfpHfInstance() {
  QevAudioService* service = AcquireInstance();
  return service != nullptr ? service->HfpHfInstance() : nullptr;
}

uint32_t QevAudioService::PostHandsFreeJob(const char* function, bool connect) {
  std::shared_ptr<HfpHfServiceProfile> profile = HfpHfInstance();
  if (!profile) {
    DebugTrace(L2, CAT, "%s Invalid profile instance!", function);
    return plat::ERROR_INVALID_PARAMETER;
  }
  const bool posted = m_hfWorker.Post([profile, connect] {
    if (connect) {
      HfpHfConnectSync(profile);
    } else {
      HfpHfDisconnectSync(profile);
    }
  });
  if (!posted) DebugTrace(L2, CAT, "%s the worker cannot take the request", function);
  return 0;
}

uint32_t QevAudioService::HfpHfConnectAsync() {
  return PostHandsFreeJob("QevAudioService::HfpHfConnectAsync", true);
}

uint32_t QevAudioService::HfpHfDisconnectAsync() {
  return PostHandsFreeJob("QevAudioService::HfpHfDisconnectAsync", false);
}

void QevAudioService::HfpHfConnectSync(const std::shared_ptr<HfpHfServiceProfile>& profile) {
  static constexpr char kFn[] = "QevAudioService::HfpHfConnectSync";
  auto* base = dynamic_cast<Profile*>(profile.get());
  if (base == nullptr) {
    DebugTrace(L2, CAT, "%s Invalid profile instance!", kFn);
    return;
  }
  if (!profile->HfConnect(base->GetRemoteAddress(), profile->HfAgChannel(),
                          profile->HfUnitHandle())) {
    DebugTrace(L2, CAT, "%s HfConnect failed!", kFn);
  }
}

void QevAudioService::HfpHfDisconnectSync(const std::shared_ptr<HfpHfServiceProfile>& profile) {
  static constexpr char kFn[] = "QevAudioService::HfpHfDisconnectSync";
  if (!profile) {
    DebugTrace(L2, CAT, "%s Invalid profile instance!", kFn);
    return;
  }
  if (!profile->HfDisconnect(profile->HfUnitHandle(), 0)) {
    DebugTrace(L2, CAT, "%s HfDisconnect failed!", kFn);
  }
}

// ---- Message access ------------------------------------------------------------

bool QevAudioService::RemoteSupportsNotifications(uint64_t address) {
  return (m_subsystems->SdpSupportedFeatures(address,
                                             static_cast<uint16_t>(kProfileTypeMessageAccess)) &
          kMapNotificationFeatures) != 0;
}

uint32_t QevAudioService::MapMceInitialize(Profile* profile, uint8_t* mas_handle,
                                           uint8_t* mns_handle) {
  static constexpr char kFn[] = "QevAudioService::MapMceInitialize";
  auto* map = dynamic_cast<MapMceServiceProfile*>(profile);
  if (map == nullptr || mas_handle == nullptr || mns_handle == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid parameter", kFn);
    return E_INVALIDARG_;
  }
  std::lock_guard<std::mutex> lock(m_mapMutex);
  if (m_activeMapAddress.load() != 0) {
    DebugTrace(L2, CAT, "%s, MAP instance is already active", kFn);
    return E_FAIL_;
  }
  const uint64_t address = profile->GetRemoteAddress();
  m_activeMapAddress.store(address);
  m_activeMapProfile = profile;

  // What has been done so far, undone in reverse order on a failure.
  std::vector<std::function<void()>> undo;
  auto fail = [&]() -> uint32_t {
    for (auto step = undo.rbegin(); step != undo.rend(); ++step) (*step)();
    m_activeMapAddress.store(0);
    m_activeMapProfile = nullptr;
    return E_FAIL_;
  };
  auto mce_transition = [&](int32_t target) {
    const uint32_t status = MceTransitionState(target);
    if (status != 0) {
      DebugTrace(L2, CAT, "%s, QevAudioService::MceTransitionState failed, Status: 0x%x", kFn,
                 status);
    }
    return status == 0;
  };
  auto mns_transition = [&](int32_t target) {
    const uint32_t status = MnsTransitionState(target);
    if (status != 0) {
      DebugTrace(L2, CAT, "%s, QevAudioService::MnsTransitionState failed, Status: 0x%x", kFn,
                 status);
    }
    return status == 0;
  };

  if (!map->MceInit()) {
    DebugTrace(L2, CAT, "%s, MapMceProfile::MceInit failed", kFn);
    return fail();
  }
  undo.push_back([&] {
    if (!map->MceShutdown()) DebugTrace(L2, CAT, "%s, MapMceProfile::MceShutdown failed", kFn);
    (void)mce_transition(MAP_STATE_NOT_INIT);
    (void)mns_transition(MAP_NS_STATE_NOT_INIT);
  });

  if (!map->MceStart(kMapAccessService, map->MceEventCallback(kMapAccessService), mas_handle)) {
    DebugTrace(L2, CAT, "%s, MapMceProfile::MceStart failed for MAP_ACCESS_SERVICE", kFn);
    return fail();
  }
  undo.push_back([&] {
    if (!map->MceStop(kMapAccessService, mas_handle)) {
      DebugTrace(L2, CAT, "%s, MapMceProfile::MceStop for MAP_ACCESS_SERVICE failed", kFn);
    }
  });

  if (!RemoteSupportsNotifications(address)) {
    DebugTrace(L2, CAT, "%s, MapMceProfile:: Notification service is not supported", kFn);
    if (!mce_transition(MAP_STATE_START)) return fail();
    return 0;
  }
  if (!mce_transition(MAP_STATE_START)) return fail();
  if (!map->MceStart(kMapNotificationService, map->MceEventCallback(kMapNotificationService),
                     mns_handle)) {
    DebugTrace(L2, CAT, "%s, MapMceProfile::MceStart failed for MAP_NTF_SERVICE", kFn);
    return fail();
  }
  undo.push_back([&] {
    if (!map->MceStop(kMapNotificationService, mns_handle)) {
      DebugTrace(L2, CAT, "%s, MapMceProfile::MceStop MAP_NTF_SERVICE failed", kFn);
    }
  });
  if (!mns_transition(MAP_NS_STATE_START)) return fail();
  return 0;
}

uint32_t QevAudioService::MapMceUninitialize(Profile* profile) {
  static constexpr char kFn[] = "QevAudioService::MapMceUninitialize";
  auto* map = dynamic_cast<MapMceServiceProfile*>(profile);
  if (map == nullptr) {
    DebugTrace(L2, CAT, "%s, Invalid parameter", kFn);
    return E_INVALIDARG_;
  }
  // The ends of requests that are queued reach the client before its
  // device's removal does.
  DeliverQueuedProfileEvents();
  std::lock_guard<std::mutex> lock(m_mapMutex);
  // A device that was refused (another holds the MAP client) has nothing to
  // take down, and must not take down the other's.
  if (m_activeMapProfile != profile) {
    DebugTrace(L4, CAT, "%s, not the active MAP instance, nothing to undo", kFn);
    return 0;
  }
  // The application's pending request and a disconnect waiting for the
  // notification link end now, a disconnect as done (the phone may leave
  // before its confirmation gets here), and their ends reach the client
  // before the device's removal does: the client library ends a request
  // still waiting at the removal as unanswered. What the profile sends from
  // here on to take its link down is its own and not reported.
  map->MceEndRequests();
  DeliverQueuedProfileEvents();
  // Every step is tried even when one before it failed: the client, the
  // states and the active device are released whatever happens, or no
  // device could use message access again.
  bool ok = true;
  uint8_t mas = map->GetMasHandle();
  // Both handles are taken before they are cleared: the notification
  // server is stopped with its own.
  uint8_t mns = map->GetMnsHandle();
  if (MapMceState() == MAP_STATE_OPERATION) {
    if (!map->MceTransportClose(&mas)) {
      DebugTrace(L2, CAT, "%s, MapMceProfile::MceTransportClose failed", kFn);
      ok = false;
    } else if (!map->MceDisconnect(&mas, 0)) {
      DebugTrace(L2, CAT, "%s, MapMceProfile::MceDisconnect failed", kFn);
      ok = false;
    }
  }
  if (!map->MceStop(kMapAccessService, &mas)) {
    DebugTrace(L2, CAT, "%s, MapMceProfile::MceStop for MAP_ACCESS_SERVICE failed", kFn);
    ok = false;
  }
  map->SetMasHandle(0);
  map->SetMnsHandle(0);
  const uint64_t address = profile->GetRemoteAddress();
  if (RemoteSupportsNotifications(address)) {
    if (!map->MceStop(kMapNotificationService, &mns)) {
      DebugTrace(L2, CAT, "%s, MapMceProfile::MceStop MAP_NTF_SERVICE failed", kFn);
      ok = false;
    }
  } else {
    DebugTrace(L2, CAT, "%s, MapMceProfile:: Notification service is not supported", kFn);
  }
  if (!map->MceShutdown()) {
    DebugTrace(L2, CAT, "%s, MapMceProfile::MceShutdown failed", kFn);
    ok = false;
  }
  // The MAP client is shut down: both states end at NOT_INIT, also from a
  // state the tables do not lead back from (a notification server that
  // started but was never connected), or no device could start again.
  uint32_t status = MceTransitionState(MAP_STATE_NOT_INIT);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::MceTransitionState failed, Status: 0x%x", kFn,
               status);
    m_mapState.Reset(MAP_STATE_NOT_INIT, kFn);
  }
  status = MnsTransitionState(MAP_NS_STATE_NOT_INIT);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s, QevAudioService::MnsTransitionState failed, Status: 0x%x", kFn,
               status);
    m_mnsState.Reset(MAP_NS_STATE_NOT_INIT, kFn);
  }
  m_activeMapProfile = nullptr;
  uint64_t active = address;
  (void)m_activeMapAddress.compare_exchange_strong(active, 0);
  return ok ? 0 : E_FAIL_;
}

std::shared_ptr<MapMceServiceProfile> QevAudioService::MapMceInstance() {
  const uint64_t address = m_activeMapAddress.load();
  if (address == 0) return nullptr;
  return std::dynamic_pointer_cast<MapMceServiceProfile>(
      m_subsystems->PnPManagerGetProfileInstance(address, kMessageAccessClientClass));
}

std::shared_ptr<MapMceServiceProfile> QevAudioService::GetMapMceInstance() {
  QevAudioService* service = AcquireInstance();
  return service != nullptr ? service->MapMceInstance() : nullptr;
}

// ---- SCO manager ---------------------------------------------------------------

uint32_t QevAudioService::ScoManagerInitialize(const std::wstring& path, uint32_t timeout_ms,
                                               Profile* profile) {
  static constexpr char kFn[] = "QevAudioService::ScoManagerInitialize";
  if (path.empty()) {
    DebugTrace(L2, CAT, "%s Invalid parameter", kFn);
    return E_INVALIDARG_;
  }
  // The owner first: the channel queues the driver's indications under its
  // address.
  std::shared_ptr<HfpHfServiceProfile> active;
  HfpHfServiceProfile* owner = dynamic_cast<HfpHfServiceProfile*>(profile);
  uint64_t owner_address = owner != nullptr ? profile->GetRemoteAddress() : 0;
  if (owner == nullptr) {
    active = HfpHfInstance();
    owner = active.get();
    owner_address = ActiveHfAddress();
  }
  if (owner == nullptr) {
    DebugTrace(L2, CAT, "%s Failed to retrieve profile instance!", kFn);
    return E_FAIL_;
  }
  std::shared_ptr<QevScoManagerChannel> manager;
  {
    std::lock_guard<std::mutex> lock(m_scoMutex);
    if (m_scoManager) {
      DebugTrace(L2, CAT, "%s Sco manager instance is already initialized. Skipping.", kFn);
      return E_FAIL_;
    }
    DebugTrace(L4, CAT, "%s Sco manager instance is not initialized. Creating.", kFn);
    manager = m_subsystems->CreateScoManager(path, timeout_ms, owner_address);
    if (!manager) {
      DebugTrace(L2, CAT, "%s Sco manager instance failed to allocate!", kFn);
      return E_FAIL_;
    }
    if (const uint32_t status = manager->Status(); status != 0) {
      DebugTrace(L2, CAT, "%s QevScoMgrTimerClass failed, Status: 0x%x", kFn, status);
      m_scoPath.clear();
      return E_FAIL_;
    }
    // A new manager has registered nothing yet, whatever the last one's
    // answers left behind (one that arrived after its phone went).
    m_scoState.Reset(SCO_STATE_UNREGISTERED, kFn);
    m_scoUnregistrationHeld = false;
    m_scoManager = manager;
    m_scoPath = path;
  }
  owner->SetScoManager(manager);
  return 0;
}

uint32_t QevAudioService::ScoManagerUninitialize(const std::wstring& path) {
  static constexpr char kFn[] = "QevAudioService::ScoManagerUninitialize";
  if (path.empty()) {
    DebugTrace(L2, CAT, "%s Invalid parameter!", kFn);
    return E_INVALIDARG_;
  }
  DeliverQueuedProfileEvents();
  std::shared_ptr<QevScoManagerChannel> going;
  {
    std::lock_guard<std::mutex> lock(m_scoMutex);
    if (!m_scoManager || path != m_scoPath) {
      DebugTrace(L4, CAT,
                 "%s Sco manager instance is already uninitialized or path does not match. "
                 "Skipping.",
                 kFn);
      return E_FAIL_;
    }
    DebugTrace(L4, CAT, "%s Sco manager instance is initialized. Deleting.", kFn);
    going = std::move(m_scoManager);
    m_scoPath.clear();
  }
  // The channel closes when its last user lets go of it.
  going.reset();
  return 0;
}

void QevAudioService::DeliverQueuedProfileEvents() {
  (void)m_eventQueue.Drain(plat::ScaledWaitMs(GetTimeout()));
}

std::shared_ptr<QevScoManagerChannel> QevAudioService::ScoManager() {
  std::lock_guard<std::mutex> lock(m_scoMutex);
  return m_scoManager;
}

bool QevAudioService::WaitForDriverMessagesHandled(uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto left = [&deadline] {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return uint32_t{0};
    return static_cast<uint32_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
  };
  // In the order a driver's message travels: read, queued, delivered, and
  // the connect or disconnect its reader posted.
  if (const std::shared_ptr<QevScoManagerChannel> channel = ScoManager()) {
    if (!channel->WaitForReadsQueued(left())) return false;
  }
  return m_eventQueue.Drain(left()) && m_hfWorker.WaitIdle(left());
}

// ---- Events ----------------------------------------------------------------------

uint32_t QevAudioService::PendProfileEvent(uint64_t address, uint32_t type,
                                           ProfileEventMessage* message, uint32_t flags,
                                           int32_t terminate) {
  std::unique_ptr<ProfileEventMessage> owned(message);
  const uint32_t status = m_eventQueue.PendEvent(address, type, owned, flags, terminate);
  if (status != 0) {
    (void)owned.release();  // refused: the caller keeps its message
    DebugTrace(L2, CAT, "%s, QevProfileEventQueueManager::PendEvent failed, Status: 0x%x",
               "QevAudioService::SendProfileEvent", status);
  }
  return status;
}

uint32_t QevAudioService::SdpRfcommChannel(uint64_t address, uint16_t uuid16) {
  return m_subsystems->SdpRfcommChannel(address, uuid16);
}

uint32_t QevAudioService::SdpSupportedFeatures(uint64_t address, uint16_t uuid16) {
  return m_subsystems->SdpSupportedFeatures(address, uuid16);
}

uint32_t QevAudioService::SendPrfInstEvent(uint64_t address, uint32_t type, uint32_t indicator,
                                           uint32_t data_type, const uint8_t* data, uint32_t size) {
  QevSdkPrfEvtRecord record;
  record.PrfEvt = indicator;
  record.DataType = data_type;
  QevSdkPrfEvtData event_data;
  event_data.DataSize = data != nullptr ? size : 0;
  event_data.Data = data;
  return m_subsystems->SdkDeviceProfileEvent(address, type, record, event_data);
}

uint32_t QevAudioService::AbortProfileEvent(void*, uint64_t address) {
  static constexpr char kFn[] = "QevAudioService::AbortProfileEvent";
  const uint32_t status =
      SendPrfInstEvent(address, kProfileTypeHandsFree, HFP_ZELTA_NO_RESPONSE, 0, nullptr, 0);
  if (status != 0) {
    DebugTrace(L2, CAT, "%s, QevSdkServiceManager::DeviceProfileEvent failed, Status: 0x%x", kFn,
               status);
    return status;
  }
  RollBackHfRequestState();
  return status;
}

// Only a call state goes back to OPERATION: a profile whose service-level
// connection is down (DISCONNECT) stays so, whatever request failed in it.
void QevAudioService::RollBackHfRequestState() {
  (void)m_hfpState.TransitionFrom("QevAudioService::HfTransitionState",
                                  StateMask({HFP_STATE_CALL_INCOMING, HFP_STATE_CALL_ACTIVE,
                                             HFP_STATE_CONFERENCE, HFP_STATE_DIAL}),
                                  HFP_STATE_OPERATION);
}
