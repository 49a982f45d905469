/*
 * Simulates Bluetooth radios, remote devices, local service records and device nodes in one
 * process-wide World behind a single mutex. Some functions shape that world, such as AddRadio and
 * AddDevice; others answer as the system would, many of them through a radio handle that must be
 * open on a radio still present. Helpers ending in Locked expect the mutex to be held. The mutex
 * is not recursive, so events are raised, and public functions are called, only after it is
 * released.
 */
#include "platform/bt/bt.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/os/service.h"
#include "platform/sim/latest_record.h"

namespace plat::bt {

const Guid kRadioInterfaceClass = *Guid::Parse("{0850302A-B344-4FDA-9BE9-90576B8D46F0}");
const Guid kBluetoothSetupClass = *Guid::Parse("{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}");

namespace {

// Widens byte by byte without decoding, so it suits only ASCII text such as the GUIDs and paths
// built here.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct Device {
  DeviceInfo info;
  std::vector<Guid> installed;
  // Holds the exceptions only: an installed service counts as enabled until it is put here.
  std::set<Guid> disabled;
  // When not 0, EnumerateInstalledServices returns this in place of the list.
  uint32_t installed_failure = 0;
  uint32_t installed_queries = 0;
};

struct Node {
  DeviceNodeId id = 0;
  Guid setup_class;
  std::vector<std::wstring> compatible_ids;
  // When false, GetCompatibleIds fails for the node, but the node is still counted and listed.
  bool readable = true;
};

struct World {
  std::mutex mutex;
  std::vector<RadioInfo> radios;           // in arrival order
  std::map<RadioHandle, Address> handles;  // open handles
  // Starts above 0, which stands for no handle, and is not rewound by ResetWorld, so a handle from
  // before a reset does not match a later one.
  RadioHandle next_handle = 0x1000;
  std::map<Address, Device> devices;
  // Keyed by address rather than by handle, so a failure can be set before the radio arrives and
  // stays after it is removed.
  std::map<Address, uint32_t> radio_info_failures;
  std::deque<ServiceStateCall> state_calls;  // at most kServiceStateHistory
  std::map<std::pair<Guid, uint32_t>, LocalServiceRecord> local_services;
  uint32_t local_service_calls = 0;
  std::vector<Node> nodes;
  DeviceNodeId next_node = 1;
};

// The first call builds the world and registers the handle resolver, so this happens before a
// handle can exist. The resolver itself calls TheWorld and so may run only once this
// initialisation has finished.
World& TheWorld() {
  static World* world = [] {
    // Radio handles are ours: the service control manager asks us which
    // radio a handle is open on.
    service::SetHandleResolver(&RadioAddressOfHandle);
    return new World();
  }();
  return *world;
}

bool RadioPresentLocked(World& w, Address address) {
  return std::any_of(w.radios.begin(), w.radios.end(),
                     [&](const RadioInfo& r) { return r.address == address; });
}

// The radio behind an open handle, when it is still present.
const RadioInfo* RadioOfHandleLocked(World& w, RadioHandle handle) {
  auto it = w.handles.find(handle);
  if (it == w.handles.end()) return nullptr;
  // The result points into `radios`, so it is valid only under the lock and until that list
  // changes. Handles store an address, so one whose radio was removed works again if a radio with
  // the same address is added.
  for (const auto& r : w.radios)
    if (r.address == it->second) return &r;
  return nullptr;
}

}  // namespace

std::wstring RadioInterfacePath(Address radio) {
  char text[80];
  std::snprintf(text, sizeof(text), "\\\\?\\usb#radio#%012llx#",
                static_cast<unsigned long long>(radio & 0xFFFFFFFFFFFFull));
  return Widen(std::string(text) + kRadioInterfaceClass.ToString());
}

bool AddRadio(Address address, const std::wstring& name) {
  {
    World& w = TheWorld();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (RadioPresentLocked(w, address)) return false;
    w.radios.push_back(RadioInfo{address, name});
  }
  // Raised after the lock's scope ends, because a receiver that queries the radios takes the same
  // mutex.
  service::RaiseInterfaceEvent(service::DBT_DEVICEARRIVAL, kRadioInterfaceClass,
                               RadioInterfacePath(address));
  return true;
}

