/*
 * Delivers published events to registered handlers on a limited set of threads. SendEvent queues
 * an event in the lane of its address, then starts a thread for that lane, leaves it to the thread
 * already serving it, or parks the lane in m_readyLanes. RunLane drains lanes and passes events to
 * DoEventCallbacks, which copies the matching registrations and calls their handlers.
 * m_pendingEventsMutex guards the queues, lanes and threads, m_registrationsMutex the
 * registrations and the calls in progress; the bus holds neither while a handler runs.
 */
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "common/debug_trace.h"
#include "platform/os/clock.h"

namespace {

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// How long CleanUp waits for running delivery threads.
constexpr uint32_t kCleanUpWaitMs = 5000;

// Allocated once and not freed, so the mutex still exists when CleanUp runs as an exit handler,
// whatever the order in which static objects are destroyed.
std::mutex& InstanceMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// This pointer and the flag below are read and written under InstanceMutex.
EventManager* g_instance = nullptr;
bool g_cleanupRegistered = false;

// Checks shared by the three IsValid methods. The minor bits are left to them, because an event
// needs exactly one minor bit while a registration takes a mask.
bool ValidBase(const EventBase& e, const char* fn) {
  if (e.m_address == EVENT_ADDRESS_NONE) {
    DebugTrace(kLevel, kCat, "%s m_address is EVENT_ADDRESS_NONE", fn);
    return false;
  }
  if (EventBase::GetNumberOfSetBits(e.m_major) != 1) {
    DebugTrace(kLevel, kCat, "%s m_major must have exactly 1 bit set", fn);
    return false;
  }
  return true;
}

}  // namespace

uint8_t EventBase::GetNumberOfSetBits(uint64_t value) {
  return static_cast<uint8_t>(std::popcount(value));
}

Event::Event(uint64_t address, uint64_t major, uint64_t minor, uint32_t length)
    : EventBase(address, major, minor), m_length(length) {
  if (address == 0) {
    DebugTrace(kLevel, kCat, "%s Address must not be 0", __func__);
  } else if (GetNumberOfSetBits(major) != 1) {
    DebugTrace(kLevel, kCat, "%s Major must have exactly 1 bit set", __func__);
  } else if (GetNumberOfSetBits(minor) != 1) {
    DebugTrace(kLevel, kCat, "%s Minor must have exactly 1 bit set", __func__);
  } else if (length != 0) {
    // The nothrow form yields null instead of an exception. The length is kept in that case, so
    // IsValid sees a length without data and SendEvent refuses the event.
    m_storage.reset(new (std::nothrow) uint8_t[length]());
    m_pData = m_storage.get();
    if (m_pData == nullptr)
      DebugTrace(kLevel, kCat, "%s Failed to allocate memory for m_pData", __func__);
  }
  if (!IsValid()) {
    m_pData = nullptr;
    m_storage.reset();
  }
}

Event::~Event() = default;

bool Event::IsValid() const {
  if (!ValidBase(*this, __func__)) return false;
  if (GetNumberOfSetBits(m_minor) != 1) {
    DebugTrace(kLevel, kCat, "%s m_minor must have exactly 1 bit set", __func__);
    return false;
  }
  if (m_pData != nullptr && m_length == 0) {
    DebugTrace(kLevel, kCat, "%s m_length is required when m_pData is not NULL", __func__);
    return false;
  }
  if (m_length != 0 && m_pData == nullptr) {
    DebugTrace(kLevel, kCat, "%s m_pData is required when m_length is not 0", __func__);
    return false;
  }
  return true;
}

bool EventRegistration::IsValid() const {
  if (!ValidBase(*this, __func__)) return false;
  if (m_minor == 0) {
    DebugTrace(kLevel, kCat, "%s m_minor must not be 0", __func__);
    return false;
  }
  if (m_pEventHandler == nullptr) {
    DebugTrace(kLevel, kCat, "%s m_pEventHandler is NULL", __func__);
    return false;
  }
  return true;
}

bool ProfileEventRegistration::IsValid() const {
  if (!ValidBase(*this, __func__)) return false;
  if (m_minor == 0) {
    DebugTrace(kLevel, kCat, "%s m_minor must not be 0", __func__);
    return false;
  }
  return true;
}

// --- the bus ---

EventManager* EventManager::Instance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance == nullptr) {
    g_instance = new EventManager();
    // Instance can create a bus again after CleanUp, but the exit handler is registered once; it
    // disposes of whichever bus exists at exit.
    if (!g_cleanupRegistered) {
      g_cleanupRegistered = true;
      std::atexit(&EventManager::CleanUp);
    }
  }
  return g_instance;
}

