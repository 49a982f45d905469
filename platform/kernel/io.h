// The I/O side of the kernel stand-in: driver objects with their dispatch
// table, device objects in stacks (extension, reference count, properties of
// the device node), and requests that travel down a stack with one stack
// location per device, completion routines on the way back up, pending,
// cancel routines under the one cancel lock, and synchronous requests whose
// sender waits for them with the 5-second cancel rule.
//
// A request's life: built (AllocateRequest or one of the Build* helpers),
// sent with CallDriver (which moves to the next stack location and calls the
// dispatch routine of that device's driver), completed once with
// CompleteRequest by whoever holds it. Completion runs the completion
// routines from the bottom location up; one returning
// STATUS_MORE_PROCESSING_REQUIRED stops the walk and the routine's owner
// keeps the request (and frees it). A request built by a Build* helper
// finishes itself when the walk reaches the top: the output is copied to the
// sender's buffer, the status block written and the sender's event
// signalled; the sender frees it afterwards (FreeRequest), so a late cancel
// never reaches freed memory. Completing a request twice, or with its cancel
// routine still set, stops the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/os/guid.h"

namespace plat::kernel {

struct DeviceObject;
struct DriverObject;
struct Request;

enum class Major : uint8_t {
  Create,
  Close,
  Read,
  Write,
  DeviceControl,
  InternalDeviceControl,
  Cleanup,
  Power,
  SystemControl,
  Pnp,
  kCount
};
inline constexpr size_t kMajorCount = static_cast<size_t>(Major::kCount);

// Plug-and-play minor functions our drivers send or handle.
enum class PnpMinor : uint8_t {
  StartDevice,
  QueryRemoveDevice,
  RemoveDevice,
  CancelRemoveDevice,
  StopDevice,
  QueryStopDevice,
  CancelStopDevice,
  QueryInterface,
  SurpriseRemoval,
};

// Power minor functions, and the device power states a set-power request
// carries.
enum class PowerMinor : uint8_t { SetPower, QueryPower };
enum class DevicePowerState : uint32_t { D0 = 1, D1 = 2, D2 = 3, D3 = 4 };

using DispatchRoutine = Status (*)(DeviceObject* device, Request* request);
using CompletionRoutine = Status (*)(DeviceObject* device, Request* request, void* context);
using CancelRoutine = void (*)(DeviceObject* device, Request* request);
using AddDeviceRoutine = Status (*)(DriverObject* driver, DeviceObject* physical_device);
using UnloadRoutine = void (*)(DriverObject* driver);

// A request that no driver of the stack handles is completed with this.
Status DispatchNotSupported(DeviceObject* device, Request* request);

struct DriverObject {
  explicit DriverObject(std::wstring name);
  std::wstring name;
  std::array<DispatchRoutine, kMajorCount> major{};  // all DispatchNotSupported at first
  AddDeviceRoutine add_device = nullptr;
  UnloadRoutine unload = nullptr;
  void* driver_extension = nullptr;  // the framework's own data (port class)

  DispatchRoutine& Dispatch(Major m) { return major[static_cast<size_t>(m)]; }
};

// Properties of a device node that drivers read (the node's compatible IDs,
// its description) and write (typed properties under a key).
enum class DeviceProperty : uint8_t { CompatibleIds, DeviceDescription, FriendlyName };

struct DevicePropertyKey {
  plat::Guid category;
  uint32_t id = 0;
  friend auto operator<=>(const DevicePropertyKey&, const DevicePropertyKey&) = default;
};
inline constexpr uint32_t kPropertyTypeString = 0x12;

struct DeviceObject {
  DriverObject* driver = nullptr;
  void* extension = nullptr;  // zero-filled, of the size given at creation
  size_t extension_size = 0;
  DeviceObject* attached_device = nullptr;  // next up the stack
  DeviceObject* lower_device = nullptr;     // next down (what this one was attached to)
  uint8_t stack_size = 1;                   // locations a request to this device needs
  std::atomic<int32_t> references{1};       // the creation reference is dropped by DeleteDevice
  std::atomic<bool> deleted{false};

