/*
 * Connects the hands-free service to the managers it runs on: Plug and Play, relay sockets, the
 * SDK pipes and service manager, the SCO channel and SDP lookups. Most calls forward to a shared
 * service instance or a static function, so the state lives in those managers and not in the
 * object defined here. The Plug and Play manager reaches back into the service through a small
 * adapter that is kept per service. Start-up order matters in one place: profile classes are
 * registered before that manager is initialized, because it creates its objects from them.
 */
#include "win_audio/bin/qev_audio_srv/program/default_hands_free_subsystems.h"

#include <map>
#include <mutex>

#include "common/sdk_msg_ids.h"
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_sink_profile.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/relay_devices.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_hf_profile.h"
#include "win_audio/bin/qev_audio_srv/hfp/qev_sco_mgr_timer.h"
#include "win_audio/bin/qev_audio_srv/hfp/qev_sdp_lookup.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"
#include "win_audio/bin/qev_audio_srv/map/map_mce_profile.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_service_manager.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"

namespace {

// The service object as the Plug and Play manager's parent.
class ServiceParent : public _QevPnPManager::Parent {
 public:
  // The pointer is borrowed: the adapter neither owns the service nor checks it, so the service
  // must be non-null and outlive every call made through here.
  explicit ServiceParent(QevAudioService* service) : m_service(service) {}
  uint32_t SetProfileMask() override { return m_service->SetProfileMask(); }
  uint16_t RoleMask() override { return m_service->RoleMask(); }
  // Returned by reference, as are the two saved states below, so what the manager writes lands in
  // the service itself. The current HFP and MAP states are plain copies, converted from the
  // service's types.
  std::atomic<bool>& AllowSinkProfileFlag() override { return m_service->AllowSinkProfileFlag(); }
  uint32_t HfpHfState() override { return static_cast<uint32_t>(m_service->HfpHfState()); }
  uint32_t MapMceState() override { return static_cast<uint32_t>(m_service->MapMceState()); }
  uint32_t& SavedHfpHfState() override { return m_service->SavedHfpHfState(); }
  uint32_t& SavedMapMceState() override { return m_service->SavedMapMceState(); }
  void PowerStateChangeExitS0(uint32_t eventType, void* eventData) override {
    m_service->PowerStateChangeExitS0(eventType, eventData);
  }
  void PowerStateChangeEnterS0(uint32_t eventType, void* eventData) override {
    m_service->PowerStateChangeEnterS0(eventType, eventData);
  }
  // The same instance that SocketManagerInitialize gives to the socket manager, so accepted
  // sockets reach the devices this manager drives.
  _QevPnPManager::HeadsetRelay* Relay() override { return &_QevRelayDevices::ServiceInstance(); }

 private:
  QevAudioService* m_service;
};

}  // namespace

// Gives the same adapter for the same service on every call, so the pointer can be kept. Entries
// are not removed, and a later service at an address used before gets the existing adapter, which
// still points to the right place. Null is not filtered here; PnPManagerInitialize does that.
_QevPnPManager::Parent* PnPParentOf(QevAudioService* service) {
  static std::mutex mutex;
  // Allocated and never deleted, so no static destructor takes the adapters away at process exit
  // while another thread may still hold one.
  static auto* parents = new std::map<QevAudioService*, std::unique_ptr<ServiceParent>>();
  std::lock_guard<std::mutex> lock(mutex);
  // Indexing inserts an empty slot for a new service, which the next line fills. The lookup
  // therefore changes the map and needs the lock even for reading.
  auto& slot = (*parents)[service];
  if (!slot) slot = std::make_unique<ServiceParent>(service);
  return slot.get();
}

void RegisterMediaProfileClasses() {
  static std::once_flag registered;
  // Only this registration is limited to one run. The sink class below is tested on each call, so
  // it is added whenever it is found missing.
  std::call_once(registered, [] { RegisterAvrcpControllerProfileClass(); });
  // The audio sink serves every role: the service's manager always knows its
  // class (a class registered before, a test's own, stays).
  if (!_QevPnPManager::HasProfileClass(kPnPKindA2dpSink)) RegisterA2dpSinkProfileClass();
}

