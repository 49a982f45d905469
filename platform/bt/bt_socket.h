// RFCOMM stream sockets of the Bluetooth address family, over the simulated
// air: start-up of the socket library, socket, bind to a
// server channel, listen, accept, connect to (address, channel) or to a
// service class found by SDP, send, receive, shutdown, close, the bound
// address; raw SDP record registration on the local radio.
//
// Calls that fail return kSocketError (or kInvalidSocket) and leave a WSA
// error number of win_errors.h in the calling thread's LastError(). Socket
// handles are never reused, so a handle that was closed stays invalid
// (WSAENOTSOCK) and a second close is noticed (InvalidCloses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bt/bt.h"
#include "platform/os/win_errors.h"

namespace plat::bt_socket {

using Socket = uint64_t;
inline constexpr Socket kInvalidSocket = ~0ULL;
inline constexpr int kSocketError = -1;

inline constexpr int kAfBth = 32;
inline constexpr int kSockStream = 1;
inline constexpr int kBthProtoRfcomm = 3;
// Bind to any free server channel.
inline constexpr uint32_t kAnyPort = 0xFFFFFFFF;

// Shutdown directions.
inline constexpr int kShutdownReceive = 0;
inline constexpr int kShutdownSend = 1;
inline constexpr int kShutdownBoth = 2;

// WSA numbers that win_errors.h does not carry.
inline constexpr int kWsaProtoNotSupported = 10043;
inline constexpr int kWsaVersionNotSupported = 10092;
inline constexpr int kWsaNotInitialised = 10093;
inline constexpr int kWsaServiceNotFound = WSASERVICE_NOT_FOUND;

// The Bluetooth socket address (30 bytes on the wire: u16 family, u64
// address, 16-byte service class, u32 port).
struct SockAddrBth {
  uint16_t family = kAfBth;
  uint64_t address = 0;
  bt::Guid service_class;
  uint32_t port = 0;
};
inline constexpr size_t kSockAddrBthSize = 30;

struct ProtocolInfo {
  int address_family = 0;
  int socket_type = 0;
  int protocol = 0;
};

// Starts the socket library (counted); only version 2.x (0x02xx) is
// supported. 0 or a WSA error (returned, not left in LastError).
int Startup(uint16_t version);
// Undoes one Startup: 0, or kSocketError with kWsaNotInitialised.
int Cleanup();

int LastError();

Socket Open(int address_family, int type, int protocol);
// Binds to a local server channel: port 1..30, or 0 / kAnyPort for any free
// one; the address must be 0 or the local radio's.
int Bind(Socket s, const SockAddrBth& address);
int Listen(Socket s, int backlog);
// Blocks until a peer connects; the peer's address and server channel go to
// *peer (may be null). WSAEINTR when the socket is closed meanwhile.
Socket Accept(Socket s, SockAddrBth* peer);
// Connects to the port of the address, or, with port 0, to the RFCOMM
// channel that the device's SDP records give for the service class.
int Connect(Socket s, const SockAddrBth& address);
// Blocking send of all bytes: the count, the bytes sent before a failure
// (when some went out), or kSocketError.
int Send(Socket s, const void* data, int length);
// Sends what the link takes now, without waiting (a non-blocking socket's
// send): the count, 0 when nothing fits, or kSocketError.
int SendNoWait(Socket s, const void* data, int length);
// Up to `length` bytes; 0 when the peer closed the link in order.
int Receive(Socket s, void* buffer, int length);
int Shutdown(Socket s, int how);
int Close(Socket s);
// The local address of a bound or connected socket (the radio's address,
// port = server channel).
int GetSockName(Socket s, SockAddrBth* address);
// The address of the other end of a connected socket.
int GetPeerName(Socket s, SockAddrBth* address);
int GetProtocolInfo(Socket s, ProtocolInfo* info);

// Raw SDP records of the local radio (registration by the socket name
// space): register writes the new record's handle; delete takes the handle.
// 0, or kSocketError with WSAEINVAL / kWsaServiceNotFound.
int RegisterService(const uint8_t* record, size_t length, uint64_t* handle);
int DeleteService(uint64_t handle);

// ---- For tests --------------------------------------------------------------

// Sockets open now.
size_t OpenSockets();
// Closes of a handle that is not (or no longer) open.
size_t InvalidCloses();

enum class Operation { kStartup, kOpen, kBind, kConnect };
// The next `count` calls of the operation fail with `error` (0 clears).
void FailNext(Operation operation, int error, uint32_t count = 1);

}  // namespace plat::bt_socket
