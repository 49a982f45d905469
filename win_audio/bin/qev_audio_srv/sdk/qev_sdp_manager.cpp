/*
 * Turns SDK requests to publish or withdraw an SDP record into single device controls on the SDP
 * driver. RegisterRecord and UnregisterRecord build the input and hand it to SendRecordControl,
 * which opens the device, sends the control and closes the device under one hold of the SDP-device
 * mutex. The shared state is m_hSdp, where zero means closed, and the rate limits in m_traces.
 * Failures come back as the code of the step that failed.
 */
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdp_manager.h"

#include "common/debug_trace.h"
#include "common/qev_sdk_wire.h"
#include "common/scoped_trace.h"
#include "platform/os/bytes.h"
#include "platform/os/win_errors.h"

// The SDK's record types reach the SDP driver unchanged.
static_assert(QEV_SDK_SDP_RECORD_MAP_NOTIFY == SDP_RECORD_TYPE_MNS, "SDP record type");
static_assert(QEV_SDK_SDP_RECORD_HANDS_FREE == SDP_RECORD_TYPE_HANDS_FREE, "SDP record type");

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
// The one result here in HRESULT form; the other failures pass on the platform call's own code.
constexpr uint32_t kInvalidHandleResult = 0x80070006u;

}  // namespace

// The function-local static is built on the first call, and C++ guarantees that concurrent first
// callers get the same finished object.
QevSdpManager& QevSdpManager::Instance() {
  static QevSdpManager manager;
  return manager;
}

// A destructor has no result to return, so a failed close is only traced and the handle is cleared
// either way.
QevSdpManager::~QevSdpManager() {
  if (m_hSdp != 0) {
    const uint32_t rc = plat::devio::CloseHandle(m_hSdp);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(TRACE_LEVEL_ERROR, kCat, "%s: CloseHandle failed, status 0x%x\n",
                 "QevSdpManager::~QevSdpManager", rc);
    }
    m_hSdp = 0;
  }
}

uint32_t QevSdpManager::OpenSdpHandle() {
  static constexpr char kFn[] = "QevSdpManager::OpenSdpHandle";
  ScopedTrace trace(kFn, kCat);
  // An open handle is kept: a second unshared open would fail, and overwriting m_hSdp would lose
  // the first handle.
  if (m_hSdp != 0) {
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s: Handle is already open", kFn);
    return trace.Return(plat::ERROR_SUCCESS);
  }
  plat::devio::Handle handle = 0;
  const uint32_t rc = plat::devio::CreateFile(
      QEVSDP_DEVICE_NAME, plat::devio::kGenericRead | plat::devio::kGenericWrite, 0, false,
      &handle);
  if (rc != plat::ERROR_SUCCESS) {
    DebugTraceLimited(m_traces.create_failed, TRACE_LEVEL_ERROR, kCat,
                      "%s: CreateFile failed, status 0x%x\n", kFn, rc);
    m_hSdp = 0;
    return trace.Return(rc);
  }
  m_hSdp = handle;
  return trace.Return(plat::ERROR_SUCCESS);
}

uint32_t QevSdpManager::CloseSdpHandle() {
  static constexpr char kFn[] = "QevSdpManager::CloseSdpHandle";
  ScopedTrace trace(kFn, kCat);
  if (m_hSdp == 0) {
    DebugTraceLimited(m_traces.invalid_handle, TRACE_LEVEL_ERROR, kCat, "%s: Invalid Handle", kFn);
    return trace.Return(kInvalidHandleResult);
  }
  const uint32_t rc = plat::devio::CloseHandle(m_hSdp);
  if (rc != plat::ERROR_SUCCESS) {
    DebugTraceLimited(m_traces.close_failed, TRACE_LEVEL_ERROR, kCat,
                      "%s: CloseHandle failed, status 0x%x\n", kFn, rc);
    return trace.Return(rc);
  }
  // Cleared only after a successful close, so a failed one leaves the handle in place for a later
  // close or the destructor.
  m_hSdp = 0;
  return trace.Return(plat::ERROR_SUCCESS);
}

