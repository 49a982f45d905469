/*
 * Runs the driver's entry on a driver object held inside the hosted object, then connects the
 * driver's add routine and a PnP remove request to the AVRCP stack filter. Destruction installs an
 * empty filter.
 */
#include "win_audio/bin/qevavflt/avflt_host.h"

#include "platform/bt/avrcp_stack_filter.h"
#include "win_audio/bin/qevavflt/avflt_driver.h"

namespace qev::avflt {

using namespace plat;  // NTSTATUS values

std::unique_ptr<AvfltHostedDriver> AvfltHostedDriver::Load(kern::Status* status) {
  std::unique_ptr<AvfltHostedDriver> hosted(new AvfltHostedDriver());
  static const std::wstring kRegistryPath = L"\\Registry\\Machine\\System\\Services\\qevavflt";
  const kern::Status result = DriverEntry(&hosted->driver_, &kRegistryPath);
  if (status != nullptr) *status = result;
  if (!NtSuccess(result)) return nullptr;
  kern::DriverObject* driver = &hosted->driver_;
  // Installed only after the entry succeeded. The captured pointer stays valid when the unique_ptr
  // is returned, because the object itself does not move.
  plat::bt::SetAvrcpStackFilter(
      {[driver](kern::DeviceObject* node) { return driver->add_device(driver, node); },
       [](kern::DeviceObject* filter) { kern::SendPnp(filter, kern::PnpMinor::RemoveDevice); }});
  return hosted;
}

AvfltHostedDriver::~AvfltHostedDriver() { plat::bt::SetAvrcpStackFilter({}); }

}  // namespace qev::avflt
