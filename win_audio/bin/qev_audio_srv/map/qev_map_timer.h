// QevMapTimerClass: one message-access request on the MAS connection, on
// the shared request thread (QevRequestTimer: hand-over, retirement, the
// time-out). Its machine runs on the MAP client's events that the profile
// hands over; when no event comes within the request time-out the request
// ends with MAP_ZELTA_NO_RESPONSE, terminating, without Up.
//
// Threads as in QevRequestTimer: the context's event fields are written
// under its lock by the handing-over thread and read by the machine while
// that thread waits.
#pragma once

#include <cstdint>
#include <vector>

#include "private/protocols/map_client/bt_map_mce.h"
#include "win_audio/bin/qev_audio_srv/device/qev_request_timer.h"

class MapMceProfile;
class ProfileHost;
class QevMapTimerClass;

// State-machine results.
inline constexpr uint32_t kMapRequestFinished = 21;
inline constexpr uint32_t kMapRequestWaiting = 22;

struct MapTimerContext : QevRequestEvent {
  QevMapTimerClass* timer = nullptr;
  MapMceProfile* profile = nullptr;
  ProfileHost* service = nullptr;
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
  // A request the profile makes on its own way (switching notifications
  // off before a disconnect, taking the link down as it goes): its end is
  // not reported.
  bool silent = false;
};

using MapStateMachine = uint32_t (*)(MapTimerContext* context);

class QevMapTimerClass : public QevRequestTimer {
 public:
  QevMapTimerClass(MapMceProfile* profile, ProfileHost* service, MapStateMachine machine);
  // Starts the request's thread; false, with Status() 1, when it cannot.
  bool Start();
  // Retires the request and joins its thread (detaches it when called on
  // that thread).
  ~QevMapTimerClass() override;

  MapTimerContext* Context() { return &context_; }
  // The profile goes while the request waits: a disconnect ends as done,
  // any other request unanswered, a silent one without a word (once
  // retired, on the caller's thread).
  void EndUnanswered();

 private:
  QevRequestEvent& RequestEvent() override { return context_; }
  bool CanRun() override;
  bool RunMachine() override;
  void TimedOut() override;
  void OnEnded() override;

  MapTimerContext context_;
  MapStateMachine machine_;
};

// Builds the context's event as a message object (result 0xA0) and queues
// it for the context's device: up sets the Up flag, terminate as given.
void MceEncodeAndSendMessage(MapTimerContext* context, uint8_t up, uint8_t terminate);
// Queues MAP_ZELTA_NO_RESPONSE with Up and terminate.
void MceEncodeAndSendError(MapTimerContext* context);
// Queues the end of an application's request that the profile's going
// ends: a disconnect has what it asked for (243, through
// MAP_MCE_DISCONNECT_CNF), any other request ends unanswered (242). Both
// with Up, terminating.
void SendEndAsTheProfileGoes(ProfileHost& service, uint64_t address, bool disconnect);
// Builds and queues a MAP client event for `address`; 0 when queued. A
// refused object is deleted; an unencodable event is not queued.
uint32_t SendMapEvent(ProfileHost& service, uint64_t address, uint16_t event, const void* data,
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
