/*
 * Runs a device profile's requests to the driver and its event subscriptions. SendDeviceIoControl
 * issues a request and enters its packet in a map keyed by the packet's event; a completion thread
 * waits on those events and queues finished packets, and a handler thread passes them to
 * DeviceIoControlHandler. When completions are run by the caller, RunPending does both jobs and
 * neither thread is started. m_deviceIoControlMapMutex guards the map and the stop flag,
 * m_workerThreadsMutex the queue and the handler thread records; code needing both takes the map
 * lock first. A stop cancels the requests and waits for the driver before it disconnects the
 * device.
 */
#include "win_audio/bin/qev_audio_srv/device/profile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "common/debug_trace.h"
#include "platform/os/clock.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"

namespace {
constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

// Initialize copies this flag into m_runByCaller, so a change reaches a profile at its next
// Initialize and not while it runs.
std::atomic<bool> g_completionsRunByCaller{false};

// The nothrow form gives null when memory runs out, which EventMade turns into a failed
// Initialize. Auto reset means a successful wait consumes the signal, so the waiting thread has
// nothing to reset.
plat::Event* NewAutoEvent() { return new (std::nothrow) plat::Event(plat::Event::ResetMode::Auto); }

// False, with a trace naming `name`, when Initialize could not make `event`.
bool EventMade(const std::unique_ptr<plat::Event>& event, const char* name) {
  if (event) return true;
  DebugTrace(kLevel, kCat, "%s CreateEvent(%s) failed with error: 0x%x", "Initialize", name,
             plat::ERROR_NOT_ENOUGH_MEMORY);
  return false;
}
}  // namespace

Profile::Profile(const std::wstring& devicePath,
                 plat::devio::NotificationRecipient* notifyRecipient)
    : m_devicePath(devicePath),
      m_hNotifyRecipient(notifyRecipient),
      m_pEventManager(EventManager::Instance()) {}

// After an earlier Shutdown the map-changed event is null, so StopMachinery skips its
// cancel-and-wait part here.
Profile::~Profile() {
  // Nothing may reach the (already destroyed) derived handlers any more.
  m_initialized = false;
  UnregisterAllEvents();
  StopMachinery();
}

bool Profile::Initialized() const { return m_initialized.load(); }

std::wstring Profile::GetDevicePath() const { return m_devicePath; }

// Reads up to the first zero, or up to QEV_REMOTE_NAME_CHARS characters when there is none, so a
// name without a terminator does not run past that limit.
std::u16string Profile::GetRemoteName() const {
  size_t n = 0;
  while (n < QEV_REMOTE_NAME_CHARS && m_remoteName[n] != 0) ++n;
  return std::u16string(m_remoteName, n);
}