bool DefaultHandsFreeSubsystems::SdkServiceManagerGetGlobal(QevAudioService* service) {
  QevSdkServiceManager* manager = QevSdkServiceManager::GetGlobal();
  if (manager == nullptr) return false;
  // Runs on every successful call, not just the first, so the manager is tied to the service
  // passed most recently.
  manager->SetServiceObject(service, &_QevPnPManager::ServiceInstance());
  return true;
}
bool DefaultHandsFreeSubsystems::SdkServiceManagerExists() {
  return QevSdkServiceManager::Existing() != nullptr;
}
void DefaultHandsFreeSubsystems::SdkServiceManagerCleanUp() { QevSdkServiceManager::CleanUp(); }
uint32_t DefaultHandsFreeSubsystems::SdkPipesUsable() { return QevSdkPipesServer::CheckPipes(); }

int32_t DefaultHandsFreeSubsystems::SocketManagerInitialize(QevAudioService* service) {
  // The relay devices that the Plug and Play manager drives take the
  // accepted sockets.
  return static_cast<int32_t>(_QevSocketManager::ServiceInstance().Initialize(
      service != nullptr ? &_QevRelayDevices::ServiceInstance() : nullptr));
}
int32_t DefaultHandsFreeSubsystems::SocketManagerShutdown() {
  _QevSocketManager::ServiceInstance().Shutdown();
  // Shutdown gives no status to pass on, so the result is always 0.
  return 0;
}

int32_t DefaultHandsFreeSubsystems::PnPManagerInitialize(plat::service::StatusHandle status,
                                                         QevAudioService* service) {
  // The profile classes the manager creates objects of.
  static std::once_flag registered;
  // This flag is separate from the one in RegisterMediaProfileClasses, which can also be called on
  // its own; neither call uses up the other's single run.
  std::call_once(registered, [] {
    RegisterHfpHfProfileClass();
    RegisterMapMceProfileClass();
  });
  RegisterMediaProfileClasses();
  // Without a service the manager is still initialized, but with a null parent and not with an
  // adapter around a null pointer.
  return _QevPnPManager::ServiceInitialize(status,
                                           service != nullptr ? PnPParentOf(service) : nullptr);
}
void DefaultHandsFreeSubsystems::PnPManagerShutdown() { _QevPnPManager::ServiceShutdown(); }
void DefaultHandsFreeSubsystems::PnPManagerHandleEvent(uint32_t event_type, void* event_data,
                                                       plat::service::StatusHandle status) {
  _QevPnPManager::ServiceHandleEvent(event_type, event_data, status);
}
void DefaultHandsFreeSubsystems::PnPManagerShutdownAvrcp(void* event_data) {
  _QevPnPManager::ServiceShutdownAvrcp(event_data);
}

std::shared_ptr<Profile> DefaultHandsFreeSubsystems::PnPManagerGetProfileInstance(
    uint64_t address, const plat::Guid& service_class) {
  return _QevPnPManager::ServiceInstance().GetProfileInstance(address, service_class);
}

uint32_t DefaultHandsFreeSubsystems::SdkDeviceProfileEvent(uint64_t address, uint32_t type,
                                                           const QevSdkPrfEvtRecord& event,
                                                           const QevSdkPrfEvtData& data) {
  // Held for the call: a clean-up meanwhile does not delete it under us.
  const std::shared_ptr<QevSdkServiceManager> manager = QevSdkServiceManager::Shared();
  if (manager == nullptr) return QEV_SDK_ERR_DEV_NOT_RDY;
  // The records are passed on by address and belong to the caller.
  return manager->DeviceProfileEvent(address, type, &event, &data);
}

std::shared_ptr<QevScoManagerChannel> DefaultHandsFreeSubsystems::CreateScoManager(
    const std::wstring& path, uint32_t timeout_ms, uint64_t owner_address) {
  return QevScoMgrTimerClass::Create(path, timeout_ms, owner_address);
}

uint32_t DefaultHandsFreeSubsystems::SdpRfcommChannel(uint64_t address, uint16_t uuid16) {
  return GetSdpRfcommChannel(address, uuid16);
}
uint32_t DefaultHandsFreeSubsystems::SdpSupportedFeatures(uint64_t address, uint16_t uuid16) {
  return GetSdpSupportedFeatures(address, uuid16);
}

// Each call makes a new object, but the methods here keep nothing in it: two such objects would
// drive the same managers, and shutting one down affects the other.
std::unique_ptr<HandsFreeSubsystems> MakeDefaultHandsFreeSubsystems() {
  return std::make_unique<DefaultHandsFreeSubsystems>();
}
