// One device interface of a remote Bluetooth device: its interface path,
// friendly name and open handle, through which the service sends device
// controls to the driver behind it, plus a few synchronous queries.
//
// Device has no lock: its owner serialises Connect, Disconnect and the
// queries. Send may run while overlapped requests are pending on the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "platform/os/devio.h"

class Device {
 public:
  Device();
  Device(const std::wstring& friendlyName, const std::wstring& interfacePath);
  // Copies the name and the path only: the copy is not connected.
  Device(const Device& other);
  Device& operator=(const Device&) = delete;
  virtual ~Device();

  // Opens the path for overlapped I/O (closing any open handle first).
  // 0 or the Win32 error of the open.
  uint32_t Connect(const std::wstring& path);
  void Disconnect();
  bool IsConnected() const;
  plat::devio::Handle GetHandle() const;

  // One synchronous device control: 0, 0x80070057 for inconsistent
  // arguments, 0x80004005 without an open handle, else the Win32 error.
  uint32_t Send(uint32_t ioControlCode, const void* inBuffer, uint32_t inBufferSize,
                void* outBuffer, uint32_t outBufferSize, uint32_t* bytesReturned = nullptr);

  // The remote address; 0 means failure.
  uint64_t GetAddress();
  // Reads the remote name into dest (248 UTF-16 characters), terminated
  // after the characters returned. Returns the byte count, 0 on failure.
  uint32_t GetLocalizedName(char16_t* dest, uint32_t unused);
  // The version of the remote's AVDTP protocol entry, 0 on failure.
  uint16_t GetSdpAttributeVersion();

  // Present interfaces of a class whose path contains the first filter (and
  // the second one when it is not empty); both empty take every interface.
  static uint32_t Enumerate(std::map<std::wstring, Device>& devices,
                            const std::wstring& interfaceClassGuid, const std::wstring& filter1,
                            const std::wstring& filter2);

  const std::wstring& GetFriendlyName() const { return m_friendlyName; }
  const std::wstring& GetInterfacePath() const { return m_interfacePath; }

  // How long a synchronous request waits before it is cancelled.
  static constexpr uint32_t kSendTimeoutMs = 5000;

 protected:
  uint64_t m_deviceAddress = 0;
  std::atomic<plat::devio::Handle> m_hDevice{0};
  std::wstring m_friendlyName;
  plat::devio::NotifyHandle m_hDeviceNotify = 0;
  std::wstring m_interfacePath;
};
