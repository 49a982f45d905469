/*
 * Links SDK clients on the pipes server with Bluetooth device and profile events through one
 * shared manager object. Start-up installs the manager as target of the SDK commands, starts the
 * server and then subscribes to the event bus; clean-up undoes this in an order that first stops
 * the callers. Bus events come in through a static callback, which passes them to the handler that
 * adds or removes devices and turns profile changes into SDK events. A separate lock guards the
 * service object and the sink switch, which may be replaced while the manager runs. Device names
 * for arrivals are looked up radio by radio.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_service_manager.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_msg_ids.h"
#include "platform/bt/bt.h"
#include "platform/os/bytes.h"
#include "platform/os/service_classes.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdp_manager.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SDK;
constexpr uint32_t L2 = TRACE_LEVEL_ERROR;
constexpr uint32_t L4 = TRACE_LEVEL_INFO;

// Creation and clean-up run one at a time under the life mutex; the pointer
// mutex only guards the published pointer, so that threads the clean-up
// waits for can still look the manager up meanwhile.
std::mutex& LifeMutex() {
  static std::mutex mutex;
  return mutex;
}
std::mutex& PointerMutex() {
  static std::mutex mutex;
  return mutex;
}
// Shared, so that a caller holding a reference (Shared) keeps the manager
// alive across a clean-up that runs meanwhile.
std::shared_ptr<QevSdkServiceManager> g_manager;  // guarded by PointerMutex

// The 16-bit number of a Bluetooth base UUID; false for any other UUID.
bool ShortUuid(const Guid& guid, uint16_t* number) {
  // The base UUID with number 0 supplies the fixed fields to compare with, so only data1 may
  // differ. For example {0000110B-0000-1000-8000-00805F9B34FB} gives 0x110B, while a data1 of
  // 0x00011234 is over 16 bits and is refused. On false, *number is left as it was.
  const Guid base = Guid::FromShort(0);
  if (guid.data1 > 0xFFFF || guid.data2 != base.data2 || guid.data3 != base.data3 ||
      guid.data4 != base.data4) {
    return false;
  }
  *number = static_cast<uint16_t>(guid.data1);
  return true;
}

// Wraps the event in a record and hands it to DeviceProfileEvent. A failure is logged only for a
// profile arrival; for the other events the result is dropped without a trace.
void SendProfileEvent(QevSdkDeviceManager* manager, uint64_t address, uint32_t type,
                      uint32_t prf_evt, uint32_t data_type) {
  QevSdkPrfEvtRecord record;
  record.PrfEvt = prf_evt;
  record.DataType = data_type;
  QevSdkPrfEvtData data;
  const uint32_t rc = manager->DeviceProfileEvent(address, type, &record, &data);
  if (rc != QEV_SDK_ERR_NONE && prf_evt == QEV_SDK_PRF_EVT_PROFILE_ARRIVED) {
    DebugTrace(L2, kCat, "%s, QevSdkServiceManager::DeviceProfileEvent failed, Status: 0x%x",
               "QevSdkServiceManager::EventHandler", rc);
  }
}

}  // namespace

// Returns the manager, creating it on first use or after a clean-up. The first lookup avoids the
// life mutex, so a thread may get the manager while StartUp is still running on another. The plain
// pointer keeps nothing alive; a caller that must outlast a clean-up takes Shared instead.
QevSdkServiceManager* QevSdkServiceManager::GetGlobal() {
  if (QevSdkServiceManager* existing = Existing()) return existing;
  std::lock_guard<std::mutex> life(LifeMutex());
  // Another thread may have created the manager while this one waited for the life mutex, so look
  // again before making a second one.
  if (QevSdkServiceManager* existing = Existing()) return existing;
  static std::once_flag at_exit;
  // Registered once, however often the manager is created anew. Both mutexes were constructed
  // before this point, and exit work runs in reverse order, so CleanUp runs before they are
  // destroyed.
  std::call_once(at_exit, [] { std::atexit(&QevSdkServiceManager::CleanUp); });
  std::shared_ptr<QevSdkServiceManager> manager(new QevSdkServiceManager());
  {
    std::lock_guard<std::mutex> lock(PointerMutex());
    // Published before StartUp, so a thread that calls GetGlobal during start-up finds this
    // instance and does not block on the life mutex held here.
    g_manager = manager;
  }
  manager->StartUp();
  return manager.get();
}

QevSdkServiceManager* QevSdkServiceManager::Existing() {
  std::lock_guard<std::mutex> lock(PointerMutex());
  return g_manager.get();
}

// The copy is made under the mutex, so the reference is counted before CleanUp can take the
// pointer away. Returns null when there is no manager.
std::shared_ptr<QevSdkServiceManager> QevSdkServiceManager::Shared() {
  std::lock_guard<std::mutex> lock(PointerMutex());
  return g_manager;
}

// Runs under the life mutex, called from GetGlobal. If the server can't be had it returns early:
// the manager stays published with its command targets installed, but subscribes to no events.
void QevSdkServiceManager::StartUp() {
  static constexpr char kFn[] = "QevSdkServiceManager::StartUp";
  DebugTrace(L4, kCat, "+%s: ", kFn);
  // The seams point here before the first client can connect.
  QevSdkSetDeviceDispatcher(QevSdkNonOwning<QevSdkDeviceDispatcher>(this));
  QevSdkSetControlTarget(QevSdkNonOwning<QevSdkControlTarget>(this));
  QevSdpManagerInstall(true);
  QevSdkInstallCommandHandlers();
  if (QevSdkPipesServer::GetGlobal() == nullptr) {
    DebugTrace(L2, kCat, "QevSdkPipesServer instantiation failed \n");
    DebugTrace(L4, kCat, "-%s: ", kFn);
    return;
  }
  EventManager* bus = EventManager::Instance();
  struct Subscription {
    uint64_t major;
    uint64_t* handle;
  };
  // Each major event type gets its own registration and handle, so that one failing leaves the
  // others working and CleanUp can end each by itself.
  const Subscription subscriptions[] = {{EVENT_MAJOR_DEVICE, &m_deviceHandle},
                                        {EVENT_MAJOR_A2DPPROFILE, &m_a2dpHandle},
                                        {EVENT_MAJOR_AVRCPPROFILE, &m_avrcpHandle}};
  for (const Subscription& s : subscriptions) {
    *s.handle =
        bus->RegisterForEvents(EventRegistration(EVENT_ADDRESS_ALL, s.major, EVENT_MINOR_ALL,
                                                 &QevSdkServiceManager::StaticEventHandler, this));
    // A handle of 0 marks a failed registration; CleanUp skips it.
    if (*s.handle == 0) DebugTrace(L2, kCat, "%s Failed to register for events", kFn);
  }
  DebugTrace(L4, kCat, "-%s: ", kFn);
}

// Stops the event deliveries, then the server threads, and only then dismantles what both were
// using. With no manager it still closes the server, so a repeated call does no harm to the
// manager state.
void QevSdkServiceManager::CleanUp() {
  static constexpr char kFn[] = "QevSdkServiceManager::CleanUp";
  std::lock_guard<std::mutex> life(LifeMutex());
  // The manager stays published until the server threads are joined. Were it withdrawn earlier, a
  // server thread calling GetGlobal would wait for the life mutex held here, while this thread
  // waited for it to end.
  QevSdkServiceManager* manager = Existing();
  if (manager != nullptr) {
    DebugTrace(L4, kCat, "+%s: ", kFn);
    // No delivery reaches the manager after these return.
    EventManager* bus = EventManager::Instance();
    for (uint64_t* handle :
         {&manager->m_deviceHandle, &manager->m_a2dpHandle, &manager->m_avrcpHandle}) {
      if (*handle != 0) bus->UnregisterForEvents(*handle);
      *handle = 0;
    }
  }
  // Joins every server thread, so no command runs on the manager afterwards.
  QevSdkPipesServer::CloseDownServer();
  if (manager != nullptr) {
    // Commands could still go through these targets until the join above, so they are cleared only
    // now, and before the manager they point to is released.
    QevSdkSetDeviceDispatcher(nullptr);
    QevSdkSetControlTarget(nullptr);
    QevSdpManagerInstall(false);
    std::shared_ptr<QevSdkServiceManager> owned;
    {
      // The lock covers just the move, which leaves g_manager null. Removing the devices then
      // happens outside it, so lookups made meanwhile return null at once and need not wait.
      std::lock_guard<std::mutex> lock(PointerMutex());
      owned = std::move(g_manager);
    }
    // Unpublished now; it goes when the last caller that holds it is done.
    owned->RemoveAllDevices();
    owned.reset();
    DebugTrace(L4, kCat, "-%s: ", kFn);
  }
}

QevSdkServiceManager::~QevSdkServiceManager() = default;

// Installs a switch that belongs to the caller; only the pointer is kept, so it must outlive its
// use here. Null is accepted and leaves the sink profile allowed.
void QevSdkServiceManager::SetServiceObject(QevAudioService* service,
                                            QevSdkSinkSwitch* sink_switch) {
  // Declared before the lock, so it is destroyed after the lock is released and the old adapter's
  // destructor runs outside m_serviceLock.
  std::unique_ptr<QevSdkSinkSwitch> old;
  std::lock_guard<std::mutex> lock(m_serviceLock);
  m_service = service;
  m_sinkSwitch = sink_switch;
  // The manager's own adapter is given up unless the caller passed that very object back, in which
  // case it has to stay alive.
  if (m_sinkSwitch != m_pnpSwitch.get()) old = std::move(m_pnpSwitch);
}

namespace {

// Adapts the PnP manager to the switch interface by forwarding both calls. The pointer is not
// owned, and it is not checked because SetServiceObject builds an adapter only for a non-null one.
class PnPSinkSwitch : public QevSdkSinkSwitch {
 public:
  explicit PnPSinkSwitch(_QevPnPManager* pnp) : pnp_(pnp) {}
  bool AllowSinkProfile(bool allow) override { return pnp_->AllowSinkProfile(allow); }
  bool IsSinkProfileAllowed() override { return pnp_->IsSinkProfileAllowed(); }

 private:
  _QevPnPManager* pnp_;
};

}  // namespace

// Wraps the PnP manager in an adapter that this object owns. With a null pnp the move below leaves
// m_pnpSwitch empty, so m_sinkSwitch becomes null too.
void QevSdkServiceManager::SetServiceObject(QevAudioService* service, _QevPnPManager* pnp) {
  std::unique_ptr<QevSdkSinkSwitch> old;
  std::lock_guard<std::mutex> lock(m_serviceLock);
  old = std::move(m_pnpSwitch);
  if (pnp != nullptr) m_pnpSwitch = std::make_unique<PnPSinkSwitch>(pnp);
  m_service = service;
  m_sinkSwitch = m_pnpSwitch.get();
}

QevAudioService* QevSdkServiceManager::ServiceObject() {
  std::lock_guard<std::mutex> lock(m_serviceLock);
  return m_service;
}

// The answer holds only for the moment of the call. Code that goes on to use the service should
// fetch ServiceObject once and test that pointer.
bool QevSdkServiceManager::HasServiceObject() { return ServiceObject() != nullptr; }

bool QevSdkServiceManager::AllowSinkProfile(bool allow) {
  QevSdkSinkSwitch* sink_switch = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_serviceLock);
    sink_switch = m_sinkSwitch;
  }
  // Without a switch there is nothing to refuse the request, so it counts as successful.
  return sink_switch == nullptr || sink_switch->AllowSinkProfile(allow);
}

bool QevSdkServiceManager::IsSinkProfileAllowed() {
  QevSdkSinkSwitch* sink_switch = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_serviceLock);
    sink_switch = m_sinkSwitch;
  }
  // Matches AllowSinkProfile: with no switch set, the profile counts as allowed.
  return sink_switch == nullptr || sink_switch->IsSinkProfileAllowed();
}

// The bus calls a plain function, so the object comes back through the context pointer that
// StartUp registered. Exceptions end here and do not reach the bus code that delivers the event.
void QevSdkServiceManager::StaticEventHandler(const Event* event, void* context) {
  static constexpr char kFn[] = "QevSdkServiceManager::StaticEventHandler";
  if (event == nullptr || !event->IsValid()) {
    DebugTrace(L2, kCat, "%s Event E is invalid", kFn);
    return;
  }
  if (context == nullptr) {
    DebugTrace(L2, kCat, "%s Context is NULL", kFn);
    return;
  }
  try {
    static_cast<QevSdkServiceManager*>(context)->EventHandler(event);
  } catch (...) {
    DebugTrace(L2, kCat, "%s EventHandler threw unknown exception", kFn);
  }
}

// Sorts by major type first, then by minor; combinations without a branch are ignored. Device
// events change the device list, while AVRCP and A2DP events are only translated and passed on to
// DeviceProfileEvent.
void QevSdkServiceManager::EventHandler(const Event* event) {
  static constexpr char kFn[] = "QevSdkServiceManager::EventHandler";
  const uint64_t address = event->m_address;
  if (event->m_major == EVENT_MAJOR_DEVICE) {
    if (event->m_minor == EVENT_MINOR_DEVICE_REMOVAL) {
      DebugTrace(L4, kCat, "%s EVENT_MINOR_DEVICE_REMOVAL", kFn);
      HandleRemoval(event);
    } else if (event->m_minor == EVENT_MINOR_DEVICE_ARRIVAL) {
      DebugTrace(L4, kCat, "%s EVENT_MINOR_DEVICE_ARRIVAL", kFn);
      HandleArrival(event);
    }
    return;
  }
  if (event->m_major == EVENT_MAJOR_AVRCPPROFILE) {
    if (event->m_minor == EVENT_MINOR_AVRCP_CONNECTED) {
      SendProfileEvent(this, address, QEV_SDK_PROFILE_AVRCP_CONTROLLER, QEV_SDK_AVRCP_EVT_CONNECTED,
                       QEV_SDK_DATA_NONE);
    } else if (event->m_minor == EVENT_MINOR_AVRCP_DISCONNECTED) {
      SendProfileEvent(this, address, QEV_SDK_PROFILE_AVRCP_CONTROLLER,
                       QEV_SDK_AVRCP_EVT_DISCONNECTED, QEV_SDK_DATA_NONE);
    }
    return;
  }
  if (event->m_major == EVENT_MAJOR_A2DPPROFILE) {
    uint32_t prf_evt = 0;
    switch (event->m_minor) {
      case EVENT_MINOR_A2DP_STREAM_STARTED: prf_evt = QEV_SDK_A2DP_EVT_STREAM_STARTED; break;
      case EVENT_MINOR_A2DP_STREAM_STOPPED: prf_evt = QEV_SDK_A2DP_EVT_STREAM_STOPPED; break;
      case EVENT_MINOR_A2DP_CONNECTED: prf_evt = QEV_SDK_A2DP_EVT_CONNECTED; break;
      case EVENT_MINOR_A2DP_DISCONNECTED: prf_evt = QEV_SDK_A2DP_EVT_DISCONNECTED; break;
      // Leaving here keeps the initial 0 from being sent as an event code.
      default: return;
    }
    SendProfileEvent(this, address, QEV_SDK_PROFILE_A2DP_SINK, prf_evt, QEV_SDK_DATA_U32);
  }
}

// Takes the device out of the list, then signals the completion event if the sender supplied one.
// The signal is also given when RemoveDevice returns an error, since the sender may be waiting on
// it.
void QevSdkServiceManager::HandleRemoval(const Event* event) {
  static constexpr char kFn[] = "QevSdkServiceManager::EventHandler";
  const uint32_t rc = RemoveDevice(event->m_address);
  if (rc != QEV_SDK_ERR_NONE) {
    std::string text;
    SdkStatusToString(rc, text);
    DebugTrace(L2, kCat, "%s Error on device removal: %s", kFn, text.c_str());
  }
  // The device's profile references are gone: the remover may free the object.
  if (event->m_pData != nullptr && event->m_length >= 16) {
    // The completion pointer is a little-endian 64-bit value in bytes 8 to 15, hence the minimum
    // length of 16. Zero means that nobody asked to be signalled.
    const uint64_t completion = plat::bytes::LoadLe64(event->m_pData + 8);
    if (completion != 0) {
      reinterpret_cast<plat::Event*>(static_cast<uintptr_t>(completion))->Set();
    }
  }
}

// Adds the device under its looked-up name, then attaches one profile instance for each service
// UUID it recognises. An error from AddDevice is logged but does not stop the profile part.
void QevSdkServiceManager::HandleArrival(const Event* event) {
  static constexpr char kFn[] = "QevSdkServiceManager::EventHandler";
  const uint64_t address = event->m_address;
  SdkDeviceRecord record;
  record.DevUid = address;
  record.Tag = kSdkDeviceRecordTag;
  record.SetName(QevSdkGetBthDeviceName(address));
  uint32_t rc = AddDevice(record);
  if (rc != QEV_SDK_ERR_NONE) {
    std::string text;
    SdkStatusToString(rc, text);
    DebugTrace(L4, kCat, "%s Error on device addition: %s", kFn, text.c_str());
  }
  // The payload must be exactly one 64-bit profile pointer; with any other size the device stays
  // listed without profiles from this event.
  if (event->m_pData == nullptr || event->m_length != 8) {
    DebugTrace(L2, kCat, "%s Failed to retrieve profile handle", kFn);
    return;
  }
  Profile* raw =
      reinterpret_cast<Profile*>(static_cast<uintptr_t>(plat::bytes::LoadLe64(event->m_pData)));
  // Turns the raw pointer into a counted reference that holds the profile through the loop.
  // Locking the weak pointer gives null if no shared_ptr owns the object, where shared_from_this
  // would throw.
  std::shared_ptr<Profile> profile = raw != nullptr ? raw->weak_from_this().lock() : nullptr;
  if (!profile) {
    DebugTrace(L2, kCat, "%s Profile is NULL!", kFn);
    return;
  }
  for (const Guid& guid : profile->GetProfileUUIDs()) {
    uint16_t number = 0;
    const bool base = ShortUuid(guid, &number);
    uint32_t type = 0;
    // Set for hands-free and MAP, which have no branch of their own in EventHandler. A2DP and
    // AVRCP are reported there through their connect events, so no arrival is sent for them.
    bool announce = false;
    if (base && number == plat::service_class::kAudioSink) {
      DebugTrace(L4, kCat, "%s Got an A2DP_SINK_GUID reference", kFn);
      type = QEV_SDK_PROFILE_A2DP_SINK;
    } else if (base && number == plat::service_class::kAvRemoteControlController) {
      DebugTrace(L4, kCat, "%s Got an AVRCP_CT_GUID reference", kFn);
      type = QEV_SDK_PROFILE_AVRCP_CONTROLLER;
    } else if (base && number == plat::service_class::kHandsFree) {
      DebugTrace(L4, kCat, "%s Got an HFP_HF_GUID reference", kFn);
      type = QEV_SDK_PROFILE_HFP_HANDS_FREE;
      announce = true;
    } else if (base && number == plat::service_class::kMessageNotificationServer) {
      DebugTrace(L4, kCat, "%s Got an MAP_MCE_GUID reference", kFn);
      // In MAP the notification server runs on the client's side, so its UUID identifies a MAP
      // client.
      type = QEV_SDK_PROFILE_MAP_CLIENT;
      announce = true;
    } else {
      DebugTrace(L4, kCat,
                 "%s Got an unknown reference: {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x}",
                 kFn, guid.data1, guid.data2, guid.data3, guid.data4[0], guid.data4[1],
                 guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6],
                 guid.data4[7]);
      // An unknown UUID skips only itself; the profile's remaining UUIDs are still examined.
      continue;
    }
    AddDeviceProfileInst(address, type, profile);
    if (announce)
      SendProfileEvent(this, address, type, QEV_SDK_PRF_EVT_PROFILE_ARRIVED, QEV_SDK_DATA_NONE);
  }
}

namespace {

// Looks for the device on one radio; true with *name set when found there.
bool FindNameOnRadio(plat::bt::RadioHandle radio, uint64_t address, std::string* name) {
  // Logs under the name of the calling function, not its own.
  static constexpr char kFn[] = "QevSdkGetBthDeviceName";
  plat::bt::RadioInfo info;
  uint32_t rc = plat::bt::GetRadioInfo(radio, &info);
  if (rc != plat::ERROR_SUCCESS) {
    DebugTrace(L2, kCat, "%s Failed to retrieve radio info with status 0x%x", kFn, rc);
    return false;
  }
  plat::bt::DeviceSearch search;
  search.return_authenticated = true;
  search.return_remembered = false;
  search.return_unknown = true;
  search.return_connected = true;
  search.issue_inquiry = true;
  std::vector<plat::bt::DeviceInfo> devices;
  // A failed search counts as not found, and the caller moves on to the next radio with *name
  // unchanged.
  if (plat::bt::FindDevices(radio, search, &devices) != plat::ERROR_SUCCESS) return false;
  for (plat::bt::DeviceInfo& device : devices) {
    // Refreshes the entry in place before it is compared. An entry that can't be read is skipped,
    // so it can't hide a match later in the list.
    rc = plat::bt::GetDeviceInfo(radio, &device);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(L2, kCat, "%s Failed to retrieve device info with status 0x%x", kFn, rc);
      continue;
    }
    if (device.address != address) continue;
    name->clear();
    for (wchar_t unit : device.name) {
      if (unit == 0) break;
      // One byte is kept per unit: 0x0041 becomes 0x41, and 0x20AC becomes 0xAC.
      name->push_back(static_cast<char>(static_cast<uint32_t>(unit) & 0xFF));
    }
    // An empty device name also counts as found, so the result is then an empty string and not the
    // default text.
    return true;
  }
  return false;
}

}  // namespace

// Returns "Unknown Device" when there is no radio or none of them knows the address, so the caller
// gets a string in either case and no error code.
std::string QevSdkGetBthDeviceName(uint64_t address) {
  static constexpr char kFn[] = "QevSdkGetBthDeviceName";
  std::string name = "Unknown Device";
  plat::bt::RadioHandle radio{};
  uint32_t rc = plat::bt::FindFirstRadio(&radio);
  if (rc != plat::ERROR_SUCCESS) {
    DebugTrace(L2, kCat, "%s Failed to find radio with status 0x%x", kFn, rc);
    return name;
  }
  // Every radio in turn until one knows the device.
  while (radio != 0) {
    const bool found = FindNameOnRadio(radio, address, &name);
    plat::bt::RadioHandle next{};
    // The search continues from the current handle, so the next radio is fetched before this one
    // is closed. Once the device is found, next stays zero, and the loop ends after the close.
    if (!found) plat::bt::FindNextRadio(radio, &next);
    if (!plat::bt::CloseRadioHandle(radio)) {
      DebugTrace(L2, kCat, "%s Failed to close radio with status 0x%x", kFn, 0x80004005u);
    }
    radio = next;
  }
  return name;
}