// Pointers obtained from Instance earlier must not be used after this call. The next Instance call
// creates a new bus with no registrations, whose handles start over.
void EventManager::CleanUp() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance == nullptr) return;
  // Unpublished (the lock keeps Instance out); this call owns the bus now.
  std::unique_ptr<EventManager> bus(std::exchange(g_instance, nullptr));
  // The bounded Stop comes first because the destructor joins its remaining threads without a time
  // limit. After a true result the destructor finds no running thread and does not block.
  if (bus->Stop(plat::ScaledWaitMs(kCleanUpWaitMs))) {
    bus.reset();
  } else {
    // Delivery threads still run inside it: leave it alive for them.
    DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s Delivery threads still running; bus left alive",
               __func__);
    (void)bus.release();  // deliberately never freed
  }
}

EventManager::EventManager() = default;

EventManager::~EventManager() {
  Stop(plat::ScaledWaitMs(kCleanUpWaitMs));
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_pendingEventsMutex);
    threads.swap(m_threads);
    m_finishedThreads.clear();
  }
  // Threads that outlasted the bounded Stop above are joined here for as long as they take, since
  // they still use the members of this object.
  for (auto& [id, t] : threads) {
    if (t.joinable() && id != std::this_thread::get_id()) t.join();
  }
  std::lock_guard<std::mutex> lock(m_pendingEventsMutex);
  m_pendingEvents.clear();
}

// Events queued before the call are still delivered, as the threads drain their lanes before they
// end. With delivery by the caller no thread is counted, so the wait ends at once and queued
// events stay where they are.
bool EventManager::Stop(uint32_t bound_ms) {
  std::vector<std::thread> finished;
  bool none_running = false;
  {
    std::unique_lock<std::mutex> lock(m_pendingEventsMutex);
    // Nothing sets this back to true: a stopped bus refuses events for the rest of its life.
    m_accepting = false;
    none_running = m_threadsChanged.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                             [&] { return m_callbackThreadCount == 0; });
    // RunLane lowers the count and records its id under one lock, so once the count is seen as 0
    // the last thread is also in m_finishedThreads and gets joined below.
    ReapFinishedLocked(&finished);
  }
  for (auto& t : finished) t.join();
  return none_running;
}

uint32_t EventManager::CallbackThreadCount() const {
  std::lock_guard<std::mutex> lock(m_pendingEventsMutex);
  return m_callbackThreadCount;
}

uint32_t EventManager::PeakCallbackThreadCount() const {
  std::lock_guard<std::mutex> lock(m_pendingEventsMutex);
  return m_peakThreadCount;
}

// Moves the ended threads out of m_threads; the caller holds m_pendingEventsMutex and joins them
// after releasing it. SendEvent does this on each valid event, so ended threads do not pile up
// until Stop.
void EventManager::ReapFinishedLocked(std::vector<std::thread>* out) {
  const auto self = std::this_thread::get_id();
  for (auto id : m_finishedThreads) {
    auto it = m_threads.find(id);
    if (it == m_threads.end() || id == self) continue;
    out->push_back(std::move(it->second));
    m_threads.erase(it);
  }
  m_finishedThreads.clear();
}

// Returns 0 on failure, which is never a valid handle because numbering starts at 0xF000 and only
// goes up. Numbers are not reused, so a stale handle cannot remove a later registration.
uint64_t EventManager::RegisterForEvents(const EventRegistration& registration) {
  DebugTrace(kLevel, kCat, "%s Enter", __func__);
  if (!registration.IsValid()) {
    DebugTrace(kLevel, kCat, "%s EventRegistration R is invalid", __func__);
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_registrationsMutex);
  if (m_nextHandle == EVENT_HANDLE_MAX) {
    DebugTrace(kLevel, kCat, "%s m_nextHandle is greater than or equal to EVENT_HANDLE_MAX",
               __func__);
    return 0;
  }
  uint64_t handle = m_nextHandle++;
  try {
    m_registrations.emplace(handle, registration);
  } catch (const std::exception& ex) {
    DebugTrace(kLevel, kCat, "%s std::map::insert threw exception: %s", __func__, ex.what());
    return 0;
  }
  DebugTrace(kLevel, kCat, "%s Exit, handle 0x%llx", __func__,
             static_cast<unsigned long long>(handle));
  return handle;
}