bool RemoveRadio(Address address) {
  {
    World& w = TheWorld();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto it = std::find_if(w.radios.begin(), w.radios.end(),
                           [&](const RadioInfo& r) { return r.address == address; });
    if (it == w.radios.end()) return false;
    // Open handles stay in `handles` and must still be closed, but calls that need the radio now
    // report them as invalid.
    w.radios.erase(it);
  }
  // Both events come after the erase, so a receiver that looks finds the radio gone. Handle
  // watchers are told first, then interface watchers.
  service::RaiseHandleEvent(service::DBT_DEVICEREMOVECOMPLETE, address);
  service::RaiseInterfaceEvent(service::DBT_DEVICEREMOVECOMPLETE, kRadioInterfaceClass,
                               RadioInterfacePath(address));
  return true;
}

void AddDevice(const DeviceInfo& info, const std::vector<Guid>& installed_services) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  Device& d = w.devices[info.address];
  // Adding a known address starts it afresh: disabled services, the set failure and the query
  // count are all cleared.
  d = Device{};
  d.info = info;
  d.installed = installed_services;
}

void RemoveDevice(Address address) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.devices.erase(address);
}

void SetInstalledServicesFailure(Address address, uint32_t status) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.devices.find(address);
  // An unknown device is ignored, so the device has to be added first. Status 0 ends the failure.
  if (it != w.devices.end()) it->second.installed_failure = status;
}

uint32_t InstalledServicesQueries(Address address) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.devices.find(address);
  return it == w.devices.end() ? 0 : it->second.installed_queries;
}

// False covers three cases alike: an unknown device, a service that is not installed, and one that
// was disabled.
bool IsServiceEnabled(Address address, const Guid& service) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.devices.find(address);
  if (it == w.devices.end()) return false;
  const Device& d = it->second;
  return std::find(d.installed.begin(), d.installed.end(), service) != d.installed.end() &&
         d.disabled.count(service) == 0;
}

std::vector<ServiceStateCall> ServiceStateCalls() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return std::vector<ServiceStateCall>(w.state_calls.begin(), w.state_calls.end());
}

void ClearServiceStateCalls() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.state_calls.clear();
}

std::optional<LocalServiceRecord> LocalService(const Guid& service_class, uint32_t instance) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.local_services.find({service_class, instance});
  if (it == w.local_services.end()) return std::nullopt;
  return it->second;
}

uint32_t LocalServiceCalls() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.local_service_calls;
}

DeviceNodeId AddDeviceNode(const Guid& setup_class, const std::vector<std::wstring>& compatible_ids,
                           bool readable) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  Node n;
  // Ids are not reused, not even after ResetWorld, so an old id cannot come to mean a new node.
  n.id = w.next_node++;
  n.setup_class = setup_class;
  n.compatible_ids = compatible_ids;
  n.readable = readable;
  w.nodes.push_back(n);
  return n.id;
}

size_t DeviceNodeCount(const Guid& setup_class) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return static_cast<size_t>(std::count_if(
      w.nodes.begin(), w.nodes.end(), [&](const Node& n) { return n.setup_class == setup_class; }));
}

// Includes handles whose radio has been removed; only CloseRadioHandle or ResetWorld lowers the
// count.
size_t OpenRadioHandles() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.handles.size();
}

// Empties the world without raising removal events. The handle and node counters keep running.
void ResetWorld() {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.radios.clear();
  w.handles.clear();
  w.devices.clear();
  w.radio_info_failures.clear();
  w.state_calls.clear();
  w.local_services.clear();
  w.local_service_calls = 0;
  w.nodes.clear();
}