uint32_t QevSdpManager::SendRecordControl(const char* function, uint32_t code, const uint8_t* input,
                                          uint32_t input_length) {
  // Held until return, so it covers open, control and close together. OpenSdpHandle and
  // CloseSdpHandle do not lock for themselves, and std::mutex is not recursive, so a caller must
  // not hold it already.
  std::lock_guard<std::mutex> lock(QevSdpDeviceMutex());
  uint32_t rc = OpenSdpHandle();
  if (rc != plat::ERROR_SUCCESS) {
    DebugTraceLimited(m_traces.open_failed, TRACE_LEVEL_ERROR, kCat,
                      "%s: OpenSdpHandle failed, status 0x%x\n", function, rc);
    return rc;
  }
  uint8_t output[4] = {};
  uint32_t bytes = 0;
  rc = plat::devio::DeviceIoControl(m_hSdp, code, input, input_length, output, sizeof(output),
                                    &bytes, nullptr);
  if (rc == plat::ERROR_SUCCESS) {
    // The status inside the driver's answer is only traced; the result of DeviceIoControl decides
    // success. The output is read only when four bytes arrived, and a shorter answer prints 0.
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s: Bytes returned: %lu, Status: 0x%x\n", function,
               static_cast<unsigned long>(bytes), bytes >= 4 ? plat::bytes::LoadLe32(output) : 0u);
  } else {
    DebugTraceLimited(m_traces.control_failed, TRACE_LEVEL_ERROR, kCat,
                      "%s: DeviceIoControl failed, status 0x%x\n", function, rc);
  }
  // Runs after a failed control too, since a device left open would block its next unshared user.
  if (m_hSdp != 0) {
    const uint32_t close_rc = CloseSdpHandle();
    if (close_rc != plat::ERROR_SUCCESS) {
      DebugTraceLimited(m_traces.close_sdp_failed, TRACE_LEVEL_ERROR, kCat,
                        "%s: CloseSdpHandle failed, status 0x%x\n", function, close_rc);
      // The first error wins: a control that failed with 0x1F still returns 0x1F when the close
      // fails with 0x6, and the close's code shows only after a successful control.
      if (rc == plat::ERROR_SUCCESS) rc = close_rc;
    }
  }
  return rc;
}

uint32_t QevSdpManager::RegisterRecord(const uint8_t (&request)[12]) {
  static constexpr char kFn[] = "QevSdpManager::RegisterRecord";
  ScopedTrace trace(kFn, kCat);
  // The record type is the first four bytes, little-endian: 01 00 00 00 gives 1. It only selects
  // the trace line; an unsupported type is still sent, and the driver decides.
  const uint32_t type = plat::bytes::LoadLe32(request);
  if (type == SDP_RECORD_TYPE_MNS) {
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s: Attempting to register MAP profile record... ", kFn);
  } else if (type == SDP_RECORD_TYPE_HANDS_FREE) {
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s: Attempting to register HFP profile record... ", kFn);
  } else {
    DebugTraceLimited(m_traces.unsupported_type, TRACE_LEVEL_ERROR, kCat,
                      "%s: Unsupported profile record type: 0x%x!", kFn, type);
  }
  return trace.Return(SendRecordControl(kFn, IOCTL_SDP_REGISTER_RECORD, request, sizeof(request)));
}

uint32_t QevSdpManager::UnregisterRecord(uint32_t type) {
  static constexpr char kFn[] = "QevSdpManager::UnregisterRecord";
  ScopedTrace trace(kFn, kCat);
  if (type == SDP_RECORD_TYPE_MNS) {
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s: Attempting to unregister MAP profile record... ", kFn);
  } else if (type == SDP_RECORD_TYPE_HANDS_FREE) {
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s: Attempting to unregister HFP profile record... ", kFn);
  } else {
    DebugTraceLimited(m_traces.unsupported_type, TRACE_LEVEL_ERROR, kCat,
                      "%s: Unsupported profile record type: 0x%x!", kFn, type);
  }
  uint8_t input[4];
  plat::bytes::StoreLe32(input, type);
  return trace.Return(SendRecordControl(kFn, IOCTL_SDP_UNREGISTER_RECORD, input, sizeof(input)));
}

void QevSdpManagerInstall(bool install) {
  // The pointer can be non-owning because the singleton is a static object that lives until the
  // process ends.
  QevSdkSetSdpRecordTarget(
      install ? QevSdkNonOwning<QevSdkSdpRecordTarget>(&QevSdpManager::Instance()) : nullptr);
}
