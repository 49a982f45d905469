// Device files and device interfaces: a process-wide device namespace.
//
// Drivers (ours and the simulated outside drivers) register device objects
// under a device name ("\\.\QEVSDP0") or as device interfaces (an interface
// class GUID text such as "{0000111e-0000-1000-8000-00805f9b34fb}" and an
// interface path). Callers open a name or path and get a handle; device
// controls, reads and writes on the handle are dispatched to the device
// object as requests. A request completes when its driver says so, at once or
// later from any thread; results are Win32 errors as on Windows (the driver's
// NTSTATUS is translated). An overlapped request reports its completion
// through its Overlapped record: status and byte count, the record's event
// (set) and then its callback.
//
// Closing a handle cancels the requests still pending on it; a caller's
// buffers must stay valid until each request has completed.
//
// The namespace is the system's: the process that hosts the drivers serves
// its devices to the other processes of its user (ServeToOtherProcesses),
// and in any other process a path that is not registered there is opened in
// the serving process. Such a remote handle carries synchronous device
// controls and its close; overlapped opens, reads, writes, cancels and
// handle notifications are refused on it with ERROR_NOT_SUPPORTED, and a
// control carries at most 64 KiB each way (ERROR_INVALID_PARAMETER beyond).
// Once the serving process has gone, its controls fail with
// ERROR_DEVICE_NOT_CONNECTED. The serving process bounds the handles it
// serves, in all and to each process: an open beyond either bound fails with
// ERROR_BUSY. Enumeration and interface notifications stay within the
// process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/sync.h"
#include "platform/os/win_errors.h"

namespace plat::devio {

using Handle = uintptr_t;        // 0: no handle
using NotifyHandle = uintptr_t;  // 0: no registration

// Access and share bits of CreateFile.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;

// Device event types and device types of notifications.
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr uint32_t DBT_DEVTYP_HANDLE = 6;

// Win32 errors that only this module produces.
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_BAD_COMMAND = 22;
inline constexpr uint32_t ERROR_INVALID_USER_BUFFER = 1784;

// The OVERLAPPED record of one request. The caller owns it; it must stay
// alive and untouched until the request completes. Once the record's event
// is set, or its callback runs, or GetOverlappedResult has returned its
// result, the record (and its event) are the caller's again and may be
// freed at once: devio touches nothing of them afterwards.
struct Overlapped {
  plat::Event* event = nullptr;  // reset when the request starts, set when it completes
  // Called after the event is set, on the completing thread, with the Win32
  // result and the byte count (a copy taken before the event is set).
  std::function<void(uint32_t error, uint32_t bytes)> callback;

  // Written by devio: ERROR_IO_PENDING while pending, else the result.
  std::atomic<uint32_t> internal_error{0};
  std::atomic<uint32_t> internal_bytes{0};
};

enum class RequestKind { DeviceControl, Read, Write };

class DeviceObject;
struct File;

// One request as the driver sees it: buffered input (a copy of the caller's
// bytes) and a system output buffer of the caller's output length, copied
// back to the caller when the request completes. A control of method
// neither finds the caller's output bytes in it (its driver may read them:
// a property's value to set); any other request finds zeros.
class Request {
 public:
  RequestKind kind() const { return kind_; }
  uint32_t code() const { return code_; }
  const std::vector<uint8_t>& input() const { return input_; }
  std::vector<uint8_t>& output() { return output_; }
  uint32_t output_length() const { return static_cast<uint32_t>(output_.size()); }
  // The handle the request was issued on (for drivers that keep per-open state).
  Handle handle() const { return handle_; }

  // Completes the request with an NTSTATUS and the number of output bytes.
  // Only the first completion counts; later calls return false.
  bool Complete(int32_t status, uint32_t information);
  bool IsCompleted() const { return completed_.load(); }

  // Internal: built by devio.
  Request(RequestKind kind, uint32_t code, Handle handle, std::shared_ptr<File> file);
  ~Request();

