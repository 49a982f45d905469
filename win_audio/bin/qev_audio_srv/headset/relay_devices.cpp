/*
 * Keeps a relay device for each headset interface and takes it from connect through socket
 * hand-over to disconnect and release. Start and Arrive enter devices through ConnectLocked, while
 * the acceptor thread reaches them by address through FindLocked. Both paths meet in m_devices,
 * and helpers ending in Locked expect the caller to hold m_devicesMutex. Remove and Stop take
 * devices out under the mutex and disconnect them after releasing it; Suspend and Resume work on a
 * copy of the table.
 */
#include "win_audio/bin/qev_audio_srv/headset/relay_devices.h"

#include "common/debug_trace.h"
#include "win_audio/bin/qev_audio_srv/device/device.h"
#include "win_audio/bin/qev_audio_srv/device/wide_text.h"
#include "win_audio/bin/qev_audio_srv/headset/socket_device.h"

// The trace texts below are fixed (tools and tests match them); they name
// the Plug and Play manager's steps that drive the table.

namespace {

constexpr uint32_t kLevel = TRACE_LEVEL_INFO;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kCat = TRACE_CAT_SERVICE;

using unsigned_ll = unsigned long long;
using qev_device::Lower;

std::string U8(const std::wstring& text) { return qev_device::Utf8(text); }

}  // namespace

// Neither pointer is owned. A null pnp merely skips the profile trace, but sockets is used
// unchecked.
_QevRelayDevices::_QevRelayDevices(_QevSocketManager* sockets, _QevPnPManager* pnp)
    : m_sockets(sockets), m_pnp(pnp) {}

// Harmless after an earlier Stop, which leaves the table empty and so nothing to disconnect.
_QevRelayDevices::~_QevRelayDevices() { Stop(); }

_QevRelayDevices& _QevRelayDevices::ServiceInstance() {
  // Lives until the process ends, as the managers it joins do.
  static auto* devices = new _QevRelayDevices(&_QevSocketManager::ServiceInstance(),
                                              &_QevPnPManager::ServiceInstance());
  return *devices;
}

// Only a listener that fails to start makes this fail. Enumeration and connect errors are traced
// and 0 is returned, so one bad headset does not stop the service from starting.
uint32_t _QevRelayDevices::Start(plat::devio::NotificationRecipient* recipient) {
  static const char* kFn = "_QevPnPManager::Initialize";
  const uint32_t listen = m_sockets->ListenForConnections();
  // An HRESULT is a failure when its top bit is set: 0x80070057 is negative as int32_t and returns
  // here, while 0 or 1 goes on.
  if (static_cast<int32_t>(listen) < 0) return listen;
  // The devices of the headset interfaces present now.
  DebugTrace(kLevel, kCat, "%s Device class Guid: '%s'", kFn, U8(kPathHandsfree).c_str());
  std::map<std::wstring, Device> devices;
  const uint32_t status = Device::Enumerate(devices, kKsCategoryAudio, kPathHandsfree, L"");
  if (status != 0) {
    DebugTrace(kError, kCat, "%s Device::Enumerate failed with status %x", kFn, status);
    return 0;
  }
  for (const auto& [key, unused] : devices) {
    // Lower-casing gives an interface one table entry however its path is spelled.
    const std::wstring path = Lower(key);
    // Taken anew for each device, so the acceptor, already running by now, can look up the table
    // between two connects.
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    const bool known = m_devices.count(path) != 0;
    DebugTrace(kLevel, kCat,
               known ? "%s Found a previously known device at %s" : "%s Found a new device at %s",
               kFn, U8(path).c_str());
    // An arrival may have entered the device since the listener started, and the acceptor may have
    // given it a socket; connecting again would disturb that link.
    if (known && m_devices[path]->CurrentSocket() != 0) {
      DebugTrace(kLevel, kCat, "%s Device at %s is already connected", kFn, U8(path).c_str());
      continue;
    }
    DebugTrace(kLevel, kCat, "%s Connecting to device at %s", kFn, U8(path).c_str());
    const uint32_t result = ConnectLocked(path, recipient);
    if (result != 0) {
      DebugTrace(kError, kCat, "%s Failed to connect to device at %s, with status %x", kFn,
                 U8(path).c_str(), result);
    }
  }
  return 0;
}

uint32_t _QevRelayDevices::Arrive(const std::wstring& path,
                                  plat::devio::NotificationRecipient* recipient) {
  std::lock_guard<std::mutex> lock(m_devicesMutex);
  // The path becomes the key as it stands, so the caller must pass it lower-cased to meet an entry
  // made by Start.
  return ConnectLocked(path, recipient);
}

uint32_t _QevRelayDevices::ConnectLocked(const std::wstring& path,
                                         plat::devio::NotificationRecipient* recipient) {
  std::shared_ptr<_SocketDevice>& slot = m_devices[path];
  if (!slot) slot = std::make_shared<_SocketDevice>();
  const uint32_t result = slot->Connect(path, recipient, m_sockets);
  // Erasing ends the life of the slot reference, so nothing may use it after this. A device that
  // was already in the table is dropped as well when its connect fails.
  if (result != 0) m_devices.erase(path);
  return result;
}

