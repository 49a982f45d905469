// Message-mode named pipes "\\.\pipe\NAME".
//
// Each pipe name is a Unix-domain SOCK_SEQPACKET socket at
// RuntimeDirectory()/pipe/NAME, so message boundaries are kept: one Write is
// one message, one Read takes one message. The pipe directory is 0700, or
// 0750 when a group is allowed; it must belong to the server's user.
//
// Results are Win32 error numbers (win_errors.h):
//   ERROR_SUCCESS            done
//   ERROR_MORE_DATA          a message longer than the read buffer: the buffer
//                            holds its first bytes, the rest is discarded
//   ERROR_BROKEN_PIPE        the other end closed or shut down
//   ERROR_OPERATION_ABORTED  this end was shut down (Shutdown) or the
//                            listener was cancelled
//   WAIT_TIMEOUT             an accept found no client in time
//   ERROR_FILE_NOT_FOUND     no server listens on the name
//   ERROR_PIPE_BUSY          the server's connection backlog is full
//   ERROR_ACCESS_DENIED      the socket or its directory may not be used
//   ERROR_ALREADY_EXISTS     another live server listens on the name
//   ERROR_INVALID_PARAMETER  a bad name or argument
//   ERROR_FILENAME_EXCED_RANGE  the runtime directory's path is too long for
//                            the name's socket (a local socket's path holds
//                            at most 107 bytes)
//   ERROR_INVALID_DATA       a pairing message that is not a token
//
// Pairing: a client that uses two pipes as one connection (one per
// direction) proves that its second connection belongs with its first by a
// token. The server sends a fresh token as the first message on the first
// connection (IssuePairingToken); the client presents it as the first
// message on the second (PresentPairingToken); the server pairs the two only
// when the tokens are equal (SamePairingToken), and forgets a token once it
// has paired. Tokens come from the operating system's random source, so
// another local program cannot guess one; they are compared in constant
// time. These messages travel below whatever the pipes carry after them.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/unique_fd.h"
#include "platform/os/win_errors.h"

namespace plat::pipe {

// Credentials of the process at the other end, taken when the connection was
// made (the listener's process for a client, the connecting process for a
// server).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // When that process started (plat::process), read as the connection is
  // taken: with the pid it tells the process apart from a later one given
  // the same id. 0 when the process had gone by then.
  uint64_t start = 0;

  process::Identity Process() const { return {pid, start}; }
};

// The sockets' root: QEV_RUNTIME_DIR, else $XDG_RUNTIME_DIR/qev, else
// /tmp/qev-UID.
std::string RuntimeDirectory();

// The socket path of a pipe name. "\\.\pipe\NAME" and "NAME" give the same
// path; empty for a name that is empty, holds '/' or '\' after the prefix,
// is "." or "..", or does not fit a socket address.
std::string SocketPath(std::string_view pipe_name);

// A Unix-domain socket address for `path`; false when the path is empty or
// too long for one.
bool FillAddress(const std::string& path, sockaddr_un* addr);

// The credentials of the process at the other end of a connected Unix-domain
// socket, as taken when the connection was made (its start as it is read
// now); false when they cannot be read.
bool PeerCredentialsOf(int fd, PeerCredentials* peer);

// True for a peer the server may serve: the server's own user, root, or (when
// given) a member of the allowed group.
bool IsPermittedPeer(const PeerCredentials& peer, std::optional<gid_t> allowed_group);

// One connected end of a pipe. Read, Write and Shutdown may run on different
// threads at once; destroying the end (which closes it) must wait until no
// other thread uses it.
class PipeEnd {
 public:
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Reads one message into buffer. bytes_read gets the bytes stored (the
  // capacity for ERROR_MORE_DATA, 0 on failure).
  uint32_t Read(void* buffer, uint32_t capacity, uint32_t* bytes_read);

  // Waits up to timeout_ms until a Read would not block (a message is
  // waiting, or the other end has gone): ERROR_SUCCESS or WAIT_TIMEOUT.
  uint32_t WaitReadable(uint32_t timeout_ms);

  // True once the other end has closed or shut down (without reading).
  bool PeerGone();

  // Writes length bytes as one message (length 0 is refused). A peer that
  // does not read makes this block once the socket's buffer is full, until
  // the peer reads, goes away, or this end is shut down.
  uint32_t Write(const void* data, uint32_t length, uint32_t* bytes_written);

  // As Write, but never blocks: when the socket cannot take the whole
  // message now, nothing is written and the result is ERROR_SUCCESS with
  // bytes_written 0 (as a non-blocking message pipe reports it).
  uint32_t WriteNoWait(const void* data, uint32_t length, uint32_t* bytes_written);

  // Ends both directions: a Read or Write blocked on another thread returns
  // ERROR_OPERATION_ABORTED, the peer sees ERROR_BROKEN_PIPE.
  void Shutdown();

  const PeerCredentials& Peer() const { return peer_; }

 private:
  friend struct PipeAccess;
  PipeEnd(UniqueFd fd, PeerCredentials peer) : fd_(std::move(fd)), peer_(peer) {}

  const UniqueFd fd_;
  const PeerCredentials peer_;
  std::atomic<bool> shut_down_{false};
};

struct ListenOptions {
  // A group whose members may connect besides the owner (and root); the
  // pipe directory is then 0750 and belongs to that group.
  std::optional<gid_t> allowed_group;
  int backlog = 128;
};

// The server side of one pipe name: a bound, listening socket. Clients that
// connect wait in its backlog until accepted.
class PipeListener {
 public:
  // Creates the pipe directory (and the runtime directory) when missing,
  // checks that it belongs to this user, removes a stale socket of a server
  // that is gone, and listens.
  static uint32_t Create(std::string_view pipe_name, const ListenOptions& options,
                         std::unique_ptr<PipeListener>* listener);
  // The checks of Create without binding: ERROR_SUCCESS when a listener
  // could be created on the name now (the directories are made as Create
  // makes them), else the error Create would give.
  static uint32_t CheckCanListen(std::string_view pipe_name, const ListenOptions& options);
  ~PipeListener();  // stops listening and removes the socket file
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits up to timeout_ms (INFINITE: no bound) for one client.
  uint32_t Accept(std::unique_ptr<PipeEnd>* end, uint32_t timeout_ms = INFINITE);
  // Takes a client that waits now, without waiting and without looking
  // whether the listener was cancelled (for a caller that takes what waits
  // after its own wait): WAIT_TIMEOUT when none waits.
  uint32_t AcceptNow(std::unique_ptr<PipeEnd>* end);