  // Node properties; guarded by property_mutex.
  std::mutex property_mutex;
  std::map<DeviceProperty, std::vector<uint8_t>> node_properties;
  std::map<DevicePropertyKey, std::pair<uint32_t, std::vector<uint8_t>>> typed_properties;
};

// Creates a device of the driver with a zero-filled extension.
Status CreateDevice(DriverObject* driver, size_t extension_size, DeviceObject** out);
// Drops the creation reference; the device goes when its last reference goes.
void DeleteDevice(DeviceObject* device);
void ReferenceDevice(DeviceObject* device);
void DereferenceDevice(DeviceObject* device);
// Puts `device` on top of the stack that holds `target`; returns the device
// it was attached to (the top before), or nullptr.
DeviceObject* AttachDeviceToStack(DeviceObject* device, DeviceObject* target);
void DetachDevice(DeviceObject* lower);
// The top of the stack that holds `device` (no reference taken).
DeviceObject* AttachedDevice(DeviceObject* device);
// The device just below, with a reference the caller drops; nullptr at the bottom.
DeviceObject* ReferencedLowerDevice(DeviceObject* device);

// Reads a node property into `buffer`: STATUS_BUFFER_TOO_SMALL with the
// required size in *result_length when it does not fit (or no buffer);
// STATUS_INVALID_PARAMETER_2 when the node has no such property.
Status GetDeviceProperty(DeviceObject* device, DeviceProperty property, uint32_t buffer_length,
                         void* buffer, uint32_t* result_length);
// The simulated node's side: sets a property (a multi-string list for
// CompatibleIds, a terminated string otherwise, UTF-16). No values: the
// property is present and empty.
void SetNodeProperty(DeviceObject* device, DeviceProperty property,
                     const std::vector<std::u16string>& values);
Status SetDevicePropertyData(DeviceObject* device, const DevicePropertyKey& key, uint32_t type,
                             const void* data, uint32_t size);
// A typed property as stored, for tests; empty when absent.
std::vector<uint8_t> DevicePropertyData(DeviceObject* device, const DevicePropertyKey& key);

inline constexpr Status STATUS_INVALID_PARAMETER_2 = static_cast<int32_t>(0xC00000F0u);

// ---- Requests ----------------------------------------------------------------

// What an open handle is to the drivers of a stack: every request made on
// the handle (its create, controls, cleanup and close) carries it. The file
// name is the part of the opened path that follows the device, e.g.
// "\\Wave" for a port-class filter named "Wave"; empty for the device itself.
struct FileObject {
  std::wstring file_name;
};

struct IoStatusBlock {
  Status status = STATUS_SUCCESS;
  uintptr_t information = 0;
};

inline constexpr uint8_t kInvokeOnSuccess = 0x40;
inline constexpr uint8_t kInvokeOnError = 0x80;
inline constexpr uint8_t kInvokeOnCancel = 0x20;
inline constexpr uint8_t kPendingReturned = 0x01;

struct StackLocation {
  Major major = Major::Create;
  uint8_t minor = 0;
  uint8_t control = 0;
  struct {
    uint32_t output_length = 0;
    uint32_t input_length = 0;
    uint32_t code = 0;
  } device_control;
  struct {
    const plat::Guid* type = nullptr;
    uint16_t size = 0;
    uint16_t version = 0;
    void* record = nullptr;
    void* specific_data = nullptr;
  } query_interface;
  struct {
    uint32_t length = 0;
  } read_write;
  struct {
    DevicePowerState state = DevicePowerState::D0;
  } power;
  std::array<void*, 4> arguments{};  // internal device controls: the argument words
  DeviceObject* device = nullptr;
  FileObject* file = nullptr;  // the handle the request was made on; none for the system's
  CompletionRoutine completion = nullptr;
  void* context = nullptr;
};

// How a request's buffers reach the driver.
struct Request {
  IoStatusBlock io_status;
  void* system_buffer = nullptr;  // buffered controls: in, then out
  std::atomic<bool> cancel{false};
  std::atomic<CancelRoutine> cancel_routine{nullptr};
  Irql cancel_irql = Irql::Passive;  // the level to restore, for a cancel routine
  bool pending_returned = false;
  std::array<void*, 4> driver_context{};  // the holding driver's own words

