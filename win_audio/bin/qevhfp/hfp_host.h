// Loads the hands-free audio driver into this process's device namespace:
// its entry on a driver object of its own, and for each device node the
// system binds to it (a remote device's hands-free or audio-gateway service)
// the add, the start and the node's device interface, whose handles reach the
// driver's dispatch routines through platform/kernel/devio_host.h.
//
// This is the switch point from the simulated driver (platform/sim/
// qevhfp_sim) to this one: Load where the service starts, and AddNode where
// a peer's hands-free interface installs the simulated device today.
//
// Threads: AddNode and RemoveNode run on the plug-and-play caller's thread;
// the node table is guarded by mutex_.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

namespace qev::hfp {

namespace kern = plat::kernel;

class HfpHostedDriver {
 public:
  // How long the unload waits for adapters still held when their nodes
  // went; it goes on after that, with an error trace.
  static constexpr std::chrono::seconds kUnloadAdapterWait{10};

  // Runs the driver's entry, with the SCO manager joined to the voice
  // channel; nullptr and its status in *status when it fails.
  static std::unique_ptr<HfpHostedDriver> Load(kern::Status* status = nullptr);
  // Removes the nodes still present, waits for their adapters to end, then
  // unloads the driver.
  ~HfpHostedDriver();
  HfpHostedDriver(const HfpHostedDriver&) = delete;
  HfpHostedDriver& operator=(const HfpHostedDriver&) = delete;

  // Adds and starts the driver's device on `physical_device` and offers it
  // as the interface `path` of `class_guid`; a handle opened on it is the
  // handle of the device's wave filter (kWaveSubdeviceName), on which
  // property requests (IOCTL_KS_PROPERTY) reach the filter's miniport. A
  // failed add or start returns its status (a started device is removed
  // again); STATUS_OBJECT_NAME_COLLISION when the path is taken.
  kern::Status AddNode(kern::DeviceObject* physical_device, const std::wstring& class_guid,
                       const std::wstring& path, const std::wstring& friendly_name = L"");
  // The node leaves: its interface goes (open handles see the removal and
  // their pending requests are cancelled), then its device is removed, and
  // the removal is sent to the physical device below it.
  void RemoveNode(const std::wstring& path);
  // The driver's device of a node; nullptr when there is none.
  kern::DeviceObject* Device(const std::wstring& path) const;

 private:
  HfpHostedDriver() = default;
  struct Node {
    std::wstring path;
    kern::DeviceObject* device = nullptr;
    kern::DeviceObject* physical = nullptr;  // the node below the driver's device
  };

  kern::DriverObject driver_{L"\\Driver\\qevhfp"};
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;  // guarded by mutex_
};

}  // namespace qev::hfp
