// The hands-free subsystems that the service's start-up, stop and device
// events drive but that live in other modules: the SDK service manager and
// pipe server, the headset socket manager, the Plug and Play manager and the
// profile event queue.
//
// QevAudioService reaches them only through this interface. The default
// drives the Plug and Play manager and the SDK service manager and, for the
// others, only keeps the state the service asks about (whether the queue
// runs). A module replaces its part by overriding the operation here, or a
// test hands its own implementation to the service's constructor.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/os/service.h"

class QevAudioService;

class HandsFreeSubsystems {
 public:
  virtual ~HandsFreeSubsystems() = default;

  // QevSdkServiceManager::GetGlobal: creates the service manager and starts
  // the SDK pipe server on first use, then hands it the service object.
  // False when there is none.
  virtual bool SdkServiceManagerGetGlobal(QevAudioService* service);
  virtual bool SdkServiceManagerExists();
  // QevSdkServiceManager::CleanUp: closes the SDK server.
  virtual void SdkServiceManagerCleanUp();

  // _QevSocketManager; negative results are failures.
  virtual int32_t SocketManagerInitialize(QevAudioService* service);
  virtual int32_t SocketManagerShutdown();

  // _QevPnPManager; negative results are failures.
  virtual int32_t PnPManagerInitialize(plat::service::StatusHandle status,
                                       QevAudioService* service);
  virtual void PnPManagerShutdown();
  virtual void PnPManagerHandleEvent(uint32_t event_type, void* event_data,
                                     plat::service::StatusHandle status);
  virtual void PnPManagerShutdownAvrcp(void* event_data);

  // QevProfileEventQueueManager; results are SDK result codes (0 success).
  virtual bool EventQueueRunning();
  virtual uint32_t EventQueueStart();
  virtual uint32_t EventQueueStop();
  virtual uint32_t EventQueueFlush();

 private:
  bool queue_running_ = false;
};

std::unique_ptr<HandsFreeSubsystems> MakeDefaultHandsFreeSubsystems();
