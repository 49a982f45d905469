// IQEVAdapter: what the wave port, its streams and the endpoints use of the
// port-class adapter object of one device (the driver's shell makes it, see
// hfp_adapter.h): the device, its engine, its miniport, the two topology
// nodes' mute values, the power-interrupted flag and the wide-band switch.
#pragma once

#include <cstdint>

#include "platform/kernel/portcls.h"
#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/port/hfp_device_extension.h"

namespace qev::hfp {

namespace port = plat::kernel::port;

class QEVMiniportWaveCyclic;

// The driver's pool tag, "HVEQ" as stored.
inline constexpr uint32_t kHfpPoolTag = kern::PoolTag("HVEQ");

// {C3057A1F-85A8-4157-9E36-35A696443921}
inline const port::Iid IID_IQEVAdapter{
    0xC3057A1F, 0x85A8, 0x4157, {0x9E, 0x36, 0x35, 0xA6, 0x96, 0x44, 0x39, 0x21}};

class IQEVAdapter : public port::Unknown {
 public:
  virtual kern::DeviceObject* GetDeviceObject() = 0;
  virtual HfpEngineContext* GetEngineContext() = 0;
  // The miniport without a reference (GetPort likewise for the port): for
  // callers that the removal, which clears and releases both, cannot meet.
  virtual QEVMiniportWaveCyclic* GetMiniport() = 0;
  // The miniport with a reference the caller releases; nullptr when none is
  // set. For callers that may meet the removal, which clears it.
  virtual QEVMiniportWaveCyclic* ReferenceMiniport() = 0;
  // Node 0 or 1 with an out pointer: writes the value, true; else false.
  virtual bool GetNodeMute(uint32_t node, uint32_t* value) = 0;
  virtual port::Unknown* GetPort() = 0;
  // The port with a reference the caller releases, as ReferenceMiniport.
  virtual port::Unknown* ReferencePort() = 0;
  virtual kern::Status Init(port::ResourceList* resources, kern::DeviceObject* device) = 0;
  // Returns the power-interrupted flag and clears it.
  virtual uint32_t ReadPowerInterrupted() = 0;
  virtual uint32_t GetWideBandAllowed() = 0;
  // A miniport or port is kept with a reference; none releases the kept one.
  virtual void SetMiniport(QEVMiniportWaveCyclic* miniport) = 0;
  virtual bool SetNodeMute(uint32_t node, uint32_t value) = 0;
  virtual void SetPort(port::Unknown* port) = 0;
  virtual void SetWideBandAllowed(uint32_t value) = 0;
};

// The adapter of a driver device with a reference the caller releases;
// nullptr without a device, extension or adapter. The removal clears and
// releases the device's adapter at any time: a caller outside the port's
// own calls keeps the adapter (and its engine) through this reference.
inline IQEVAdapter* HfpReferenceAdapter(kern::DeviceObject* device) {
  HfpDeviceExtension* extension = device != nullptr ? ExtensionOf(device) : nullptr;
  if (extension == nullptr) return nullptr;
  kern::SpinLockGuard held(extension->adapter_lock);
  IQEVAdapter* adapter = extension->adapter;
  if (adapter != nullptr) adapter->AddRef();
  return adapter;
}

// Puts `adapter` (its reference moves in) as the device's adapter and
// returns the one it replaces (its reference moves out).
inline IQEVAdapter* HfpExchangeAdapter(HfpDeviceExtension* extension, IQEVAdapter* adapter) {
  kern::SpinLockGuard held(extension->adapter_lock);
  IQEVAdapter* old = extension->adapter;
  extension->adapter = adapter;
  return old;
}

}  // namespace qev::hfp
