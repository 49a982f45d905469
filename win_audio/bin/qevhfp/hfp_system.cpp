// The driver in this process's simulated system: loaded once, it takes the
// node of each phone's hands-free audio-gateway service that appears, with
// the endpoints of its voice path, and the node of each headset's hands-free
// service (the relay's audio-gateway responder) with the endpoints of the
// headset's voice.
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bt/bt.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/os/service_classes.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qevhfp/hfp_host.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_ag_endpoint_pump.h"
#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"

namespace qev::hfp {
namespace {

constexpr uint16_t kHandsFreeAudioGateway = plat::service_class::kHandsFreeAudioGateway;
constexpr uint16_t kHandsFree = plat::service_class::kHandsFree;

// The loaded driver and the endpoints of its nodes; lives until the process ends.
struct InstalledDriver {
  std::mutex mutex;
  std::unique_ptr<HfpHostedDriver> hosted;
  // Each node's endpoints (a phone's or a headset's pump), under mutex.
  std::map<std::wstring, std::shared_ptr<void>> pumps;
};

InstalledDriver& TheInstalled() {
  static InstalledDriver* installed = new InstalledDriver;
  return *installed;
}

// The endpoints of a node's voice path.
using MakeEndpoints = std::shared_ptr<void> (*)(kern::DeviceObject* device);

std::shared_ptr<void> PhoneEndpoints(kern::DeviceObject* device) {
  return HfpEndpointPump::FromSettings(device);
}
std::shared_ptr<void> HeadsetEndpoints(kern::DeviceObject* device) {
  return HfpAgEndpointPump::FromSettings(device);
}

// Adds the driver's device above `physical` with the endpoints of its voice
// path. 0 or a Win32 error.
uint32_t AddDriverNode(const char* what, MakeEndpoints endpoints, kern::DeviceObject* physical,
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
  installed.pumps[path] = endpoints(installed.hosted->Device(path));
  return 0;
}

uint32_t AddNode(kern::DeviceObject* physical, const std::wstring& interface_class,
                 const std::wstring& path, const std::wstring& name) {
  return AddDriverNode("node", &PhoneEndpoints, physical, interface_class, path, name);
}

// A headset's node: the responder answers its commands; its voice goes
// through the outside voice-link driver to the endpoints.
uint32_t AddHeadsetNode(kern::DeviceObject* physical, const std::wstring& interface_class,
                        const std::wstring& path, const std::wstring& name) {
  return AddDriverNode("headset node", &HeadsetEndpoints, physical, interface_class, path, name);
}

void RemoveNode(const std::wstring& path) {
  InstalledDriver& installed = TheInstalled();
  std::shared_ptr<void> pump;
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

void QevHfpStartTraceSession() {
  namespace driver_trace = qev::driver_trace;
  const char* text = std::getenv("QEV_HFP_TRACE_LEVEL");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const unsigned long level = std::strtoul(text, &end, 10);
  if (*end != '\0' || level < 1 || level > driver_trace::kVerbose) return;
  driver_trace::SetLevel(static_cast<uint32_t>(level));
}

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
