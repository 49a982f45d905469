/*
 * Builds device stacks and moves requests through them. Attaching a device links it above the
 * current top and sets how many stack locations a request to it needs. CallDriver steps the
 * request's index down by one and enters the driver; CompleteRequest walks the index back up,
 * running completion routines, and a built request then hands its result to the sender. Device
 * links share one mutex, each device's properties have their own, and cancel routines run under a
 * single cancel lock. A sender builds a request, fills NextLocation, sends it, waits for the event
 * and only then frees it.
 */
#include "platform/kernel/io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/clock.h"

namespace plat::kernel {

namespace {

constexpr uint32_t kRequestTag = PoolTag("KIrp");
constexpr uint32_t kBufferTag = PoolTag("KBuf");
constexpr uint32_t kDeviceTag = PoolTag("KDev");

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "kernel stand-in: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Guards the links between devices of a stack.
std::mutex& StackMutex() {
  static std::mutex mutex;
  return mutex;
}

SpinLock& CancelLock() {
  static SpinLock lock;
  return lock;
}

// The low two bits of a control code select the transfer method: 0x0B & 3 is 3, so
// BuildDeviceControl passes raw pointers. The values 0, 1 and 2 all take its system buffer path.
uint32_t TransferMethod(uint32_t code) { return code & 3; }
constexpr uint32_t kMethodNeither = 3;

}  // namespace

Status DispatchNotSupported(DeviceObject*, Request* request) {
  // A Pnp request keeps the status its sender put in, so SendPnp can tell that no driver handled
  // it. Other majors are failed explicitly.
  Status status = request->io_status.status;
  if (CurrentLocation(request)->major != Major::Pnp) {
    status = STATUS_INVALID_DEVICE_REQUEST;
    request->io_status.status = status;
    request->io_status.information = 0;
  }
  // The sender may free the request as soon as it completes, so the return value comes from the
  // local copy.
  CompleteRequest(request);
  return status;
}

DriverObject::DriverObject(std::wstring driver_name) : name(std::move(driver_name)) {
  // CallDriver calls the table entry without a null check, so each slot needs a routine before the
  // driver sets its own.
  major.fill(&DispatchNotSupported);
}

// ---- Devices -----------------------------------------------------------------

Status CreateDevice(DriverObject* driver, size_t extension_size, DeviceObject** out) {
  if (driver == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  DeviceObject* device = PoolNew<DeviceObject>(PoolType::NonPaged, kDeviceTag);
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (extension_size != 0) {
    device->extension = AllocatePool(PoolType::NonPaged, extension_size, kDeviceTag);
    if (device->extension == nullptr) {
      // No reference has been handed out yet, so the device is deleted directly instead of through
      // DereferenceDevice.
      PoolDelete(device, kDeviceTag);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  device->driver = driver;
  device->extension_size = extension_size;
  *out = device;
  return STATUS_SUCCESS;
}

void ReferenceDevice(DeviceObject* device) { device->references.fetch_add(1); }

void DereferenceDevice(DeviceObject* device) {
  // fetch_sub returns the count before the subtraction: from 1 it returns 1, left is 0, and this
  // caller alone frees the extension and the device.
  int32_t left = device->references.fetch_sub(1) - 1;
  if (left < 0) Fatal("device reference count below zero");
  if (left == 0) {
    FreePool(device->extension, kDeviceTag);
    PoolDelete(device, kDeviceTag);
  }
}

void DeleteDevice(DeviceObject* device) {
  // The exchange lets one caller drop the creation reference. A repeated call while other
  // references keep the device alive does nothing.
  if (device == nullptr || device->deleted.exchange(true)) return;
  DereferenceDevice(device);
}

DeviceObject* AttachedDevice(DeviceObject* device) {
  std::lock_guard<std::mutex> held(StackMutex());
  while (device->attached_device != nullptr) device = device->attached_device;
  return device;
}

// The target may be anywhere in its stack, since the walk goes to the top first. With a top of
// stack_size 2, the new device gets 3, one location for itself and two for those below. The links
// take no references, so a device has to be detached before it goes away.
DeviceObject* AttachDeviceToStack(DeviceObject* device, DeviceObject* target) {
  if (device == nullptr || target == nullptr) return nullptr;
  std::lock_guard<std::mutex> held(StackMutex());
  DeviceObject* top = target;
  while (top->attached_device != nullptr) top = top->attached_device;
  top->attached_device = device;
  device->lower_device = top;
  device->stack_size = static_cast<uint8_t>(top->stack_size + 1);
  return top;
}

// Takes the device below the one being removed, which is what AttachDeviceToStack returned. Both
// directions of the link are cleared under the mutex, so ReferencedLowerDevice then returns
// nullptr for the upper device.
void DetachDevice(DeviceObject* lower) {
  if (lower == nullptr) return;
  std::lock_guard<std::mutex> held(StackMutex());
  if (lower->attached_device != nullptr) lower->attached_device->lower_device = nullptr;
  lower->attached_device = nullptr;
}

DeviceObject* ReferencedLowerDevice(DeviceObject* device) {
  if (device == nullptr) return nullptr;
  std::lock_guard<std::mutex> held(StackMutex());
  DeviceObject* lower = device->lower_device;
  // The reference is taken before the mutex is released, so a concurrent DetachDevice cannot come
  // between reading the link and counting it.
  if (lower != nullptr) ReferenceDevice(lower);
  return lower;
}

// ---- Properties --------------------------------------------------------------

Status GetDeviceProperty(DeviceObject* device, DeviceProperty property, uint32_t buffer_length,
                         void* buffer, uint32_t* result_length) {
  if (device == nullptr || result_length == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> held(device->property_mutex);
  auto it = device->node_properties.find(property);
  if (it == device->node_properties.end()) {
    *result_length = 0;
    return STATUS_INVALID_PARAMETER_2;
  }
  const std::vector<uint8_t>& value = it->second;
  *result_length = static_cast<uint32_t>(value.size());
  // The length in bytes is already stored here, so a caller can ask with no buffer, allocate that
  // much and call again.
  if (buffer == nullptr || buffer_length < value.size()) return STATUS_BUFFER_TOO_SMALL;
  if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
  return STATUS_SUCCESS;
}

void SetNodeProperty(DeviceObject* device, DeviceProperty property,
                     const std::vector<std::u16string>& values) {
  // The value is built as low byte, then high byte, per UTF-16 unit. CompatibleIds of "A" and "B"
  // gives A, 0, B, 0 and a closing 0, five units or 10 bytes; a DeviceDescription of "A" gives 4
  // bytes.
  std::vector<uint8_t> bytes;
  auto add_unit = [&bytes](char16_t c) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  };
  for (const std::u16string& value : values) {
    for (char16_t c : value) add_unit(c);
    add_unit(0);
  }
  if (property == DeviceProperty::CompatibleIds && !values.empty()) add_unit(0);
  std::lock_guard<std::mutex> held(device->property_mutex);
  device->node_properties[property] = std::move(bytes);
}

Status SetDevicePropertyData(DeviceObject* device, const DevicePropertyKey& key, uint32_t type,
                             const void* data, uint32_t size) {
  if (device == nullptr || (size != 0 && data == nullptr)) return STATUS_INVALID_PARAMETER;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> held(device->property_mutex);
  device->typed_properties[key] = {type, std::vector<uint8_t>(bytes, bytes + size)};
  return STATUS_SUCCESS;
}

// Returns a copy, so the result stays valid after the lock is dropped. The stored type is not
// returned, and an absent key looks the same as an empty value.
std::vector<uint8_t> DevicePropertyData(DeviceObject* device, const DevicePropertyKey& key) {
  std::lock_guard<std::mutex> held(device->property_mutex);
  auto it = device->typed_properties.find(key);
  return it == device->typed_properties.end() ? std::vector<uint8_t>{} : it->second.second;
}

// ---- Requests ----------------------------------------------------------------

Request* AllocateRequest(uint8_t stack_size) {
  Request* request = PoolNew<Request>(PoolType::NonPaged, kRequestTag);
  if (request == nullptr) return nullptr;
  request->stack.resize(stack_size == 0 ? 1 : stack_size);
  // The index starts one past the top: with 3 locations current is 3, there is no current
  // location, and NextLocation gives index 2.
  request->current = static_cast<int>(request->stack.size());
  return request;
}

void FreeRequest(Request* request) {
  if (request == nullptr) return;
  // Only the system buffer belongs to the request. The user buffer, status block and event remain
  // the sender's.
  FreePool(request->system_buffer, kBufferTag);
  request->system_buffer = nullptr;
  PoolDelete(request, kRequestTag);
}

// Clears the completed flag, without which the next CompleteRequest would abort. The built flag,
// the system buffer and the sender's pointers are kept, but the major, parameters and completion
// routine have to be set again in NextLocation.
void ReuseRequest(Request* request, Status status) {
  for (StackLocation& location : request->stack) location = StackLocation{};
  request->current = static_cast<int>(request->stack.size());
  request->io_status = IoStatusBlock{status, 0};
  request->cancel.store(false);
  request->cancel_routine.store(nullptr);
  request->pending_returned = false;
  request->driver_context.fill(nullptr);
  request->completed.store(false);
}

StackLocation* CurrentLocation(Request* request) {
  if (request->current >= static_cast<int>(request->stack.size())) return nullptr;
  return &request->stack[static_cast<size_t>(request->current)];
}

StackLocation* NextLocation(Request* request) {
  // Reached when more drivers pass the request down than it has locations, for example when it was
  // allocated for a device lower in the stack.
  if (request->current <= 0) Fatal("a request has no stack location left");
  return &request->stack[static_cast<size_t>(request->current - 1)];
}

void CopyCurrentToNext(Request* request) {
  StackLocation* current = CurrentLocation(request);
  StackLocation* next = NextLocation(request);
  *next = *current;
  // The copied routine belongs to the driver above and would run twice if it stayed. Call
  // SetCompletionRoutine after the copy, because this clears it.
  next->completion = nullptr;
  next->context = nullptr;
  next->control = 0;
}

// Cancels out the decrement in CallDriver: current 1 becomes 2, then 1 again, so the lower driver
// gets the same location. A driver that skips must not set a completion routine, as that would
// overwrite the one from the driver above.
void SkipCurrentLocation(Request* request) { ++request->current; }

void SetCompletionRoutine(Request* request, CompletionRoutine routine, void* context,
                          bool on_success, bool on_error, bool on_cancel) {
  // The routine is stored in the lower driver's location, so CompleteRequest finds it when it
  // leaves that location on the way up.
  StackLocation* next = NextLocation(request);
  next->completion = routine;
  next->context = context;
  next->control =
      static_cast<uint8_t>((on_success ? kInvokeOnSuccess : 0) | (on_error ? kInvokeOnError : 0) |
                           (on_cancel ? kInvokeOnCancel : 0));
}

void MarkPending(Request* request) {
  // A completion routine set by the original sender runs with no current location, so there is
  // nothing to mark then.
  StackLocation* current = CurrentLocation(request);
  if (current != nullptr) current->control |= kPendingReturned;
}

Status CallDriver(DeviceObject* device, Request* request) {
  if (device == nullptr || request == nullptr) return STATUS_INVALID_PARAMETER;
  StackLocation* next = NextLocation(request);
  --request->current;
  // Recorded so that CompleteRequest can pass a completion routine its owner and CancelRequest can
  // pass the cancel routine its device.
  next->device = device;
  // The driver may complete the request during this call and the sender may free it, so the
  // request is not touched afterwards.
  return device->driver->Dispatch(next->major)(device, request);
}

namespace {

// Error severity (warnings such as STATUS_BUFFER_OVERFLOW still carry output).
bool IsError(Status status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

// A built request reached the top: the sender's buffer, status block and event.
void FinishBuiltRequest(Request* request) {
  if (request->user_buffer != nullptr && request->system_buffer != nullptr &&
      request->user_output_length != 0 && !IsError(request->io_status.status)) {
    size_t bytes = request->io_status.information;
    // A driver can report more than fits: with information 64 and an output length of 16, 16 bytes
    // are copied while the sender's status block still says 64.
    if (bytes > request->user_output_length) bytes = request->user_output_length;
    std::memcpy(request->user_buffer, request->system_buffer, bytes);
  }
  if (request->user_status != nullptr) *request->user_status = request->io_status;
  // Signalled last, because the waiting sender may free the request and leave the scope of its
  // status block as soon as it wakes.
  if (request->user_event != nullptr) request->user_event->Set();
}

}  // namespace

void CompleteRequest(Request* request) {
  // The flag stays set when a completion routine keeps the request, so ReuseRequest has to come
  // before it can be completed again.
  if (request->completed.exchange(true)) Fatal("a request was completed twice");
  if (request->cancel_routine.load() != nullptr) {
    Fatal("a request was completed with its cancel routine still set");
  }
  const int size = static_cast<int>(request->stack.size());
  const Status status = request->io_status.status;
  for (int i = request->current; i < size; ++i) {
    StackLocation& location = request->stack[static_cast<size_t>(i)];
    request->pending_returned = (location.control & kPendingReturned) != 0;
    // Picks a single flag. A request marked cancelled that still succeeded counts as success, and
    // STATUS_CANCELLED without the cancel mark counts as an error.
    uint8_t wanted = request->cancel.load() && status == STATUS_CANCELLED ? kInvokeOnCancel
                     : NtSuccess(status)                                  ? kInvokeOnSuccess
                                                                          : kInvokeOnError;
    if (location.completion != nullptr && (location.control & wanted) != 0) {
      // Makes the routine's owner the current location, so MarkPending inside the routine marks
      // the right one. A routine in location 0 gets the device of location 1; one in the top
      // location belongs to the sender and gets nullptr.
      request->current = i + 1;
      DeviceObject* owner =
          i + 1 < size ? request->stack[static_cast<size_t>(i + 1)].device : nullptr;
      if (location.completion(owner, request, location.context) ==
          STATUS_MORE_PROCESSING_REQUIRED) {
        // The routine may already have freed the request, so nothing in it is read after this
        // point.
        return;
      }
    } else if (request->pending_returned && i + 1 < size) {
      // With no routine called, the pending mark is carried up here. A routine that does run has
      // to call MarkPending itself when pending_returned is set.
      request->stack[static_cast<size_t>(i + 1)].control |= kPendingReturned;
    }
  }
  request->current = size;
  if (request->built) FinishBuiltRequest(request);
}

Irql AcquireCancelLock() { return CancelLock().Acquire(); }
void ReleaseCancelLock(Irql old_level) { CancelLock().Release(old_level); }

CancelRoutine SetCancelRoutine(Request* request, CancelRoutine routine) {
  // The exchange gives the pointer to either the driver or CancelRequest. A driver that gets
  // nullptr back for a routine it had installed knows that CancelRequest has taken it and must
  // leave the completion to that routine.
  return request->cancel_routine.exchange(routine);
}

bool CancelRequest(Request* request) {
  Irql old = AcquireCancelLock();
  // Set before the routine is taken, so a driver that installs its routine too late for the
  // exchange below can still see the mark by checking cancel afterwards.
  request->cancel.store(true);
  CancelRoutine routine = request->cancel_routine.exchange(nullptr);
  if (routine == nullptr) {
    ReleaseCancelLock(old);
    return false;
  }
  request->cancel_irql = old;
  StackLocation* current = CurrentLocation(request);
  // The routine releases the cancel lock and may complete the request, so neither is touched here
  // after the call.
  routine(current != nullptr ? current->device : nullptr, request);
  return true;
}

// ---- Built requests ----------------------------------------------------------

namespace {

// A request for `device`'s stack that finishes itself towards its sender.
Request* NewBuiltRequest(DeviceObject* device, Event* event, IoStatusBlock* status) {
  if (device == nullptr) return nullptr;
  // Sized for the given device, so the request should be sent to that device; one higher in the
  // stack may need more locations.
  Request* request = AllocateRequest(device->stack_size);
  if (request == nullptr) return nullptr;
  request->built = true;
  request->user_status = status;
  request->user_event = event;
  return request;
}

}  // namespace

Request* BuildDeviceControl(uint32_t code, DeviceObject* device, const void* input,
                            uint32_t input_length, void* output, uint32_t output_length,
                            bool internal, Event* event, IoStatusBlock* status) {
  Request* request = NewBuiltRequest(device, event, status);
  if (request == nullptr) return nullptr;
  StackLocation* next = NextLocation(request);
  next->major = internal ? Major::InternalDeviceControl : Major::DeviceControl;
  next->device_control = {output_length, input_length, code};
  if (TransferMethod(code) == kMethodNeither) {
    next->arguments[0] = const_cast<void*>(input);
    // user_output_length stays 0 on this path, so FinishBuiltRequest copies nothing. Both sender
    // buffers have to stay valid until completion.
    request->user_buffer = output;  // the driver writes the sender's buffer itself
    return request;
  }
  // Input and output share one buffer, sized for the larger: 8 bytes in and 32 out allocate 32.
  // Output written by the driver replaces the input.
  uint32_t size = input_length > output_length ? input_length : output_length;
  if (size != 0) {
    request->system_buffer = AllocatePool(PoolType::NonPaged, size, kBufferTag);
    if (request->system_buffer == nullptr) {
      FreeRequest(request);
      return nullptr;
    }
    if (input != nullptr && input_length != 0) {
      std::memcpy(request->system_buffer, input, input_length);
    }
  }
  request->user_buffer = output;
  request->user_output_length = output_length;
  return request;
}

// The status starts as STATUS_SUCCESS and DispatchNotSupported leaves Pnp statuses alone, so a
// caller should preset STATUS_NOT_SUPPORTED, as SendPnp does, or an unhandled request looks
// successful.
Request* BuildPnpRequest(DeviceObject* device, PnpMinor minor, Event* event,
                         IoStatusBlock* status) {
  Request* request = NewBuiltRequest(device, event, status);
  if (request == nullptr) return nullptr;
  StackLocation* next = NextLocation(request);
  next->major = Major::Pnp;
  next->minor = static_cast<uint8_t>(minor);
  return request;
}

Duration SynchronousRequestLimit() { return std::chrono::milliseconds(plat::ScaledWaitMs(5000)); }

// Pass the same event the request was built with. After STATUS_PENDING the final result is in the
// sender's status block, not in the return value.
Status CallDriverAndWait(DeviceObject* device, Request* request, Event& done) {
  AssertMayBlock("CallDriverAndWait");
  Status status = CallDriver(device, request);
  if (status == STATUS_PENDING) {
    if (WaitForSingleObject(done, SynchronousRequestLimit()) != STATUS_WAIT_0) {
      CancelRequest(request);
      // Cancelling only asks the driver to finish. It may still hold the request, which points at
      // the sender's buffer, status block and event, so returning earlier would leave those
      // pointers dangling.
      WaitForSingleObject(done);
    }
  }
  return status;
}

Status SendPnp(DeviceObject* device, PnpMinor minor) {
  AssertMayBlock("SendPnp");
  Event done;
  IoStatusBlock status;
  Request* request = BuildPnpRequest(device, minor, &done, &status);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  request->io_status = {STATUS_NOT_SUPPORTED, 0};
  CallDriver(device, request);
  // Waits whatever CallDriver returned, since the event is signalled on immediate completion too.
  // The event and status block live in this stack frame and must outlast the request.
  WaitForSingleObject(done);
  FreeRequest(request);
  return status.status;
}

Status SendDevicePower(DeviceObject* device, PowerMinor minor, DevicePowerState state) {
  AssertMayBlock("SendDevicePower");
  Event done;
  IoStatusBlock status;
  Request* request = NewBuiltRequest(device, &done, &status);
  if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  StackLocation* next = NextLocation(request);
  next->major = Major::Power;
  next->minor = static_cast<uint8_t>(minor);
  next->power.state = state;
  // Returned if a driver completes the request without setting a status. Unlike Pnp, a power
  // request that reaches DispatchNotSupported comes back as STATUS_INVALID_DEVICE_REQUEST.
  request->io_status = {STATUS_NOT_SUPPORTED, 0};
  CallDriver(device, request);
  WaitForSingleObject(done);
  FreeRequest(request);
  return status.status;
}

}  // namespace plat::kernel
