// The parts that the service's start-up and stop drive but that live in
// other modules: the protocol stack's initialisers, and the hands-free side
// (SDK service manager and pipe server, headset socket manager, Plug and Play
// manager, profile event queue).
//
// QevAudioService reaches them only through these two interfaces. The
// defaults: StackInitializer runs the stack's initialisers (write task, timer
// library, OBEX engine, RFCOMM layer, then their Bluetooth-on steps and the
// OBEX session reset); each is safe to run again in the same process, the
// OBEX engine being initialised only once. HandsFreeSubsystems drives the Plug and
// Play manager and, for the other parts, only keeps the state the service
// asks about (whether the SDK server exists, whether the queue runs). A
// module replaces its part by overriding the operation here
// (MakeDefaultHandsFreeSubsystems / MakeDefaultStackInitializer) or a test hands
// its own implementation to the service's constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/os/service.h"
#include "platform/os/thread_pool.h"

class QevAudioService;

class StackInitializer {
 public:
  virtual ~StackInitializer() = default;
  virtual uint16_t WriteTaskInit();
  virtual void TimerInit();
  virtual uint16_t ObexInit();
  virtual uint16_t RfcommInit();
  virtual uint16_t WriteTaskBtOn();
  virtual void TimerBtOn();
  virtual void ObexResetSessions();
};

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
  virtual int32_t PnPManagerInitialize(plat::service::StatusHandle status, QevAudioService* service);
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

// Runs the hands-free start-up step off the start thread, as a long-running
// work item of the thread pool.
class WorkQueue {
 public:
  virtual ~WorkQueue() = default;
  // False when the item cannot be queued.
  virtual bool QueueLongRunning(std::function<void()> work) = 0;
  // Returns once every item queued so far has finished.
  virtual void Drain() = 0;
};

// Items run on a thread pool of the queue's own (one worker); Drain waits
// until the pool is idle, and destruction joins its worker.
class PoolWorkQueue : public WorkQueue {
 public:
  PoolWorkQueue() : pool_(1) {}
  bool QueueLongRunning(std::function<void()> work) override;
  void Drain() override;

 private:
  plat::ThreadPool pool_;
};

std::unique_ptr<StackInitializer> MakeDefaultStackInitializer();
std::unique_ptr<HandsFreeSubsystems> MakeDefaultHandsFreeSubsystems();
std::unique_ptr<WorkQueue> MakeDefaultWorkQueue();
