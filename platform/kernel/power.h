// The power manager of the simulated system, for the device stacks of the
// drivers this process hosts. When the system suspends, the top of every
// registered stack gets a set-power request for D3 and is waited for, one
// stack after the other in the order they were registered; when it resumes,
// every stack that went to D3 gets one for D0. platform/os/service runs the
// passes (SuspendSystem, ResumeSystem): the port class registers each adapter
// device it adds, so the first registration installs the passes there.
//
// Threads: a pass runs on the caller's thread at PASSIVE_LEVEL, one pass at a
// time. Unregistering a stack waits while a pass is delivering its change, so
// its driver may remove the device as soon as Unregister returns.
#pragma once

#include "platform/kernel/io.h"

namespace plat::kernel::power {

// `device` is any device of the stack; the requests go to the stack's top.
// Registering a device twice adds nothing.
void Register(DeviceObject* device);
// Does nothing for a device that is not registered.
void Unregister(DeviceObject* device);

// The passes themselves (what SuspendSystem and ResumeSystem run).
void SystemSleeps();
void SystemWakes();

}  // namespace plat::kernel::power
