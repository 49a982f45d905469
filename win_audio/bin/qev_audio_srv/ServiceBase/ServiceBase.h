// CServiceBase: the service skeleton. It owns the status record and the
// status handle, supplies the service main routine and the control handler,
// turns every control into status reports around a virtual handler, and
// writes failures of those handlers to the event log.
//
// A handler reports failure by throwing: a ServiceFailure (or a bare
// uint32_t) carries a Win32 error code; anything else is an uncoded failure.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/service.h"

// A coded failure of a service handler.
struct ServiceFailure {
  uint32_t code;
};

class CServiceBase {
 public:
  explicit CServiceBase(const wchar_t* service_name);
  virtual ~CServiceBase();
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  virtual void OnStart(uint32_t argc, wchar_t** argv);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual void OnDeviceEvent(uint32_t control, uint32_t event_type, void* event_data);
  virtual void OnPowerEvent(uint32_t control, uint32_t event_type, void* event_data);

  // The service entry handed to the dispatcher, and the control handler.
  static void ServiceMain(uint32_t argc, wchar_t** argv);
  static uint32_t ServiceCtrlHandler(uint32_t control, uint32_t event_type, void* event_data,
                                     void* context);

  // The one service object of the process, set before the dispatcher starts.
  static CServiceBase* s_service;

  void Start(uint32_t argc, wchar_t** argv);
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();
  void DispatchDeviceEvent(uint32_t control, uint32_t event_type, void* event_data);
  void DispatchPowerEvent(uint32_t control, uint32_t event_type, void* event_data);

  void ReportStatus(uint32_t state, uint32_t win32_exit_code = 0);
  void LogError(const std::wstring& message);
  void LogFailure(const std::wstring& operation, uint32_t code);

  const wchar_t* ServiceName() const { return m_name; }
  plat::service::StatusHandle GetStatusHandle() const { return m_statusHandle; }
  plat::service::ServiceStatus Status() const;

  // Where event-log reports go: the source (the service name), the event
  // type and the report's strings. Tests capture reports through this.
  using EventLogWriter = std::function<void(const std::wstring& source, uint16_t type,
                                            const std::vector<std::wstring>& strings)>;
  static void SetEventLogWriter(EventLogWriter writer);

 protected:
  plat::service::StatusHandle m_statusHandle = 0;
  const wchar_t* m_name;
  plat::service::ServiceStatus m_status;

 private:
  mutable std::mutex m_statusMutex;
};