 private:
  friend struct RequestAccess;
  const RequestKind kind_;
  const uint32_t code_;
  const Handle handle_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  void* user_output_ = nullptr;
  Overlapped* overlapped_ = nullptr;
  std::shared_ptr<File> file_;
  std::atomic<bool> completed_{false};
  plat::Event done_{plat::Event::ResetMode::Manual, false};
  std::atomic<uint32_t> result_error_{0};
  std::atomic<uint32_t> result_bytes_{0};
};

// A driver's device object. Dispatch and Cancel are called without any devio
// lock held; a driver completes requests without holding its own locks so a
// completion callback may issue further requests.
class DeviceObject {
 public:
  virtual ~DeviceObject() = default;
  // Called when a handle is opened; a non-zero Win32 error refuses the open.
  virtual uint32_t Open(Handle) { return 0; }
  // Handles one request: complete it now or keep it and complete it later.
  virtual void Dispatch(const std::shared_ptr<Request>& request) = 0;
  // Asks the driver to give up a pending request: a driver that still holds
  // it completes it with STATUS_CANCELLED; one that has already completed it
  // does nothing.
  virtual void Cancel(const std::shared_ptr<Request>& request) = 0;
  // Called after a handle is closed and its pending requests were cancelled.
  virtual void Close(Handle) {}
};

// True for a control code of method neither, whose output buffer carries the
// caller's bytes to the driver as well.
bool TakesOutputBytes(uint32_t code);

// NTSTATUS to Win32 error, as user mode sees a driver's result.
uint32_t Win32FromNtStatus(int32_t status);

// Namespace of devices.
uint32_t RegisterDevice(const std::wstring& name, std::shared_ptr<DeviceObject> device);
void UnregisterDevice(const std::wstring& name);

// Adds a device interface and raises its arrival for the class. The friendly
// name is the device's name as enumeration reports it.
uint32_t RegisterInterface(const std::wstring& class_guid, const std::wstring& path,
                           std::shared_ptr<DeviceObject> device,
                           const std::wstring& friendly_name = L"");
// Removes it: the open handles on it get their pending requests cancelled and
// further requests fail with ERROR_DEVICE_NOT_CONNECTED; the handle
// notifications and the class's interface notifications see the removal.
void RemoveInterface(const std::wstring& path);

struct InterfaceInfo {
  std::wstring class_guid;
  std::wstring path;  // as registered (case kept)
  std::wstring friendly_name;
};
// Present interfaces of a class, in registration order.
std::vector<InterfaceInfo> EnumerateInterfaces(const std::wstring& class_guid);

// Files. Names and paths are matched without regard to ASCII case.
uint32_t CreateFile(const std::wstring& path, uint32_t access, uint32_t share, bool overlapped,
                    Handle* handle);
uint32_t CloseHandle(Handle handle);

// Each returns 0 when the request completed at once (bytes set), the
// request's error when it failed at once, or ERROR_IO_PENDING when it went
// pending on an overlapped handle with an Overlapped record. Without a record
// the call waits for completion.
uint32_t DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t in_length,
                         void* out, uint32_t out_length, uint32_t* bytes, Overlapped* overlapped);
uint32_t ReadFile(Handle handle, void* buffer, uint32_t length, uint32_t* bytes,
                  Overlapped* overlapped);
uint32_t WriteFile(Handle handle, const void* buffer, uint32_t length, uint32_t* bytes,
                   Overlapped* overlapped);

// Cancels the pending requests of the handle that use this record (every
// pending request of the handle when it is null). ERROR_NOT_FOUND when none.
uint32_t CancelIoEx(Handle handle, Overlapped* overlapped);

// The result of an overlapped request: ERROR_IO_INCOMPLETE while pending
// (unless wait), else its Win32 result; bytes receives the byte count.
uint32_t GetOverlappedResult(Handle handle, Overlapped* overlapped, uint32_t* bytes, bool wait);

// Device notifications.
struct DeviceNotification {
  uint32_t device_type = 0;  // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
  std::wstring class_guid;   // interface notifications
  std::wstring path;
  Handle handle = 0;        // handle notifications
  NotifyHandle notify = 0;  // handle notifications: the registration
};

class NotificationRecipient {
 public:
  virtual ~NotificationRecipient() = default;
  virtual void OnDeviceNotification(uint32_t event_type, const DeviceNotification& data) = 0;
};

// Arrivals and removals of interfaces of a class. Null recipient: 0 and
// ERROR_INVALID_HANDLE through error.
NotifyHandle RegisterInterfaceNotification(NotificationRecipient* recipient,
                                           const std::wstring& class_guid, uint32_t* error);
// Removal of the device behind an open handle.
NotifyHandle RegisterHandleNotification(NotificationRecipient* recipient, Handle handle,
                                        uint32_t* error);
// 0, or ERROR_INVALID_HANDLE for an unknown registration.
uint32_t UnregisterDeviceNotification(NotifyHandle notify);

// Serves this process's devices to the other processes of this user, on a
// socket under the runtime directory's dev/ folder (0700): each connecting
// process's credentials are checked as the pipes' are. 0, ERROR_ALREADY_EXISTS
// when another live process serves on the runtime directory, or the error
// that kept the socket from being made. Once is enough; a second call does
// nothing.
uint32_t ServeToOtherProcesses();
// Stops serving: the remote handles are closed (their pending requests
// cancelled) and the socket removed.
void StopServingOtherProcesses();

// Number of requests still pending anywhere (tests).
size_t PendingRequestCount();

}  // namespace plat::devio
