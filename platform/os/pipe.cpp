/*
 * Carries named pipes over Unix domain sockets and reports failures as Windows-style error codes.
 * A pipe name maps to a socket file under the runtime directory. Create prepares the directories,
 * binds and listens; Accept and AcceptAny poll listening sockets together with cancel eventfds and
 * wrap a connection, with its peer's credentials, in a PipeEnd. Connect is the client's half.
 * SOCK_SEQPACKET keeps message borders, which Read and the token exchange rely on. ConnectPair and
 * AcceptPair tie two pipes to one client by sending a random token down the first and expecting it
 * back on the second.
 */
#include "platform/os/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/os/debug_output.h"
#include "platform/os/paths.h"

namespace plat::pipe {

// Lets the free functions here build ends and listeners and reach their descriptors. Ownership of
// the descriptors passed in moves to the new object.
struct PipeAccess {
  static std::unique_ptr<PipeEnd> MakeEnd(UniqueFd fd, PeerCredentials peer) {
    return std::unique_ptr<PipeEnd>(new PipeEnd(std::move(fd), peer));
  }
  static std::unique_ptr<PipeListener> MakeListener(UniqueFd fd, UniqueFd cancel_fd,
                                                    std::string path, dev_t dev, ino_t ino) {
    return std::unique_ptr<PipeListener>(
        new PipeListener(std::move(fd), std::move(cancel_fd), std::move(path), dev, ino));
  }
  static int Fd(const PipeListener& l) { return l.fd_.get(); }
  static int Fd(const PipeEnd& e) { return e.fd_.get(); }
  static int CancelFd(const PipeListener& l) { return l.cancel_fd_.get(); }
};

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// A missing socket file (ENOENT) and a file with no server behind it (ECONNREFUSED) both read as
// "no such pipe". EAGAIN becomes ERROR_PIPE_BUSY because a non-blocking connect reports a full
// backlog that way. Values not listed end as ERROR_GEN_FAILURE.
uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EAGAIN: return ERROR_PIPE_BUSY;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return ERROR_BROKEN_PIPE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL:
    case EMSGSIZE:
    case ENAMETOOLONG: return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EADDRINUSE: return ERROR_ALREADY_EXISTS;
    default: return ERROR_GEN_FAILURE;
  }
}

