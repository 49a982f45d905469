// The service control manager as the service program expects it.
//
// - Installation: CreateServiceRecord and SetServiceDescription record a
//   service's configuration under the state root ("services/<name>.conf").
// - The dispatcher runs one service in the foreground of this process: the
//   service main runs on a thread of its own while the calling thread
//   delivers controls to the registered handler, one at a time, until the
//   service reports stopped. With signal handling on, SIGTERM, SIGINT,
//   SIGHUP (the terminal closed) and SIGQUIT arrive as the stop control, and
//   SIGUSR1 and SIGUSR2 as the system's suspend and resume (SuspendSystem,
//   ResumeSystem below): the power events PBT_APMSUSPEND and
//   PBT_APMRESUMESUSPEND when the service accepts power events, and the
//   devices' power changes. The signal handler never
//   blocks; suspends and resumes that arrive while one is being handled
//   coalesce (the first kind still waiting, then the last when it differs).
// - Controls come from tests (SendControl), from another process through
//   ControlService (stop, as SIGTERM to the process that holds the service's
//   lock file), and from the simulated system: device-interface, device
//   handle and power events reach every matching device notification.
//
// Results are Win32 error numbers (0 success) unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/devio.h"
#include "platform/os/guid.h"
#include "platform/os/win_errors.h"

namespace plat::service {

using Guid = plat::Guid;

// Service types, start types, error control.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

// States.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr uint32_t SERVICE_CONTROL_POWEREVENT = 13;

// Controls accepted.
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr uint32_t SERVICE_ACCEPT_POWEREVENT = 0x40;

// Device event types and broadcast header types.
inline constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr uint32_t DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr uint32_t DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr uint32_t DBT_DEVICETYPESPECIFIC = 0x8005;
inline constexpr uint32_t DBT_CUSTOMEVENT = 0x8006;
inline constexpr uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr uint32_t DBT_DEVTYP_HANDLE = 6;

// Power event types.
inline constexpr uint32_t PBT_APMQUERYSUSPENDFAILED = 0x2;
inline constexpr uint32_t PBT_APMSUSPEND = 0x4;
inline constexpr uint32_t PBT_APMRESUMESUSPEND = 0x7;
inline constexpr uint32_t PBT_APMPOWERSTATUSCHANGE = 0xA;
inline constexpr uint32_t PBT_APMRESUMEAUTOMATIC = 0x12;

// Errors of the control manager not in win_errors.h.
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

using StatusHandle = uint64_t;  // 0 is none
using NotifyHandle = uint64_t;  // 0 is none

// What a device event carries (the event data of control 11).
struct DeviceBroadcast {
  uint32_t device_type = 0;  // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
  Guid class_guid;           // interface events: the interface class
  std::wstring name;         // interface events: the interface path
  uint64_t handle = 0;       // handle events: the handle that was registered
  NotifyHandle notify = 0;   // handle events: the registration
};

using HandlerEx = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data,
                               void* context);
using ServiceMainFn = void (*)(uint32_t argc, wchar_t** argv);

// ---- Installed configuration ---------------------------------------------

struct ServiceConfig {
  std::wstring name;
  std::wstring display_name;
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_AUTO_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::wstring binary_path;
  std::wstring load_order_group;
  std::vector<std::wstring> dependencies;
  std::wstring account;
  std::wstring description;
};

// Makes sure the record folder exists; the "open the control manager" step.
uint32_t OpenServiceManager();
// Records a new service; ERROR_SERVICE_EXISTS when it is already recorded.
uint32_t CreateServiceRecord(const ServiceConfig& config);
// ERROR_SERVICE_DOES_NOT_EXIST when not recorded.
uint32_t SetServiceDescription(const std::wstring& name, const std::wstring& description);
uint32_t OpenServiceRecord(const std::wstring& name);
std::optional<ServiceConfig> ReadServiceRecord(const std::wstring& name);

// ---- Dispatcher and status -------------------------------------------------

struct DispatcherOptions {
  bool handle_signals = false;          // SIGTERM/INT/HUP/QUIT: stop; SIGUSR1/2: power
  bool publish_status = false;          // status file under the runtime directory
  std::vector<std::wstring> arguments;  // after the service name
};