// Builds in dependency order: events, completion thread, device, remote address, event
// registrations. A failure returns false and leaves what was already built in place, the thread
// included; StopMachinery takes it down. While that thread is joinable, another Initialize is
// refused.
bool Profile::Initialize(const std::wstring& profileGuid) {
  DebugTrace(kLevel, kCat, "%s Enter", __func__);
  if (m_deviceIoControlThread.joinable()) {
    DebugTrace(kLevel, kCat, "%s Completion thread of an earlier Initialize is still running",
               __func__);
    return false;
  }
  m_deviceIoControlThreadStopEvent.reset(NewAutoEvent());
  if (!EventMade(m_deviceIoControlThreadStopEvent, "m_deviceIoControlThreadStopEvent")) {
    return false;
  }
  {
    // SendDeviceIoControl tests this event and m_stopping under the same lock, so it sees either
    // the old state or the complete new one. Once the event exists, requests pass that test.
    std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
    m_deviceIoControlMapChangedEvent.reset(NewAutoEvent());
    m_stopping = false;
    m_runByCaller = g_completionsRunByCaller.load();
    // Without a completion thread, a stop waits for the requests itself.
    m_completionThreadEnded = m_runByCaller;
  }
  if (!EventMade(m_deviceIoControlMapChangedEvent, "m_deviceIoControlMapChangedEvent")) {
    return false;
  }
  {
    // The handler thread signals this event under the same mutex, so replacing it cannot collide
    // with a Set.
    std::lock_guard<std::mutex> lock(m_workerThreadsMutex);
    m_deviceIoControlWorkerThreadListChangedEvent.reset(NewAutoEvent());
  }
  if (!EventMade(m_deviceIoControlWorkerThreadListChangedEvent,
                 "m_deviceIoControlWorkerThreadListChangedEvent")) {
    return false;
  }
  try {
    if (!m_runByCaller) {
      m_deviceIoControlThread = std::thread(&Profile::StaticDeviceIoControlThreadEntry, this);
    }
  } catch (const std::exception& ex) {
    DebugTrace(kLevel, kCat, "%s std::thread::thread threw exception: %s", __func__, ex.what());
    return false;
  }
  DebugTrace(kLevel, kCat, "%s Remote device address is unknown", __func__);

  {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    // A device that cannot be opened does not end Initialize: the address is then looked up from
    // the device path, with a second lookup if the first fails. The flag set at the end of this
    // branch skips the address and name queries below, and Device::Disconnect later.
    if (Connect(m_devicePath, m_hNotifyRecipient) != 0) {
      DebugTrace(kLevel, kCat, "%s Failed to open handle to device", __func__);
      std::memset(m_remoteName, 0, sizeof(m_remoteName));
      uint64_t address = 0;
      uint32_t status = _QevPnPManager::BthAddrFromProfilePath(m_devicePath, profileGuid, &address);
      if (status != 0) {
        DebugTrace(kError, kCat, "%s QevPnPManager::BthAddrFromPath failed, Status: 0x%x", __func__,
                   status);
        status = _QevPnPManager::BthAddrFromPath(m_devicePath, profileGuid, &address);
        if (status != 0) {
          DebugTrace(kError, kCat, "%s QevPnPManager::BthAddrFromPath failed, Status: 0x%x",
                     __func__, status);
          return false;
        }
      }
      m_remoteAddress = address;
      DebugTrace(kLevel, kCat, "%s Remote device address is known: {0x%llx}", __func__,
                 static_cast<unsigned long long>(address));
      m_addressFromPath = true;
    }
  }
  if (!m_addressFromPath) {
    // Zero stands for an unknown address and is fatal, since the registrations below are made for
    // that address. A missing name is only traced, and the buffer is cleared first so that it
    // starts out empty.
    uint64_t address = GetAddress();
    if (address == 0) {
      DebugTrace(kLevel, kCat, "%s Failed to get remote device address", __func__);
      return false;
    }
    m_remoteAddress = address;
    std::memset(m_remoteName, 0, sizeof(m_remoteName));
    if (GetLocalizedName(m_remoteName, 0) == 0) {
      DebugTrace(kLevel, kCat, "%s Failed to get localized friendly name", __func__);
    }
  }
  // Each registration carries m_remoteAddress, so the address must be settled before this loop. If
  // a later one fails, the earlier handles stay in m_eventHandles for UnregisterAllEvents to
  // release.
  for (uint64_t major : {EVENT_MAJOR_PROFILE_DEFAULT, EVENT_MAJOR_DEVICE, EVENT_MAJOR_PROFILE}) {
    if (RegisterForEvents(ProfileEventRegistration(m_remoteAddress, major, EVENT_MINOR_ALL)) == 0) {
      DebugTrace(kLevel, kCat, "%s Failed to register for default events", __func__);
      return false;
    }
  }
  // Set last, because StaticEventHandler and StaticDeviceIoControlHandler drop what reaches them
  // while this is false. The derived handlers therefore do not run on a half-built profile.
  m_initialized = true;
  DebugTrace(kLevel, kCat, "%s Exit", __func__);
  return true;
}

// Returns 0 only when both the device handle and its notification are in place. If the
// notification cannot be registered, the handle is closed again, so the caller has nothing to
// undo.
uint32_t Profile::Connect(const std::wstring& path,
                          plat::devio::NotificationRecipient* notifyRecipient) {
  uint32_t error = Device::Connect(path);
  if (error != 0) {
    DebugTrace(kLevel, kCat, "%s Failed to connect to device", __func__);
    return error;
  }
  const plat::devio::Handle handle = m_hDevice.load();
  DebugTrace(kLevel, kCat, "%s Connected with handle 0x%08llx", __func__,
             static_cast<unsigned long long>(handle));
  uint32_t notify_error = 0;
  m_hDeviceNotify = plat::devio::RegisterHandleNotification(notifyRecipient, handle, &notify_error);
  if (m_hDeviceNotify == 0) {
    DebugTrace(kLevel, kCat, "%s Failed to register device for notifications!", __func__);
    Device::Disconnect();
    // A failed registration that left notify_error at 0 would otherwise look like success; it is
    // reported as ERROR_INVALID_HANDLE instead.
    return notify_error != 0 ? notify_error : plat::ERROR_INVALID_HANDLE;
  }
  return 0;
}

// Ends the notification before the handle it was registered for is closed. Zeroing m_hDeviceNotify
// keeps a second call from unregistering it twice.
void Profile::Disconnect() {
  if (m_hDeviceNotify != 0) {
    uint32_t error = plat::devio::UnregisterDeviceNotification(m_hDeviceNotify);
    if (error != 0) {
      DebugTrace(kLevel, kCat, "%s UnregisterDeviceNotification failed. ErrCode = 0x%x", __func__,
                 error);
    }
    m_hDeviceNotify = 0;
  }
  if (!m_addressFromPath) Device::Disconnect();
}

