/*
 * Publishes Bluetooth service records and answers look-ups of remote services through device
 * controls. DriverEntry installs the dispatch routines, SdpDrvEvtDeviceAdd builds the context
 * inside the device's extension, and starting the device opens the L2CAP library before the
 * start-up record is submitted. A control is checked against a size table, then RunControl works
 * on one buffer that is both input and output. Registered records sit in one slot per type,
 * guarded by records_mutex, and a handle of zero marks a slot with no published record. Removal
 * takes the records back before it closes the library and destroys the context.
 */
#include "win_audio/bin/qevsdp/sdp_driver.h"

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/interfaces/qevsdp.h"
#include "platform/os/bytes.h"
#include "platform/os/service_classes.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/lower_stack/l2cap_sdp.h"
#include "win_audio/bin/qevsdp/sdp_records.h"
#include "win_audio/bin/qevsdp/sdp_search_answer.h"

namespace qev::sdp {

using namespace plat;  // NTSTATUS values
namespace bth = plat::kernel::bth;

namespace {

constexpr const char* kTrace = "qevsdp";
using driver_trace::Trace;

constexpr uint16_t kUuidHandsFreeProfile = service_class::kHandsFree;
constexpr uint16_t kUuidMessageAccess = service_class::kMessageAccessProfile;

// ---- Device controls: minimum sizes ---------------------------------------------

struct ControlSizes {
  uint32_t code;
  uint32_t input;
  uint32_t output;
};
// The smallest input and output lengths per control, in bytes. SdpDrvEvtIoDeviceControl enforces
// them before RunControl runs, and the handlers there read and write at fixed offsets without
// checking again, so a new control needs a true entry here as well as a case in the switch.
constexpr ControlSizes kControls[] = {
    {IOCTL_SDP_GET_VERSION, 0, 4},
    {IOCTL_SDP_REGISTER_RECORD, SDP_RECORD_REQUEST_SIZE, 4},
    {IOCTL_SDP_UNREGISTER_RECORD, 4, 0},
    {IOCTL_SDP_GET_RFCOMM_CHANNEL, SDP_REMOTE_QUERY_SIZE, 1},
    {IOCTL_SDP_GET_SUPPORTED_FEATURES, SDP_REMOTE_QUERY_SIZE, 4},
};

const ControlSizes* FindControl(uint32_t code) {
  for (const ControlSizes& control : kControls) {
    if (control.code == code) return &control;
  }
  return nullptr;
}

kern::Status Complete(kern::Request* request, kern::Status status, uintptr_t information) {
  // The result has to be in the request before it is completed. The return value comes from the
  // local copy, so the request is not touched after completion.
  request->io_status = {status, information};
  kern::CompleteRequest(request);
  return status;
}

// A stream in pool memory, for the driver to keep.
kern::Status ToPool(const std::vector<uint8_t>& bytes, uint8_t** stream, uint32_t* length) {
  auto* copy =
      static_cast<uint8_t*>(kern::AllocatePool(kern::PoolType::NonPaged, bytes.size(), kStreamTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, bytes.data(), bytes.size());
  *stream = copy;
  *length = static_cast<uint32_t>(bytes.size());
  driver_trace::HexDump(kTrace, driver_trace::kVerbose, "record stream", copy, *length);
  return STATUS_SUCCESS;
}

// Only gives back memory and resets the slot, handle included. It does not withdraw the record, so
// callers deal with the handle first; afterwards it is gone.
void FreeSlot(RecordSlot* slot) {
  if (slot->stream != nullptr) kern::FreePool(slot->stream, kStreamTag);
  *slot = RecordSlot{};
}

// ---- Remote look-ups ---------------------------------------------------------------

// One service-attribute search of `remote` for `uuid16` and one attribute:
// the value of that attribute in the first record found that carries it.
kern::Status QueryRemoteAttribute(DEVICE_CONTEXT* context, uint64_t remote, uint16_t uuid16,
                                  uint16_t attribute, Element* value) {
  if (context == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
  // Starts zeroed, and just the first UUID entry is filled. Setting the lower and upper end of the
  // range to the same attribute asks for that attribute alone.
  std::array<uint8_t, bth::sdp_search::kSize> request{};
  bytes::StoreLe16(&request[bth::sdp_search::kUuids], uuid16);
  bytes::StoreLe16(&request[bth::sdp_search::kUuids + bth::sdp_search::kUuidType],
                   bth::sdp_search::kUuidType16);
  bytes::StoreLe16(&request[bth::sdp_search::kRangeMinimum], attribute);
  bytes::StoreLe16(&request[bth::sdp_search::kRangeMaximum], attribute);

  uint32_t length = 0;
  // The search runs twice: this call passes no buffer and only learns the length, the next one
  // fetches the answer into a block of that size. The remote device is therefore asked again, and
  // the length is read anew after the second call.
  kern::Status status = lower_stack::L2CAPSdpServiceAttributeSearch(
      &context->library, remote, request.data(), nullptr, &length);
  if (!NtSuccess(status)) return status;
  if (length == 0) return STATUS_BUFFER_OVERFLOW;
  auto* answer =
      static_cast<uint8_t*>(kern::AllocatePool(kern::PoolType::NonPaged, length, kStreamTag));
  if (answer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = lower_stack::L2CAPSdpServiceAttributeSearch(&context->library, remote, request.data(),
                                                       answer, &length);
  std::vector<AttributeList> records;
  // An empty answer is turned into a failure here, so the parser never sees zero bytes and the
  // shared exit below still frees the block.
  if (NtSuccess(status) && length == 0) status = STATUS_UNSUCCESSFUL;
  if (NtSuccess(status) && !ReadSearchAnswer({answer, length}, &records)) {
    Trace(kTrace, driver_trace::kWarning, "answer of %012llX refused (%u bytes)",
          static_cast<unsigned long long>(remote), length);
    status = STATUS_UNSUCCESSFUL;
  }
  kern::FreePool(answer, kStreamTag);
  if (!NtSuccess(status)) return status;
  for (const AttributeList& record : records) {
    if (const Element* found = record.Find(attribute)) {
      *value = *found;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// ---- Controls ------------------------------------------------------------------------

kern::Status RegisterRecord(DEVICE_CONTEXT* context, const uint8_t* input, uint8_t* output) {
  const uint32_t type = bytes::LoadLe32(input);
  if (type >= kRecordTypeCount) return STATUS_INVALID_DEVICE_REQUEST;
  kern::Status status = STATUS_SUCCESS;
  {
    // The lock spans the check for a free slot inside SdpDrvBuildRecord, the submission and the
    // store into the slot. Were it released in between, two requests for the same type could both
    // find the slot empty and publish two records, with only one handle kept.
    std::lock_guard<std::mutex> held(context->records_mutex);
    RecordSlot& slot = context->records[type];
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    status = SdpDrvBuildRecord(context, input, &stream, &length);
    if (NtSuccess(status)) {
      const uint64_t handle = lower_stack::L2CAPSdpSubmitRecord(&context->library, stream, length);
      // Zero means the record was refused. The stream is not in the slot yet, so it must be freed
      // here, and the slot stays empty for another try.
      if (handle == 0) {
        kern::FreePool(stream, kStreamTag);
        status = STATUS_UNSUCCESSFUL;
      } else {
        slot = RecordSlot{stream, length, handle};
      }
    }
  }
  // RunControl passes the same buffer as input and output, so this write destroys the record type
  // at its start. It has to stay after the last read of input.
  bytes::StoreLe32(output, static_cast<uint32_t>(status));
  return status;
}

std::pair<kern::Status, uintptr_t> RunControl(DEVICE_CONTEXT* context, uint32_t code,
                                              uint8_t* buffer) {
  switch (code) {
    case IOCTL_SDP_GET_VERSION:
      bytes::StoreLe32(buffer, kDriverVersion);
      return {STATUS_SUCCESS, 4};
    case IOCTL_SDP_REGISTER_RECORD: {
      // Rejecting a bad type here reports zero bytes of output. Past this point the control
      // reports 4 bytes even on failure, because RegisterRecord stores its status in the buffer.
      if (bytes::LoadLe32(buffer) >= kRecordTypeCount) return {STATUS_INVALID_DEVICE_REQUEST, 0};
      return {RegisterRecord(context, buffer, buffer), 4};
    }
    case IOCTL_SDP_UNREGISTER_RECORD:
      return {SdpDrvRemoveRecord(context, bytes::LoadLe32(buffer)), 0};
    case IOCTL_SDP_GET_RFCOMM_CHANNEL: {
      // The address and UUID are copied out first because the result goes into the same bytes. On
      // failure the channel written is 0, and one byte is still reported.
      const uint64_t remote = bytes::LoadLe64(buffer);
      const uint16_t uuid16 = bytes::LoadLe16(buffer + SDP_REMOTE_QUERY_UUID_OFFSET);
      uint8_t channel = 0;
      kern::Status status = SdpDrvGetRfcommChannel(context, remote, uuid16, &channel);
      buffer[0] = channel;
      return {status, 1};
    }
    case IOCTL_SDP_GET_SUPPORTED_FEATURES: {
      const uint64_t remote = bytes::LoadLe64(buffer);
      const uint16_t uuid16 = bytes::LoadLe16(buffer + SDP_REMOTE_QUERY_UUID_OFFSET);
      uint32_t features = 0;
      kern::Status status = SdpDrvGetSupportedFeatures(context, remote, uuid16, &features);
      bytes::StoreLe32(buffer, features);
      return {status, 4};
    }
    default: return {STATUS_INVALID_DEVICE_REQUEST, 0};
  }
}

}  // namespace

DEVICE_CONTEXT* SdpDrvGetContext(kern::DeviceObject* device) {
  return device != nullptr ? static_cast<DEVICE_CONTEXT*>(device->extension) : nullptr;
}

kern::Status DriverEntry(kern::DriverObject* driver, const std::wstring*) {
  if (driver == nullptr) return STATUS_INVALID_PARAMETER;
  driver->add_device = &SdpDrvEvtDeviceAdd;
  driver->Dispatch(kern::Major::Create) = &SdpDrvDispatchCreateClose;
  driver->Dispatch(kern::Major::Close) = &SdpDrvDispatchCreateClose;
  driver->Dispatch(kern::Major::DeviceControl) = &SdpDrvEvtIoDeviceControl;
  driver->Dispatch(kern::Major::Pnp) = &SdpDrvDispatchPnp;
  return STATUS_SUCCESS;
}

kern::Status SdpDrvEvtDeviceAdd(kern::DriverObject* driver, kern::DeviceObject* physical_device) {
  if (driver == nullptr || physical_device == nullptr) return STATUS_INVALID_PARAMETER;
  kern::DeviceObject* device = nullptr;
  kern::Status status = kern::CreateDevice(driver, sizeof(DEVICE_CONTEXT), &device);
  if (!NtSuccess(status)) return status;
  // The extension is raw memory of the requested size, so the context is constructed in place. Its
  // destructor must then be called by hand before the device is deleted, both in the failure path
  // below and in SdpDrvDispatchPnp.
  auto* context = new (device->extension) DEVICE_CONTEXT();
  context->driver = driver;
  context->device = device;
  context->io_target = kern::AttachDeviceToStack(device, physical_device);
  if (context->io_target == nullptr) {
    context->~DEVICE_CONTEXT();
    kern::DeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  return STATUS_SUCCESS;
}

kern::Status SdpDrvEvtSelfManagedIoInit(DEVICE_CONTEXT* context) {
  if (context == nullptr) return STATUS_UNSUCCESSFUL;
  // The library must be up before a record can be submitted. A failure here or in ToPool fails the
  // start of the device.
  kern::Status status = lower_stack::L2CAPInitialize(&context->library, context->device, 1);
  if (!NtSuccess(status)) return status;
  status = ToPool(BuildStartupRecord(), &context->startup.stream, &context->startup.length);
  if (!NtSuccess(status)) return status;
  context->startup.handle = lower_stack::L2CAPSdpSubmitRecord(
      &context->library, context->startup.stream, context->startup.length);
  // A refused start-up record is only traced: the driver can still serve controls without it. The
  // stream stays in the slot and is freed at cleanup.
  if (context->startup.handle == 0) {
    Trace(kTrace, driver_trace::kWarning, "started without the start-up record");
  }
  return STATUS_SUCCESS;
}

void SdpDrvEvtDeviceCleanup(DEVICE_CONTEXT* context) {
  if (context == nullptr) return;
  if (context->startup.handle != 0) {
    lower_stack::L2CAPSdpRemoveRecord(&context->library, context->startup.handle);
  }
  FreeSlot(&context->startup);
  {
    // Unlike SdpDrvRemoveRecord, this ignores the result of the removal and frees each slot
    // anyway, since no later attempt can follow. The library is closed last because the removals
    // go through it.
    std::lock_guard<std::mutex> held(context->records_mutex);
    for (uint32_t type = 0; type < kRecordTypeCount; ++type) {
      RecordSlot& slot = context->records[type];
      if (slot.handle != 0) lower_stack::L2CAPSdpRemoveRecord(&context->library, slot.handle);
      FreeSlot(&slot);  // the device goes: its memory goes too
    }
  }
  lower_stack::L2CAPUninitialize(&context->library);
}

kern::Status SdpDrvDispatchCreateClose(kern::DeviceObject*, kern::Request* request) {
  return Complete(request, STATUS_SUCCESS, 0);
}

kern::Status SdpDrvDispatchPnp(kern::DeviceObject* device, kern::Request* request) {
  DEVICE_CONTEXT* context = SdpDrvGetContext(device);
  switch (static_cast<kern::PnpMinor>(kern::CurrentLocation(request)->minor)) {
    case kern::PnpMinor::StartDevice:
      return Complete(request, SdpDrvEvtSelfManagedIoInit(context), 0);
    case kern::PnpMinor::RemoveDevice: {
      // The order matters: cleanup needs the library inside the context, detaching needs io_target
      // from it, and deleting the device takes away the memory that holds the context. Only the
      // request is used after that.
      SdpDrvEvtDeviceCleanup(context);
      kern::DetachDevice(context->io_target);
      context->~DEVICE_CONTEXT();
      kern::DeleteDevice(device);
      return Complete(request, STATUS_SUCCESS, 0);
    }
    default: return Complete(request, STATUS_SUCCESS, 0);
  }
}

kern::Status SdpDrvEvtIoDeviceControl(kern::DeviceObject* device, kern::Request* request) {
  DEVICE_CONTEXT* context = SdpDrvGetContext(device);
  const kern::StackLocation* location = kern::CurrentLocation(request);
  const ControlSizes* control = FindControl(location->device_control.code);
  if (control == nullptr) {
    // Not ours: the stack below answers it.
    if (context == nullptr || context->io_target == nullptr) {
      return Complete(request, STATUS_UNSUCCESSFUL, 0);
    }
    // The current stack location is skipped so that the driver below sees the same parameters.
    // That driver completes the request, so it must not be completed here too.
    kern::SkipCurrentLocation(request);
    return kern::CallDriver(context->io_target, request);
  }
  auto* buffer = static_cast<uint8_t*>(request->system_buffer);
  // Even the version query, which needs no input, requires a buffer, because its 4-byte answer is
  // written there.
  if (location->device_control.input_length < control->input ||
      location->device_control.output_length < control->output || buffer == nullptr) {
    return Complete(request, STATUS_INVALID_PARAMETER, 0);
  }
  if (context == nullptr) return Complete(request, STATUS_UNSUCCESSFUL, 0);
  auto [status, information] = RunControl(context, control->code, buffer);
  return Complete(request, status, information);
}

// Call with records_mutex held, as RegisterRecord does: this reads the slot but does not lock, and
// std::mutex may not be locked twice by one thread. On success the caller owns the stream.
kern::Status SdpDrvBuildRecord(DEVICE_CONTEXT* context, const uint8_t* request, uint8_t** stream,
                               uint32_t* length) {
  if (context == nullptr || request == nullptr || stream == nullptr || length == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint32_t type = bytes::LoadLe32(request);
  if (type >= kRecordTypeCount) return STATUS_INVALID_DEVICE_REQUEST;
  // A type can be registered once at a time; the old record must be removed before a new one is
  // built.
  if (context->records[type].handle != 0) return STATUS_INVALID_DEVICE_REQUEST;
  const uint8_t channel = request[SDP_RECORD_REQUEST_CHANNEL_OFFSET];
  if (channel < SDP_RECORD_MIN_CHANNEL || channel > SDP_RECORD_MAX_CHANNEL) {
    return STATUS_INVALID_PARAMETER;
  }
  if (type == SDP_RECORD_TYPE_HANDS_FREE) {
    // The request layout depends on the type: a hands-free record takes a 16-bit value at byte 6,
    // the other kind a 32-bit value at byte 8.
    return ToPool(BuildHandsFreeRecord(channel, bytes::LoadLe16(request + 6)), stream, length);
  }
  return ToPool(BuildMnsRecord(channel, bytes::LoadLe32(request + 8)), stream, length);
}

// Removing twice is harmless: an empty slot or a type out of range counts as success.
kern::Status SdpDrvRemoveRecord(DEVICE_CONTEXT* context, uint32_t type) {
  if (context == nullptr) return STATUS_UNSUCCESSFUL;
  if (type >= kRecordTypeCount) return STATUS_SUCCESS;
  std::lock_guard<std::mutex> held(context->records_mutex);
  RecordSlot& slot = context->records[type];
  if (slot.handle == 0) return STATUS_SUCCESS;
  kern::Status status = lower_stack::L2CAPSdpRemoveRecord(&context->library, slot.handle);
  // The slot is freed only if the stack let go of the record. After a failure the handle and
  // stream stay, so the removal can be tried again and the type still counts as registered.
  if (NtSuccess(status)) FreeSlot(&slot);
  return status;
}

kern::Status SdpDrvGetRfcommChannel(DEVICE_CONTEXT* context, uint64_t remote, uint16_t uuid16,
                                    uint8_t* channel) {
  if (channel == nullptr) return STATUS_INVALID_PARAMETER;
  *channel = 0;
  // The channel is not an attribute of its own; it is dug out of the protocol descriptor list. A
  // list without an RFCOMM channel fails the call and leaves the 0 set above.
  Element list;
  kern::Status status =
      QueryRemoteAttribute(context, remote, uuid16, kProtocolDescriptorList, &list);
  if (!NtSuccess(status)) return status;
  std::optional<uint8_t> found = RfcommChannelOf(list);
  if (!found) return STATUS_UNSUCCESSFUL;
  *channel = *found;
  return STATUS_SUCCESS;
}

kern::Status SdpDrvGetSupportedFeatures(DEVICE_CONTEXT* context, uint64_t remote, uint16_t uuid16,
                                        uint32_t* features) {
  if (features == nullptr) return STATUS_INVALID_PARAMETER;
  *features = 0;
  uint16_t attribute = 0;
  uint8_t width = 0;
  // The UUID decides both the attribute to ask for and the exact width its value must have: 2
  // bytes for hands-free, 4 for message access. Any other UUID fails before the remote device is
  // contacted.
  if (uuid16 == kUuidHandsFreeProfile) {
    attribute = kHandsFreeSupportedFeatures;
    width = 2;
  } else if (uuid16 == kUuidMessageAccess) {
    attribute = kMapSupportedFeatures;
    width = 4;
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  Element value;
  kern::Status status = QueryRemoteAttribute(context, remote, uuid16, attribute, &value);
  // A value of another type or width counts as a failed look-up. A 2-byte message-access value
  // thus ends up as the default below, while a 4-byte hands-free value makes the call fail.
  if (NtSuccess(status) && !value.IsUnsigned(width)) status = STATUS_UNSUCCESSFUL;
  if (NtSuccess(status)) {
    *features = static_cast<uint32_t>(value.value);
  } else if (uuid16 == kUuidMessageAccess) {
    // A phone without the attribute still serves messages: the basic features.
    *features = kDefaultMapFeatures;
    // The fallback covers each kind of failed look-up for message access, including a search that
    // got no answer. For hands-free the error goes back to the caller with features at 0.
    status = STATUS_SUCCESS;
  }
  return status;
}

}  // namespace qev::sdp
