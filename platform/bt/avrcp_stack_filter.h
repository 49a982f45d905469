// The upper filter of remote devices' remote-control (AVRCP) device stacks,
// as the system's driver configuration names one for that device class: the
// host of a filter driver installs it, and each remote device's
// remote-control stack made afterwards gets the filter's device above the
// Bluetooth stack's node, so the request blocks of the AVRCP channel pass
// through it. Stacks made before keep what they had.
//
// Threads: the routines are called on the thread that makes or removes a
// stack, at PASSIVE_LEVEL, never with a lock of the caller held.
#pragma once

#include <cstdint>
#include <functional>

namespace plat::kernel {
struct DeviceObject;
}

namespace plat::bt {

struct StackFilter {
  // Adds the filter's device above `node`; an NTSTATUS. On failure the stack
  // carries its traffic without a filter.
  std::function<int32_t(kernel::DeviceObject* node)> add;
  // The stack goes: removes the filter's device `filter` (the one above the node).
  std::function<void(kernel::DeviceObject* filter)> remove;
};

// Installs the filter; a StackFilter without `add` withdraws it.
void SetAvrcpStackFilter(StackFilter filter);

}  // namespace plat::bt
