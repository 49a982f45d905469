// _QevRelayDevices: the headset relay devices (_SocketDevice), one per
// interface of the hands-free audio driver that serves a headset, kept in
// a table by lower-cased interface path. The Plug and Play manager drives
// the table (its HeadsetRelay) at its start, at an arrival or a handle
// removal, around power transitions and at its stop; the headset socket
// manager's acceptor hands accepted sockets to it (its RelayDevices).
//
// m_devicesMutex is held while a device is entered, connected or erased and
// while the acceptor looks a device up and hands it its socket, so an
// accepted socket never reaches a device that is being removed. A device is
// disconnected after it has left the table, without the mutex (its readers
// never take it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/devio.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"

class _SocketDevice;

class _QevRelayDevices : public _QevPnPManager::HeadsetRelay,
                         public _QevSocketManager::RelayDevices {
 public:
  // `sockets` listens for the headsets; `pnp` traces a device's profiles.
  _QevRelayDevices(_QevSocketManager* sockets, _QevPnPManager* pnp);
  ~_QevRelayDevices() override;
  _QevRelayDevices(const _QevRelayDevices&) = delete;
  _QevRelayDevices& operator=(const _QevRelayDevices&) = delete;

  // The table the service's Plug and Play manager drives (lives until the
  // process ends).
  static _QevRelayDevices& ServiceInstance();

  uint32_t Start(plat::devio::NotificationRecipient* recipient) override;
  uint32_t Arrive(const std::wstring& path, plat::devio::NotificationRecipient* recipient) override;
  void Remove(plat::devio::Handle handle) override;
  void Suspend() override;
  void Resume(plat::devio::NotificationRecipient* recipient) override;
  void Stop() override;

  // The acceptor's hand-over: the device of the address takes the socket.
  bool HandOverSocket(uint64_t address, _QevSocketManager::Socket socket) override;

  // The relay device whose remote address is `address`, or null.
  std::shared_ptr<_SocketDevice> GetDevice(uint64_t address);
  size_t Count();

 private:
  // Enters the device of a headset interface (when absent) and connects it;
  // a device that fails is erased. The Connect result.
  uint32_t ConnectLocked(const std::wstring& path, plat::devio::NotificationRecipient* recipient);
  std::shared_ptr<_SocketDevice> FindLocked(uint64_t address);
  std::vector<std::pair<std::wstring, std::shared_ptr<_SocketDevice>>> Snapshot();

  _QevSocketManager* m_sockets;
  _QevPnPManager* m_pnp;
  std::map<std::wstring, std::shared_ptr<_SocketDevice>> m_devices;  // m_devicesMutex
  std::mutex m_devicesMutex;
};
