/*
 * Passes one remote device's channel traffic through a driver stack made of a simulated lower node
 * with a filter device on top. SetAvrcpStackFilter keeps the filter's functions in one
 * process-wide slot, and Attach copies them, so a filter must be installed before Attach and a
 * later change leaves existing paths alone. Send and Receive share SubmitAclTransfer, which wraps
 * the bytes in a request block, hands it to the top device and blocks until it completes.
 */
#include "platform/sim/avrcp_filter_path.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/bt/avrcp_stack_filter.h"
#include "platform/kernel/bth_driver.h"
#include "platform/os/service_classes.h"

namespace plat::avrcp_filter_path {

namespace kern = plat::kernel;
namespace bth = plat::kernel::bth;

namespace {

// The low 16 bits are zero, so a channel can be put in and masked out unchanged: 0x41 becomes
// 0xAC0041 and back. Channel 0 still gives a non-null handle.
constexpr uintptr_t kHandleBase = 0xAC0000;

struct InstalledFilter {
  std::mutex mutex;
  bt::StackFilter filter;  // guarded by mutex
};
InstalledFilter& Installed() {
  static InstalledFilter* installed = new InstalledFilter;  // lives until the process ends
  return *installed;
}

}  // namespace

void* ChannelHandle(uint16_t channel) { return reinterpret_cast<void*>(kHandleBase | channel); }
uint16_t ChannelOf(void* handle) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handle) & 0xFFFF);
}

kern::Status SubmitAclTransfer(kern::DeviceObject* top, uint64_t remote, uint16_t channel,
                               bool incoming, std::vector<uint8_t>* bytes) {
  if (top == nullptr || bytes == nullptr) return STATUS_INVALID_PARAMETER;
  bth::Brb brb{};
  brb.header.type = bth::kBrbL2caAclTransfer;
  brb.header.length = sizeof(brb);
  auto& transfer = brb.acl_transfer;
  transfer.address = remote;
  transfer.channel_handle = ChannelHandle(channel);
  transfer.transfer_flags = incoming ? 1 : 0;
  transfer.buffer_size = static_cast<uint32_t>(bytes->size());
  transfer.buffer = bytes->empty() ? nullptr : bytes->data();
  kern::Event done;
  kern::IoStatusBlock status;
  kern::Request* request = kern::BuildDeviceControl(bth::kIoctlInternalSubmitBrb, top, &brb,
                                                    sizeof(brb), nullptr, 0, true, &done, &status);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  kern::Status result = kern::CallDriver(top, request);
  // The request points at the block, event and status on this stack frame, so the function must
  // not return before completion.
  kern::WaitForSingleObject(done);
  kern::FreeRequest(request);
  // A result other than pending is final and replaces the block's status; after pending, the
  // status written at completion counts.
  if (result != STATUS_PENDING) status.status = result;
  // The stack may shorten the transfer, never lengthen it: of 10 bytes, a final size of 4 keeps 4,
  // and a final size of 20 keeps 10.
  if (incoming) bytes->resize(std::min<size_t>(bytes->size(), transfer.buffer_size));
  return status.status;
}

std::unique_ptr<FilterPath> FilterPath::Attach(uint64_t remote, Air to_air) {
  bt::StackFilter filter;
  {
    // Copied under the lock so that the filter's add runs without it.
    InstalledFilter& installed = Installed();
    std::lock_guard<std::mutex> held(installed.mutex);
    filter = installed.filter;
  }
  if (!filter.add) return nullptr;
  std::unique_ptr<FilterPath> path(new FilterPath());
  path->remote_ = remote;
  path->node_ = bt_lower::LowerDevice::Create(
      remote, {service_class::kEnumeratorId<service_class::kAvRemoteControlTarget>.data()}, u"");
  if (path->node_ == nullptr) return nullptr;
  // Set before the filter is added, so frames the filter sends while attaching already have a way
  // to the air.
  path->node_->SetAclSink([air = std::move(to_air)](void* handle, std::vector<uint8_t> bytes) {
    air(ChannelOf(handle), std::move(bytes));
  });
  kern::DeviceObject* node = path->node_->device();
  // A node that is its own top means that add reported success but attached nothing. `filter_` is
  // still null on this return, so the destructor does not call remove.
  if (!NtSuccess(filter.add(node)) || kern::AttachedDevice(node) == node) return nullptr;
  path->filter_ = kern::AttachedDevice(node);
  path->remove_ = std::move(filter.remove);
  return path;
}

FilterPath::~FilterPath() {
  // The destructor's body runs before the members are destroyed, so the node still exists below
  // the filter here.
  if (filter_ != nullptr && remove_) remove_(filter_);
}

kern::Status FilterPath::Send(uint16_t channel, std::vector<uint8_t> bytes) {
  return SubmitAclTransfer(filter_, remote_, channel, false, &bytes);
}

std::vector<uint8_t> FilterPath::Receive(uint16_t channel, std::vector<uint8_t> bytes) {
  // A failed transfer looks to the caller like one that delivered nothing.
  if (!NtSuccess(SubmitAclTransfer(filter_, remote_, channel, true, &bytes))) bytes.clear();
  return bytes;
}

}  // namespace plat::avrcp_filter_path

namespace plat::bt {

void SetAvrcpStackFilter(StackFilter filter) {
  auto& installed = plat::avrcp_filter_path::Installed();
  std::lock_guard<std::mutex> held(installed.mutex);
  installed.filter = std::move(filter);
}

}  // namespace plat::bt
