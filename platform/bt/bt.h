// The operating system's Bluetooth stack as the service sees it, over a
// simulated world that tests drive directly: local radios that arrive and
// leave, paired remote devices with names and installed services, the
// service state of a device's services (enabled or disabled for the local
// stack), local service records, and the device nodes that the Bluetooth
// enumerator makes for local services.
//
// Results are Win32 error numbers (0 success) unless a function says
// otherwise. Everything is in memory and process-wide; ResetWorld() empties it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/guid.h"
#include "platform/os/win_errors.h"

namespace plat::kernel {
struct DeviceObject;
}

namespace plat::bt {

using Guid = plat::Guid;

using Address = uint64_t;      // 48-bit Bluetooth device address
using RadioHandle = uint64_t;  // 0 is no handle

// Interface class under which every local radio appears.
extern const Guid kRadioInterfaceClass;  // {0850302a-b344-4fda-9be9-90576b8d46f0}
// Setup class of the Bluetooth enumerator's device nodes.
extern const Guid kBluetoothSetupClass;  // {e0cbf06c-cd8b-4647-bb8a-263b43f0f974}

// Device-interface path of a radio (lower case, carries the interface class).
std::wstring RadioInterfacePath(Address radio);

struct RadioInfo {
  Address address = 0;
  std::wstring name;
};

struct DeviceInfo {
  Address address = 0;
  std::wstring name;
  bool authenticated = true;  // paired
  bool remembered = true;
  bool connected = false;
};

// Which devices a search returns.
struct DeviceSearch {
  bool return_authenticated = true;
  bool return_remembered = false;
  bool return_unknown = false;
  bool return_connected = false;
  bool issue_inquiry = false;
};

struct LocalServiceRecord {
  bool enabled = false;
  Address radio_address = 0;
  std::wstring name;  // at most 256 characters
  std::wstring device_string;
};

using DeviceNodeId = uint64_t;

// ---- The simulated world (driven by tests and by the program's start-up) --

// Adds a radio and raises the arrival of its radio interface. Returns false
// when a radio with that address is already present.
bool AddRadio(Address address, const std::wstring& name);
// Removes a radio: its handle notifications get a removal, then its radio
// interface leaves. Open handles of it stop working. False when absent.
bool RemoveRadio(Address address);

// Adds or replaces a paired device with its installed services (enabled).
void AddDevice(const DeviceInfo& info, const std::vector<Guid>& installed_services);
void RemoveDevice(Address address);
// Makes the installed-services query of a device fail with `status`
// (0 removes the failure).
void SetInstalledServicesFailure(Address address, uint32_t status);
// Number of installed-services queries made for a device so far.
uint32_t InstalledServicesQueries(Address address);

// Whether a device currently uses a service (installed and enabled).
bool IsServiceEnabled(Address address, const Guid& service);

struct ServiceStateCall {
  Address address;
  Guid service;
  bool enable;
};
// The SetServiceState calls made so far, oldest first: the last
// kServiceStateHistory of them, since a running service sets every paired
// device's state again at each device arrival for as long as it runs.
std::vector<ServiceStateCall> ServiceStateCalls();
inline constexpr size_t kServiceStateHistory = 1024;
void ClearServiceStateCalls();

// Local service records set so far, by service class and instance.
std::optional<LocalServiceRecord> LocalService(const Guid& service_class, uint32_t instance);
uint32_t LocalServiceCalls();

// Adds a device node of a setup class with its compatible IDs; `readable`
// false makes its compatible-ID list unreadable.
DeviceNodeId AddDeviceNode(const Guid& setup_class, const std::vector<std::wstring>& compatible_ids,
                           bool readable = true);
size_t DeviceNodeCount(const Guid& setup_class);

// Open radio handles (a test checks that every handle was closed).
size_t OpenRadioHandles();

// Makes GetRadioInfo on a radio fail with `status` (0 removes the failure).
void SetRadioInfoFailure(Address radio, uint32_t status);

// Empties the world (radios, devices, records, nodes, counters).
void ResetWorld();

// ---- The operating system's interface, as the service calls it ----------

// Opens the first radio; ERROR_NO_MORE_ITEMS when there is none.
uint32_t FindFirstRadio(RadioHandle* handle);
// Opens the radio that arrived after the one `current` is open on;
// ERROR_NO_MORE_ITEMS after the last, ERROR_INVALID_HANDLE when `current`
// is not open or its radio is gone. `current` stays open.
uint32_t FindNextRadio(RadioHandle current, RadioHandle* next);
// Information of an open radio; ERROR_INVALID_HANDLE when the handle is not
// open or its radio is gone.
uint32_t GetRadioInfo(RadioHandle handle, RadioInfo* info);
// Closes a radio handle; false when it was not open.
bool CloseRadioHandle(RadioHandle handle);
// Address of the radio behind an open handle; 0 when none.
Address RadioAddressOfHandle(RadioHandle handle);

// Paired devices of the radio that match the search, in address order.
// ERROR_NO_MORE_ITEMS when none matches, ERROR_INVALID_HANDLE for a bad radio.
uint32_t FindDevices(RadioHandle radio, const DeviceSearch& search, std::vector<DeviceInfo>* out);
// Refreshes the information of a device (by its address); ERROR_NOT_FOUND
// when unknown.
uint32_t GetDeviceInfo(RadioHandle radio, DeviceInfo* info);

// Installed services of a device. With `services` null or *count too small,
// *count receives the number installed and the result is ERROR_MORE_DATA
// (0 when the number fits); otherwise the classes are copied and *count set.
uint32_t EnumerateInstalledServices(RadioHandle radio, const DeviceInfo& device, uint32_t* count,
                                    Guid* services);

// Enables or disables one service of a device for the local stack.
// 0 on a change; E_INVALIDARG when already in the requested state;
// ERROR_SERVICE_DOES_NOT_EXIST when the device has no such service;
// ERROR_NOT_FOUND for an unknown device; ERROR_INVALID_HANDLE for a bad radio.
uint32_t SetServiceState(RadioHandle radio, const DeviceInfo& device, const Guid& service,
                         bool enable);

// Enters (enabled) or withdraws (disabled) a local service on the radio.
// Entering makes the enumerator's device node for the class, whose first
// compatible ID is "BTHENUM\<class in lower case>"; withdrawing leaves the
// node in place.
uint32_t SetLocalServiceInfo(RadioHandle radio, const Guid& service_class, uint32_t instance,
                             const LocalServiceRecord& record);

// Device nodes of a setup class, in creation order.
std::vector<DeviceNodeId> DeviceNodesOfClass(const Guid& setup_class);
// Compatible-ID list of a node; ERROR_NOT_FOUND for an unknown node,
// ERROR_INVALID_DATA when it cannot be read.
uint32_t GetCompatibleIds(DeviceNodeId node, std::vector<std::wstring>* ids);
// Uninstalls a node; false when unknown.
bool UninstallDeviceNode(DeviceNodeId node);

// ---- Pairing and the air --------------------------------------------------

// True when the first radio knows the device and it is paired
// (authenticated); false without a radio.
bool IsPaired(Address address);

// Opens the local radio's air to peers in other processes (a peer simulator
// run from a shell): 0 or an errno value (EADDRINUSE while another live
// process holds it). Closing lets every such peer leave. The sockets live in
// AirDirectory().
int OpenAirToOtherProcesses();
void CloseAirToOtherProcesses();
std::string AirDirectory();

// ---- Drivers of the local system -----------------------------------------

// Loads the simulated SDP driver (for tests that use it): its device
// "\\.\QEVSDP0" appears (replacing any),
// publishes the local records the service registers and looks up remote
// services in the records of the devices on the air. 0 or a Win32 error.
uint32_t InstallSdpDevice();

// Loads the two outside drivers that work beside the hands-free audio driver
// (once; they live until the process ends): the voice-link (SOB) driver,
// which carries the audio-gateway role's voice packets over the audio
// connections of headsets on the air, and the other audio profile's (MPC)
// driver.
void LoadHfpPeerDrivers();

// The Bluetooth stack's device node of the local radio: the bottom of the
// device stack that a local driver (the SDP driver) attaches above. It
// answers SDP connects and searches of the devices on the air and keeps the
// local records submitted to it. Made on first use; it lives until the
// process ends. nullptr when it cannot be made.
kernel::DeviceObject* LocalStackNode();

// A driver of this system that takes the node of a remote device's service
// when the device's interfaces appear: `add` adds its device above the
// node's physical device and offers it as the interface `path` of
// `interface_class` (0 or a Win32 error); `remove` takes it away again when
// the device leaves. Installed per service class (an empty `add` removes
// it); devices that appear afterwards get it instead of the simulated driver.
struct ServiceNodeDriver {
  std::function<uint32_t(kernel::DeviceObject* physical, const std::wstring& interface_class,
                         const std::wstring& path, const std::wstring& name)>
      add;
  std::function<void(const std::wstring& path)> remove;
};
void SetServiceNodeDriver(uint16_t service_class, ServiceNodeDriver driver);

}  // namespace plat::bt
