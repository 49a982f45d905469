// The headset socket manager: lets headsets connect to this system's
// audio-gateway side. It owns a listening RFCOMM socket on a channel the
// system chooses, advertises it on the local radio with the "Voice Gateway"
// SDP record (a Hands-Free audio gateway, HFP 1.6), accepts connections on
// its acceptor thread and hands each accepted socket to the relay device
// (_SocketDevice) of the headset's address. The record is registered again
// after every accept and whenever a relay device closes or replaces its
// socket, as long as the listener is there.
//
// Threads: the acceptor (ListenForConnectionsInternal), started by
// ListenForConnections and joined by Shutdown. Its first bind waits 5,000 ms
// on the manager's shutdown event, so a Shutdown meanwhile ends it without
// binding; Shutdown closes the listening socket, which ends a blocking
// accept. The listening socket is taken with an atomic exchange: whoever
// takes it closes it, once.
//
// AdvertiseSupportForService runs on the acceptor, on the relay devices'
// readers and on the Plug and Play manager's threads: m_recordMutex keeps
// the record handle and its deletion and registration in one piece.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/bt/bt_socket.h"
#include "platform/os/sync.h"

class _QevSocketManager {
 public:
  using Socket = plat::bt_socket::Socket;

  // Who keeps the relay devices (the Plug and Play manager).
  class RelayDevices {
   public:
    virtual ~RelayDevices() = default;
    // Hands an accepted socket to the relay device of the address, which
    // then owns it. False when there is none (the socket stays the caller's).
    virtual bool HandOverSocket(uint64_t address, Socket socket) = 0;
  };

  static constexpr size_t kRecordSize = 88;
  // Offset of the RFCOMM server channel in the record.
  static constexpr size_t kChannelOffset = 37;
  static constexpr uint32_t kInvalidState = 5023;
  // Bind tries, and the wait before each.
  static constexpr int kBindTries = 3;
  static constexpr uint32_t kBindWaitMs = 5000;

  _QevSocketManager() = default;
  // Shutdown.
  ~_QevSocketManager();
  _QevSocketManager(const _QevSocketManager&) = delete;
  _QevSocketManager& operator=(const _QevSocketManager&) = delete;

  // Starts the socket library. 0 or an HRESULT (0x80070057 without devices).
  uint32_t Initialize(RelayDevices* devices);
  // Starts the acceptor. 0 or an HRESULT.
  uint32_t ListenForConnections();
  // Registers the record with the bound channel, deleting the one held
  // first: 0, or -1 when the registration failed. While no listening socket
  // is there, only the deletion is done.
  int32_t AdvertiseSupportForService();
  // Deletes the record, closes the listening socket, stops the socket
  // library and joins the acceptor.
  void Shutdown();

  // The "Voice Gateway" record with the channel patched in.
  static std::array<uint8_t, kRecordSize> VoiceGatewayRecord(uint8_t channel);
  // The handle of the registered record, 0 when none (tests).
  uint64_t RecordHandle();

  // The manager of the service's hands-free side (created on first use,
  // lives until the process ends).
  static _QevSocketManager& ServiceInstance();

 private:
  uint32_t ListenForConnectionsInternal();
  // Step 3 of the acceptor: true once bound.
  bool Bind(Socket socket, uint32_t* result);
  // Steps 7 and 8 of the acceptor: accepts until the listening socket ends.
  uint32_t AcceptLoop(Socket listening);
  void DeleteRecordLocked();

  std::atomic<bool> m_started{false};
  std::atomic<Socket> m_listenSocket{0};
  std::atomic<uint8_t> m_channel{0};  // the bound channel
  std::atomic<RelayDevices*> m_devices{nullptr};
  std::thread m_acceptor;
  plat::Event m_acceptorDone{plat::Event::ResetMode::Manual, false};
  plat::Event m_shutdownEvent{plat::Event::ResetMode::Manual, false};
  std::mutex m_recordMutex;
  uint64_t m_recordHandle = 0;  // m_recordMutex
  std::mutex m_lifeMutex;       // Initialize, ListenForConnections, Shutdown
};
