// The driver in this process's simulated system: loaded once, it takes the
// node of each phone's hands-free audio-gateway service that appears, with
// the endpoints of its voice path, and the node of each headset's hands-free
// service (the relay's audio-gateway responder).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bt/bt.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qevhfp/hfp_endpoint_pump.h"
#include "win_audio/bin/qevhfp/hfp_host.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {
namespace {

constexpr uint16_t kHandsFreeAudioGateway = 0x111F;
constexpr uint16_t kHandsFree = 0x111E;

// The loaded driver and the endpoints of its nodes; lives until the process ends.
struct InstalledDriver {
  std::mutex mutex;
  std::unique_ptr<HfpHostedDriver> hosted;
  std::map<std::wstring, std::unique_ptr<HfpEndpointPump>> pumps;  // under mutex
};

InstalledDriver& TheInstalled() {
  static InstalledDriver* installed = new InstalledDriver;
  return *installed;
}

// Adds the driver's device above `physical`; a phone's node (`endpoints`)
// also gets the endpoints of its voice path. 0 or a Win32 error.
uint32_t AddDriverNode(const char* what, bool endpoints, kern::DeviceObject* physical,
                       const std::wstring& interface_class, const std::wstring& path,
                       const std::wstring& name) {
  InstalledDriver& installed = TheInstalled();
  std::lock_guard<std::mutex> held(installed.mutex);
  const kern::Status status = installed.hosted->AddNode(physical, interface_class, path, name);
  if (!plat::NtSuccess(status)) {
    driver_trace::Trace("qevhfp", driver_trace::kError, "%s not added: 0x%08x", what,
                        static_cast<unsigned>(status));
    return status == kern::STATUS_OBJECT_NAME_COLLISION ? plat::ERROR_ALREADY_EXISTS
                                                        : plat::ERROR_GEN_FAILURE;
  }
  if (endpoints) {
    installed.pumps[path] = HfpEndpointPump::FromSettings(installed.hosted->Device(path));
  }
  return 0;
}

uint32_t AddNode(kern::DeviceObject* physical, const std::wstring& interface_class,
                 const std::wstring& path, const std::wstring& name) {
  return AddDriverNode("node", true, physical, interface_class, path, name);
}

// A headset's node: the responder answers its commands; its voice has no
// endpoints here yet.
uint32_t AddHeadsetNode(kern::DeviceObject* physical, const std::wstring& interface_class,
                        const std::wstring& path, const std::wstring& name) {
  return AddDriverNode("headset node", false, physical, interface_class, path, name);
}

void RemoveNode(const std::wstring& path) {
  InstalledDriver& installed = TheInstalled();
  std::unique_ptr<HfpEndpointPump> pump;
  std::lock_guard<std::mutex> held(installed.mutex);
  auto it = installed.pumps.find(path);
  if (it != installed.pumps.end()) {
    pump = std::move(it->second);
    installed.pumps.erase(it);
  }
  pump.reset();  // before its device goes
  installed.hosted->RemoveNode(path);
}

}  // namespace
}  // namespace qev::hfp

uint32_t QevHfpInstallDriver() {
  using namespace qev::hfp;
  InstalledDriver& installed = TheInstalled();
  {
    std::lock_guard<std::mutex> held(installed.mutex);
    if (installed.hosted) return 0;
    kern::Status status = plat::STATUS_UNSUCCESSFUL;
    installed.hosted = HfpHostedDriver::Load(&status);
    if (!installed.hosted) return plat::ERROR_GEN_FAILURE;
  }
  plat::bt::SetServiceNodeDriver(kHandsFreeAudioGateway, {&AddNode, &RemoveNode});
  plat::bt::SetServiceNodeDriver(kHandsFree, {&AddHeadsetNode, &RemoveNode});
  return 0;
}