namespace {

// Opens a handle on the radio at `index` of the arrival order.
uint32_t OpenRadioLocked(World& w, size_t index, RadioHandle* handle) {
  // Ends an enumeration, and also answers the first search when there is no radio.
  if (index >= w.radios.size()) return ERROR_NO_MORE_ITEMS;
  // Each success opens a separate handle, which the caller must close, even on a radio that
  // already has one.
  RadioHandle h = w.next_handle++;
  w.handles[h] = w.radios[index].address;
  *handle = h;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t FindFirstRadio(RadioHandle* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  *handle = 0;
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return OpenRadioLocked(w, 0, handle);
}

uint32_t FindNextRadio(RadioHandle current, RadioHandle* next) {
  if (next == nullptr) return ERROR_INVALID_PARAMETER;
  *next = 0;
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  const RadioInfo* r = RadioOfHandleLocked(w, current);
  if (r == nullptr) return ERROR_INVALID_HANDLE;
  // The current radio's position comes from its place in the list. With three radios, a handle on
  // the second (index 1) opens index 2, and one on the third asks for index 3 and gets
  // ERROR_NO_MORE_ITEMS. `current` stays open. If its radio was removed there is no position to go
  // on from, hence the invalid handle above.
  return OpenRadioLocked(w, static_cast<size_t>(r - w.radios.data()) + 1, next);
}

void SetRadioInfoFailure(Address radio, uint32_t status) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (status == 0) {
    w.radio_info_failures.erase(radio);
  } else {
    w.radio_info_failures[radio] = status;
  }
}

uint32_t GetRadioInfo(RadioHandle handle, RadioInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  const RadioInfo* r = RadioOfHandleLocked(w, handle);
  if (r == nullptr) return ERROR_INVALID_HANDLE;
  // Looked up only after the handle proved good, so a bad handle is reported as such even while a
  // failure is set.
  auto failure = w.radio_info_failures.find(r->address);
  if (failure != w.radio_info_failures.end()) return failure->second;
  *info = *r;
  return ERROR_SUCCESS;
}

bool CloseRadioHandle(RadioHandle handle) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  return w.handles.erase(handle) != 0;
}

// Unlike RadioOfHandleLocked, this does not ask whether the radio is still present, so a handle
// keeps naming its radio after RemoveRadio. 0 means the handle is not open.
Address RadioAddressOfHandle(RadioHandle handle) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.handles.find(handle);
  return it == w.handles.end() ? 0 : it->second;
}

uint32_t FindDevices(RadioHandle radio, const DeviceSearch& search, std::vector<DeviceInfo>* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  out->clear();
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  // The radio is only checked for presence; devices belong to no particular radio, so every
  // present radio finds the same ones.
  if (RadioOfHandleLocked(w, radio) == nullptr) return ERROR_INVALID_HANDLE;
  for (const auto& [address, d] : w.devices) {
    const DeviceInfo& i = d.info;
    // The flags widen the search: one that fits is enough, and with none set nothing matches.
    // Unknown means neither remembered nor authenticated, so a connected device can be unknown
    // too.
    bool match = (search.return_authenticated && i.authenticated) ||
                 (search.return_remembered && i.remembered) ||
                 (search.return_connected && i.connected) ||
                 (search.return_unknown && !i.remembered && !i.authenticated);
    if (match) out->push_back(i);
  }
  return out->empty() ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS;
}

uint32_t GetDeviceInfo(RadioHandle radio, DeviceInfo* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (RadioOfHandleLocked(w, radio) == nullptr) return ERROR_INVALID_HANDLE;
  // The address in `info` is the input; on success the whole structure is replaced.
  auto it = w.devices.find(info->address);
  if (it == w.devices.end()) return ERROR_NOT_FOUND;
  *info = it->second.info;
  return ERROR_SUCCESS;
}

uint32_t EnumerateInstalledServices(RadioHandle radio, const DeviceInfo& device, uint32_t* count,
                                    Guid* services) {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (RadioOfHandleLocked(w, radio) == nullptr) return ERROR_INVALID_HANDLE;
  auto it = w.devices.find(device.address);
  if (it == w.devices.end()) return ERROR_NOT_FOUND;
  Device& d = it->second;
  // Counts failed and size-only queries too, so asking for the count and then for the list adds 2.
  ++d.installed_queries;
  if (d.installed_failure != 0) return d.installed_failure;
  const auto needed = static_cast<uint32_t>(d.installed.size());
  // The size-only answer: with 3 services and room for 2, nothing is copied, `count` becomes 3 and
  // the result is ERROR_MORE_DATA. With a null `services` the incoming count is not read, and a
  // device without services gives success.
  if (services == nullptr || *count < needed) {
    const bool fits = needed == 0;
    *count = needed;
    return fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
  }
  std::copy(d.installed.begin(), d.installed.end(), services);
  *count = needed;
  return ERROR_SUCCESS;
}

