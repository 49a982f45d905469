// QevMapTimerClass: one message-access request on the MAS connection. Its
// thread waits for the MAP client's events that the profile hands over,
// runs the request's state machine on each, and ends the request when the
// machine says so or when no event comes within the request time-out (then
// the request ends with MAP_ZELTA_NO_RESPONSE, terminating, without Up).
//
// The stack's callback hands an event over and blocks until the machine has
// run (the event's data live on the stack's thread). A request that has
// ended, timed out or been retired takes nothing more: the callback then
// queues the event on its own, so the stack's thread is never held by a
// request nobody runs.
//
// Threads: the command's thread creates and starts the timer; the timer's
// own thread runs the machine; the stack's thread hands events over. mutex_
// guards the hand-over fields and the end flags; the context's event fields
// are written under it and read by the machine while the stack's thread
// waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "private/protocols/map_client/bt_map_mce.h"

class MapMceProfile;
class QevAudioService;
class QevMapTimerClass;

// State-machine results.
inline constexpr uint32_t kMapRequestFinished = 21;
inline constexpr uint32_t kMapRequestWaiting = 22;

struct MapTimerContext {
  uint32_t timeout_ms = 0;
  QevMapTimerClass* timer = nullptr;
  MapMceProfile* profile = nullptr;
  QevAudioService* service = nullptr;
  // The last event handed over; data valid only while it is handed over.
  uint8_t event = 0;
  uint16_t result = 0;
  const void* data = nullptr;
  uint16_t length = 0;
  // The active message-access device when the request was made.
  uint64_t address = 0;
  uint8_t mas_handle = 0;
  uint32_t awaiting_response = 0;
  // The event that answers the request (the abort takes over the aborted
  // request's and ignores its other answers).
  uint8_t expected_event = 0;
  uint8_t aborted_event = 0;
  // A push: the whole body and how much of it has gone.
  std::vector<uint8_t> push_body;
  size_t push_sent = 0;
  // The registration that follows a connect: its end always completes the
  // connect (243), whatever the phone answered.
  bool automatic = false;
  // A registration the profile makes on its own way (switching off before
  // a disconnect): its end is not reported.
  bool silent = false;
};

using MapStateMachine = uint32_t (*)(MapTimerContext* context);

class QevMapTimerClass {
 public:
  QevMapTimerClass(MapMceProfile* profile, QevAudioService* service, MapStateMachine machine);
  // Starts the request's thread; false, with Status() 1, when it cannot.
  bool Start();
  // Retires the request and joins its thread (detaches it when called on
  // that thread).
  ~QevMapTimerClass();
  QevMapTimerClass(const QevMapTimerClass&) = delete;
  QevMapTimerClass& operator=(const QevMapTimerClass&) = delete;

  uint32_t Status() const { return status_; }
  MapTimerContext* Context() { return &context_; }

  // Hands one event to the request's thread and waits until its machine has
  // run on it. False (nothing handed over) when the request has ended.
  bool HandOver(uint8_t event, uint16_t result, const void* data, uint16_t length);
  // Ends the request without reporting anything.
  void Retire();
  bool Ended() const;
  void Join();

 private:
  void Run();
  void End();

  MapTimerContext context_;
  MapStateMachine machine_;
  uint32_t status_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;  // an event waits for the machine
  bool retired_ = false;
  bool closing_ = false;  // nothing more is handed over
  bool ended_ = false;
  std::thread thread_;
};

// Builds the context's event as a message object (result 0xA0) and queues
// it for the context's device: up sets the Up flag, terminate as given.
void MceEncodeAndSendMessage(MapTimerContext* context, uint8_t up, uint8_t terminate);
// Queues MAP_ZELTA_NO_RESPONSE with Up and terminate.
void MceEncodeAndSendError(MapTimerContext* context);
// Builds and queues a MAP client event for `address`; 0 when queued. A
// refused object is deleted; an unencodable event is not queued.
uint32_t SendMapEvent(QevAudioService& service, uint64_t address, uint16_t event, const void* data,
                      uint16_t result, uint32_t flags, int32_t terminate);

// The stack's callbacks of the MAS client and of the notification server.
uint16_t MapMasEventNotificationCallback(MAP_MCE_HANDLE_INFO* handle, uint8_t event,
                                         uint16_t result, void* data, uint16_t length);
uint16_t MapMnsEventNotificationCallback(MAP_MCE_HANDLE_INFO* handle, uint8_t event,
                                         uint16_t result, void* data, uint16_t length);

uint32_t MceConnectStateMachine(MapTimerContext* context);
uint32_t MceTransportCloseStateMachine(MapTimerContext* context);
uint32_t MceDisconnectStateMachine(MapTimerContext* context);
uint32_t MceUpdateInboxStateMachine(MapTimerContext* context);
uint32_t MceSetFolderStateMachine(MapTimerContext* context);
uint32_t MceGetFolderListingStateMachine(MapTimerContext* context);
uint32_t MceGetMessageListStateMachine(MapTimerContext* context);
uint32_t MceGetMessageStateMachine(MapTimerContext* context);
uint32_t MceSetMessageStatusStateMachine(MapTimerContext* context);
uint32_t McePushMessageStateMachine(MapTimerContext* context);
uint32_t MceMnsServerRegistrationStateMachine(MapTimerContext* context);
uint32_t MceAbortStateMachine(MapTimerContext* context);