std::shared_ptr<_SocketDevice> _QevRelayDevices::FindLocked(uint64_t address) {
  static const char* kFn = "_QevPnPManager::GetDevice";
  // Refused before the search, so a device that reports 0 as its remote address can never be
  // matched.
  if (address == 0) {
    DebugTrace(kError, kCat, "%s Invalid parameter", kFn);
    return nullptr;
  }
  // The table is keyed by path, so finding an address means walking the entries; the first match
  // wins.
  for (const auto& [path, device] : m_devices) {
    if (device->RemoteAddress() != address) continue;
    DebugTrace(kError, kCat, "%s Device found at addr 0x%08llx", kFn,
               static_cast<unsigned_ll>(address));
    // Runs with the table's mutex held, and that mutex is not recursive, so TraceProfiles must not
    // call back into this table.
    if (m_pnp != nullptr) m_pnp->TraceProfiles(address);
    return device;
  }
  DebugTrace(kError, kCat, "%s Device was not found at addr 0x%08llx", kFn,
             static_cast<unsigned_ll>(address));
  return nullptr;
}

std::shared_ptr<_SocketDevice> _QevRelayDevices::GetDevice(uint64_t address) {
  std::lock_guard<std::mutex> lock(m_devicesMutex);
  return FindLocked(address);
}

bool _QevRelayDevices::HandOverSocket(uint64_t address, _QevSocketManager::Socket socket) {
  std::lock_guard<std::mutex> lock(m_devicesMutex);
  const std::shared_ptr<_SocketDevice> device = FindLocked(address);
  if (!device) return false;
  (void)device->SetSocket(socket);
  // True even if SetSocket reports an error: from here on the device answers for the socket, and
  // the acceptor must not close it.
  return true;
}

size_t _QevRelayDevices::Count() {
  std::lock_guard<std::mutex> lock(m_devicesMutex);
  return m_devices.size();
}

void _QevRelayDevices::Remove(plat::devio::Handle handle) {
  static const char* kFn = "_QevPnPManager::HandleEventDeviceRemoval";
  std::shared_ptr<_SocketDevice> departing;
  {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
      const plat::devio::Handle own = it->second->GetHandle();
      DebugTrace(kLevel, kCat, "%s [*] Device handle: 0x%08llx", kFn,
                 static_cast<unsigned_ll>(own));
      // A device without an open handle reports 0, so a removal that carries handle 0 matches
      // nothing.
      if (own != 0 && own == handle) {
        DebugTrace(kLevel, kCat, "%s Found the device, removing it", kFn);
        // Moved out before the erase, so the device survives to be disconnected once the mutex is
        // released.
        departing = std::move(it->second);
        m_devices.erase(it);
        break;
      }
    }
  }
  // The handle belonged to no relay device, so the record is left as it is.
  if (!departing) return;
  if (departing->IsConnected()) {
    DebugTrace(kLevel, kCat, "%s Device is connected, disconnecting it", kFn);
    departing->Disconnect();
  }
  (void)m_sockets->AdvertiseSupportForService();
}

// Each connected device is disconnected at a suspend and stays in the
// table; at the resume every one is connected again, and one that fails
// leaves the table. Both walk a snapshot: a device's own threads may look
// the table up while it connects or disconnects.
std::vector<std::pair<std::wstring, std::shared_ptr<_SocketDevice>>> _QevRelayDevices::Snapshot() {
  // The copies share ownership: a device erased during the walk stays alive until the walk ends.
  std::lock_guard<std::mutex> lock(m_devicesMutex);
  return {m_devices.begin(), m_devices.end()};
}

void _QevRelayDevices::Suspend() {
  for (const auto& [path, device] : Snapshot()) {
    if (device->IsConnected()) device->Disconnect();
  }
}

void _QevRelayDevices::Resume(plat::devio::NotificationRecipient* recipient) {
  static const char* kFn = "_QevPnPManager::HandlePowerStateEnterS0";
  // The suspend closed the listener with the socket library: headsets that
  // connect on their own find it again.
  const uint32_t listen = m_sockets->ListenForConnections();
  // Unlike in Start, a listener failure is only traced, since the devices can still be connected
  // from this side.
  if (static_cast<int32_t>(listen) < 0) {
    DebugTrace(kError, kCat, "%s ListenForConnections failed with status %x", kFn, listen);
  }
  std::vector<std::wstring> failed;
  for (const auto& [path, device] : Snapshot()) {
    // Only negative results count as failures here: a result of 1 keeps the device, whereas
    // ConnectLocked drops it on anything but 0.
    if (static_cast<int32_t>(device->Connect(path, recipient, m_sockets)) < 0) {
      DebugTrace(kError, kCat, "%s Failed to connect to device.", kFn);
      failed.push_back(path);
    }
  }
  if (failed.empty()) return;
  std::vector<std::shared_ptr<_SocketDevice>> gone;
  {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    for (const std::wstring& path : failed) {
      auto it = m_devices.find(path);
      // The entry may have been removed since the snapshot was taken, as the mutex was free during
      // the connects.
      if (it == m_devices.end()) continue;
      gone.push_back(std::move(it->second));
      m_devices.erase(it);
    }
  }
  // The devices are released here, outside the table's lock.
}

void _QevRelayDevices::Stop() {
  std::map<std::wstring, std::shared_ptr<_SocketDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    // Empties the table in one step, so from now on a hand-over finds no device and the socket
    // stays with the acceptor. The listener itself is not stopped here.
    devices.swap(m_devices);
  }
  for (auto& [path, device] : devices) {
    if (device->IsConnected()) device->Disconnect();
  }
}
