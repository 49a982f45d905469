/*
 * Opens one device interface, runs synchronous device controls on it and lists the interfaces
 * present on the system. Connect stores the handle that Send and the queries read, and Disconnect,
 * also run by Connect and the destructor, closes it and forgets the cached address. GetAddress,
 * GetLocalizedName and GetSdpAttributeVersion each check for a handle, go through Send and decode
 * the little-endian reply. Enumerate needs no instance: it fills a map with unconnected Device
 * objects, which the caller must Connect before querying.
 */
#include "win_audio/bin/qev_audio_srv/device/device.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/debug_trace.h"
#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/wide_text.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_DEVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kVerbose = TRACE_LEVEL_VERBOSE;

// Names read during enumeration hold at most this many characters.
constexpr size_t kFriendlyNameChars = 255;

bool Contains(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

}  // namespace

Device::Device() = default;

Device::Device(const std::wstring& friendlyName, const std::wstring& interfacePath)
    : m_friendlyName(friendlyName), m_interfacePath(interfacePath) {}

// Sharing the handle would let two objects close it, so the copy starts with none and with address
// 0. Declaring this constructor also suppresses the implicit move, so Enumerate's temporaries are
// copied into the map.
Device::Device(const Device& other)
    : m_friendlyName(other.m_friendlyName), m_interfacePath(other.m_interfacePath) {}

Device::~Device() { Disconnect(); }

uint32_t Device::Connect(const std::wstring& path) {
  DebugTrace(kVerbose, kCat, "%s Enter", __func__);
  // Done before the open, so a failed Connect leaves the object disconnected instead of holding
  // the previous device.
  Disconnect();
  plat::devio::Handle handle = 0;
  uint32_t error = plat::devio::CreateFile(
      path, plat::devio::kGenericRead | plat::devio::kGenericWrite,
      plat::devio::kFileShareRead | plat::devio::kFileShareWrite, true, &handle);
  if (error != 0) {
    DebugTrace(kError, kCat, "%s CreateFile failed with status 0x%x", __func__, error);
    return error;
  }
  m_hDevice = handle;
  DebugTrace(kVerbose, kCat, "%s Exit", __func__);
  return 0;
}

void Device::Disconnect() {
  // The exchange takes the handle and clears the member in one step, so a second Disconnect finds
  // 0 and no handle is closed twice.
  plat::devio::Handle handle = m_hDevice.exchange(0);
  if (handle != 0) plat::devio::CloseHandle(handle);
  m_deviceAddress = 0;
}

bool Device::IsConnected() const { return m_hDevice.load() != 0; }

// The handle is lent: it is 0 when not connected and stops being valid at the next Disconnect or
// Connect.
plat::devio::Handle Device::GetHandle() const {
  plat::devio::Handle handle = m_hDevice.load();
  DebugTrace(kVerbose, kCat, "%s Return Value: 0x%p", __func__, reinterpret_cast<void*>(handle));
  return handle;
}

uint32_t Device::Send(uint32_t ioControlCode, const void* inBuffer, uint32_t inBufferSize,
                      void* outBuffer, uint32_t outBufferSize, uint32_t* bytesReturned) {
  DebugTrace(kVerbose, kCat, "%s Enter", __func__);
  if (bytesReturned != nullptr) *bytesReturned = 0;
  // Input pointer and size must be both present or both absent, and an output buffer is required
  // even for a control that returns nothing.
  if ((inBuffer == nullptr) != (inBufferSize == 0) || outBuffer == nullptr) {
    DebugTrace(kError, kCat, "%s Invalid parameter", __func__);
    return plat::E_INVALIDARG;
  }
  const plat::devio::Handle handle = m_hDevice.load();
  if (handle == 0) {
    DebugTrace(kError, kCat, "%s Invalid handle value", __func__);
    return plat::E_FAIL;
  }
  // The handle is overlapped: wait for the request on a record of our own.
  plat::Event done(plat::Event::ResetMode::Manual, false);
  plat::devio::Overlapped overlapped;
  overlapped.event = &done;
  uint32_t bytes = 0;
  uint32_t error = plat::devio::DeviceIoControl(handle, ioControlCode, inBuffer, inBufferSize,
                                                outBuffer, outBufferSize, &bytes, &overlapped);
  if (error == plat::ERROR_IO_PENDING) {
    // On a timeout the cancel is just a request to stop, and the control may still finish
    // normally, so GetOverlappedResult decides the outcome. It waits for completion because done
    // and overlapped live on this stack frame and must outlast the request.
    if (done.Wait(plat::ScaledWaitMs(kSendTimeoutMs)) != plat::WAIT_OBJECT_0) {
      plat::devio::CancelIoEx(handle, &overlapped);
    }
    // The buffers stay in use until the request has completed.
    error = plat::devio::GetOverlappedResult(handle, &overlapped, &bytes, true);
  }
  if (error != 0) {
    DebugTrace(kError, kCat, "%s DeviceIoControl failed with status 0x%x", __func__, error);
    return error;
  }
  if (bytesReturned != nullptr) *bytesReturned = bytes;
  DebugTrace(kVerbose, kCat, "%s Exit", __func__);
  return 0;
}

