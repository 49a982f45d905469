#include "win_audio/bin/qev_audio_srv/service/hands_free_subsystems.h"

#include <mutex>

#include "common/sdk_msg_ids.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_hf_profile.h"
#include "win_audio/bin/qev_audio_srv/hfp/qev_sco_mgr_timer.h"
#include "win_audio/bin/qev_audio_srv/hfp/qev_sdp_lookup.h"
#include "win_audio/bin/qev_audio_srv/map/map_mce_profile.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_service_manager.h"
#include "win_audio/bin/qev_audio_srv/service/profile_interfaces.h"

bool HandsFreeSubsystems::SdkServiceManagerGetGlobal(QevAudioService* service) {
  QevSdkServiceManager* manager = QevSdkServiceManager::GetGlobal();
  if (manager == nullptr) return false;
  manager->SetServiceObject(service, &_QevPnPManager::ServiceInstance());
  return true;
}
bool HandsFreeSubsystems::SdkServiceManagerExists() {
  return QevSdkServiceManager::Existing() != nullptr;
}
void HandsFreeSubsystems::SdkServiceManagerCleanUp() { QevSdkServiceManager::CleanUp(); }
uint32_t HandsFreeSubsystems::SdkPipesUsable() { return QevSdkPipesServer::CheckPipes(); }

int32_t HandsFreeSubsystems::SocketManagerInitialize(QevAudioService* service) {
  // The Plug and Play manager of the service keeps the relay devices.
  return static_cast<int32_t>(_QevSocketManager::ServiceInstance().Initialize(
      service != nullptr ? &_QevPnPManager::ServiceInstance() : nullptr));
}
int32_t HandsFreeSubsystems::SocketManagerShutdown() {
  _QevSocketManager::ServiceInstance().Shutdown();
  return 0;
}

int32_t HandsFreeSubsystems::PnPManagerInitialize(plat::service::StatusHandle status,
                                                  QevAudioService* service) {
  // The profile classes the manager creates objects of.
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterHfpHfProfileClass();
    RegisterMapMceProfileClass();
  });
  return _QevPnPManager::ServiceInitialize(status, service);
}
void HandsFreeSubsystems::PnPManagerShutdown() { _QevPnPManager::ServiceShutdown(); }
void HandsFreeSubsystems::PnPManagerHandleEvent(uint32_t event_type, void* event_data,
                                                plat::service::StatusHandle status) {
  _QevPnPManager::ServiceHandleEvent(event_type, event_data, status);
}
void HandsFreeSubsystems::PnPManagerShutdownAvrcp(void* event_data) {
  _QevPnPManager::ServiceShutdownAvrcp(event_data);
}

std::shared_ptr<Profile> HandsFreeSubsystems::PnPManagerGetProfileInstance(
    uint64_t address, const plat::Guid& service_class) {
  return _QevPnPManager::ServiceInstance().GetProfileInstance(address, service_class);
}

uint32_t HandsFreeSubsystems::SdkDeviceProfileEvent(uint64_t address, uint32_t type,
                                                    const QevSdkPrfEvtRecord& event,
                                                    const QevSdkPrfEvtData& data) {
  QevSdkServiceManager* manager = QevSdkServiceManager::Existing();
  if (manager == nullptr) return QEV_SDK_ERR_DEV_NOT_RDY;
  return manager->DeviceProfileEvent(address, type, &event, &data);
}

std::shared_ptr<QevScoManagerChannel> HandsFreeSubsystems::CreateScoManager(
    const std::wstring& path, uint32_t timeout_ms, uint64_t owner_address) {
  return QevScoMgrTimerClass::Create(path, timeout_ms, owner_address);
}

uint32_t HandsFreeSubsystems::SdpRfcommChannel(uint64_t address, uint16_t uuid16) {
  return GetSdpRfcommChannel(address, uuid16);
}
uint32_t HandsFreeSubsystems::SdpSupportedFeatures(uint64_t address, uint16_t uuid16) {
  return GetSdpSupportedFeatures(address, uuid16);
}

std::unique_ptr<HandsFreeSubsystems> MakeDefaultHandsFreeSubsystems() {
  return std::make_unique<HandsFreeSubsystems>();
}