void Profile::UnregisterAllEvents() {
  std::list<uint64_t> handles;
  {
    // Swapping the list out under the lock gives each handle to one caller, even when two calls
    // overlap. Handles registered afterwards go into the fresh list and are not touched by this
    // pass.
    std::lock_guard<std::mutex> lock(m_eventHandlesMutex);
    handles.swap(m_eventHandles);
  }
  // Without the lock: unregistration waits for deliveries that may register.
  for (uint64_t handle : handles) m_pEventManager->UnregisterForEvents(handle);
}

// Unlike the destructor, this leaves m_initialized set, so requests cancelled here can still reach
// DeviceIoControlHandler, with their error in m_status.
void Profile::Shutdown() {
  DebugTrace(kLevel, kCat, "%s Enter", __func__);
  UnregisterAllEvents();
  StopMachinery();
  DebugTrace(kLevel, kCat, "%s Exit", __func__);
}

// The order matters. The completion thread is told to stop only after the map is empty, because it
// is the one that empties it. The device stays connected until the handler threads are done,
// because StaticDeviceIoControlHandler still asks it for results. A non-null map-changed event is
// the sign that there is something to stop.
void Profile::StopMachinery() {
  bool running = false;
  {
    std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
    running = m_deviceIoControlMapChangedEvent != nullptr;
  }
  if (running) {
    {
      // One step: no request enters or is replaced after the cancellation.
      std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
      // From here SendDeviceIoControl refuses new requests and ProcessCompletedLocked no longer
      // replaces readers. The two calls below take this mutex again, which works because it is
      // recursive.
      m_stopping = true;
      StopContinuousReaders();
      CancelAllDeviceIoControl();
    }
    // The handlers see the requests that finished by now, as the handler
    // threads would have shown them.
    if (m_runByCaller) RunPending();
    WaitForPendingRequests();
    if (m_deviceIoControlThreadStopEvent) m_deviceIoControlThreadStopEvent->Set();
  }
  if (m_deviceIoControlThread.joinable()) {
    if (m_deviceIoControlThread.get_id() == std::this_thread::get_id()) {
      DebugTrace(kLevel, kCat, "%s std::thread::join threw exception: %s", __func__,
                 "resource deadlock would occur");
    } else {
      m_deviceIoControlThread.join();
    }
  }
  WaitForHandlerThreads();
  {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    Disconnect();
  }
  {
    // Dropped under the lock that SendDeviceIoControl holds while it tests and signals the event;
    // later requests find null and are refused.
    std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
    m_deviceIoControlMapChangedEvent.reset();
  }
  m_deviceIoControlThreadStopEvent.reset();
  std::lock_guard<std::mutex> lock(m_workerThreadsMutex);
  m_deviceIoControlWorkerThreadListChangedEvent.reset();
}

// Waits until the driver has completed every request of the map: the
// completion thread takes them out as they complete; when it is not running
// any more they are waited for here and freed.
void Profile::WaitForPendingRequests() {
  for (;;) {
    std::vector<plat::Event*> events;
    {
      std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
      if (m_deviceIoControlMap.empty()) return;
      // The completion thread sets this flag under the same lock. An empty `events` list after
      // this block therefore means that the thread is still running and will empty the map itself.
      if (m_completionThreadEnded) {
        for (auto& [event, pending] : m_deviceIoControlMap) events.push_back(event);
      } else {
        // Reset while the lock is held and the map is known to hold entries. Done after unlocking,
        // it could wipe out the signal for a map that had just become empty.
        m_mapEmptyEvent.Reset();
      }
    }
    if (events.empty()) {
      // The time limit only paces the trace. The loop goes on until the map is empty, however long
      // the driver takes.
      if (m_mapEmptyEvent.Wait(plat::ScaledWaitMs(kPendingWaitTraceMs)) != plat::WAIT_OBJECT_0) {
        DebugTrace(kLevel, kCat, "%s Waiting for cancelled requests to complete", __func__);
      }
      continue;
    }
    // The packets must outlive these waits: until a request has completed, the driver may still
    // write to its overlapped record and buffers. Packets cleared here are freed without reaching
    // the handler.
    for (plat::Event* event : events) {
      while (event->Wait(plat::ScaledWaitMs(kPendingWaitTraceMs)) != plat::WAIT_OBJECT_0) {
        DebugTrace(kLevel, kCat, "%s Waiting for cancelled requests to complete", __func__);
      }
    }
    std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
    m_deviceIoControlMap.clear();
    m_mapEmptyEvent.Set();
    return;
  }
}

