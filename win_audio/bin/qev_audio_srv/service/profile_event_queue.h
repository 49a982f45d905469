// QevProfileEventQueueManager: the one queue through which the hands-free
// and message-access profiles' events reach the service-wide states and the
// SDK clients. Any thread pends an event (a message object with its device,
// profile type and flags); one reader thread takes the entries in arrival
// order and dispatches each: terminating and unsolicited events to their
// readers, Up events to the client that reserved the profile, the rest to
// internal handling.
//
// The queue owns a message object from the moment PendEvent accepts it; a
// refused object stays with the caller. The head entry is taken out under
// the queue mutex and dispatched after it is released, so producers never
// wait for a dispatch and a handler may pend further events.
//
// Results are SDK result codes: 0, 8 (indicator not supported), 9 (bad
// argument, missing object, refused state change), 14 (not ready or not
// running) or the result of the send to the SDK client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/qev_sdk_wire.h"
#include "win_audio/bin/qev_audio_srv/host/profile_event_message.h"

class QevAudioService;
class HfpApplExtract;
class HfpHfServiceProfile;
class MapApplExtract;
class MapMceServiceProfile;

// Data types of the events sent to the SDK client (ProfileEventDataType).
inline constexpr uint32_t kPrfEvtDataNone = QEV_SDK_EVT_DATA_NONE;
inline constexpr uint32_t kPrfEvtDataBlock = QEV_SDK_EVT_DATA_BYTES;
inline constexpr uint32_t kPrfEvtDataCallingLine = QEV_SDK_EVT_DATA_CALLER;
inline constexpr uint32_t kPrfEvtDataCallWaiting = QEV_SDK_EVT_DATA_CALL_WAITING;
inline constexpr uint32_t kPrfEvtDataSubscriberNumber = QEV_SDK_EVT_DATA_SUBSCRIBER;
inline constexpr uint32_t kPrfEvtDataCurrentCall = QEV_SDK_EVT_DATA_CALL_LIST;
inline constexpr uint32_t kPrfEvtDataOperator = QEV_SDK_EVT_DATA_OPERATOR;
inline constexpr uint32_t kPrfEvtDataIndicatorRead = QEV_SDK_EVT_DATA_INDICATORS;
inline constexpr uint32_t kPrfEvtDataScoStatus = QEV_SDK_EVT_DATA_AUDIO_STATUS;

class QevProfileEventQueueEntry {
 public:
  QevProfileEventQueueEntry(uint64_t address, bool terminate, uint32_t type, bool unsolicited,
                            bool up)
      : address_(address), terminate_(terminate), type_(type), unsolicited_(unsolicited), up_(up) {}

  uint64_t Address() const { return address_; }
  bool Terminate() const { return terminate_; }
  uint32_t Type() const { return type_; }
  bool Unsolicited() const { return unsolicited_; }
  bool Up() const { return up_; }

 private:
  uint64_t address_;
  bool terminate_;
  uint32_t type_;
  bool unsolicited_;
  bool up_;
};

// Which reader an entry goes to.
enum class ProfileEventRoute { Unsolicited = 0, Terminate, SendUp, Internal };
ProfileEventRoute RouteOf(const QevProfileEventQueueEntry& entry);

class QevProfileEventQueueManager {
 public:
  // One queued event with its message object.
  struct QueuedEvent {
    QevProfileEventQueueEntry entry;
    std::unique_ptr<ProfileEventMessage> message;
  };

  // `service` is the owner whose states and SDK server the readers use.
  explicit QevProfileEventQueueManager(QevAudioService* service);
  ~QevProfileEventQueueManager();
  QevProfileEventQueueManager(const QevProfileEventQueueManager&) = delete;
  QevProfileEventQueueManager& operator=(const QevProfileEventQueueManager&) = delete;

  // Appends the event; on 0 the queue owns the message (the caller's
  // pointer is then empty), otherwise the caller keeps it.
  template <typename Message>
  uint32_t PendEvent(uint64_t address, uint32_t type, std::unique_ptr<Message>& message,
                     uint32_t flags, int32_t terminate) {
    const uint32_t result = Pend(address, type, message.get(), flags, terminate);
    if (result == 0) (void)message.release();
    return result;
  }

  uint32_t Start();
  uint32_t Stop();
  uint32_t Flush();
  // Waits (at most timeout_ms) until the reader has delivered every queued
  // event; true when it has. Never called on the reader's own thread.
  bool Drain(uint32_t timeout_ms);
  bool IsRunning() const;
  // Entries waiting for the reader.
  size_t Pending() const;

  // Drains the queue on the calling thread (the reader's loop).
  uint32_t ServiceEvents();

  // The readers, each for one dequeued event.
  uint32_t UnsolicitedEvent(const QueuedEvent& event);
  uint32_t TerminateEvent(const QueuedEvent& event);
  uint32_t SendEventUp(const QueuedEvent& event);
  uint32_t InternalEvent(const QueuedEvent& event);

 private:
  // Takes the message only when it returns 0.
  uint32_t Pend(uint64_t address, uint32_t type, ProfileEventMessage* message, uint32_t flags,
                int32_t terminate);
  void ReadQueueProc();
  uint32_t Dispatch(const QueuedEvent& event);
  // The checks every reader starts with; 0 when the event may be handled.
  uint32_t CheckReader(const QueuedEvent& event, const char* function, const char* trace);
  uint32_t SendUpHandsFree(const QueuedEvent& event, const char* function);
  // DeviceProfileEvent for the event's device and profile; a failure is
  // traced under `function`'s name.
  uint32_t SendToClient(const QueuedEvent& event, uint32_t indicator, uint32_t data_type,
                        const uint8_t* data, uint32_t size, const char* function);
  uint32_t SendUpMessageAccess(const QueuedEvent& event, const char* function);
  // The profile sides of TerminateEvent and UnsolicitedEvent, with the
  // event's message and the active profile object (profile_event_readers.cpp).
  uint32_t TerminateHandsFree(const QueuedEvent& event, const HfpApplExtract& message,
                              HfpHfServiceProfile& profile, const char* function);
  uint32_t TerminateMessageAccess(const QueuedEvent& event, const MapApplExtract& message,
                                  MapMceServiceProfile& profile, const char* function);
  uint32_t UnsolicitedHandsFree(const QueuedEvent& event, const HfpApplExtract& message,
                                HfpHfServiceProfile& profile, const char* function);
  uint32_t UnsolicitedMessageAccess(const QueuedEvent& event, const MapApplExtract& message,
                                    MapMceServiceProfile& profile, const char* function);
  // A terminating event whose profile has gone.
  uint32_t TerminateWithoutProfile(const QueuedEvent& event, const char* function);

  QevAudioService* const service_;

  mutable std::mutex mutex_;  // the queue mutex: queue_, write_, stop_, started_
  std::condition_variable changed_;
  std::deque<QueuedEvent> queue_;
  bool running_ = false;
  bool write_ = false;
  bool serving_ = false;  // the reader is delivering taken entries
  std::thread::id reader_;
  bool stop_ = false;
  bool started_ = false;

  std::mutex thread_mutex_;  // thread_: Start and Stop
  std::thread thread_;
};
