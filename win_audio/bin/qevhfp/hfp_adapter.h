// QEVAdapter: the port-class adapter object of one device (one remote
// Bluetooth device). It holds the device's engine, the wave port and
// miniport, the two topology nodes' mute values and the power-interrupted
// flag, and handles device power changes: leaving full power winds the links
// down (waiting at most 6 s), returning arms a reconnect after 6 s.
//
// Reference counting as every port-class object: the count starts at 1
// (NewQEVAdapter's), the object goes with the last Release.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/kernel/portcls.h"
#include "win_audio/bin/qevhfp/hfp_device_extension.h"
#include "win_audio/bin/qevhfp/hfp_engine_context.h"

namespace qev::hfp {

namespace port = plat::kernel::port;

class QEVMiniportWaveCyclic;

// The driver's pool tag, "HVEQ" as stored.
inline constexpr uint32_t kHfpPoolTag = kern::PoolTag("HVEQ");

extern const port::Iid IID_IQEVAdapter;  // {C3057A1F-85A8-4157-9E36-35A696443921}

class IQEVAdapter : public port::Unknown {
 public:
  virtual kern::DeviceObject* GetDeviceObject() = 0;
  virtual HfpEngineContext* GetEngineContext() = 0;
  virtual QEVMiniportWaveCyclic* GetMiniport() = 0;
  // Node 0 or 1 with an out pointer: writes the value, true; else false.
  virtual bool GetNodeMute(uint32_t node, uint32_t* value) = 0;
  virtual port::Unknown* GetPort() = 0;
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

// The engine of a driver device's adapter; nullptr without a device,
// extension or adapter.
inline HfpEngineContext* HfpEngineOf(kern::DeviceObject* device) {
  HfpDeviceExtension* extension = device != nullptr ? ExtensionOf(device) : nullptr;
  IQEVAdapter* adapter = extension != nullptr ? extension->adapter : nullptr;
  return adapter != nullptr ? adapter->GetEngineContext() : nullptr;
}

// A new adapter with one reference, returned as its IUnknown.
kern::Status NewQEVAdapter(port::Unknown** out);

// How long leaving full power waits for the links, and how long after
// returning the reconnect timer runs: 6 s each.
inline constexpr std::chrono::seconds kPowerLinkWait{6};
inline constexpr std::chrono::seconds kResumeReconnectDelay{6};

}  // namespace qev::hfp