// A handler thread removes its id only when it finds the queue empty, so this also waits for the
// packets already queued. Joining the newest thread is enough, because each handler thread joins
// its predecessor before it starts work.
void Profile::WaitForHandlerThreads() {
  std::thread finished;
  {
    std::unique_lock<std::mutex> lock(m_workerThreadsMutex);
    while (!m_workerThreadIds.empty()) {
      plat::Event* changed = m_deviceIoControlWorkerThreadListChangedEvent.get();
      // The handler thread needs this mutex to take its id off the list, so waiting with it held
      // would never end. The wait is timed, so the list is looked at again even without a signal.
      lock.unlock();
      if (changed != nullptr) {
        changed->Wait(plat::ScaledWaitMs(kWorkerWaitMs));
      } else {
        std::this_thread::yield();
      }
      lock.lock();
    }
    finished = std::move(m_handlerThread);
  }
  if (finished.joinable() && finished.get_id() != std::this_thread::get_id()) finished.join();
  if (finished.joinable()) finished.detach();  // the handler thread itself is stopping the profile
}

bool Profile::SendEvent(std::unique_ptr<Event> event) {
  return m_pEventManager->SendEvent(std::move(event));
}

// Returns the manager's handle, or 0 when registration fails. `this` goes along as the context
// that StaticEventHandler turns back into a profile.
uint64_t Profile::RegisterForEvents(const ProfileEventRegistration& registration) {
  uint64_t handle = 0;
  try {
    // Held across both the registration and the list entry, so UnregisterAllEvents cannot swap the
    // list in between and miss the new handle.
    std::lock_guard<std::mutex> lock(m_eventHandlesMutex);
    handle = m_pEventManager->RegisterForEvents(
        EventRegistration(registration.m_address, registration.m_major, registration.m_minor,
                          &Profile::StaticEventHandler, this));
    if (handle == 0) {
      DebugTrace(kLevel, kCat, "%s handle is invalid", __func__);
      return 0;
    }
    // A handle the manager gives out again is recorded once, so that it is also unregistered once.
    if (std::find(m_eventHandles.begin(), m_eventHandles.end(), handle) != m_eventHandles.end()) {
      DebugTrace(kLevel, kCat, "%s handle already exists", __func__);
      return handle;
    }
    m_eventHandles.push_back(handle);
  } catch (const std::exception& ex) {
    DebugTrace(kLevel, kCat, "%s std::list::push_back threw exception: %s", __func__, ex.what());
  }
  return handle;
}

void Profile::StaticEventHandler(const Event* event, void* context) {
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(kLevel, kCat, "%s Event E is invalid", __func__);
    return;
  }
  if (context == nullptr) {
    DebugTrace(kLevel, kCat, "%s Context is NULL", __func__);
    return;
  }
  auto* profile = static_cast<Profile*>(context);
  // The delivery keeps the profile alive while it runs inside it.
  std::shared_ptr<Profile> self = profile->weak_from_this().lock();
  if (!self) {
    DebugTrace(kLevel, kCat, "%s Profile is not shared or is being destroyed", __func__);
    return;
  }
  if (!self->m_initialized.load()) {
    DebugTrace(kLevel, kCat, "%s Profile has failed to initialize", __func__);
    return;
  }
  // Stops exceptions of the derived handler here, so they do not travel into the event manager's
  // delivery code.
  try {
    self->EventHandler(event);
  } catch (...) {
    DebugTrace(kLevel, kCat, "%s EventHandler threw unknown exception", __func__);
  }
}

