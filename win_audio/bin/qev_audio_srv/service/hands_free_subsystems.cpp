#include "win_audio/bin/qev_audio_srv/service/hands_free_subsystems.h"

#include <mutex>

#include "private/protocols/obex/bt_obex.h"
#include "private/protocols/rfcomm/bt_rfcomm_al.h"
#include "private/protocols/timer/bt_timer.h"
#include "private/protocols/write_task/bt_write_task.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_service_manager.h"

uint16_t StackInitializer::WriteTaskInit() { return BT_write_task_init(); }
void StackInitializer::TimerInit() { BT_timer_init(); }
// The OBEX engine's initialisation creates its mutex and registers its
// state machine, so it runs once per process; a later start of a service
// object in the same process finds it initialised and only resets its
// sessions. The other initialisers do nothing while their module runs.
uint16_t StackInitializer::ObexInit() {
  static std::once_flag once;
  std::call_once(once, [] { BT_obex_init(); });
  return 0;
}
uint16_t StackInitializer::RfcommInit() { return BT_rfcomm_al_init(); }
uint16_t StackInitializer::WriteTaskBtOn() { return BT_write_task_bt_on(); }
void StackInitializer::TimerBtOn() { BT_timer_bt_on(); }
void StackInitializer::ObexResetSessions() { BT_obex_reset_sessions(); }

bool HandsFreeSubsystems::SdkServiceManagerGetGlobal(QevAudioService* service) {
  QevSdkServiceManager* manager = QevSdkServiceManager::GetGlobal();
  if (manager == nullptr) return false;
  manager->SetServiceObject(service, &_QevPnPManager::ServiceInstance());
  return true;
}
bool HandsFreeSubsystems::SdkServiceManagerExists() { return QevSdkServiceManager::Existing() != nullptr; }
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

std::unique_ptr<StackInitializer> MakeDefaultStackInitializer() {
  return std::make_unique<StackInitializer>();
}
std::unique_ptr<HandsFreeSubsystems> MakeDefaultHandsFreeSubsystems() {
  return std::make_unique<HandsFreeSubsystems>();
}

bool PoolWorkQueue::QueueLongRunning(std::function<void()> work) {
  return pool_.Submit(std::move(work));
}

void PoolWorkQueue::Drain() {
  while (!pool_.WaitIdle(1000)) {
  }
}

std::unique_ptr<WorkQueue> MakeDefaultWorkQueue() { return std::make_unique<PoolWorkQueue>(); }