void EventManager::UnregisterForEvents(const uint64_t& handle) {
  DebugTrace(kLevel, kCat, "%s Enter", __func__);
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m_registrationsMutex);
  // Erasing before waiting matters: DoEventCallbacks looks the handle up again under this mutex
  // before each call, so no new call can begin and the wait covers only those already entered.
  m_registrations.erase(handle);
  // Wait for calls of this registration on other threads; a call on this
  // thread (a handler removing a registration) cannot be waited for.
  m_callsChanged.wait(lock, [&] {
    auto range = m_activeCalls.equal_range(handle);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second != self) return false;
    }
    return true;
  });
  DebugTrace(kLevel, kCat, "%s Exit", __func__);
}

bool EventManager::SendEvent(std::unique_ptr<Event> event) {
  DebugTrace(kLevel, kCat, "%s Enter", __func__);
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(kLevel, kCat, "%s Event E is invalid", __func__);
    return false;
  }
  std::vector<std::thread> finished;
  bool result = true;
  {
    std::lock_guard<std::mutex> lock(m_pendingEventsMutex);
    ReapFinishedLocked(&finished);
    // Read before the event is moved into the queue, after which the pointer here is empty.
    const uint64_t lane = event->m_address;
    if (!m_accepting) {
      DebugTrace(kLevel, kCat, "%s Event bus is stopping", __func__);
      result = false;
    } else {
      bool queued = false;
      try {
        m_pendingEvents[lane].push_back(std::move(event));
        queued = true;
      } catch (const std::exception& ex) {
        DebugTrace(kLevel, kCat, "%s std::deque::push_back threw exception: %s", __func__,
                   ex.what());
        result = false;
      }
      if (queued && m_deliveryByCaller) {
        // DeliverPending takes the lane in turn.
        if (std::find(m_readyLanes.begin(), m_readyLanes.end(), lane) == m_readyLanes.end()) {
          m_readyLanes.push_back(lane);
        }
      } else if (queued && m_activeLanes.count(lane) == 0) {
        auto ready = std::find(m_readyLanes.begin(), m_readyLanes.end(), lane);
        // With 150 new addresses and blocked handlers, the first 100 lanes get threads and the
        // other 50 go to m_readyLanes.
        if (m_callbackThreadCount < kEventMaxCallbackThreads) {
          // A thread of its own, counted from its start.
          if (ready != m_readyLanes.end()) m_readyLanes.erase(ready);
          try {
            // The new thread first blocks on the mutex held here, so it sees the lane marked
            // active and itself counted before it does any work.
            std::thread t(&EventManager::EventCallbacksThreadEntry, this, lane);
            m_activeLanes.insert(lane);
            ++m_callbackThreadCount;
            m_peakThreadCount = std::max(m_peakThreadCount, m_callbackThreadCount);
            std::thread::id id = t.get_id();
            m_threads.emplace(id, std::move(t));
          } catch (const std::exception& ex) {
            DebugTrace(kLevel, kCat, "%s std::thread::thread threw exception: %s", __func__,
                       ex.what());
            auto& q = m_pendingEvents[lane];
            // The lock has been held since the push, so the last element is the event just added.
            // Earlier events of the lane stay queued, and the lane returns to m_readyLanes, from
            // which it may have been taken above.
            q.pop_back();  // frees the event
            if (q.empty()) {
              m_pendingEvents.erase(lane);
            } else {
              m_readyLanes.push_back(lane);
            }
            result = false;
          }
        } else if (ready == m_readyLanes.end()) {
          // Every delivery thread is busy: one of them takes this lane next.
          m_readyLanes.push_back(lane);
        }
      }
    }
  }
  for (auto& t : finished) t.join();
  DebugTrace(kLevel, kCat, "%s Exit", __func__);
  return result;
}

void EventManager::SetDeliveryByCaller(bool on) {
  std::lock_guard<std::mutex> lock(m_pendingEventsMutex);
  m_deliveryByCaller = on;
}

