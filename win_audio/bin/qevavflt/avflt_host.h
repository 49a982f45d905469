// Loads the remote-control filter driver into this process: its entry on a
// driver object of its own, installed as the filter of remote devices'
// remote-control stacks (platform/bt/avrcp_stack_filter.h), so each such
// stack made from then on gets the filter's device above the Bluetooth
// stack's node, added by the driver's add routine and removed with the stack.
//
// The service program loads it where it starts, as it loads the SDP driver.
//
// Threads: Load and the destructor run on the caller's thread; the filter's
// devices are added and removed on the threads that make and remove stacks.
#pragma once

#include <memory>

#include "platform/kernel/io.h"

namespace qev::avflt {

namespace kern = plat::kernel;

class AvfltHostedDriver {
 public:
  // nullptr with the entry's status in *status when the entry fails.
  static std::unique_ptr<AvfltHostedDriver> Load(kern::Status* status = nullptr);
  // Withdraws the filter. The stacks it filtered must be gone by then: their
  // filter devices belong to this driver object.
  ~AvfltHostedDriver();
  AvfltHostedDriver(const AvfltHostedDriver&) = delete;
  AvfltHostedDriver& operator=(const AvfltHostedDriver&) = delete;

 private:
  AvfltHostedDriver() = default;
  kern::DriverObject driver_{L"\\Driver\\qevavflt"};
};

}  // namespace qev::avflt