  // Stack locations: index stack.size() - 1 is the top (the first driver's).
  std::vector<StackLocation> stack;
  int current = 0;  // stack.size() before CallDriver: no current location

  // What a built request does when its completion reaches the top.
  bool built = false;
  void* user_buffer = nullptr;
  uint32_t user_output_length = 0;
  IoStatusBlock* user_status = nullptr;
  Event* user_event = nullptr;
  std::atomic<bool> completed{false};
};

// A request with `stack_size` locations, zero-filled; nullptr without memory.
Request* AllocateRequest(uint8_t stack_size);
void FreeRequest(Request* request);
// Prepares a request to be sent again (status, flags, locations cleared).
void ReuseRequest(Request* request, Status status);

StackLocation* CurrentLocation(Request* request);
StackLocation* NextLocation(Request* request);
void CopyCurrentToNext(Request* request);  // without the completion routine
void SkipCurrentLocation(Request* request);
void SetCompletionRoutine(Request* request, CompletionRoutine routine, void* context,
                          bool on_success, bool on_error, bool on_cancel);
void MarkPending(Request* request);

// Moves to the next location and calls its device's driver; the result is
// the dispatch routine's.
Status CallDriver(DeviceObject* device, Request* request);
// The holder completes the request (the status block must be set).
void CompleteRequest(Request* request);

// The one cancel lock of the I/O system.
Irql AcquireCancelLock();
void ReleaseCancelLock(Irql old_level);
// Installs a cancel routine (or none); returns the previous one.
CancelRoutine SetCancelRoutine(Request* request, CancelRoutine routine);
// Marks the request cancelled and calls its cancel routine, if one is set,
// with the cancel lock held (the routine releases it with
// ReleaseCancelLock(request->cancel_irql)). True when a routine was called.
bool CancelRequest(Request* request);

// A synchronous device control for `device`'s stack: buffered, so the input
// is copied into a system buffer and the output copied back (at most
// `output_length` bytes) when it completes. nullptr without memory.
Request* BuildDeviceControl(uint32_t code, DeviceObject* device, const void* input,
                            uint32_t input_length, void* output, uint32_t output_length,
                            bool internal, Event* event, IoStatusBlock* status);
// A synchronous plug-and-play request (the minor and its parameters are set
// by the caller in NextLocation). nullptr without memory.
Request* BuildPnpRequest(DeviceObject* device, PnpMinor minor, Event* event, IoStatusBlock* status);

// How long a sender waits for a synchronous request to the Bluetooth stack
// before cancelling it: 5 s, shortened with the wait scale of platform/os/clock.h.
Duration SynchronousRequestLimit();
// Sends a request and waits for `done`: when the driver returns
// STATUS_PENDING, at most SynchronousRequestLimit(); after that the request
// is cancelled and waited for without limit. Returns the dispatch result
// (STATUS_PENDING when it went pending). PASSIVE_LEVEL only.
Status CallDriverAndWait(DeviceObject* device, Request* request, Event& done);

// Sends a plug-and-play request of `minor` to the top of a stack and waits
// for it without limit (the system's side of a start, stop or removal).
Status SendPnp(DeviceObject* device, PnpMinor minor);
// Sends a device power request (set or query `state`) to the top of a stack
// and waits for it without limit (the power manager's side).
Status SendDevicePower(DeviceObject* device, PowerMinor minor, DevicePowerState state);

}  // namespace plat::kernel