// The lane stays at the front of m_readyLanes until it is empty. An event that a handler publishes
// for the same address is therefore delivered before the next address gets its turn.
size_t EventManager::DeliverPending() {
  size_t delivered = 0;
  std::unique_lock<std::mutex> lock(m_pendingEventsMutex);
  while (m_deliveryByCaller && !m_readyLanes.empty()) {
    const uint64_t lane = m_readyLanes.front();
    auto it = m_pendingEvents.find(lane);
    if (it == m_pendingEvents.end() || it->second.empty()) {
      if (it != m_pendingEvents.end()) m_pendingEvents.erase(it);
      m_readyLanes.pop_front();
      continue;
    }
    std::unique_ptr<Event> event = std::move(it->second.front());
    it->second.pop_front();
    // Unlocked so that the handlers can call SendEvent. The iterator is not used afterwards; the
    // loop looks the lane up again.
    lock.unlock();
    DoEventCallbacks(event.get());
    event.reset();
    ++delivered;
    lock.lock();
  }
  return delivered;
}

void EventManager::EventCallbacksThreadEntry(EventManager* bus, uint64_t lane) {
  bus->RunLane(lane);
}

// Serves one lane until it is empty, then takes the lane that has waited longest. Order within an
// address holds because a lane in m_activeLanes gets no second thread.
void EventManager::RunLane(uint64_t lane) {
  std::unique_lock<std::mutex> lock(m_pendingEventsMutex);
  for (;;) {
    auto it = m_pendingEvents.find(lane);
    if (it == m_pendingEvents.end() || it->second.empty()) {
      if (it != m_pendingEvents.end()) m_pendingEvents.erase(it);
      m_activeLanes.erase(lane);
      // The thread ends only when its own lane and m_readyLanes are both empty, decided under the
      // lock that SendEvent queues with.
      if (m_readyLanes.empty()) break;
      lane = m_readyLanes.front();
      m_readyLanes.pop_front();
      m_activeLanes.insert(lane);
      continue;
    }
    std::unique_ptr<Event> event = std::move(it->second.front());
    it->second.pop_front();
    lock.unlock();
    if (event == nullptr) {
      DebugTrace(kLevel, kCat, "%s Event e is invalid", __func__);
    } else {
      DoEventCallbacks(event.get());
      event.reset();
    }
    lock.lock();
  }
  --m_callbackThreadCount;
  m_finishedThreads.push_back(std::this_thread::get_id());
  m_threadsChanged.notify_all();
}

void EventManager::DoEventCallbacks(const Event* event) {
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(kLevel, kCat, "%s Event E is invalid", __func__);
    return;
  }
  std::vector<std::pair<uint64_t, EventRegistration>> snapshot;
  {
    std::lock_guard<std::mutex> lock(m_registrationsMutex);
    try {
      for (const auto& [handle, r] : m_registrations) {
        // EVENT_ADDRESS_ALL works from both sides: a registration with it hears events of each
        // address, and an event with it reaches registrations of each address.
        bool address = r.m_address == event->m_address || r.m_address == EVENT_ADDRESS_ALL ||
                       event->m_address == EVENT_ADDRESS_ALL;
        if (address && (r.m_major & event->m_major) != 0 && (r.m_minor & event->m_minor) != 0) {
          snapshot.emplace_back(handle, r);
        }
      }
    } catch (const std::exception& ex) {
      DebugTrace(kLevel, kCat, "%s std::map::map threw exception: %s", __func__, ex.what());
      // If copying fails midway, no subscriber gets the event, rather than only the first few.
      snapshot.clear();
    }
  }
  const auto self = std::this_thread::get_id();
  // Handles grow with each registration and the map is sorted by them, so handlers run in the
  // order they were registered.
  for (const auto& [handle, r] : snapshot) {
    {
      std::lock_guard<std::mutex> lock(m_registrationsMutex);
      // Removed since the snapshot: its subscriber may be gone.
      if (m_registrations.count(handle) == 0) continue;
      // A multimap, because lanes of different addresses can be inside the same handler on several
      // threads at once; each call adds its own entry.
      m_activeCalls.emplace(handle, self);
    }
    try {
      // Called without a lock, so a handler may publish, register or unregister. An exception
      // leaving a delivery thread would terminate the process, hence the catch of everything.
      r.m_pEventHandler(event, r.m_pContext);
    } catch (...) {
      DebugTrace(kLevel, kCat, "%s EventHandler threw unknown exception", __func__);
    }
    {
      std::lock_guard<std::mutex> lock(m_registrationsMutex);
      auto range = m_activeCalls.equal_range(handle);
      for (auto it = range.first; it != range.second; ++it) {
        // Removes one entry only, so that an outer call of the same handler on this thread stays
        // recorded.
        if (it->second == self) {
          m_activeCalls.erase(it);
          break;
        }
      }
    }
    m_callsChanged.notify_all();
  }
}