// The pipe directory must be a real directory of this user with exactly the
// mode (and group) that the options ask for.
uint32_t PreparePipeDirectory(const std::string& dir, const ListenOptions& options) {
  // An existing entry is no failure yet; the lstat checks that follow decide whether it will do,
  // and a link fails them because it is not a directory itself.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  mode_t wanted = options.allowed_group ? 0750 : 0700;
  // The group is changed before the mode is widened: with 0750 set first, the folder's former
  // group could enter for a moment. An owner of -1 leaves the owner as it is.
  if (options.allowed_group && st.st_gid != *options.allowed_group) {
    if (chown(dir.c_str(), static_cast<uid_t>(-1), *options.allowed_group) != 0) {
      return ERROR_ACCESS_DENIED;
    }
  }
  if ((st.st_mode & 07777) != wanted && chmod(dir.c_str(), wanted) != 0) {
    return ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// True when a server answers on the socket at path.
bool SocketIsLive(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return false;
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  int rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // EAGAIN means the backlog is full, so a server is there even though this connection was not
  // queued. The socket is non-blocking so that the probe does not wait in that case.
  return rc == 0 || errno == EAGAIN;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A poll() timeout counted down from `timeout_ms`; INFINITE never ends.
class PollDeadline {
 public:
  // The end is fixed once, on the steady clock, so a loop that polls again waits only for the
  // rest: a 1000 ms wait interrupted after 300 ms goes on for about 700. Build it before the loop,
  // not inside.
  explicit PollDeadline(uint32_t timeout_ms)
      : infinite_(timeout_ms == INFINITE), deadline_(infinite_ ? 0 : NowMs() + timeout_ms) {}

  // The milliseconds left for poll(): -1 to wait for ever, 0 once past.
  int LeftMs() const {
    if (infinite_) return -1;
    const int64_t left = deadline_ - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  bool infinite_;
  int64_t deadline_;
};

// After a failed step of Listen: closes the bound socket, removes its file
// and returns errno as an error code.
uint32_t CloseAndUnlink(UniqueFd* fd, const std::string& path) {
  // errno is translated first, because closing and unlinking may overwrite it.
  const uint32_t rc = ErrorFromErrno(errno);
  fd->Reset();
  unlink(path.c_str());
  return rc;
}

// Looks without waiting and without consuming anything, so a cancel eventfd stays signalled after
// the look.
bool FdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The length must be strictly below the size of sun_path, so that a zero from the memset still
  // ends the path. With Linux's 108 bytes the longest path is 107.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

std::string RuntimeDirectory() { return paths::RuntimeDir(); }

namespace {

// The socket file a pipe name maps to, whatever its length; empty for a name
// that is no single file name.
std::string PathOfName(std::string_view pipe_name) {
  std::string_view name = pipe_name;
  // The prefix is optional: "\\.\pipe\demo" and "demo" both map to "pipe/demo" under the runtime
  // directory. What remains must be one plain file name, so the result stays directly inside the
  // pipe folder; an embedded NUL would cut the path short in system calls.
  if (name.substr(0, kPipePrefix.size()) == kPipePrefix) name.remove_prefix(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  return RuntimeDirectory() + "/pipe/" + std::string(name);
}

// Why a pipe name has no socket path: a bad name, or a runtime directory
// whose path leaves no room for it in a local socket's address.
uint32_t NoPathError(std::string_view pipe_name) {
  // SocketPath gives the same empty string for both causes; looking at the unlimited path again
  // tells them apart.
  return PathOfName(pipe_name).empty() ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace

std::string SocketPath(std::string_view pipe_name) {
  std::string path = PathOfName(pipe_name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

bool PeerCredentialsOf(int fd, PeerCredentials* peer) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel records these values when the connection is made, so they describe the process that
  // connected or listened, not whoever holds the socket now. On failure *peer is left untouched.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return false;
  }
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->start = process::IdentityOf(cred.pid).start;
  return true;
}

// This user and root pass even when no group is given. For others the group recorded with the
// connection is tried first, and the user database is asked only if that does not match. A failed
// lookup means no.
bool IsPermittedPeer(const PeerCredentials& peer, std::optional<gid_t> allowed_group) {
  if (peer.uid == geteuid() || peer.uid == 0) return true;
  if (!allowed_group) return false;
  if (peer.gid == *allowed_group) return true;
  // Supplementary membership of the peer's user.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for "no fixed limit"; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return false;
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist fails and puts the needed number in count. A user in
  // 70 groups fails the first call with 64, and the second has room for 70. If that fails as well,
  // the peer is refused.
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  // Cuts off the unused entries. They are zero and would otherwise match an allowed group of 0.
  groups.resize(static_cast<size_t>(count));
  for (gid_t g : groups) {
    if (g == *allowed_group) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// PipeEnd

PipeEnd::~PipeEnd() = default;

// Takes one message per call and blocks until one comes, the peer closes or Shutdown is called.
// *bytes_read is also set with ERROR_MORE_DATA, when the buffer holds the start of the message.
uint32_t PipeEnd::Read(void* buffer, uint32_t capacity, uint32_t* bytes_read) {
  if (bytes_read == nullptr || (buffer == nullptr && capacity != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  *bytes_read = 0;
  if (shut_down_.load()) return ERROR_OPERATION_ABORTED;
  iovec iov{buffer, capacity};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t r;
  do {
    r = recvmsg(fd_.get(), &msg, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Shutdown may have ended the wait, so the flag is read again: our own shutdown reads as
    // aborted, not as a fault of the connection.
    return shut_down_.load() ? ERROR_OPERATION_ABORTED : ErrorFromErrno(errno);
  }
  // The part that did not fit is discarded by the kernel; the next Read gets the next message.
  // This comes before the zero test because a capacity of 0 with a message waiting also gives r ==
  // 0.
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    *bytes_read = static_cast<uint32_t>(r);
    return ERROR_MORE_DATA;
  }
  // Zero bytes mark the end of the connection. Write refuses empty messages, so it cannot send one
  // that looks like a close.
  if (r == 0) return shut_down_.load() ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE;
  *bytes_read = static_cast<uint32_t>(r);
  return ERROR_SUCCESS;
}

// Success means that Read will not wait, not that data is there: a peer that hung up also ends the
// wait, and the next Read reports it.
uint32_t PipeEnd::WaitReadable(uint32_t timeout_ms) {
  const PollDeadline deadline(timeout_ms);
  for (;;) {
    const int wait_ms = deadline.LeftMs();
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrorFromErrno(errno);
    return r == 0 ? WAIT_TIMEOUT : ERROR_SUCCESS;
  }
}

// POLLHUP and POLLERR are reported without being asked for. Messages sent before the peer closed
// may still be unread when this returns true.
bool PipeEnd::PeerGone() {
  pollfd p{fd_.get(), POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

uint32_t PipeEnd::Write(const void* data, uint32_t length, uint32_t* bytes_written) {
  if (bytes_written != nullptr) *bytes_written = 0;
  if (data == nullptr || length == 0) return ERROR_INVALID_PARAMETER;
  if (shut_down_.load()) return ERROR_OPERATION_ABORTED;
  ssize_t r;
  do {
    // MSG_NOSIGNAL makes a closed peer an EPIPE result, returned as ERROR_BROKEN_PIPE, where
    // SIGPIPE would by default end the process.
    r = send(fd_.get(), data, length, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return shut_down_.load() ? ERROR_OPERATION_ABORTED : ErrorFromErrno(errno);
  if (bytes_written != nullptr) *bytes_written = static_cast<uint32_t>(r);
  return ERROR_SUCCESS;
}

uint32_t PipeEnd::WriteNoWait(const void* data, uint32_t length, uint32_t* bytes_written) {
  if (bytes_written != nullptr) *bytes_written = 0;
  if (data == nullptr || length == 0) return ERROR_INVALID_PARAMETER;
  if (shut_down_.load()) return ERROR_OPERATION_ABORTED;
  ssize_t r;
  do {
    r = send(fd_.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  // A full socket buffer counts as success with 0 bytes written. Callers that need to know whether
  // the message went must pass bytes_written and look at it.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ERROR_SUCCESS;
  if (r < 0) return shut_down_.load() ? ERROR_OPERATION_ABORTED : ErrorFromErrno(errno);
  if (bytes_written != nullptr) *bytes_written = static_cast<uint32_t>(r);
  return ERROR_SUCCESS;
}

void PipeEnd::Shutdown() {
  // The flag is set before the socket is shut down, so a Read or Write woken by the shutdown
  // already sees it and returns ERROR_OPERATION_ABORTED.
  shut_down_.store(true);
  shutdown(fd_.get(), SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// PipeListener

namespace {

// Everything a listener needs before it binds: a name that fits a socket
// address, the runtime and pipe directories as they must be, and nothing at
// the socket path but a socket of a server that is gone (removed here when
// `remove_stale`).
uint32_t PrepareListenPath(std::string_view pipe_name, const ListenOptions& options,
                           bool remove_stale, std::string* path_out) {
  std::string path = SocketPath(pipe_name);
  sockaddr_un addr;
  // A bad or overlong name gives an empty path, which FillAddress refuses, so such a name fails
  // before anything on disk is touched.
  if (!FillAddress(path, &addr)) return NoPathError(pipe_name);

  std::string runtime;
  int err = paths::EnsureRuntimeDir(&runtime);
  if (err != 0) return ErrorFromErrno(err);
  // This has to follow EnsureRuntimeDir, which puts the mode back to 0700 on each call.
  if (options.allowed_group) {
    // Members of the group may pass through the runtime directory (search
    // only) to reach the pipe directory.
    if (chown(runtime.c_str(), static_cast<uid_t>(-1), *options.allowed_group) != 0 ||
        chmod(runtime.c_str(), 0710) != 0) {
      return ERROR_ACCESS_DENIED;
    }
  }
  std::string dir = path.substr(0, path.rfind('/'));
  uint32_t rc = PreparePipeDirectory(dir, options);
  if (rc != ERROR_SUCCESS) return rc;

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // Something other than a socket is left alone and refused; only a socket that no server
    // answers on may be unlinked below.
    if (!S_ISSOCK(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (SocketIsLive(path)) return ERROR_ALREADY_EXISTS;
    if (remove_stale) unlink(path.c_str());  // left behind by a server that is gone
  }
  *path_out = std::move(path);
  return ERROR_SUCCESS;
}

}  // namespace

// Runs the same preparation as Create, so it does create and adjust the directories; it leaves a
// stale socket file in place and binds nothing. The answer can change before Create is called.
uint32_t PipeListener::CheckCanListen(std::string_view pipe_name, const ListenOptions& options) {
  std::string path;
  return PrepareListenPath(pipe_name, options, false, &path);
}

uint32_t PipeListener::Create(std::string_view pipe_name, const ListenOptions& options,
                              std::unique_ptr<PipeListener>* listener) {
  if (listener == nullptr) return ERROR_INVALID_PARAMETER;
  listener->reset();
  std::string path;
  const uint32_t rc = PrepareListenPath(pipe_name, options, true, &path);
  if (rc != ERROR_SUCCESS) return rc;
  sockaddr_un addr;
  FillAddress(path, &addr);
  struct stat st {};

  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return ErrorFromErrno(errno);
  // Nothing is unlinked when bind fails: the file at the path may belong to another server that
  // bound it after the check above.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return ErrorFromErrno(errno);
  }
  mode_t mode = options.allowed_group ? 0660 : 0600;
  // The mode is set before listen, and a socket that does not listen yet refuses connections, so
  // no client gets in ahead of the final mode. stat then notes the device and inode by which the
  // destructor recognises this file.
  if (chmod(path.c_str(), mode) != 0 || listen(fd.get(), options.backlog) != 0 ||
      stat(path.c_str(), &st) != 0) {
    return CloseAndUnlink(&fd, path);
  }
  UniqueFd cancel_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd) return CloseAndUnlink(&fd, path);
  // Where the pipe really is: the name is the system's, the socket ours.
  debug_output::Write("pipe " + std::string(pipe_name) + " listens at " + path);
  *listener = PipeAccess::MakeListener(std::move(fd), std::move(cancel_fd), std::move(path),
                                       st.st_dev, st.st_ino);
  return ERROR_SUCCESS;
}

PipeListener::~PipeListener() {
  // The socket file is removed only while it is still the one this listener
  // bound (a later server may have replaced it).
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

uint32_t PipeListener::Accept(std::unique_ptr<PipeEnd>* end, uint32_t timeout_ms) {
  size_t index = 0;
  // A list of one, so cancelling, timeouts and the simulated shortage work just as in AcceptAny.
  return AcceptAny({this}, timeout_ms, &index, end);
}

namespace {
// One setting for the whole process, guarded by its own mutex. It is matched by socket path, so it
// can be set before the listener exists.
struct SimulatedShortage {
  std::mutex mutex;
  std::string path;      // of the listener it applies to
  uint32_t accepts = 0;  // left
};
SimulatedShortage& TheSimulatedShortage() {
  static SimulatedShortage shortage;
  return shortage;
}

// What a simulated shortage of the listener at `path` makes of an accept,
// with a client waiting or not: none is left; one is met (and taken); or
// one is left and no client waits yet, so that nothing may be accepted
// past it (a client that comes between the look and the accept waits for
// the next look, which meets the shortage).
enum class Shortage { kNone, kMet, kLeft };
// With accepts at 2, the next two looks that find a client return kMet and count down to 0, after
// which accepting goes on as usual. kLeft arises only from AcceptNow, since AcceptAny passes true
// for client_waits.
Shortage TakeSimulatedShortage(const std::string& path, bool client_waits) {
  SimulatedShortage& shortage = TheSimulatedShortage();
  std::lock_guard<std::mutex> lock(shortage.mutex);
  if (shortage.accepts == 0 || shortage.path != path) return Shortage::kNone;
  if (!client_waits) return Shortage::kLeft;
  --shortage.accepts;
  return Shortage::kMet;
}

// Accepts one connection waiting on the listening socket `fd`: WAIT_TIMEOUT
// when none waits (or the one that waited went, or its credentials could
// not be read).
uint32_t AcceptWaiting(int fd, std::unique_ptr<PipeEnd>* end) {
  // accept4 does not hand down the listener's O_NONBLOCK, so the new connection blocks, as Read
  // and Write expect.
  UniqueFd conn(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) {
    // These mean that there is no client to take after all, not that the listener failed, so
    // callers may simply look again.
    if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) return WAIT_TIMEOUT;
    return ErrorFromErrno(errno);
  }
  PeerCredentials peer;
  if (!PeerCredentialsOf(conn.get(), &peer)) return WAIT_TIMEOUT;
  *end = PipeAccess::MakeEnd(std::move(conn), peer);
  return ERROR_SUCCESS;
}

}  // namespace

// Neither waits nor looks at the cancel descriptor; a caller that cares about cancelling asks
// IsCancelled itself.
uint32_t PipeListener::AcceptNow(std::unique_ptr<PipeEnd>* end) {
  if (end == nullptr) return ERROR_INVALID_PARAMETER;
  end->reset();
  switch (TakeSimulatedShortage(path_, FdReadable(fd_.get()))) {
    case Shortage::kMet: return ErrorFromErrno(EMFILE);
    case Shortage::kLeft: return WAIT_TIMEOUT;
    case Shortage::kNone: break;
  }
  return AcceptWaiting(fd_.get(), end);
}

void PipeListener::Cancel() {
  uint64_t one = 1;
  // Polls look at the counter without reading it, so a cancel lasts: later waits on this listener
  // end at once too.
  ssize_t r = write(cancel_fd_.get(), &one, sizeof(one));
  (void)r;  // the counter only ever needs to be non-zero
}

bool PipeListener::IsCancelled() const { return FdReadable(cancel_fd_.get()); }

// Replaces an earlier setting, also one for another pipe; an accepts value of 0 turns it off.
void SimulateDescriptorShortage(std::string_view pipe_name, uint32_t accepts) {
  SimulatedShortage& shortage = TheSimulatedShortage();
  std::lock_guard<std::mutex> lock(shortage.mutex);
  shortage.path = SocketPath(pipe_name);
  shortage.accepts = accepts;
}

// Waits on several listeners and takes one connection from the first that has one. *index is
// written only on success, while *end is emptied once the arguments have passed.
uint32_t AcceptAny(const std::vector<PipeListener*>& listeners, uint32_t timeout_ms, size_t* index,
                   std::unique_ptr<PipeEnd>* end) {
  if (listeners.empty() || index == nullptr || end == nullptr) return ERROR_INVALID_PARAMETER;
  for (PipeListener* l : listeners) {
    if (l == nullptr) return ERROR_INVALID_PARAMETER;
  }
  end->reset();
  const size_t n = listeners.size();
  // Listening sockets fill the first half and cancel descriptors the second, in the same order.
  // With two listeners, fds[1] and fds[3] both belong to listeners[1].
  std::vector<pollfd> fds(2 * n);
  for (size_t i = 0; i < n; ++i) {
    fds[i] = pollfd{PipeAccess::Fd(*listeners[i]), POLLIN, 0};
    fds[n + i] = pollfd{PipeAccess::CancelFd(*listeners[i]), POLLIN, 0};
  }
  const PollDeadline deadline(timeout_ms);
  for (;;) {
    const int wait_ms = deadline.LeftMs();
    for (pollfd& p : fds) p.revents = 0;
    int r = poll(fds.data(), fds.size(), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    // Cancels are looked at before the timeout and before clients, so a cancelled listener ends
    // the call even when a connection is waiting.
    for (size_t i = n; i < 2 * n; ++i) {
      if (fds[i].revents != 0) return ERROR_OPERATION_ABORTED;
    }
    if (r == 0) return WAIT_TIMEOUT;
    for (size_t i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLNVAL | POLLERR)) != 0) return ERROR_INVALID_HANDLE;
    }
    for (size_t i = 0; i < n; ++i) {
      // The lowest index goes first, and one connection is taken per call; others stay queued for
      // the next call.
      if ((fds[i].revents & POLLIN) == 0) continue;
      if (TakeSimulatedShortage(listeners[i]->Path(), true) == Shortage::kMet) {
        return ErrorFromErrno(EMFILE);
      }
      const uint32_t rc = AcceptWaiting(fds[i].fd, end);
      // The client went away between poll and accept. The remaining listeners get their turn, and
      // then the poll starts again with the time that is left.
      if (rc == WAIT_TIMEOUT) continue;
      if (rc == ERROR_SUCCESS) *index = i;
      return rc;
    }
  }
}

// ---------------------------------------------------------------------------
// Client side

uint32_t Connect(std::string_view pipe_name, std::unique_ptr<PipeEnd>* end) {
  if (end == nullptr) return ERROR_INVALID_PARAMETER;
  end->reset();
  sockaddr_un addr;
  if (!FillAddress(SocketPath(pipe_name), &addr)) return NoPathError(pipe_name);
  // Non-blocking for the connect only: a full backlog then returns at once as ERROR_PIPE_BUSY, and
  // the caller decides whether to try again.
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return ErrorFromErrno(errno);
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrorFromErrno(errno);
  PeerCredentials peer;
  int flags = fcntl(fd.get(), F_GETFL);
  // Back to blocking mode, so that Read and Write on this end wait as they do on an accepted one.
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      !PeerCredentialsOf(fd.get(), &peer)) {
    return ErrorFromErrno(errno);
  }
  *end = PipeAccess::MakeEnd(std::move(fd), peer);
  return ERROR_SUCCESS;
}

uint32_t WaitAny(const std::vector<PipeListener*>& listeners, const std::vector<PipeEnd*>& ends,
                 uint32_t timeout_ms) {
  return WaitAnyOf(listeners, std::vector<bool>(listeners.size(), true), ends, timeout_ms);
}

// Waits for something to do without accepting or reading. Success does not say which descriptor is
// ready, so the caller tries each. A listener whose accepting entry is false still has its cancel
// watched, but its clients stay queued.
uint32_t WaitAnyOf(const std::vector<PipeListener*>& listeners, const std::vector<bool>& accepting,
                   const std::vector<PipeEnd*>& ends, uint32_t timeout_ms) {
  if (accepting.size() != listeners.size()) return ERROR_INVALID_PARAMETER;
  std::vector<pollfd> fds;
  for (size_t i = 0; i < listeners.size(); ++i) {
    PipeListener* l = listeners[i];
    if (l == nullptr) return ERROR_INVALID_PARAMETER;
    fds.push_back(pollfd{PipeAccess::CancelFd(*l), POLLIN, 0});
    // A negative descriptor is left out of the poll.
    fds.push_back(pollfd{accepting[i] ? PipeAccess::Fd(*l) : -1, POLLIN, 0});
  }
  for (PipeEnd* e : ends) {
    if (e == nullptr) return ERROR_INVALID_PARAMETER;
    fds.push_back(pollfd{PipeAccess::Fd(*e), POLLIN | POLLRDHUP, 0});
  }
  const PollDeadline deadline(timeout_ms);
  for (;;) {
    int r = poll(fds.data(), fds.size(), deadline.LeftMs());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrorFromErrno(errno);
    if (r == 0) return WAIT_TIMEOUT;
    // Each listener takes two places, cancel first, so the even ones up to twice the number of
    // listeners are the cancels: 0 and 2 for two listeners.
    for (size_t i = 0; i < 2 * listeners.size(); i += 2) {
      if (fds[i].revents != 0) return ERROR_OPERATION_ABORTED;
    }
    return ERROR_SUCCESS;
  }
}

// ---------------------------------------------------------------------------
// Pairing

uint32_t IssuePairingToken(PipeEnd& first, PairingToken* token) {
  if (token == nullptr) return ERROR_INVALID_PARAMETER;
  size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until the
  // token is full.
  while (filled < token->size()) {
    const ssize_t n = getrandom(token->data() + filled, token->size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    filled += static_cast<size_t>(n);
  }
  uint32_t written = 0;
  const uint32_t rc = first.Write(token->data(), kPairingTokenBytes, &written);
  if (rc != ERROR_SUCCESS) return rc;
  return written == kPairingTokenBytes ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
}

namespace {

// Reads one message that must be a token.
uint32_t ReadToken(PipeEnd& end, PairingToken* token) {
  // One byte more than a token, so that a longer message shows: one extra byte gives a wrong
  // count, and a still longer message gives ERROR_MORE_DATA. Both end as ERROR_INVALID_DATA.
  uint8_t buffer[kPairingTokenBytes + 1];
  uint32_t read = 0;
  const uint32_t rc = end.Read(buffer, sizeof buffer, &read);
  if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
  if (rc != ERROR_SUCCESS) return rc;
  if (read != kPairingTokenBytes) return ERROR_INVALID_DATA;
  std::memcpy(token->data(), buffer, kPairingTokenBytes);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t ReceivePairingToken(PipeEnd& first, uint32_t timeout_ms, PairingToken* token) {
  if (token == nullptr) return ERROR_INVALID_PARAMETER;
  // ReadToken blocks by itself, so the time limit is applied here, before it is called.
  const uint32_t rc = first.WaitReadable(timeout_ms);
  return rc == ERROR_SUCCESS ? ReadToken(first, token) : rc;
}

uint32_t PresentPairingToken(PipeEnd& second, const PairingToken& token) {
  uint32_t written = 0;
  const uint32_t rc = second.Write(token.data(), kPairingTokenBytes, &written);
  if (rc != ERROR_SUCCESS) return rc;
  return written == kPairingTokenBytes ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
}

uint32_t TakePresentedToken(PipeEnd& second, PairingToken* token) {
  if (token == nullptr) return ERROR_INVALID_PARAMETER;
  // Does not wait: WAIT_TIMEOUT means that the client has not sent its token yet, and the call can
  // be repeated.
  const uint32_t rc = second.WaitReadable(0);
  return rc == ERROR_SUCCESS ? ReadToken(second, token) : rc;
}

bool SamePairingToken(const PairingToken& a, const PairingToken& b) {
  // Goes through the whole token with no early exit, so the time taken does not show where two
  // tokens first differ. volatile keeps the compiler from cutting the loop short.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < kPairingTokenBytes; ++i) {
    difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

uint32_t ConnectPair(std::string_view first_name, std::string_view second_name, uint32_t timeout_ms,
                     std::unique_ptr<PipeEnd>* first, std::unique_ptr<PipeEnd>* second) {
  if (first == nullptr || second == nullptr) return ERROR_INVALID_PARAMETER;
  // Connect empties *first itself, but the second Connect may not be reached, so *second is
  // emptied here.
  second->reset();
  uint32_t rc = Connect(first_name, first);
  PairingToken token{};
  // The token must arrive on the first pipe before the second is opened, matching AcceptPair,
  // which issues it before it accepts there. Each step runs only if the one before it worked.
  if (rc == ERROR_SUCCESS) rc = ReceivePairingToken(**first, timeout_ms, &token);
  if (rc == ERROR_SUCCESS) rc = Connect(second_name, second);
  if (rc == ERROR_SUCCESS) rc = PresentPairingToken(**second, token);
  if (rc != ERROR_SUCCESS) {
    first->reset();
    second->reset();
  }
  return rc;
}

uint32_t AcceptPair(PipeListener& first_listener, PipeListener& second_listener,
                    uint32_t timeout_ms, std::unique_ptr<PipeEnd>* first,
                    std::unique_ptr<PipeEnd>* second) {
  if (first == nullptr || second == nullptr) return ERROR_INVALID_PARAMETER;
  second->reset();
  PairingToken issued{}, presented{};
  // Waits without limit for a first client, unless cancelled. timeout_ms then applies separately
  // to the second connection and to its token, so those two steps can take up to twice that time.
  uint32_t rc = first_listener.Accept(first, INFINITE);
  if (rc == ERROR_SUCCESS) rc = IssuePairingToken(**first, &issued);
  if (rc == ERROR_SUCCESS) rc = second_listener.Accept(second, timeout_ms);
  if (rc == ERROR_SUCCESS) rc = (*second)->WaitReadable(timeout_ms);
  if (rc == ERROR_SUCCESS) rc = TakePresentedToken(**second, &presented);
  // A well-formed token that is not the one just issued means that the second connection is not
  // paired with the first.
  if (rc == ERROR_SUCCESS && !SamePairingToken(issued, presented)) rc = ERROR_ACCESS_DENIED;
  // The pair is handed over whole or not at all: a failure at any step closes whichever end was
  // already open.
  if (rc != ERROR_SUCCESS) {
    first->reset();
    second->reset();
  }
  return rc;
}

}  // namespace plat::pipe