uint32_t SetServiceState(RadioHandle radio, const DeviceInfo& device, const Guid& service,
                         bool enable) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (RadioOfHandleLocked(w, radio) == nullptr) return ERROR_INVALID_HANDLE;
  // Recorded before the device and service are checked, so refused requests appear in the history
  // as well; those with a bad radio handle do not.
  sim::PushLatest(&w.state_calls, ServiceStateCall{device.address, service, enable},
                  kServiceStateHistory);
  auto it = w.devices.find(device.address);
  if (it == w.devices.end()) return ERROR_NOT_FOUND;
  Device& d = it->second;
  if (std::find(d.installed.begin(), d.installed.end(), service) == d.installed.end())
    return ERROR_SERVICE_DOES_NOT_EXIST;
  const bool enabled = d.disabled.count(service) == 0;
  // Asking for the state the service already has is an error: enabling a service of a newly added
  // device fails, because it starts enabled.
  if (enabled == enable) return E_INVALIDARG;
  if (enable)
    d.disabled.erase(service);
  else
    d.disabled.insert(service);
  return ERROR_SUCCESS;
}

uint32_t SetLocalServiceInfo(RadioHandle radio, const Guid& service_class, uint32_t instance,
                             const LocalServiceRecord& record) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (RadioOfHandleLocked(w, radio) == nullptr) return ERROR_INVALID_HANDLE;
  // Checked before anything changes: a name of 256 characters is accepted, while one of 257
  // neither counts as a call nor replaces the record.
  if (record.name.size() > 256) return ERROR_INVALID_PARAMETER;
  ++w.local_service_calls;
  w.local_services[{service_class, instance}] = record;
  // Only enabling creates a node; storing a disabled record later leaves the node in place.
  if (record.enabled) {
    const std::wstring id = L"BTHENUM\\" + Widen(service_class.ToString());
    // Nodes are per service class, not per instance, so enabling instance 1 after instance 0 adds
    // none.
    bool present = std::any_of(w.nodes.begin(), w.nodes.end(), [&](const Node& n) {
      return n.setup_class == kBluetoothSetupClass && !n.compatible_ids.empty() &&
             n.compatible_ids.front() == id;
    });
    if (!present) {
      Node n;
      n.id = w.next_node++;
      n.setup_class = kBluetoothSetupClass;
      // The class's own id must come first, because the search above compares only the first
      // entry.
      n.compatible_ids = {id, L"BTHENUM\\GENERIC"};
      w.nodes.push_back(n);
    }
  }
  return ERROR_SUCCESS;
}

// Returns a copy of the ids, so a caller can uninstall nodes while walking the list.
std::vector<DeviceNodeId> DeviceNodesOfClass(const Guid& setup_class) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  std::vector<DeviceNodeId> ids;
  for (const Node& n : w.nodes)
    if (n.setup_class == setup_class) ids.push_back(n.id);
  return ids;
}

uint32_t GetCompatibleIds(DeviceNodeId node, std::vector<std::wstring>* ids) {
  if (ids == nullptr) return ERROR_INVALID_PARAMETER;
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  for (const Node& n : w.nodes) {
    if (n.id != node) continue;
    if (!n.readable) return ERROR_INVALID_DATA;
    *ids = n.compatible_ids;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_FOUND;
}

bool UninstallDeviceNode(DeviceNodeId node) {
  World& w = TheWorld();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it =
      std::find_if(w.nodes.begin(), w.nodes.end(), [&](const Node& n) { return n.id == node; });
  if (it == w.nodes.end()) return false;
  // The service record stays, and the next enabled SetLocalServiceInfo for that class creates a
  // node again, under a new id.
  w.nodes.erase(it);
  return true;
}

// Needs a present radio: without one even an authenticated device counts as not paired. It locks
// through the public calls, so it must not be called with the world's mutex held. The air calls it
// while holding its own mutex, so code here must not call into the air under the world's mutex, or
// the two could deadlock.
bool IsPaired(Address address) {
  RadioHandle radio = 0;
  if (FindFirstRadio(&radio) != 0) return false;
  DeviceInfo info;
  info.address = address;
  const bool paired = GetDeviceInfo(radio, &info) == 0 && info.authenticated;
  CloseRadioHandle(radio);
  return paired;
}

}  // namespace plat::bt