// Ownership depends on the mode. A synchronous call leaves the packet with the caller and puts the
// outcome in m_status. An asynchronous call that returns true has moved the packet into the map
// and left `owned` null; one that returns false leaves it in `owned`.
bool Profile::SendDeviceIoControl(std::unique_ptr<DeviceIoControlPacket>& owned, bool synchronous) {
  DeviceIoControlPacket* packet = owned.get();
  if (packet == nullptr || !packet->IsValid()) {
    DebugTrace(kLevel, kCat, "%s Packet is invalid", __func__);
    return false;
  }
  const plat::devio::Handle handle = m_hDevice.load();
  // Pointer and size are made to agree: if either is missing, the driver gets null and 0. A
  // continuous reader, for example, is created with an input size of 0, so it sends no input
  // buffer.
  const void* in =
      packet->m_pInBuffer != nullptr && packet->m_inBufferSize != 0 ? packet->m_pInBuffer : nullptr;
  const uint32_t in_size = in != nullptr ? packet->m_inBufferSize : 0;
  void* out = packet->m_pOutBuffer != nullptr && packet->m_outBufferSize != 0 ? packet->m_pOutBuffer
                                                                              : nullptr;
  const uint32_t out_size = out != nullptr ? packet->m_outBufferSize : 0;

  if (synchronous) {
    // Waits on the packet's own record; the packet stays with the caller.
    packet->m_status = plat::ERROR_IO_INCOMPLETE;
    uint32_t error =
        plat::devio::DeviceIoControl(handle, packet->m_ioControlCode, in, in_size, out, out_size,
                                     &packet->m_bytesReturned, &packet->m_overlapped);
    if (error == plat::ERROR_IO_PENDING) {
      DebugTrace(kLevel, kCat, "%s DeviceIoControl returned as pending", __func__);
      // A request that takes too long is cancelled, yet the call below still waits for it to
      // finish, because the caller may free the packet on return. If the request completed before
      // the cancellation took effect, its real result is reported.
      if (packet->m_overlapped.event->Wait(plat::ScaledWaitMs(kSynchronousWaitMs)) !=
          plat::WAIT_OBJECT_0) {
        plat::devio::CancelIoEx(handle, &packet->m_overlapped);
      }
      error = plat::devio::GetOverlappedResult(handle, &packet->m_overlapped,
                                               &packet->m_bytesReturned, true);
    }
    packet->m_status = error;
    if (error != 0) {
      DebugTrace(kLevel, kCat, "%s DeviceIoControl failed with error: 0x%x", __func__, error);
      return false;
    }
    return true;
  }

  // Issue and enter the map as one step, so a stop that cancels everything
  // in the map cannot miss this request.
  std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
  if (m_deviceIoControlMapChangedEvent == nullptr || m_stopping) {
    DebugTrace(kLevel, kCat, "%s Profile is not accepting requests", __func__);
    return false;
  }
  // A full map refuses the request rather than waiting for room. A replacement reader is issued
  // while the packet it replaces is still in the map, so both count.
  if (m_deviceIoControlMap.size() >= kMaxPendingRequests) {
    DebugTrace(kLevel, kCat, "%s Too many pending requests", __func__);
    return false;
  }
  packet->m_status = plat::ERROR_IO_INCOMPLETE;
  uint32_t error =
      plat::devio::DeviceIoControl(handle, packet->m_ioControlCode, in, in_size, out, out_size,
                                   &packet->m_bytesReturned, &packet->m_overlapped);
  if (error == plat::ERROR_IO_PENDING) {
    DebugTrace(kLevel, kCat, "%s DeviceIoControl returned as pending", __func__);
    packet->m_status = plat::ERROR_IO_PENDING;
  } else if (error != 0) {
    DebugTrace(kLevel, kCat, "%s DeviceIoControl failed with error: 0x%x", __func__, error);
    packet->m_status = error;
    return false;
  }
  DebugTrace(kLevel, kCat, "%s Adding packet to map", __func__);
  // The map takes the packet only once it is in. Otherwise the request may
  // still be pending in the driver: it is cancelled and waited for before
  // the caller gets the packet back.
  auto giveBack = [&] {
    plat::devio::CancelIoEx(handle, &packet->m_overlapped);
    plat::devio::GetOverlappedResult(handle, &packet->m_overlapped, nullptr, true);
    return false;
  };
  try {
    // The entry goes in with a null packet first, so an insertion that throws leaves `owned`
    // untouched. The issue number records the order of sending, which the map, ordered by event
    // pointer, does not keep.
    auto [entry, inserted] = m_deviceIoControlMap.emplace(packet->m_overlapped.event,
                                                          PendingRequest{nullptr, m_nextIssue++});
    // Each packet has an event of its own, so its key is never taken.
    if (!inserted) return giveBack();
    entry->second.packet = std::move(owned);
  } catch (const std::exception& ex) {
    DebugTrace(kLevel, kCat, "%s std::map::insert threw exception: %s", __func__, ex.what());
    return giveBack();
  }
  m_mapEmptyEvent.Reset();
  // Wakes the completion thread to rebuild its handle list; until then it waits on a list that
  // lacks this packet's event.
  m_deviceIoControlMapChangedEvent->Set();
  // The event is set by hand so that the packet takes the same route as a pending one. A status of
  // 0 tells StaticDeviceIoControlHandler to keep the byte count from this call and not ask for the
  // result again. `packet` is still valid after the move, since the map owns it and the lock is
  // held.
  if (error == 0) {
    DebugTrace(kLevel, kCat, "%s DeviceIoControl called asynchronously but completed immediately",
               __func__);
    packet->m_status = 0;
    packet->m_overlapped.event->Set();
  }
  return true;
}

// Only asks for cancellation: the packet stays in the map and leaves it through the normal
// completion path. True is also returned for a packet that is not in the map, as there is nothing
// left to cancel.
bool Profile::CancelDeviceIoControl(DeviceIoControlPacket* packet) {
  if (packet == nullptr || !packet->IsValid()) {
    DebugTrace(kLevel, kCat, "%s Packet P is invalid", __func__);
    return false;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
    if (m_deviceIoControlMap.find(packet->m_overlapped.event) == m_deviceIoControlMap.end()) {
      return true;
    }
    uint32_t error = plat::devio::CancelIoEx(m_hDevice.load(), &packet->m_overlapped);
    // Not found: it has completed already and its completion is on its way.
    if (error != 0 && error != plat::ERROR_NOT_FOUND) {
      DebugTrace(kLevel, kCat, "%s CancelIoEx failed with error: 0x%x", __func__, error);
      return false;
    }
  } catch (const std::exception& ex) {
    DebugTrace(kLevel, kCat, "%s std::map::find threw exception: %s", __func__, ex.what());
    return false;
  }
  return true;
}