// The cached address is replaced just by a reply of the full length. After one success, a later
// failed query therefore still returns the earlier address until Disconnect clears it.
uint64_t Device::GetAddress() {
  if (m_hDevice.load() == 0) {
    DebugTrace(kError, TRACE_CAT_SERVICE, "%s Device is not connected", __func__);
    return m_deviceAddress;
  }
  uint8_t out[QEV_DEVICE_ADDRESS_SIZE] = {};
  uint32_t bytes = 0;
  uint32_t status = Send(QEV_IOCTL_GET_DEVICE_ADDRESS, nullptr, 0, out, sizeof(out), &bytes);
  if (status != 0) {
    DebugTrace(kError, kCat, "%s Device::Send failed with status 0x%x", __func__, status);
  } else if (bytes != sizeof(out)) {
    DebugTrace(kError, kCat, "%s Device::Send returned an invalid length buffer", __func__);
  } else {
    m_deviceAddress = plat::bytes::LoadLe64(out);
    DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Remote device address: 0x%llx", __func__,
               static_cast<unsigned long long>(m_deviceAddress));
  }
  return m_deviceAddress;
}

// Returns the byte count the driver reported, without the terminator: 14 bytes give 7 characters
// and dest[7] = 0. dest needs room for QEV_REMOTE_NAME_CHARS characters and is left untouched on
// failure.
uint32_t Device::GetLocalizedName(char16_t* dest, uint32_t unused) {
  (void)unused;
  if (dest == nullptr) {
    DebugTrace(kError, TRACE_CAT_SERVICE, "%s Invalid parameters", __func__);
    return 0;
  }
  if (m_hDevice.load() == 0) {
    DebugTrace(kError, kCat, "%s Device is not connected", __func__);
    return 0;
  }
  uint8_t out[QEV_REMOTE_NAME_SIZE] = {};
  uint32_t bytes = 0;
  uint32_t status = Send(QEV_IOCTL_GET_LOCALIZED_NAME, nullptr, 0, out, sizeof(out), &bytes);
  if (status != 0) {
    DebugTrace(kError, kCat, "%s Device::Send failed with status 0x%x", __func__, status);
    return 0;
  }
  // The name ends after the characters returned; a full buffer loses its
  // last character to the terminator.
  uint32_t chars = bytes / 2;
  if (chars > QEV_REMOTE_NAME_CHARS - 1) chars = QEV_REMOTE_NAME_CHARS - 1;
  for (uint32_t i = 0; i < chars; ++i) dest[i] = plat::bytes::LoadLe16(out + 2 * i);
  dest[chars] = 0;
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Remote device name: '%s' (%lu)", __func__,
             qev_device::Utf8(dest, chars).c_str(), static_cast<unsigned long>(bytes));
  return bytes;
}

uint16_t Device::GetSdpAttributeVersion() {
  if (m_hDevice.load() == 0) {
    DebugTrace(kError, kCat, "%s Device is not connected", __func__);
    return 0;
  }
  uint8_t in[QEV_SDP_ATTRIBUTE_VERSION_QUERY_SIZE];
  // Each 16-bit word goes out low byte first, so the request does not depend on the host's byte
  // order.
  for (size_t i = 0; i < 4; ++i) {
    plat::bytes::StoreLe16(in + 2 * i, QEV_SDP_ATTRIBUTE_VERSION_QUERY[i]);
  }
  uint8_t out[2] = {};
  uint32_t bytes = 0;
  uint32_t status =
      Send(QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION, in, sizeof(in), out, sizeof(out), &bytes);
  if (status != 0) {
    DebugTrace(kError, kCat, "%s Device::Send failed with status 0x%x", __func__, status);
    return 0;
  }
  if (bytes != sizeof(out)) {
    DebugTrace(kError, kCat, "%s Device::Send returned an invalid length buffer", __func__);
    return 0;
  }
  uint16_t version = plat::bytes::LoadLe16(out);
  DebugTrace(TRACE_LEVEL_INFO, kCat, "%s Remote device attribute version: 0x%x (0x%x::0x%x)",
             __func__, version, 0x19, 0x4);
  return version;
}

uint32_t Device::Enumerate(std::map<std::wstring, Device>& devices,
                           const std::wstring& interfaceClassGuid, const std::wstring& filter1,
                           const std::wstring& filter2) {
  DebugTrace(kVerbose, kCat, "%s Enter", __func__);
  std::vector<plat::devio::InterfaceInfo> present =
      plat::devio::EnumerateInterfaces(interfaceClassGuid);
  // Earlier results are dropped, and clearing destroys their Device objects, which closes handles
  // still open in them.
  devices.clear();
  // Console lines only when there is a console to see them.
  const bool console = isatty(STDOUT_FILENO) != 0;
  for (const auto& info : present) {
    // A second filter without a first takes nothing. On a console, an interface rejected here is
    // still printed, marked {-}.
    std::wstring name = info.friendly_name.substr(0, kFriendlyNameChars);
    bool taken =
        (filter1.empty() && filter2.empty()) || (!filter1.empty() && Contains(info.path, filter1) &&
                                                 (filter2.empty() || Contains(info.path, filter2)));
    if (taken) devices.emplace(info.path, Device(name, info.path));
    if (console) {
      std::printf("%s %s\n", taken ? "{X}" : "{-}", qev_device::Utf8(info.path).c_str());
    }
  }
  DebugTrace(kVerbose, kCat, "%s Exit", __func__);
  return 0;
}
