// Inside devio: the other processes' road to the devices of the process that
// serves them (devio::ServeToOtherProcesses). One Unix-domain SOCK_SEQPACKET
// connection carries one open handle: the open, then one synchronous device
// control at a time; closing the connection closes the handle.
//
// Frames, little-endian, each one message:
//   open     u32 1, u32 access, u32 share, u32 path units, path (UTF-16LE)
//   control  u32 2, u32 code, u32 output length, u32 input length, input,
//            then for a code of method neither the output buffer's bytes
//   answer   u32 Win32 result, u32 byte count, the output's first bytes
// An open is answered once. A refused open is answered with its refusal
// (ERROR_ACCESS_DENIED for a process of another user, ERROR_BUSY when its
// process holds as many connections as one process may, or every
// connection is in use), and then the connection closes.
//
// The calling side opens only on a serving process it trusts
// (server_trust.h: root, its own user, or for a caller that really is root
// the user whose runtime directory it named), and gives an open up when the
// serving process takes no connection or answers nothing within
// kOpenAnswerWaitMs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/pipe.h"

namespace plat::devio::remote {

inline constexpr uint32_t kOpOpen = 1;
inline constexpr uint32_t kOpControl = 2;
inline constexpr size_t kOpenHeaderBytes = 16;
inline constexpr size_t kControlHeaderBytes = 16;
inline constexpr size_t kAnswerHeaderBytes = 8;
// The longest path an open carries, in UTF-16 units.
inline constexpr uint32_t kMaxPathUnits = 1024;
// The most bytes a control carries each way.
inline constexpr uint32_t kMaxDataBytes = 64 * 1024;
// The largest frame either side takes.
inline constexpr size_t kMaxFrameBytes = kControlHeaderBytes + 2 * size_t{kMaxDataBytes};
// Handles served at once, and to one process (the connecting process as
// its credentials name it, told apart from a later process given the same
// id): a connection beyond either is refused as busy, so one process
// holding idle connections never shuts the others out. A connection whose
// process has gone (a child's, kept by its parent) counts to no process,
// and with every connection in use a running process's open takes the
// place of the oldest such.
inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kMaxConnectionsPerProcess = 16;
// Refused connections waiting for their open, to be answered: beyond them
// the oldest is closed unanswered (only a flood of connections gets there).
inline constexpr size_t kMaxRefusing = 32;

// How long an open waits for the serving process to take its connection,
// and then for the answer (scaled for tests).
inline constexpr uint32_t kOpenAnswerWaitMs = 5000;

// The socket of the serving process: RuntimeDirectory()/dev/devio, in the
// runtime directory's folder kSocketFolder.
inline constexpr char kSocketFolder[] = "dev";
std::string SocketPath();

// The open frame of `path` (empty when the path is longer than
// kMaxPathUnits).
std::vector<uint8_t> OpenFrame(const std::wstring& path, uint32_t access, uint32_t share);

// True in the process that serves: its own namespace is the system's, so it
// never looks for a device elsewhere.
bool Serving();

// One handle opened in the serving process.
class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects and opens `path` there: 0 and the link, or the Win32 error
  // (ERROR_FILE_NOT_FOUND when nothing serves or the path is not there,
  // ERROR_ACCESS_DENIED when the serving process is not trusted or refuses
  // this one, ERROR_TIMEOUT when it did not answer in time).
  static uint32_t Open(const std::wstring& path, uint32_t access, uint32_t share,
                       std::shared_ptr<Link>* link);
  // One synchronous device control, as devio reports it.
  uint32_t Control(uint32_t code, const void* in, uint32_t in_length, void* out,
                   uint32_t out_length, uint32_t* bytes);
  // Ends the connection (the serving side closes its handle); a control
  // waiting on another thread returns ERROR_OPERATION_ABORTED.
  void Close();

 private:
  explicit Link(int fd);
  struct State;
  std::unique_ptr<State> state_;
};

// Tests: replaces the credentials check of the serving side (null puts the
// ordinary one back).
void SetPeerCheckForTesting(bool (*check)(const pipe::PeerCredentials&));

}  // namespace plat::devio::remote
