#include "win_audio/bin/qev_audio_srv/ServiceBase/ServiceBase.h"

#include <cassert>
#include <cwchar>

#include "common/debug_trace.h"
#include "win_audio/bin/qev_audio_srv/ServiceBase/event_log_sink.h"

using namespace plat;
using namespace plat::service;

CServiceBase* CServiceBase::s_service = nullptr;

namespace {

// Event type of an error report.
constexpr uint16_t kEventLogErrorType = 1;

// One lock for every status report: the record and the process-wide
// check-point counter are written from the service's start thread and from
// the dispatcher's thread.
std::mutex& ReportMutex() {
  static std::mutex m;
  return m;
}
uint32_t g_checkPoint = 1;

std::mutex& WriterMutex() {
  static std::mutex m;
  return m;
}
CServiceBase::EventLogWriter& Writer() {
  static CServiceBase::EventLogWriter w;
  return w;
}

}  // namespace

CServiceBase::CServiceBase(const wchar_t* service_name) : m_name(service_name) {
  m_status.service_type = SERVICE_WIN32_OWN_PROCESS;
  m_status.current_state = SERVICE_START_PENDING;
  m_status.controls_accepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
  m_status.win32_exit_code = 0;
  m_status.service_specific_exit_code = 0;
  m_status.check_point = 0;
  m_status.wait_hint = 0;
}

CServiceBase::~CServiceBase() = default;

void CServiceBase::OnStart(uint32_t, wchar_t**) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}
void CServiceBase::OnDeviceEvent(uint32_t, uint32_t, void*) {}
void CServiceBase::OnPowerEvent(uint32_t, uint32_t, void*) {}

void CServiceBase::ServiceMain(uint32_t argc, wchar_t** argv) {
  assert(s_service != nullptr && "s_service != NULL");
  if (s_service == nullptr) return;
  StatusHandle handle = 0;
  uint32_t error =
      RegisterServiceCtrlHandlerEx(s_service->m_name, ServiceCtrlHandler, nullptr, &handle);
  if (error != 0 || handle == 0) {
    // Without a status handle nothing can be reported; the start cannot go on.
    s_service->LogFailure(L"Service Start", error);
    return;
  }
  s_service->m_statusHandle = handle;
  s_service->Start(argc, argv);
}

