/*
 * Each request enters through a dispatch routine that either passes it straight down or, for a
 * transfer carrying ACL data, looks inside it. Outgoing data is inspected and patched before it
 * goes down, because the bytes already exist; incoming data is inspected in a completion routine,
 * because the buffer is filled only below. Completion and the notifier's callback meet in the
 * extension's play-status fields under one lock, and each hands its finished frame to the
 * work-item queue, which sends it through the L2CAP library. Set-up and cleanup must mirror each
 * other, since a failed add and a removal share the same cleanup.
 */
#include "win_audio/bin/qevavflt/avflt_driver.h"

#include <cstdio>
#include <new>

#include "platform/kernel/bth_driver.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap_sdp.h"

namespace qev::avflt {

using namespace plat;  // NTSTATUS values
namespace bth = plat::kernel::bth;

namespace {

constexpr const char* kTrace = "qevavflt";
using driver_trace::Trace;

constexpr uint32_t kTransferDirectionIn = 1;  // TransferFlags bit 0

// The payload of a transfer at verbose level, at most 32 bytes of it on one line.
void TraceTransfer(const char* what, const void* buffer, uint32_t length) {
  if (driver_trace::Level() < driver_trace::kVerbose || buffer == nullptr) return;
  constexpr uint32_t kShown = 32;
  // Each byte takes three characters, so 32 bytes need 96 plus the terminator. Every snprintf
  // writes its own terminator, which the next one overwrites; the last byte's starts at 93 and
  // ends at 96, the final element.
  char text[kShown * 3 + 1] = {};
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint32_t n = length < kShown ? length : kShown;
  for (uint32_t i = 0; i < n; ++i) std::snprintf(text + i * 3, 4, "%02X ", bytes[i]);
  Trace(kTrace, driver_trace::kVerbose, "%s %u bytes: %s%s", what, length, text,
        n < length ? "..." : "");
}

// The ACL transfer a request submits, when it is one; else nullptr.
bth::BrbL2caAclTransfer* AclTransferOf(kern::Request* request) {
  // This serves both the dispatch routine and the completion routine, which each see the filter's
  // own stack location as the current one. The control code is checked before arguments[0] is
  // read, because only a submitted BRB puts a BRB pointer there.
  const kern::StackLocation* location = kern::CurrentLocation(request);
  if (location == nullptr || location->device_control.code != bth::kIoctlInternalSubmitBrb) {
    return nullptr;
  }
  auto* brb = static_cast<bth::Brb*>(location->arguments[0]);
  if (brb == nullptr || brb->header.type != bth::kBrbL2caAclTransfer) return nullptr;
  return &brb->acl_transfer;
}

}  // namespace

FILTER_EXTENSION* AvFltGetExtension(kern::DeviceObject* device) {
  return device == nullptr ? nullptr : static_cast<FILTER_EXTENSION*>(device->extension);
}

kern::Status DriverEntry(kern::DriverObject* driver, const std::wstring* /*registry_path*/) {
  if (driver == nullptr) return STATUS_INVALID_PARAMETER;
  driver->add_device = &AvFltEvtDeviceAdd;
  // The default goes into every slot first and the three special routines replace it afterwards;
  // in the other order the loop would overwrite them.
  for (auto& routine : driver->major) routine = &AvFltSendAndForget;
  driver->Dispatch(kern::Major::DeviceControl) = &AvFltEvtIoDeviceControl;
  driver->Dispatch(kern::Major::InternalDeviceControl) = &AvFltEvtIoInternalDeviceControl;
  driver->Dispatch(kern::Major::Pnp) = &AvFltDispatchPnp;
  return STATUS_SUCCESS;
}

namespace {

// Undoes an add that failed after the device was made.
kern::Status FailAdd(kern::DeviceObject* device, kern::Status status) {
  // This needs an extension that is already constructed, but not a completely filled one: cleanup
  // skips a zero registration and an unopened library, and a null io_target means there is nothing
  // to detach. The destructor runs before DeleteDevice because the extension lives in the device's
  // own memory.
  FILTER_EXTENSION* extension = AvFltGetExtension(device);
  AvFltEvtDeviceCleanup(extension);
  if (extension->io_target != nullptr) kern::DetachDevice(extension->io_target);
  extension->~FILTER_EXTENSION();
  kern::DeleteDevice(device);
  Trace(kTrace, driver_trace::kError, "device add failed, status 0x%08X",
        static_cast<uint32_t>(status));
  return status;
}

}  // namespace

kern::Status AvFltEvtDeviceAdd(kern::DriverObject* driver, kern::DeviceObject* physical_device) {
  if (driver == nullptr || physical_device == nullptr) return STATUS_INVALID_PARAMETER;
  kern::DeviceObject* device = nullptr;
  kern::Status status = kern::CreateDevice(driver, sizeof(FILTER_EXTENSION), &device);
  if (!NtSuccess(status)) return status;
  // CreateDevice supplies only raw storage, so the object is constructed in place. FailAdd and
  // AvFltDispatchPnp call the destructor explicitly to match.
  auto* extension = new (device->extension) FILTER_EXTENSION();
  extension->device = device;
  extension->io_target = kern::AttachDeviceToStack(device, physical_device);
  if (extension->io_target == nullptr) return FailAdd(device, STATUS_NO_SUCH_DEVICE);
  // A request sent to this device needs one location for the filter on top of those used below: if
  // the target needs 3, this device asks for 4.
  device->stack_size = static_cast<uint8_t>(extension->io_target->stack_size + 1);

  status = kern::OpenCallbackObject(kCallbackName, true, true, &extension->callback_object);
  if (!NtSuccess(status)) return FailAdd(device, status);
  extension->callback_registration =
      extension->callback_object->Register(&AvrcpStateCallback, extension);
  if (extension->callback_registration == 0) return FailAdd(device, STATUS_UNSUCCESSFUL);

  status = lower_stack::L2CAPInitialize(&extension->library, device, 0);
  // The flag is set before the status is examined, so a failed initialization also goes through
  // L2CAPUninitialize when FailAdd cleans up.
  extension->library_initialized = true;
  if (!NtSuccess(status)) return FailAdd(device, status);
  return STATUS_SUCCESS;
}

void AvFltEvtDeviceCleanup(FILTER_EXTENSION* extension) {
  if (extension == nullptr) return;
  // Unregistering comes first so that the notifier stops adding frames before the queue is
  // flushed. Flushing in turn must precede closing the library, because queued items still use it.
  if (extension->callback_registration != 0) {
    extension->callback_object->Unregister(extension->callback_registration);
    extension->callback_registration = 0;
  }
  extension->callback_object.reset();
  // No frame is sent once the library is closed.
  extension->work_items.Flush();
  if (extension->library_initialized) {
    lower_stack::L2CAPUninitialize(&extension->library);
    extension->library_initialized = false;
  }
}

kern::Status AvFltDispatchPnp(kern::DeviceObject* device, kern::Request* request) {
  if (static_cast<kern::PnpMinor>(kern::CurrentLocation(request)->minor) !=
      kern::PnpMinor::RemoveDevice) {
    return AvFltSendAndForget(device, request);
  }
  // Cleanup runs while the device is still attached, so the last queued frames have a stack to go
  // through. io_target is read before the destructor ends the extension's life.
  FILTER_EXTENSION* extension = AvFltGetExtension(device);
  AvFltEvtDeviceCleanup(extension);
  kern::DetachDevice(extension->io_target);
  extension->~FILTER_EXTENSION();
  kern::DeleteDevice(device);
  request->io_status = {STATUS_SUCCESS, 0};
  kern::CompleteRequest(request);
  return STATUS_SUCCESS;
}

kern::Status AvFltEvtIoDeviceControl(kern::DeviceObject* device, kern::Request* request) {
  return AvFltSendAndForget(device, request);
}

kern::Status AvFltEvtIoInternalDeviceControl(kern::DeviceObject* device, kern::Request* request) {
  bth::BrbL2caAclTransfer* transfer = AclTransferOf(request);
  if (transfer == nullptr) return AvFltSendAndForget(device, request);
  // An incoming buffer holds nothing to inspect yet, so the check waits for completion.
  if ((transfer->transfer_flags & kTransferDirectionIn) != 0) {
    return AvFltForwardWithCompletion(device, request);
  }
  TraceTransfer("ACL out", transfer->buffer, transfer->buffer_size);
  if (transfer->buffer != nullptr) {
    FILTER_EXTENSION* extension = AvFltGetExtension(device);
    uint8_t state = 0;
    {
      // The lock covers only the copy of the state byte; the payload belongs to this request and
      // is patched outside it.
      kern::SpinLockGuard held(extension->lock);
      state = extension->state;
    }
    std::span<uint8_t> payload(static_cast<uint8_t*>(transfer->buffer), transfer->buffer_size);
    // The answer is changed in place and keeps its length, so the same request goes down. With
    // state 2, a 22-byte answer ending in 0x02 leaves ending in 0x01.
    if (MarkPlayStatusAnswer(payload, state)) {
      Trace(kTrace, driver_trace::kInfo, "play-status answer marked as playing");
    }
  }
  return AvFltSendAndForget(device, request);
}

kern::Status AvFltSendAndForget(kern::DeviceObject* device, kern::Request* request) {
  FILTER_EXTENSION* extension = AvFltGetExtension(device);
  // The driver below reuses this stack location, which is enough here because no completion
  // routine is set.
  kern::SkipCurrentLocation(request);
  return kern::CallDriver(extension->io_target, request);
}

kern::Status AvFltForwardWithCompletion(kern::DeviceObject* device, kern::Request* request) {
  FILTER_EXTENSION* extension = AvFltGetExtension(device);
  // The filter keeps its own location and the next driver gets a copy; this is what lets a
  // completion routine be attached. The three flags request the call on success, error and
  // cancellation, and the device travels as the context.
  kern::CopyCurrentToNext(request);
  kern::SetCompletionRoutine(request, &AvFltAclInCompletion, device, true, true, true);
  return kern::CallDriver(extension->io_target, request);
}

kern::Status AvFltAclInCompletion(kern::DeviceObject* /*device*/, kern::Request* request,
                                  void* context) {
  // When a lower driver returned pending, a completion routine that lets completion continue has
  // to pass that mark up to its own location.
  if (request->pending_returned) kern::MarkPending(request);
  auto* device = static_cast<kern::DeviceObject*>(context);
  bth::BrbL2caAclTransfer* transfer = AclTransferOf(request);
  // Only what was received is read: a failed transfer passes up untouched.
  if (transfer == nullptr || (transfer->transfer_flags & kTransferDirectionIn) == 0 ||
      !NtSuccess(request->io_status.status) || transfer->buffer == nullptr) {
    // STATUS_SUCCESS here lets completion carry on upwards; it does not replace the transfer's own
    // status.
    return STATUS_SUCCESS;
  }
  TraceTransfer("ACL in", transfer->buffer, transfer->buffer_size);
  std::span<const uint8_t> payload(static_cast<const uint8_t*>(transfer->buffer),
                                   transfer->buffer_size);
  if (!IsPlayStatusRegistration(payload)) return STATUS_SUCCESS;

  FILTER_EXTENSION* extension = AvFltGetExtension(device);
  PlayStatusResponse interim;
  void* channel = transfer->channel_handle;
  {
    // The channel, label and pending flag are stored together and the INTERIM is built from the
    // same moment's state, so a concurrent notification cannot mix two registrations. A new
    // registration overwrites one that is still pending.
    kern::SpinLockGuard held(extension->lock);
    extension->channel = channel;
    extension->pending = 1;
    extension->label = TransactionLabel(payload);
    interim = BuildPlayStatusResponse(kResponseInterim, extension->label, extension->state);
  }
  // The profile driver above receives an empty transfer.
  transfer->buffer_size = 0;
  // The label is taken from the local frame, not from the shared field, as the lock is already
  // released: a first byte of 0x52 gives 5.
  Trace(kTrace, driver_trace::kInfo, "play-status registration answered, label %u",
        static_cast<unsigned>(interim[0] >> 4));
  // The result is not checked: if the INTERIM is dropped, pending stays 1 and the next
  // notification still yields a CHANGED.
  AvFltSendWorkItem(device, channel, interim);
  return STATUS_SUCCESS;
}

void AvrcpStateCallback(void* context, void* argument1, void* /*argument2*/) {
  auto* extension = static_cast<FILTER_EXTENSION*>(context);
  const auto* state = static_cast<const uint8_t*>(argument1);
  if (extension == nullptr || state == nullptr) return;
  bool send = false;
  void* channel = nullptr;
  PlayStatusResponse changed;
  {
    kern::SpinLockGuard held(extension->lock);
    extension->state = *state;
    // Testing and clearing pending under one lock gives each registration at most one CHANGED,
    // even when notifications overlap. The new state is stored first, so the frame carries it.
    if (extension->pending == 1) {
      extension->pending = 0;
      send = true;
      channel = extension->channel;
      changed = BuildPlayStatusResponse(kResponseChanged, extension->label, extension->state);
    }
  }
  Trace(kTrace, driver_trace::kInfo, "play state %u", static_cast<unsigned>(*state));
  // The allocation and queueing happen after the lock is released, working from the copies of
  // channel and frame taken under it.
  if (send) AvFltSendWorkItem(extension->device, channel, changed);
}

kern::Status AvFltSendWorkItem(kern::DeviceObject* device, void* channel,
                               const PlayStatusResponse& frame) {
  FILTER_EXTENSION* extension = AvFltGetExtension(device);
  auto* item = kern::PoolNew<WORKITEM_CONTEXT>(kern::PoolType::NonPaged, kWorkItemTag);
  if (item == nullptr) {
    Trace(kTrace, driver_trace::kError, "no work item: a play-status frame is dropped");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  item->device = device;
  item->channel = channel;
  item->frame = frame;
  item->frame_length = kPlayStatusResponseLength;
  // A successful Enqueue hands the item to AvFltSendWorkItemFunc, which frees it. A refused one
  // never runs, so it must be freed here.
  if (!extension->work_items.Enqueue([item] { AvFltSendWorkItemFunc(item); })) {
    kern::PoolDelete(item, kWorkItemTag);
    Trace(kTrace, driver_trace::kError, "device going: a play-status frame is dropped");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Runs from the device's queue and owns the item. A failed send is only traced and is not retried,
// and the item is freed on either outcome.
void AvFltSendWorkItemFunc(WORKITEM_CONTEXT* item) {
  FILTER_EXTENSION* extension = AvFltGetExtension(item->device);
  const kern::Status status = lower_stack::L2CAPAclTransfer(&extension->library, item->channel,
                                                            item->frame.data(), item->frame_length);
  if (!NtSuccess(status)) {
    Trace(kTrace, driver_trace::kWarning, "play-status frame not sent, status 0x%08X",
          static_cast<uint32_t>(status));
  }
  kern::PoolDelete(item, kWorkItemTag);
}

}  // namespace qev::avflt
