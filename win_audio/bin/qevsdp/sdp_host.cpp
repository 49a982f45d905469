/*
 * Brings the driver up in a fixed order: entry, add, start, and the device name last, so that the
 * name never leads to a device that has not started. The destructor goes the other way, name
 * first. device_ is set only when all steps have succeeded, which tells the destructor whether
 * there is anything to undo.
 */
#include "win_audio/bin/qevsdp/sdp_host.h"

#include "platform/interfaces/qevsdp.h"
#include "platform/kernel/devio_host.h"
#include "platform/kernel/kernel.h"
#include "win_audio/bin/qevsdp/sdp_driver.h"

namespace qev::sdp {

using namespace plat;  // NTSTATUS values

std::unique_ptr<SdpHostedDriver> SdpHostedDriver::Load(kern::DeviceObject* stack_node,
                                                       kern::Status* status) {
  std::unique_ptr<SdpHostedDriver> hosted(new SdpHostedDriver());
  auto fail = [&](kern::Status failure) {
    if (status != nullptr) *status = failure;
    return nullptr;
  };
  static const std::wstring kRegistryPath = L"\\Registry\\Machine\\System\\Services\\qevsdp";
  kern::Status result = DriverEntry(&hosted->driver_, &kRegistryPath);
  if (!NtSuccess(result)) return fail(result);
  if (stack_node == nullptr) return fail(STATUS_INVALID_PARAMETER);
  result = hosted->driver_.add_device(&hosted->driver_, stack_node);
  if (!NtSuccess(result)) return fail(result);
  // add_device returns only a status, so its new device is looked up from the node it was attached
  // to.
  kern::DeviceObject* device = kern::AttachedDevice(stack_node);
  result = kern::SendPnp(device, kern::PnpMinor::StartDevice);
  if (NtSuccess(result) &&
      plat::devio::RegisterDevice(QEVSDP_DEVICE_NAME, kern::DevioHost::Create(device)) != 0) {
    result = kern::STATUS_OBJECT_NAME_COLLISION;
  }
  if (!NtSuccess(result)) {
    // Needed here for a failed start and a taken name alike: device_ is still null, so the
    // destructor will not remove the device.
    kern::SendPnp(device, kern::PnpMinor::RemoveDevice);
    return fail(result);
  }
  hosted->device_ = device;
  if (status != nullptr) *status = STATUS_SUCCESS;
  return hosted;
}

SdpHostedDriver::~SdpHostedDriver() {
  if (device_ == nullptr) return;  // a load that failed registered nothing
  plat::devio::UnregisterDevice(QEVSDP_DEVICE_NAME);
  kern::SendPnp(device_, kern::PnpMinor::RemoveDevice);
}

}  // namespace qev::sdp
