// Loads the SDP driver into this process's device namespace: its entry on a
// driver object of its own, the add and start of its one device above the
// Bluetooth stack's node of the local radio, and its device name
// "\\.\QEVSDP0", whose handles reach the driver's dispatch routines through
// platform/kernel/devio_host.h.
//
// The service program loads it where it starts; the SDP record manager and
// the profiles' look-ups then open the name as they would open the driver's
// symbolic link.
//
// Threads: Load and the destructor run on the caller's thread; handles may
// be used on any thread while the object lives.
#pragma once

#include <memory>

#include "platform/kernel/io.h"

namespace qev::sdp {

namespace kern = plat::kernel;

class SdpHostedDriver {
 public:
  // Runs the driver's entry, adds and starts its device above `stack_node`
  // (which must outlive this object) and registers the device name. nullptr
  // with the failing status in *status: the add's or the start's (a started
  // device is removed again), or STATUS_OBJECT_NAME_COLLISION when the name
  // is taken.
  static std::unique_ptr<SdpHostedDriver> Load(kern::DeviceObject* stack_node,
                                               kern::Status* status = nullptr);
  // The name goes (open handles see the removal), then the device is
  // removed, which withdraws every record it published.
  ~SdpHostedDriver();
  SdpHostedDriver(const SdpHostedDriver&) = delete;
  SdpHostedDriver& operator=(const SdpHostedDriver&) = delete;

  // The driver's device.
  kern::DeviceObject* Device() const { return device_; }

 private:
  SdpHostedDriver() = default;

  kern::DriverObject driver_{L"\\Driver\\qevsdp"};
  kern::DeviceObject* device_ = nullptr;
};

}  // namespace qev::sdp