// Runs the service until it reports stopped (see top). 0, or
// ERROR_SERVICE_ALREADY_RUNNING when a dispatcher already runs here or, with
// the status published, another process runs the service (it holds the
// service's lock file under the runtime directory).
uint32_t StartServiceCtrlDispatcher(const std::wstring& name, ServiceMainFn service_main,
                                    const DispatcherOptions& options = {});

// Registers the control handler of the running service; ERROR_SERVICE_NOT_IN_EXE
// when no dispatcher runs a service of that name in this process.
uint32_t RegisterServiceCtrlHandlerEx(const std::wstring& name, HandlerEx handler, void* context,
                                      StatusHandle* out);
// Hands a status to the control manager; ERROR_INVALID_HANDLE for a bad handle.
uint32_t SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

// Delivers a control to the service run here and returns the handler's
// result; ERROR_SERVICE_NOT_ACTIVE when none runs (or it has stopped).
// Stop and shutdown wait while the service is still start-pending.
uint32_t SendControl(const std::wstring& name, uint32_t control, uint32_t event_type = 0,
                     void* event_data = nullptr);

// Status of a service run here or, through its status file, in another
// process; ERROR_SERVICE_NOT_ACTIVE when there is none.
uint32_t QueryServiceStatus(const std::wstring& name, ServiceStatus* status);
// Sends a control to a service run here or (stop only) in another process.
// ERROR_SERVICE_NOT_ACTIVE when it is not running.
uint32_t ControlService(const std::wstring& name, uint32_t control, ServiceStatus* status);

// Every status reported by the service of that name in this process so far.
std::vector<ServiceStatus> StatusHistory(const std::wstring& name);
// Waits (bounded) until the service of that name reports `state`.
bool WaitForState(const std::wstring& name, uint32_t state, uint32_t timeout_ms);
void ClearStatusHistory();

// Holds the stop, suspend and resume signals (SIGTERM, SIGINT, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2) in the calling thread and every thread it
// starts afterwards. A program that runs the dispatcher with signal
// handling calls it first thing in main, before any thread starts: a signal
// that comes before the dispatcher handles them then waits for it instead of
// ending the process, and once the dispatcher has handled them they stay
// handled (noted only) until the program ends, so that a stop signal never
// cuts its clean-up short.
void HoldStopSignals();

// ---- Device notifications ------------------------------------------------

uint32_t RegisterInterfaceNotification(StatusHandle recipient, const Guid& interface_class,
                                       NotifyHandle* out);
// Registers for the events of the device behind an open radio handle.
// ERROR_INVALID_HANDLE when the handle names no device.
uint32_t RegisterHandleNotification(StatusHandle recipient, uint64_t radio_handle,
                                    NotifyHandle* out);
// The device a handle is open on (its address), or 0 when the handle is not
// open. Installed by the Bluetooth stack's implementation when it starts;
// until then every handle names no device.
using HandleResolver = uint64_t (*)(uint64_t handle);
void SetHandleResolver(HandleResolver resolver);
// False when not registered.
bool UnregisterDeviceNotification(NotifyHandle handle);
size_t DeviceNotificationCount();

// Notifications registered with the device namespace (devio) for a service
// reach it as device events (control 11) through this recipient; the event
// data is a DeviceBroadcast as above. Null for a status handle that names no
// service running here. The recipient lives as long as the process.
devio::NotificationRecipient* DeviceEventRecipient(StatusHandle recipient);

// Raised by the simulated system; each matching registration's service gets
// the device event (control 11) before the call returns.
void RaiseInterfaceEvent(uint32_t event_type, const Guid& interface_class,
                         const std::wstring& path);
// `device` is the address that the handle resolver gave at registration.
void RaiseHandleEvent(uint32_t event_type, uint64_t device);
// Every running service that accepts power events gets control 13.
void RaisePowerEvent(uint32_t event_type, void* event_data = nullptr);

// The system's sleep and wake, in the order the system keeps: a suspend is
// first handled by the running service (PBT_APMSUSPEND), then the devices
// leave full power; on a resume the devices return to full power before the
// service hears of it (PBT_APMRESUMESUSPEND). SIGUSR1 and SIGUSR2 arrive here.
void SuspendSystem();
void ResumeSystem();
// The devices' side of it, installed by the kernel stand-in once it has
// devices to power: called with false on a suspend and true on a resume,
// and returns when every device has had its change. Null: none.
using DevicePowerHandler = void (*)(bool working);
void SetDevicePowerHandler(DevicePowerHandler handler);

}  // namespace plat::service