uint32_t CServiceBase::ServiceCtrlHandler(uint32_t control, uint32_t event_type, void* event_data,
                                          void*) {
  CServiceBase* service = s_service;
  if (service == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  switch (control) {
    case SERVICE_CONTROL_STOP: service->Stop(); break;
    case SERVICE_CONTROL_PAUSE: service->Pause(); break;
    case SERVICE_CONTROL_CONTINUE: service->Continue(); break;
    case SERVICE_CONTROL_INTERROGATE: break;
    case SERVICE_CONTROL_SHUTDOWN: service->Shutdown(); break;
    case SERVICE_CONTROL_DEVICEEVENT:
      service->DispatchDeviceEvent(control, event_type, event_data);
      break;
    case SERVICE_CONTROL_POWEREVENT:
      service->DispatchPowerEvent(control, event_type, event_data);
      break;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
  return 0;
}

void CServiceBase::Start(uint32_t argc, wchar_t** argv) {
  try {
    ReportStatus(SERVICE_START_PENDING);
    OnStart(argc, argv);
    ReportStatus(SERVICE_RUNNING);
  } catch (const ServiceFailure& f) {
    LogFailure(L"Service Start", f.code);
    ReportStatus(SERVICE_STOPPED, f.code);
  } catch (uint32_t code) {
    LogFailure(L"Service Start", code);
    ReportStatus(SERVICE_STOPPED, code);
  } catch (...) {
    LogError(L"Service failed to start.");
    ReportStatus(SERVICE_STOPPED);
  }
}

void CServiceBase::Stop() {
  const uint32_t original = Status().current_state;
  try {
    ReportStatus(SERVICE_STOP_PENDING);
    OnStop();
    ReportStatus(SERVICE_STOPPED);
  } catch (const ServiceFailure& f) {
    LogFailure(L"Service Stop", f.code);
    ReportStatus(original);
  } catch (uint32_t code) {
    LogFailure(L"Service Stop", code);
    ReportStatus(original);
  } catch (...) {
    LogError(L"Service failed to stop.");
    ReportStatus(original);
  }
}

void CServiceBase::Pause() {
  try {
    ReportStatus(SERVICE_PAUSE_PENDING);
    OnPause();
    ReportStatus(SERVICE_PAUSED);
  } catch (const ServiceFailure& f) {
    LogFailure(L"Service Pause", f.code);
    ReportStatus(SERVICE_RUNNING);
  } catch (uint32_t code) {
    LogFailure(L"Service Pause", code);
    ReportStatus(SERVICE_RUNNING);
  } catch (...) {
    LogError(L"Service failed to pause.");
    ReportStatus(SERVICE_RUNNING);
  }
}

void CServiceBase::Continue() {
  try {
    ReportStatus(SERVICE_CONTINUE_PENDING);
    OnContinue();
    ReportStatus(SERVICE_RUNNING);
  } catch (const ServiceFailure& f) {
    LogFailure(L"Service Continue", f.code);
    ReportStatus(SERVICE_PAUSED);
  } catch (uint32_t code) {
    LogFailure(L"Service Continue", code);
    ReportStatus(SERVICE_PAUSED);
  } catch (...) {
    LogError(L"Service failed to resume.");
    ReportStatus(SERVICE_PAUSED);
  }
}

void CServiceBase::Shutdown() {
  try {
    OnStop();
    OnShutdown();
    ReportStatus(SERVICE_STOPPED);
  } catch (const ServiceFailure& f) {
    LogFailure(L"Service Shutdown", f.code);
  } catch (uint32_t code) {
    LogFailure(L"Service Shutdown", code);
  } catch (...) {
    LogError(L"Service failed to shut down.");
  }
}

void CServiceBase::DispatchDeviceEvent(uint32_t control, uint32_t event_type, void* event_data) {
  try {
    OnDeviceEvent(control, event_type, event_data);
  } catch (const ServiceFailure& f) {
    LogFailure(L"DeviceEvent failure", f.code);
  } catch (uint32_t code) {
    LogFailure(L"DeviceEvent failure", code);
  } catch (...) {
    LogError(L"DeviceEvent failure");
  }
}

void CServiceBase::DispatchPowerEvent(uint32_t control, uint32_t event_type, void* event_data) {
  try {
    OnPowerEvent(control, event_type, event_data);
  } catch (const ServiceFailure& f) {
    LogFailure(L"DevicePowerEvent failure", f.code);
  } catch (uint32_t code) {
    LogFailure(L"DevicePowerEvent failure", code);
  } catch (...) {
    LogError(L"DevicePowerEvent failure");
  }
}

void CServiceBase::ReportStatus(uint32_t state, uint32_t win32_exit_code) {
  std::lock_guard<std::mutex> lock(ReportMutex());
  ServiceStatus status;
  {
    std::lock_guard<std::mutex> record(m_statusMutex);
    m_status.current_state = state;
    m_status.win32_exit_code = win32_exit_code;
    m_status.wait_hint = 0;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
      m_status.check_point = 0;
    } else {
      m_status.check_point = g_checkPoint++;
    }
    status = m_status;
  }
  (void)SetServiceStatus(m_statusHandle, status);
}

ServiceStatus CServiceBase::Status() const {
  std::lock_guard<std::mutex> record(m_statusMutex);
  return m_status;
}

void CServiceBase::LogFailure(const std::wstring& operation, uint32_t code) {
  wchar_t buffer[260];
  std::wstring text = operation + L" failed w/err ";
  wchar_t number[16];
  std::swprintf(number, 16, L"0x%08lx", static_cast<unsigned long>(code));
  text += number;
  // The message buffer holds 260 characters with its terminator; a longer
  // text is cut to fit.
  if (text.size() > 259) text.resize(259);
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  LogError(buffer);
}

void CServiceBase::LogError(const std::wstring& message) {
  EventLogWriter writer;
  {
    std::lock_guard<std::mutex> lock(WriterMutex());
    writer = Writer();
  }
  const std::vector<std::wstring> strings = {m_name, message};
  if (writer) {
    writer(m_name, kEventLogErrorType, strings);
  } else {
    WriteServiceEventLog(m_name, kEventLogErrorType, strings);
  }
}

void CServiceBase::SetEventLogWriter(EventLogWriter writer) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  Writer() = std::move(writer);
}