// CancelDeviceIoControl does not change the map, so the iteration stays valid. A failed
// cancellation is traced there and does not keep the others from being tried.
void Profile::CancelAllDeviceIoControl() {
  std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
  for (auto& [event, pending] : m_deviceIoControlMap) CancelDeviceIoControl(pending.packet.get());
}

// Keeps kContinuousReaders receive requests outstanding; ProcessCompletedLocked replaces each as
// it completes. It is all or nothing: if the third send fails, the two readers already in the map
// are cancelled and false is returned.
bool Profile::StartContinuousReaders() {
  for (int i = 0; i < kContinuousReaders; ++i) {
    std::unique_ptr<DeviceIoControlPacket> packet(new (std::nothrow) DeviceIoControlPacket(
        QEV_IOCTL_L2CAP_RECEIVE_EVENT, 0, QEV_L2CAP_RECORD_SIZE, true));
    if (packet == nullptr) {
      DebugTrace(kLevel, kCat, "%s std::new failed", __func__);
      StopContinuousReaders();
      return false;
    }
    if (!SendDeviceIoControl(packet, false)) {
      DebugTrace(kLevel, kCat, "%s SendDeviceIoControl failed", __func__);
      packet.reset();
      StopContinuousReaders();
      return false;
    }
  }
  return true;
}

// Clears the continuous flag before cancelling, so that a reader completing now is not replaced.
// It does not wait: when the event below is sent, the cancelled packets may still be in the map.
// The event is sent even when no reader was found.
void Profile::StopContinuousReaders() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
    for (auto& [event, pending] : m_deviceIoControlMap) {
      if (pending.packet->m_continuous) {
        pending.packet->m_continuous = false;
        CancelDeviceIoControl(pending.packet.get());
      }
    }
  }
  std::unique_ptr<Event> event(new (std::nothrow) Event(m_remoteAddress.load(), EVENT_MAJOR_PROFILE,
                                                        EVENT_MINOR_PROFILE_READERS_STOPPED, 0));
  if (event == nullptr) {
    DebugTrace(kLevel, kCat, "%s std::new failed", __func__);
    return;
  }
  if (!SendEvent(std::move(event))) DebugTrace(kLevel, kCat, "%s SendEvent failed", __func__);
}

// --- completion machinery ---

void Profile::GenerateDeviceIoControlThreadEventHandleList(
    Profile* profile, std::vector<plat::WaitableObject*>* handles) {
  // CompletionThreadMain relies on this layout: index 0 is the stop event, index 1 the map-changed
  // event, and requests start at index 2.
  std::lock_guard<std::recursive_mutex> lock(profile->m_deviceIoControlMapMutex);
  const size_t needed = profile->m_deviceIoControlMap.size() + 2;
  // Reallocates only when the vector is too small or far too large. With 8 requests, `needed` is
  // 10: a capacity below 10 or above 110 is replaced by a reservation of 60, and anything between
  // is reused.
  if (handles->capacity() < needed || handles->capacity() > needed + 100) {
    std::vector<plat::WaitableObject*> fresh;
    fresh.reserve(needed + 50);
    handles->swap(fresh);
  }
  handles->clear();
  handles->push_back(profile->m_deviceIoControlThreadStopEvent.get());
  handles->push_back(profile->m_deviceIoControlMapChangedEvent.get());
  for (auto& [event, pending] : profile->m_deviceIoControlMap) handles->push_back(event);
}

void Profile::StaticDeviceIoControlThreadEntry(Profile* profile) {
  if (profile == nullptr) {
    DebugTrace(kLevel, kCat, "%s Profile P is NULL", __func__);
    return;
  }
  profile->CompletionThreadMain();
}

