#include "win_audio/bin/qevhfp/hfp_host.h"

#include <algorithm>

#include "platform/kernel/devio_host.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/work_item.h"
#include "win_audio/bin/qevhfp/hfp_adapter.h"
#include "win_audio/bin/qevhfp/hfp_driver.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"

namespace qev::hfp {

using namespace plat;  // NTSTATUS values

namespace {

// The node's audio interface is its wave filter's: each handle opened on it
// names the filter, so the port class serves its property requests (its
// mute, for one) besides the driver's own controls.
std::shared_ptr<kern::DevioHost> FilterHost(kern::DeviceObject* device) {
  return kern::DevioHost::Create(device, std::wstring(L"\\") + kWaveSubdeviceName);
}

}  // namespace

std::unique_ptr<HfpHostedDriver> HfpHostedDriver::Load(kern::Status* status) {
  // The service's SCO requests reach the voice channel below the device.
  ScoMgrSetChannelFactory(ScoChannelJoinFactory());
  std::unique_ptr<HfpHostedDriver> hosted(new HfpHostedDriver());
  static const std::wstring kRegistryPath = L"\\Registry\\Machine\\System\\Services\\qevhfp";
  const kern::Status entry = DriverEntry(&hosted->driver_, &kRegistryPath);
  if (status != nullptr) *status = entry;
  if (!NtSuccess(entry)) return nullptr;
  return hosted;
}

HfpHostedDriver::~HfpHostedDriver() {
  std::vector<std::wstring> paths;
  {
    std::lock_guard<std::mutex> held(mutex_);
    for (const Node& node : nodes_) paths.push_back(node.path);
  }
  for (const std::wstring& path : paths) RemoveNode(path);
  // An adapter may outlive its node while something still holds it (a
  // notice on its engine's thread), and one its own thread lets go of last
  // ends on the system's worker, perhaps only after the node went: the
  // driver goes once every adapter has ended, and once the worker has
  // returned from the routine that ended the last.
  if (!HfpWaitForAdaptersEnded(&driver_, kUnloadAdapterWait)) {
    driver_trace::Trace("qevhfp", driver_trace::kError,
                        "unload goes on with adapters still held after %lld s",
                        static_cast<long long>(kUnloadAdapterWait.count()));
  }
  kern::FlushSystemWork();
  DriverUnload(&driver_);
}

kern::Status HfpHostedDriver::AddNode(kern::DeviceObject* physical_device,
                                      const std::wstring& class_guid, const std::wstring& path,
                                      const std::wstring& friendly_name) {
  kern::Status status = AddDevice(&driver_, physical_device);
  if (!NtSuccess(status)) return status;
  kern::DeviceObject* device = kern::AttachedDevice(physical_device);
  status = kern::SendPnp(device, kern::PnpMinor::StartDevice);
  if (NtSuccess(status) &&
      plat::devio::RegisterInterface(class_guid, path, FilterHost(device), friendly_name) != 0) {
    status = kern::STATUS_OBJECT_NAME_COLLISION;
  }
  if (!NtSuccess(status)) {
    kern::SendPnp(device, kern::PnpMinor::RemoveDevice);
    return status;
  }
  std::lock_guard<std::mutex> held(mutex_);
  nodes_.push_back({path, device, physical_device});
  return STATUS_SUCCESS;
}

void HfpHostedDriver::RemoveNode(const std::wstring& path) {
  kern::DeviceObject* device = nullptr;
  kern::DeviceObject* physical = nullptr;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(),
                           [&](const Node& node) { return node.path == path; });
    if (it == nodes_.end()) return;
    device = it->device;
    physical = it->physical;
    nodes_.erase(it);
  }
  plat::devio::RemoveInterface(path);
  kern::SendPnp(device, kern::PnpMinor::RemoveDevice);
  // The removal reaches the bottom of the stack too, as the system sends it:
  // the Bluetooth stack drops what the device had open there.
  kern::SendPnp(physical, kern::PnpMinor::RemoveDevice);
}

kern::DeviceObject* HfpHostedDriver::Device(const std::wstring& path) const {
  std::lock_guard<std::mutex> held(mutex_);
  for (const Node& node : nodes_) {
    if (node.path == path) return node.device;
  }
  return nullptr;
}

}  // namespace qev::hfp
