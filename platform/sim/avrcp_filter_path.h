// The AVRCP channel of a simulated profile driver (bt_profile_driver) when a
// filter of remote-control stacks is installed (platform/bt/avrcp_stack_filter.h):
// a Bluetooth stack node for the remote device's remote-control service
// (bt_lower::LowerDevice) with the filter's device above it. The profile
// driver's writes on the channel go down the stack as outgoing ACL transfers
// and reach the air from the node; what the remote sends goes down as an
// incoming ACL transfer that the node completes with those bytes, and what
// comes back up (possibly nothing) is what the profile driver receives.
// Frames the filter sends of its own reach the air from the node as well.
//
// Channels appear in the request blocks as handles made from the channel id
// (ChannelHandle, ChannelOf).
//
// Threads: Send and Receive block while the stack handles the transfer; call
// them without the profile driver's lock. The air function is called on the
// thread that sends (the profile's, or the filter's work item) and must take
// its own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/sim/bt_lower_device.h"

namespace plat::avrcp_filter_path {

void* ChannelHandle(uint16_t channel);
uint16_t ChannelOf(void* handle);

// Submits one ACL transfer on `channel` to the stack whose top is `top` and
// waits for it: an outgoing one sends `*bytes`; an incoming one carries the
// bytes the remote sent, and `*bytes` becomes what reached the top (cut to
// the transfer's final size). The request's status.
kernel::Status SubmitAclTransfer(kernel::DeviceObject* top, uint64_t remote, uint16_t channel,
                                 bool incoming, std::vector<uint8_t>* bytes);

class FilterPath {
 public:
  using Air = std::function<void(uint16_t channel, std::vector<uint8_t> bytes)>;
  // The stack of `remote`'s remote-control service with the installed
  // filter above it; nullptr when none is installed or its add failed.
  static std::unique_ptr<FilterPath> Attach(uint64_t remote, Air to_air);
  // The filter's device is removed, then the node.
  ~FilterPath();
  FilterPath(const FilterPath&) = delete;
  FilterPath& operator=(const FilterPath&) = delete;

  // The profile driver writes `bytes` on `channel`.
  kernel::Status Send(uint16_t channel, std::vector<uint8_t> bytes);
  // The remote sent `bytes` on `channel`: what the profile driver receives
  // (empty: nothing).
  std::vector<uint8_t> Receive(uint16_t channel, std::vector<uint8_t> bytes);

 private:
  FilterPath() = default;
  std::unique_ptr<bt_lower::LowerDevice> node_;
  kernel::DeviceObject* filter_ = nullptr;
  uint64_t remote_ = 0;
  std::function<void(kernel::DeviceObject*)> remove_;
};

}  // namespace plat::avrcp_filter_path