void Profile::CompletionThreadMain() {
  std::vector<plat::WaitableObject*> handles;
  try {
    GenerateDeviceIoControlThreadEventHandleList(this, &handles);
    for (;;) {
      if (handles.size() < 2 || handles[0] == nullptr || handles[1] == nullptr) {
        DebugTrace(kLevel, kCat, "%s Failed to get handle list", __func__);
        break;
      }
      // Waits without the map lock, so that requests can be sent meanwhile. The events in the list
      // stay alive because, while this thread runs, entries are removed from the map only by it.
      uint32_t result = plat::WaitForMultiple(handles, false, plat::INFINITE);
      if (result == plat::WAIT_FAILED) {
        DebugTrace(kLevel, kCat, "%s WaitForMultipleObjects failed with error: 0x%x", __func__,
                   plat::ERROR_INVALID_PARAMETER);
        break;
      }
      DebugTrace(kLevel, kCat, "%s Wait completed", __func__);
      if (result >= handles.size()) {
        DebugTrace(kLevel, kCat, "%s WaitForMultipleObjects failed with unknown error", __func__);
        break;
      }
      if (result == 0) {
        DebugTrace(kLevel, kCat, "%s Received m_deviceIoControlThreadStopEvent", __func__);
        std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
        // Stop runs after every request has completed; what is left is freed.
        m_deviceIoControlMap.clear();
        m_mapEmptyEvent.Set();
        break;
      }
      if (result == 1) {
        DebugTrace(kLevel, kCat, "%s Received m_deviceIoControlMapChangedEvent", __func__);
      } else {
        std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
        // Which event ended the wait does not matter here, as the whole map is scanned. False ends
        // the thread and leaves the remaining requests to WaitForPendingRequests.
        if (!ProcessCompletedLocked()) break;
      }
      GenerateDeviceIoControlThreadEventHandleList(this, &handles);
    }
  } catch (const std::exception& ex) {
    DebugTrace(kLevel, kCat, "%s std::vector::push_back threw exception: %s", __func__, ex.what());
  }
  // Reached however the loop ended. With the flag set, WaitForPendingRequests stops relying on
  // this thread and waits on the requests' own events.
  std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
  m_completionThreadEnded = true;
  m_mapEmptyEvent.Set();  // wakes a stop that waits for the map
}

// The caller must hold m_deviceIoControlMapMutex. Finished entries are collected first, because
// the second loop both adds replacements to the map and erases from it.
bool Profile::ProcessCompletedLocked() {
  std::vector<std::pair<uint64_t, plat::Event*>> done;
  for (auto& [event, pending] : m_deviceIoControlMap) {
    if (event->IsSet()) done.emplace_back(pending.issue, event);
  }
  // Puts the batch in the order of issue. If request 9 has a lower event address than request 7,
  // the map yields 9 then 7, and sorting restores 7 then 9.
  std::sort(done.begin(), done.end());
  for (auto& [issue, event] : done) {
    auto it = m_deviceIoControlMap.find(event);
    if (it == m_deviceIoControlMap.end()) continue;
    const DeviceIoControlPacket& packet = *it->second.packet;
    if (packet.m_continuous && !m_stopping) {
      DebugTrace(kLevel, kCat, "%s Processing completed continuous reader packet", __func__);
      std::unique_ptr<DeviceIoControlPacket> replacement(new (std::nothrow) DeviceIoControlPacket(
          packet.m_ioControlCode, packet.m_inBufferSize, packet.m_outBufferSize, true));
      if (replacement == nullptr) {
        DebugTrace(kLevel, kCat, "%s std::new failed", __func__);
        return false;
      }
      // If the replacement cannot be sent, the other readers are stopped too, but the completed
      // packet still goes to the handler with its data.
      if (!SendDeviceIoControl(replacement, false)) {
        DebugTrace(kLevel, kCat, "%s SendDeviceIoControl failed", __func__);
        replacement.reset();
        StopContinuousReaders();
      }
    } else {
      DebugTrace(kLevel, kCat, "%s Processing completed packet", __func__);
    }
    // Adding the replacement has not invalidated `it`, as std::map iterators survive insertion.
    // The packet is moved out before its entry is erased, so it lives on in the queue.
    std::unique_ptr<DeviceIoControlPacket> completed = std::move(it->second.packet);
    m_deviceIoControlMap.erase(event);
    QueueForHandlerLocked(std::move(completed));
  }
  if (m_deviceIoControlMap.empty()) m_mapEmptyEvent.Set();
  return true;
}

// Called with the map lock held. At most one handler thread takes packets at a time, so they are
// handled one by one in queue order.
void Profile::QueueForHandlerLocked(std::unique_ptr<DeviceIoControlPacket> packet) {
  std::lock_guard<std::mutex> lock(m_workerThreadsMutex);
  m_completedPackets.push_back(std::move(packet));
  if (m_handlerRunning) return;  // the running handler thread takes it in turn
  if (m_runByCaller) return;     // RunPending takes it
  std::shared_ptr<Profile> self = weak_from_this().lock();
  if (!self) {
    // Not shared, or being destroyed: no handler may run any more.
    m_completedPackets.clear();
    return;
  }
  // The new thread's first step needs m_workerThreadsMutex, held here, so its id is listed and its
  // predecessor stored before it can look for either. Its shared_ptr keeps the profile alive while
  // it works.
  std::thread handler(&Profile::HandlerThreadMain, std::move(self));
  m_workerThreadIds.push_back(handler.get_id());
  // The previous handler thread has left its loop; the new one joins it.
  // Not this thread: the previous one may still hold the last reference,
  // and the destruction it then runs waits for the map lock held here and
  // for this thread's end.
  m_previousHandlerThread = std::move(m_handlerThread);
  m_handlerThread = std::move(handler);
  m_handlerRunning = true;
}

