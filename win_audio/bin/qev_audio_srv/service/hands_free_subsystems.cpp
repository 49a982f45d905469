#include "win_audio/bin/qev_audio_srv/service/hands_free_subsystems.h"

#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_service_manager.h"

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

int32_t HandsFreeSubsystems::SocketManagerInitialize(QevAudioService*) { return 0; }
int32_t HandsFreeSubsystems::SocketManagerShutdown() { return 0; }

int32_t HandsFreeSubsystems::PnPManagerInitialize(plat::service::StatusHandle status,
                                                  QevAudioService* service) {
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

bool HandsFreeSubsystems::EventQueueRunning() { return queue_running_; }
uint32_t HandsFreeSubsystems::EventQueueStart() {
  queue_running_ = true;
  return 0;
}
uint32_t HandsFreeSubsystems::EventQueueStop() {
  queue_running_ = false;
  return 0;
}
uint32_t HandsFreeSubsystems::EventQueueFlush() { return 0; }

std::unique_ptr<HandsFreeSubsystems> MakeDefaultHandsFreeSubsystems() {
  return std::make_unique<HandsFreeSubsystems>();
}
