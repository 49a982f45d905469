// The in-process event bus of the service. Publishers hand heap events that
// name a remote device, one major bit and one minor bit to SendEvent;
// subscribers register an address, one major bit, a mask of minor bits and a
// handler. Events are delivered on the bus's own delivery threads, never on
// the publisher's: at most 100 run at once and further events wait in the
// bus's queue for one of them. Events of one address are delivered in the
// order they were published.
//
// UnregisterForEvents returns only when no other thread is still calling the
// removed handler, so a subscriber may free its context right after it
// (a handler may unregister itself; its own call is then the last one).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

inline constexpr uint64_t EVENT_ADDRESS_NONE = 0;
inline constexpr uint64_t EVENT_ADDRESS_ALL = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t EVENT_HANDLE_MAX = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t EVENT_MINOR_ALL = 0xFFFFFFFFFFFFFFFFull;

inline constexpr uint64_t EVENT_MAJOR_DEVICE = 0x2;
inline constexpr uint64_t EVENT_MINOR_DEVICE_ARRIVAL = 0x1;
inline constexpr uint64_t EVENT_MINOR_DEVICE_REMOVAL = 0x2;

inline constexpr uint64_t EVENT_MAJOR_PROFILE = 0x4;
inline constexpr uint64_t EVENT_MINOR_PROFILE_READERS_STOPPED = 0x1;

inline constexpr uint64_t EVENT_MAJOR_AVRCPPROFILE = 0x10;
inline constexpr uint64_t EVENT_MINOR_AVRCP_CONNECTED = 0x1;
inline constexpr uint64_t EVENT_MINOR_AVRCP_DISCONNECTED = 0x2;
inline constexpr uint64_t EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED = 0x4;

inline constexpr uint64_t EVENT_MAJOR_A2DPPROFILE = 0x20;
inline constexpr uint64_t EVENT_MINOR_A2DP_STREAM_STARTED = 0x1;
inline constexpr uint64_t EVENT_MINOR_A2DP_STREAM_STOPPED = 0x2;
inline constexpr uint64_t EVENT_MINOR_A2DP_CONNECTED = 0x4;
inline constexpr uint64_t EVENT_MINOR_A2DP_DISCONNECTED = 0x8;

// Most delivery threads that run at once.
inline constexpr uint32_t kEventMaxCallbackThreads = 100;

class EventBase {
 public:
  EventBase(uint64_t address, uint64_t major, uint64_t minor)
      : m_address(address), m_major(major), m_minor(minor) {}
  virtual ~EventBase() = default;
  virtual bool IsValid() const = 0;

  static uint8_t GetNumberOfSetBits(uint64_t value);

  uint64_t m_address;
  uint64_t m_major;
  uint64_t m_minor;
};

class Event : public EventBase {
 public:
  // Allocates a zero-filled data block of the length (when not 0). Failures
  // leave an invalid event; the publisher checks IsValid before filling it.
  Event(uint64_t address, uint64_t major, uint64_t minor, uint32_t length);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool IsValid() const override;

  uint8_t* m_pData = nullptr;  // a view of the block the event owns
  uint32_t m_length = 0;

 private:
  std::unique_ptr<uint8_t[]> m_storage;
};

using EventHandlerFn = void (*)(const Event* event, void* context);

class EventRegistration : public EventBase {
 public:
  EventRegistration(uint64_t address, uint64_t major, uint64_t minor_mask, EventHandlerFn handler,
                    void* context)
      : EventBase(address, major, minor_mask), m_pEventHandler(handler), m_pContext(context) {}
  bool IsValid() const override;

  EventHandlerFn m_pEventHandler;
  void* m_pContext;
};

class ProfileEventRegistration : public EventBase {
 public:
  ProfileEventRegistration(uint64_t address, uint64_t major, uint64_t minor_mask)
      : EventBase(address, major, minor_mask) {}
  bool IsValid() const override;
};

class EventManager {
 public:
  // The bus of the process, created on first use.
  static EventManager* Instance();
  // Stops accepting events, waits (bounded) for the delivery threads and
  // destroys the bus; a bus whose threads do not end in time is left alive.
  static void CleanUp();

  // A bus of its own (tests); the service uses Instance.
  EventManager();
  virtual ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  uint64_t RegisterForEvents(const EventRegistration& registration);
  void UnregisterForEvents(const uint64_t& handle);
  // Takes the event over in every case; false when it was refused.
  bool SendEvent(std::unique_ptr<Event> event);

  void DoEventCallbacks(const Event* event);

  // Stops accepting events and waits up to bound_ms for the delivery threads
  // to end; true when none runs any more.
  bool Stop(uint32_t bound_ms);

  // Test switch, off by default: while it is on, SendEvent starts no
  // delivery thread and the events wait until the caller runs
  // DeliverPending, which delivers them in the caller's thread, each
  // address's events in publication order and the addresses in the order
  // their first waiting event came. Set it before the first event.
  void SetDeliveryByCaller(bool on);
  // Delivers what waits (and what the handlers publish meanwhile) until
  // nothing is left; returns how many events were delivered.
  size_t DeliverPending();

  uint32_t CallbackThreadCount() const;
  // Highest number of delivery threads that ran at once (tests).
  uint32_t PeakCallbackThreadCount() const;

 private:
  static void EventCallbacksThreadEntry(EventManager* bus, uint64_t lane);
  void RunLane(uint64_t lane);
  void ReapFinishedLocked(std::vector<std::thread>* out);

  uint32_t m_callbackThreadCount = 0;  // guarded by m_pendingEventsMutex
  uint32_t m_peakThreadCount = 0;

  std::mutex m_registrationsMutex;
  std::condition_variable m_callsChanged;
  uint64_t m_nextHandle = 0xF000;
  std::map<uint64_t, EventRegistration> m_registrations;
  // Handler calls in progress: handle -> calling threads.
  std::multimap<uint64_t, std::thread::id> m_activeCalls;

  mutable std::mutex m_pendingEventsMutex;
  std::condition_variable m_threadsChanged;
  bool m_accepting = true;
  bool m_deliveryByCaller = false;
  // One lane of waiting events per address; a lane is served by at most one
  // delivery thread at a time.
  std::map<uint64_t, std::deque<std::unique_ptr<Event>>> m_pendingEvents;
  std::set<uint64_t> m_activeLanes;
  std::deque<uint64_t> m_readyLanes;  // lanes with events and no thread
  std::map<std::thread::id, std::thread> m_threads;
  std::vector<std::thread::id> m_finishedThreads;
};
