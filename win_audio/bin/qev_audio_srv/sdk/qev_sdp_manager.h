// QevSdpManager: publishes and withdraws the hands-free-unit and
// message-notification-server SDP records of the local radio for SDK
// clients, through the SDP driver's device "\\.\QEVSDP0". Each request opens
// the device, sends one device control and closes the device again.
//
// Every error line a client's record command can cause (a type the driver
// refuses, a record registered already, the driver absent) goes through a
// rate limit of its kind, so that a client repeating the command cannot
// flood the trace.
//
// The device opens only without sharing, and the profiles' SDP look-ups open
// it too: every open-request-close sequence on it runs under the one
// process-wide SDP-device mutex (QevSdpDeviceMutex, device/sdp_device_mutex.h), so that concurrent
// users take turns instead of failing to open.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/debug_trace.h"
#include "platform/interfaces/qevsdp.h"
#include "platform/os/devio.h"
#include "win_audio/bin/qev_audio_srv/device/sdp_device_mutex.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"

class QevSdpManager : public QevSdkSdpRecordTarget {
 public:
  // The singleton; lives until the process ends (closing its handle).
  static QevSdpManager& Instance();

  QevSdpManager() = default;
  ~QevSdpManager() override;
  QevSdpManager(const QevSdpManager&) = delete;
  QevSdpManager& operator=(const QevSdpManager&) = delete;

  // 0 when the device is open (also when it was already), else the Win32
  // error of the open. Call with QevSdpDeviceMutex held.
  uint32_t OpenSdpHandle();
  // 0, ERROR_INVALID_HANDLE as HRESULT (0x80070006) when not open, or the
  // close's error. Call with QevSdpDeviceMutex held.
  uint32_t CloseSdpHandle();

  // 0 or the failure of the open or of the control (else of the close).
  uint32_t RegisterRecord(const uint8_t (&request)[12]) override;
  uint32_t UnregisterRecord(uint32_t type) override;

 private:
  uint32_t SendRecordControl(const char* function, uint32_t code, const uint8_t* input,
                             uint32_t input_length);

  plat::devio::Handle m_hSdp = 0;
  // One rate limit per kind of error line a client's command can cause.
  struct TraceLimits {
    TraceRateLimit unsupported_type;
    TraceRateLimit create_failed;
    TraceRateLimit open_failed;
    TraceRateLimit control_failed;
    TraceRateLimit close_failed;
    TraceRateLimit close_sdp_failed;
    TraceRateLimit invalid_handle;
  };
  TraceLimits m_traces;
};

// Installs the manager as the SDK handlers' SDP record target (null
// uninstalls it).
void QevSdpManagerInstall(bool install);