void Profile::SetCompletionsRunByCaller(bool on) { g_completionsRunByCaller.store(on); }

// Returns how many packets were handed to StaticDeviceIoControlHandler, or 0 when the profile uses
// its own threads. The map is scanned again after each packet: with two finished requests, and a
// first handler that sends one completing at once, the result is 3.
size_t Profile::RunPending() {
  size_t ran = 0;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(m_deviceIoControlMapMutex);
      if (!m_runByCaller) return ran;
      if (m_deviceIoControlMapChangedEvent != nullptr) ProcessCompletedLocked();
    }
    std::unique_ptr<DeviceIoControlPacket> packet;
    {
      std::lock_guard<std::mutex> lock(m_workerThreadsMutex);
      if (m_completedPackets.empty()) return ran;
      packet = std::move(m_completedPackets.front());
      m_completedPackets.pop_front();
    }
    // Runs with no lock held, so the handler can send or cancel requests.
    StaticDeviceIoControlHandler(std::move(packet), this);
    ++ran;
  }
}

void Profile::HandlerThreadMain(std::shared_ptr<Profile> self) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(self->m_workerThreadsMutex);
    previous = std::move(self->m_previousHandlerThread);
  }
  // The previous handler thread only has to return; while this one holds its
  // reference, that return never runs the profile's destruction.
  if (previous.joinable()) previous.join();
  for (;;) {
    std::unique_ptr<DeviceIoControlPacket> packet;
    {
      std::lock_guard<std::mutex> lock(self->m_workerThreadsMutex);
      // Finding the queue empty, clearing m_handlerRunning and removing the id happen under one
      // lock. QueueForHandlerLocked therefore either sees a thread that will still take its packet
      // or starts a new one, and no packet is left behind.
      if (self->m_completedPackets.empty()) {
        self->m_handlerRunning = false;
        auto it = std::find(self->m_workerThreadIds.begin(), self->m_workerThreadIds.end(),
                            std::this_thread::get_id());
        if (it != self->m_workerThreadIds.end()) {
          DebugTrace(kLevel, kCat, "%s Marking thread as completed", __func__);
          self->m_workerThreadIds.erase(it);
        }
        if (self->m_deviceIoControlWorkerThreadListChangedEvent) {
          self->m_deviceIoControlWorkerThreadListChangedEvent->Set();
        }
        // Returning releases `self`. If that was the last reference, the destructor runs on this
        // thread; its id is already off the list, so WaitForHandlerThreads does not wait for it
        // and detaches it.
        return;
      }
      packet = std::move(self->m_completedPackets.front());
      self->m_completedPackets.pop_front();
    }
    StaticDeviceIoControlHandler(std::move(packet), self.get());
  }
}

// Owns the packet from here on, so one that fails a check below is freed on return without
// reaching the derived handler.
void Profile::StaticDeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet,
                                           Profile* profile) {
  if (packet == nullptr || !packet->IsValid()) {
    DebugTrace(kLevel, kCat, "%s Packet is invalid", __func__);
    return;
  }
  if (profile == nullptr) {
    DebugTrace(kLevel, kCat, "%s Context is NULL", __func__);
    return;
  }
  if (!profile->m_initialized.load()) {
    DebugTrace(kLevel, kCat, "%s Profile P has failed to initialize", __func__);
    return;
  }
  // Status 0 means the request completed at once and its byte count is already there. Otherwise
  // the result is fetched without waiting, as the packet was queued only after its event was set.
  // Failed and cancelled requests go on to the handler too, with the error in m_status.
  if (packet->m_status != 0) {
    uint32_t bytes = 0;
    uint32_t error = plat::devio::GetOverlappedResult(profile->m_hDevice.load(),
                                                      &packet->m_overlapped, &bytes, false);
    if (error == 0) {
      DebugTrace(kLevel, kCat, "%s DeviceIoControl completed successfully", __func__);
    } else {
      DebugTrace(kLevel, kCat, "%s GetOverlappedResult failed with error: 0x%x", __func__, error);
    }
    packet->m_status = error;
    packet->m_bytesReturned = bytes;
  }
  // An exception that escaped on the handler thread would terminate the process, and in RunPending
  // it would cut the loop short.
  try {
    // The derived class's handler takes the packet over.
    profile->DeviceIoControlHandler(std::move(packet));
  } catch (...) {
    DebugTrace(kLevel, kCat, "%s DeviceIoControlHandler threw unknown exception", __func__);
  }
}

bool Profile::SuspendForPower(PowerStates&) { return false; }
bool Profile::ResumeAfterPower(PowerStates&, const SavedPowerStates&) { return false; }
