// The driver's part of each functional device's extension (behind the
// port-class framework's part), and the driver-wide state.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/io.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/portcls.h"

struct ScoMgrContext;

namespace qev::hfp {

namespace kern = plat::kernel;
class IQEVAdapter;

struct HfpDeviceExtension {
  kern::DeviceObject* physical_device = nullptr;
  kern::DeviceObject* functional_device = nullptr;
  // Referenced by the start; released by a restart or the removal.
  kern::DeviceObject* lower_device = nullptr;
  // One reference; released by HfpDispatchPnp. Read and changed under
  // adapter_lock (see HfpReferenceAdapter).
  IQEVAdapter* adapter = nullptr;
  kern::SpinLock adapter_lock;
  uint32_t role = 0;
  uint16_t role_mask = 0;
  // Role 1 only: set and cleared by the SCO manager's start and end hooks,
  // read by the read and write dispatch routines.
  std::atomic<ScoMgrContext*> sco_manager{nullptr};
};

inline HfpDeviceExtension* ExtensionOf(kern::DeviceObject* device) {
  return static_cast<HfpDeviceExtension*>(kern::port::DriverExtension(device));
}

}  // namespace qev::hfp