  // Ends a waiting Accept on any thread with ERROR_OPERATION_ABORTED; every
  // later Accept returns that at once.
  void Cancel();
  bool IsCancelled() const;

  const std::string& Path() const { return path_; }

 private:
  friend struct PipeAccess;
  PipeListener(UniqueFd fd, UniqueFd cancel_fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)),
        cancel_fd_(std::move(cancel_fd)),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino) {}

  const UniqueFd fd_;
  const UniqueFd cancel_fd_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
};

// Waits up to timeout_ms for a client on any of the listeners and accepts
// it; when several have clients waiting, the lowest index is served first.
// index gets the listener's position. Cancelling any of them ends the wait
// with ERROR_OPERATION_ABORTED.
uint32_t AcceptAny(const std::vector<PipeListener*>& listeners, uint32_t timeout_ms, size_t* index,
                   std::unique_ptr<PipeEnd>* end);

// Waits up to timeout_ms until a client waits on one of the listeners or
// one of the ends is readable (a message waits, or its peer has gone):
// ERROR_SUCCESS, WAIT_TIMEOUT, or ERROR_OPERATION_ABORTED when a listener
// was cancelled.
uint32_t WaitAny(const std::vector<PipeListener*>& listeners, const std::vector<PipeEnd*>& ends,
                 uint32_t timeout_ms);
// As WaitAny, but a waiting client wakes it only on the listeners whose
// `accepting` entry is true (the others' clients wait in their backlog); a
// cancelled listener ends it whichever it is.
uint32_t WaitAnyOf(const std::vector<PipeListener*>& listeners, const std::vector<bool>& accepting,
                   const std::vector<PipeEnd*>& ends, uint32_t timeout_ms);

// Connects to the server of a pipe name.
uint32_t Connect(std::string_view pipe_name, std::unique_ptr<PipeEnd>* end);

// ---- Pairing (see top) -----------------------------------------------------

inline constexpr size_t kPairingTokenBytes = 16;
using PairingToken = std::array<uint8_t, kPairingTokenBytes>;

// Server: makes a fresh token and sends it on the first connection.
uint32_t IssuePairingToken(PipeEnd& first, PairingToken* token);
// Client: waits up to timeout_ms for the token on the first connection
// (WAIT_TIMEOUT when none came).
uint32_t ReceivePairingToken(PipeEnd& first, uint32_t timeout_ms, PairingToken* token);
// Client: presents the token as the first message on the second connection.
uint32_t PresentPairingToken(PipeEnd& second, const PairingToken& token);
// Server: takes the token a second connection presented, without waiting:
// WAIT_TIMEOUT when nothing has come yet, ERROR_INVALID_DATA for a message
// that is not a token, ERROR_BROKEN_PIPE when the client left.
uint32_t TakePresentedToken(PipeEnd& second, PairingToken* token);
// Equality in time independent of where the tokens differ.
bool SamePairingToken(const PairingToken& a, const PairingToken& b);

// Client: connects `first`, takes its token within timeout_ms, connects
// `second` and presents the token.
uint32_t ConnectPair(std::string_view first_name, std::string_view second_name, uint32_t timeout_ms,
                     std::unique_ptr<PipeEnd>* first, std::unique_ptr<PipeEnd>* second);
// Server with one client at a time: accepts on `first` (waiting until a
// client comes or the listener is cancelled), issues a token, then accepts
// on `second` and takes the token, each within timeout_ms. A second
// connection with a wrong or missing token is closed and the whole pair
// refused with ERROR_ACCESS_DENIED.
uint32_t AcceptPair(PipeListener& first_listener, PipeListener& second_listener,
                    uint32_t timeout_ms, std::unique_ptr<PipeEnd>* first,
                    std::unique_ptr<PipeEnd>* second);

}  // namespace plat::pipe
