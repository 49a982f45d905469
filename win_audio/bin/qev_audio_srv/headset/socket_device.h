// The headset relay device. When this system is the audio gateway for a
// headset, the hands-free audio driver answers the headset's AT commands
// itself but has no RFCOMM link of its own: a _SocketDevice carries it. One
// exists for every interface of the driver that serves a headset; it opens
// the driver's device and relays, in 160-byte HfpRelayIndication messages
// through the driver's private device controls, between an RFCOMM socket to
// the headset and the driver's audio-gateway responder. The socket comes
// from an outgoing connection that the driver asks for (type 1) or from an
// incoming one that the headset socket manager accepted (SetSocket).
//
// Threads, each started and joined by this object:
//  - the device reader (XferFromDeviceToSocket), started by Connect in the
//    audio-gateway role. It keeps four IOCTL_HFP_READ_MESSAGE reads parked,
//    acts on the driver's messages and runs the outgoing connection
//    attempts (at most ten, 5,000 ms apart, waiting on the shutdown event).
//    It ends when Disconnect cancels its reads and sets the shutdown event,
//    or on a message it cannot take. Joined by Disconnect, or by a Connect
//    that reopens a device whose reader has ended.
//  - the socket reader (XferFromSocketToDevice), one per headset link. It
//    receives AT text and writes every command (up to and including its
//    CR) to the driver as one type 5 message; a command that is still
//    incomplete waits for the rest. It ends when its socket is closed or
//    fails. A new link is installed only after the previous link's reader
//    has been joined, so a reader only ever touches its own socket.
//
// Locks: m_installMutex serialises the installation of a new link (close the
// old socket, join its reader, store the new one, start its reader);
// m_linkMutex guards m_socket and m_connected; m_addressMutex guards the
// address query (Device has no lock of its own). Order: m_installMutex
// before m_linkMutex. The readers never take m_installMutex, so joining
// them under it cannot deadlock. Connect and Disconnect run on the Plug and
// Play manager's threads, one at a time per device.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/bt/bt_socket.h"
#include "platform/os/devio.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/device.h"

class _QevSocketManager;

class _SocketDevice : public Device {
 public:
  using Socket = plat::bt_socket::Socket;

  // Errors returned as plain numbers.
  static constexpr uint32_t kInvalidState = 5023;
  static constexpr uint32_t kInvalidParameter = 87;
  static constexpr uint32_t kInvalidData = 13;
  // Outgoing connection attempts, and the wait after each failed one.
  static constexpr int kConnectAttempts = 10;
  static constexpr uint32_t kConnectRetryMs = 5000;
  // A write the driver refuses with 234 (its relay slots are full) is tried
  // again up to this many times, this far apart.
  static constexpr int kFullSlotRetries = 5;
  static constexpr uint32_t kFullSlotRetryMs = 20;
  // Parked reads of the device reader.
  static constexpr int kReadSlots = 4;

  _SocketDevice() = default;
  // Disconnect.
  ~_SocketDevice() override;
  _SocketDevice(const _SocketDevice&) = delete;
  _SocketDevice& operator=(const _SocketDevice&) = delete;

  // Opens the driver's device, registers its handle notification with the
  // recipient, reads the role and, in the audio-gateway role, starts the
  // device reader. 0 or an HRESULT. A device that is open with its reader
  // running is left as it is (0).
  uint32_t Connect(const std::wstring& path, plat::devio::NotificationRecipient* recipient,
                   _QevSocketManager* manager);
  // Ends the link and both readers, tells the driver 8 and closes the device.
  void Disconnect();
  // Hands an accepted socket to the device, which owns it from then on: 0;
  // 1 for none or an invalid socket (not taken); 5023 when the socket
  // reader did not start (the socket is closed).
  uint32_t SetSocket(Socket socket);

  // The headset's address from the driver (0 when it cannot be read).
  uint64_t RemoteAddress();
  // Non-zero while the headset link is up.
  Socket CurrentSocket() const;
  uint32_t Role() const { return m_role.load(); }

 private:
  uint32_t QueryDeviceRole();
  uint32_t InitRxFromDevice();
  uint32_t InitRxFromSocket(Socket socket);
  uint32_t OpenBthSocket(Socket* socket);
  uint32_t CloseBthSocket();
  uint32_t ConnectToSocket(const uint64_t* address);
  uint32_t InstallSocket(Socket socket, bool replace);
  uint32_t SendCurrentStateToDevice(uint32_t indType);
  // A reader's state report: false (traced as the reader's exit) when it
  // failed, with *result its HRESULT.
  bool ReportState(uint32_t indType, const char* fn, uint32_t* result);
  void UnregisterNotification(const char* fn);
  // One message to the driver; retries a full driver (234) as above.
  // 0 or the Win32 error.
  uint32_t WriteRelayMessage(uint32_t indType, const uint8_t* text, uint32_t length);
  uint32_t WaitForSocketThreadToEnd();
  uint32_t XferFromDeviceToSocket();
  uint32_t XferFromSocketToDevice(Socket socket);
  // The device reader's handling of one message; false ends the reader
  // with *result.
  bool OnDriverMessage(const uint8_t* message, uint32_t* result);
  void SendToHeadset(const uint8_t* text, uint32_t length);
  // The socket reader's handling of received bytes; false ends the reader.
  bool RelayCommands(std::string& pending, bool& discarding, uint32_t* result);
  void CloseDeviceHandle();

  std::atomic<uint32_t> m_role{0};
  mutable std::mutex m_linkMutex;
  Socket m_socket = 0;       // m_linkMutex; 0: no link
  bool m_connected = false;  // m_linkMutex
  std::mutex m_installMutex;
  std::mutex m_addressMutex;
  plat::Event m_shutdownEvent{plat::Event::ResetMode::Manual, false};
  plat::Event m_rxFromDeviceDone{plat::Event::ResetMode::Manual, false};
  plat::Event m_rxFromSocketDone{plat::Event::ResetMode::Manual, false};
  std::thread m_deviceReader;
  std::thread m_socketReader;  // m_installMutex (and Disconnect)
  std::atomic<_QevSocketManager*> m_socketManager{nullptr};
};
