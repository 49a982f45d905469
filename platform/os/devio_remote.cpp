#include "platform/os/devio_remote.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "platform/os/server_trust.h"
#include "platform/os/unique_fd.h"

namespace plat::devio {

namespace remote {
namespace {

using plat::bytes::LoadLe32;
using plat::bytes::StoreLe32;

std::atomic<bool (*)(const pipe::PeerCredentials&)> g_peer_check{nullptr};

// How long a close waits for the serving side to have closed its handle.
constexpr int kCloseWaitMs = 5000;

// Sends one frame whole; false when the other end has gone.
bool SendFrame(int fd, const std::vector<uint8_t>& frame) {
  for (;;) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

enum class Received { Frame, Closed, TooLong };

// Receives one frame of at most `limit` bytes into `frame`.
Received ReceiveFrame(int fd, size_t limit, std::vector<uint8_t>* frame) {
  frame->resize(limit);
  for (;;) {
    iovec io{frame->data(), frame->size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::Closed;
    if ((msg.msg_flags & MSG_TRUNC) != 0) return Received::TooLong;
    frame->resize(static_cast<size_t>(n));
    return Received::Frame;
  }
}

std::vector<uint8_t> Answer(uint32_t error, uint32_t count, const uint8_t* data) {
  std::vector<uint8_t> frame(kAnswerHeaderBytes + count);
  StoreLe32(frame.data(), error);
  StoreLe32(frame.data() + 4, count);
  if (count != 0) std::memcpy(frame.data() + kAnswerHeaderBytes, data, count);
  return frame;
}

// Paths travel as UTF-16LE.
std::vector<uint8_t> PathUnits(const std::wstring& path) {
  std::vector<uint8_t> out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (wchar_t c : path) {
    const uint32_t v = static_cast<uint32_t>(c);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      unit(0xD800 + ((v - 0x10000) >> 10));
      unit(0xDC00 + ((v - 0x10000) & 0x3FF));
    } else {
      unit(v <= 0xFFFF ? v : 0xFFFD);
    }
  }
  return out;
}

std::wstring PathFromUnits(const uint8_t* data, size_t units) {
  std::wstring out;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = data[2 * i] | (data[2 * i + 1] << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const uint32_t low = data[2 * i + 2] | (data[2 * i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

bool Permitted(const pipe::PeerCredentials& peer) {
  if (auto check = g_peer_check.load()) return check(peer);
  return pipe::IsPermittedPeer(peer, std::nullopt);
}

void Wake(int fd) {
  const uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof(one));
  (void)r;  // the counter only needs to be non-zero
}

// ---- The serving side ---------------------------------------------------------

// One connection: one handle of this process's namespace.
class Connection {
 public:
  Connection(UniqueFd fd, int stop_fd) : fd_(std::move(fd)), stop_fd_(stop_fd) {}

  void Run() {
    std::vector<uint8_t> frame;
    while (WaitForFrame() && ReceiveFrame(fd_.get(), kMaxFrameBytes, &frame) == Received::Frame &&
           Serve(frame)) {
    }
    // The caller learns of the close once the device has seen it, and its
    // process's count of connections has dropped.
    if (handle_ != 0) devio::CloseHandle(handle_);
    done_.store(true);
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  bool done() const { return done_.load(); }
  // Ends it from another thread: its thread closes the handle and ends.
  void End() { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  // Waits until a frame (or the end) comes; false when the server stops.
  bool WaitForFrame() {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return false;
      return true;
    }
  }

  // Serves one frame; false ends the connection.
  bool Serve(const std::vector<uint8_t>& frame) {
    if (frame.size() < 4) return false;
    switch (LoadLe32(frame.data())) {
      case kOpOpen: return Open(frame);
      case kOpControl: return Control(frame);
      default: return false;
    }
  }

  bool Open(const std::vector<uint8_t>& frame) {
    if (handle_ != 0 || frame.size() < kOpenHeaderBytes) return false;
    const uint32_t access = LoadLe32(frame.data() + 4);
    const uint32_t share = LoadLe32(frame.data() + 8);
    const uint32_t units = LoadLe32(frame.data() + 12);
    if (units > kMaxPathUnits || frame.size() != kOpenHeaderBytes + size_t{units} * 2) return false;
    const std::wstring path = PathFromUnits(frame.data() + kOpenHeaderBytes, units);
    // Overlapped here, so a request can be given up when its caller goes.
    const uint32_t error = devio::CreateFile(path, access, share, true, &handle_);
    if (error != 0) handle_ = 0;
    return SendFrame(fd_.get(), Answer(error, 0, nullptr)) && error == 0;
  }

  bool Control(const std::vector<uint8_t>& frame) {
    if (frame.size() < kControlHeaderBytes) return false;
    const uint32_t code = LoadLe32(frame.data() + 4);
    const uint32_t out_length = LoadLe32(frame.data() + 8);
    const uint32_t in_length = LoadLe32(frame.data() + 12);
    const size_t carried = TakesOutputBytes(code) ? out_length : 0;
    if (out_length > kMaxDataBytes || in_length > kMaxDataBytes ||
        frame.size() != kControlHeaderBytes + size_t{in_length} + carried) {
      return false;
    }
    if (handle_ == 0) return SendFrame(fd_.get(), Answer(ERROR_INVALID_HANDLE, 0, nullptr));
    std::vector<uint8_t> output(out_length);
    if (carried != 0) {
      std::memcpy(output.data(), frame.data() + kControlHeaderBytes + in_length, carried);
    }
    uint32_t bytes = 0;
    uint32_t error = 0;
    const bool caller_stays = Issue(code, frame.data() + kControlHeaderBytes, in_length,
                                    output.data(), out_length, &bytes, &error);
    if (!caller_stays) return false;
    return SendFrame(fd_.get(), Answer(error, bytes, output.data()));
  }

  // Issues the control and waits for it; when the caller goes or the server
  // stops first, the request is cancelled, waited for, and false returned.
  bool Issue(uint32_t code, const uint8_t* in, uint32_t in_length, uint8_t* out,
             uint32_t out_length, uint32_t* bytes, uint32_t* error) {
    auto completed = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*completed) {
      *error = ERROR_NO_SYSTEM_RESOURCES;
      return true;
    }
    plat::Event event(plat::Event::ResetMode::Manual, false);
    Overlapped overlapped;
    overlapped.event = &event;
    overlapped.callback = [completed](uint32_t, uint32_t) { Wake(completed->get()); };
    *error =
        devio::DeviceIoControl(handle_, code, in_length != 0 ? in : nullptr, in_length,
                               out_length != 0 ? out : nullptr, out_length, bytes, &overlapped);
    if (*error != ERROR_IO_PENDING) return true;
    pollfd fds[3] = {
        {completed->get(), POLLIN, 0}, {fd_.get(), POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    bool caller_stays = true;
    for (;;) {
      const int r = ::poll(fds, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0 && (fds[0].revents & POLLIN) != 0) break;
      if (r < 0 || (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
          (fds[2].revents & POLLIN) != 0) {
        caller_stays = false;
        devio::CancelIoEx(handle_, &overlapped);
        break;
      }
    }
    *error = devio::GetOverlappedResult(handle_, &overlapped, bytes, true);
    return caller_stays;
  }

  const UniqueFd fd_;
  const int stop_fd_;
  devio::Handle handle_ = 0;
  std::atomic<bool> done_{false};
};

struct Served {
  process::Identity who;  // the process that connected
  std::unique_ptr<Connection> connection;
  std::thread thread;
  bool ended = false;  // ended here to make room; its thread is still ending
};

// A refused connection, waiting for its open to be answered with `refusal`.
struct Refusing {
  UniqueFd fd;
  uint32_t refusal = 0;
};

// Answers a refused connection's open once it has come: closing on an
// unread frame would reset the connection before the answer is seen. False
// while the open has not come yet.
bool AnswerRefusal(const Refusing& refused) {
  uint8_t head[kOpenHeaderBytes];
  ssize_t n;
  do {
    // A short buffer takes the whole frame off the queue.
    n = ::recv(refused.fd.get(), head, sizeof head, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n > 0) {
    // Into a queue that nothing has used yet: it never waits.
    const std::vector<uint8_t> answer = Answer(refused.refusal, 0, nullptr);
    (void)::send(refused.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(refused.fd.get(), SHUT_RDWR);
  return true;
}

// Lines a peer can cause, written a line a second at most, each with the
// number of events left untold since the last ("N more `what` since ...").
class LimitedTrace {
 public:
  explicit LimitedTrace(const char* what) : what_(what) {}
  void Write(std::string line) {
    ++untold_;
    const auto now = std::chrono::steady_clock::now();
    if (traced_ && now - last_ < std::chrono::seconds(1)) return;
    if (untold_ > 1) {
      line += " (" + std::to_string(untold_ - 1) + " more " + what_ + " since the last line)";
    }
    debug_output::Write(line);
    traced_ = true;
    last_ = now;
    untold_ = 0;
  }

 private:
  const std::string what_;
  bool traced_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t untold_ = 0;
};

class Server {
 public:
  static uint32_t Start(std::unique_ptr<Server>* out) {
    std::string runtime;
    if (paths::EnsureRuntimeDir(&runtime) != 0) return ERROR_ACCESS_DENIED;
    const std::string path = SocketPath();
    sockaddr_un addr;
    if (!pipe::FillAddress(path, &addr)) return ERROR_INVALID_PARAMETER;
    if (paths::EnsurePrivateDir(path.substr(0, path.rfind('/'))) != 0) return ERROR_ACCESS_DENIED;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return ERROR_ACCESS_DENIED;
      UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const bool live =
          probe && (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
                    errno == EAGAIN);
      if (live) return ERROR_ALREADY_EXISTS;
      ::unlink(path.c_str());  // left by a server that is gone
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd || !stop) return ERROR_NO_SYSTEM_RESOURCES;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED;
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
      ::unlink(path.c_str());
      return ERROR_ACCESS_DENIED;
    }
    debug_output::Write("devio: devices served to other processes at " + path);
    out->reset(new Server(std::move(fd), std::move(stop), path, st.st_dev, st.st_ino));
    return 0;
  }

  ~Server() {
    Wake(stop_.get());
    if (accepting_.joinable()) accepting_.join();
    for (Served& s : served_) s.thread.join();
    // The socket file goes only while it is still the one bound here.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  Server(UniqueFd fd, UniqueFd stop, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), stop_(std::move(stop)), path_(std::move(path)), dev_(dev), ino_(ino) {
    accepting_ = std::thread([this] { Accept(); });
  }

  void Accept() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}});
      for (const Refusing& r : refusing_) fds.push_back({r.fd.get(), POLLIN, 0});
      const int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
      // The refused connections whose open (or end) has come.
      size_t next = 0;
      for (size_t i = 0; i < refusing_.size(); ++i) {
        const bool answered = fds[2 + i].revents != 0 && AnswerRefusal(refusing_[i]);
        if (!answered) refusing_[next++] = std::move(refusing_[i]);
      }
      refusing_.resize(next);
      if ((fds[0].revents & POLLIN) != 0) Take();
    }
  }

  // Takes one connection: served, or refused.
  void Take() {
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    Reap();
    pipe::PeerCredentials peer;
    uint32_t refusal = 0;
    if (!pipe::PeerCredentialsOf(conn.get(), &peer) || !Permitted(peer)) {
      debug_output::Write("devio: a process of another user was refused");
      refusal = ERROR_ACCESS_DENIED;
    } else if (HeldBy(peer.Process()) >= kMaxConnectionsPerProcess ||
               (InUse() >= kMaxConnections && !EndOneOfAProcessGone(peer.Process()))) {
      TraceBusy(peer.pid);
      refusal = ERROR_BUSY;
    }
    if (refusal != 0) {
      // Answered by the loop once its open has come (at the next turn when
      // it is there already).
      if (refusing_.size() >= kMaxRefusing) refusing_.erase(refusing_.begin());
      refusing_.push_back(Refusing{std::move(conn), refusal});
      return;
    }
    Served& s = served_.emplace_back();
    s.who = peer.Process();
    s.connection = std::make_unique<Connection>(std::move(conn), stop_.get());
    s.thread = std::thread([c = s.connection.get()] { c->Run(); });
  }

  // Connections held by the process (by its identity: what a process that
  // has gone left behind counts to no one, not to the next given its id).
  size_t HeldBy(const process::Identity& who) const {
    size_t held = 0;
    for (const Served& s : served_) held += !s.ended && s.who == who ? 1 : 0;
    return held;
  }
  size_t InUse() const {
    size_t used = 0;
    for (const Served& s : served_) used += s.ended ? 0 : 1;
    return used;
  }

  // Every connection in use: a running process's open takes the place of
  // the oldest connection whose process has gone (another process holds
  // it, a child's connection its parent kept, say), so that such leftovers
  // never shut a process out. False when there is none, or the newcomer's
  // own process has gone.
  bool EndOneOfAProcessGone(const process::Identity& newcomer) {
    if (newcomer.start == 0) return false;
    for (Served& s : served_) {
      if (s.ended || process::Running(s.who)) continue;
      s.ended = true;
      s.connection->End();
      relief_trace_.Write(
          "devio: every connection is in use: closed the oldest of a process "
          "that has gone (" +
          std::to_string(s.who.pid) + ") for an open of process " + std::to_string(newcomer.pid));
      return true;
    }
    return false;
  }

  // Says why an open was refused as busy, a line a second at most.
  void TraceBusy(pid_t pid) {
    busy_trace_.Write(InUse() >= kMaxConnections
                          ? "devio: busy, all " + std::to_string(kMaxConnections) +
                                " connections are in use: an open of process " +
                                std::to_string(pid) + " was refused"
                          : "devio: busy, process " + std::to_string(pid) + " holds " +
                                std::to_string(kMaxConnectionsPerProcess) +
                                " connections, the most one process may: its next open was "
                                "refused");
  }

  // Joins the connections that have ended.
  void Reap() {
    for (auto it = served_.begin(); it != served_.end();) {
      if (it->connection->done()) {
        it->thread.join();
        it = served_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const UniqueFd fd_;
  const UniqueFd stop_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  // Only the accepting thread touches these until the end.
  std::list<Served> served_;  // in the order they were taken
  std::vector<Refusing> refusing_;
  LimitedTrace busy_trace_{"refused"};
  LimitedTrace relief_trace_{"closed"};
  std::thread accepting_;
};

struct ServingState {
  std::mutex mutex;
  std::unique_ptr<Server> server;
  std::atomic<bool> on{false};
};

ServingState& TheServing() {
  static ServingState* serving = new ServingState;  // lives for the process
  return *serving;
}

}  // namespace

std::string SocketPath() { return paths::RuntimeDir() + "/" + kSocketFolder + "/devio"; }

bool Serving() { return TheServing().on.load(); }

void SetPeerCheckForTesting(bool (*check)(const pipe::PeerCredentials&)) {
  g_peer_check.store(check);
}

// ---- The calling side ---------------------------------------------------------

struct Link::State {
  UniqueFd fd;
  std::mutex call;  // one control at a time, as on a synchronous handle
  std::atomic<bool> closed{false};
  std::atomic<bool> gone{false};
};

Link::Link(int fd) : state_(std::make_unique<State>()) { state_->fd.Reset(fd); }

Link::~Link() = default;

namespace {

// Bounds the socket's sends (a connect waiting for room in the server's
// backlog counts as one); a bound of 0 lifts it.
bool BoundSends(int fd, uint32_t bound_ms) {
  timeval bound{static_cast<time_t>(bound_ms / 1000),
                static_cast<suseconds_t>(bound_ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

}  // namespace

std::vector<uint8_t> OpenFrame(const std::wstring& path, uint32_t access, uint32_t share) {
  const std::vector<uint8_t> units = PathUnits(path);
  if (units.size() / 2 > kMaxPathUnits) return {};
  std::vector<uint8_t> frame(kOpenHeaderBytes);
  StoreLe32(frame.data(), kOpOpen);
  StoreLe32(frame.data() + 4, access);
  StoreLe32(frame.data() + 8, share);
  StoreLe32(frame.data() + 12, static_cast<uint32_t>(units.size() / 2));
  frame.insert(frame.end(), units.begin(), units.end());
  return frame;
}

uint32_t Link::Open(const std::wstring& path, uint32_t access, uint32_t share,
                    std::shared_ptr<Link>* link) {
  const std::vector<uint8_t> frame = OpenFrame(path, access, share);
  if (frame.empty()) return ERROR_FILE_NOT_FOUND;
  sockaddr_un addr;
  if (!pipe::FillAddress(SocketPath(), &addr)) return ERROR_FILE_NOT_FOUND;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return ERROR_NO_SYSTEM_RESOURCES;
  // A serving process answers an open at once; one that takes no
  // connection, or answers nothing, is given up after the bound.
  const uint32_t bound_ms = ScaledWaitMs(kOpenAnswerWaitMs);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  if (!BoundSends(fd.get(), bound_ms)) return ERROR_NO_SYSTEM_RESOURCES;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EAGAIN) return ERROR_TIMEOUT;
    return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  // The serving process answers what its callers ask: one of another user
  // could forge the devices' answers.
  pipe::PeerCredentials server;
  if (!pipe::PeerCredentialsOf(fd.get(), &server) ||
      !server_trust::TrustsServer(server, kSocketFolder)) {
    return ERROR_ACCESS_DENIED;
  }
  if (!SendFrame(fd.get(), frame)) return errno == EAGAIN ? ERROR_TIMEOUT : ERROR_FILE_NOT_FOUND;
  pollfd answered{fd.get(), POLLIN, 0};
  int ready;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    ready = ::poll(&answered, 1, std::max<int>(0, static_cast<int>(left.count())));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ERROR_TIMEOUT;
  std::vector<uint8_t> answer;
  if (ready < 0 || ReceiveFrame(fd.get(), kAnswerHeaderBytes, &answer) != Received::Frame ||
      answer.size() != kAnswerHeaderBytes) {
    return ERROR_FILE_NOT_FOUND;
  }
  const uint32_t error = LoadLe32(answer.data());
  if (error != 0) return error;
  // A control waits for its answer as long as the device takes.
  if (!BoundSends(fd.get(), 0)) return ERROR_NO_SYSTEM_RESOURCES;
  link->reset(new Link(fd.Release()));
  return 0;
}

uint32_t Link::Control(uint32_t code, const void* in, uint32_t in_length, void* out,
                       uint32_t out_length, uint32_t* bytes) {
  if (in_length > kMaxDataBytes || out_length > kMaxDataBytes) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> held(state_->call);
  if (state_->closed.load()) return ERROR_INVALID_HANDLE;
  if (state_->gone.load()) return ERROR_DEVICE_NOT_CONNECTED;
  const size_t carried = TakesOutputBytes(code) ? out_length : 0;
  std::vector<uint8_t> frame(kControlHeaderBytes + in_length + carried);
  StoreLe32(frame.data(), kOpControl);
  StoreLe32(frame.data() + 4, code);
  StoreLe32(frame.data() + 8, out_length);
  StoreLe32(frame.data() + 12, in_length);
  if (in_length != 0) std::memcpy(frame.data() + kControlHeaderBytes, in, in_length);
  if (carried != 0) std::memcpy(frame.data() + kControlHeaderBytes + in_length, out, carried);
  std::vector<uint8_t> answer;
  const bool answered =
      SendFrame(state_->fd.get(), frame) &&
      ReceiveFrame(state_->fd.get(), kAnswerHeaderBytes + out_length, &answer) == Received::Frame;
  uint32_t count = 0;
  if (answered && answer.size() >= kAnswerHeaderBytes) count = LoadLe32(answer.data() + 4);
  if (!answered || answer.size() < kAnswerHeaderBytes || count > out_length ||
      answer.size() != kAnswerHeaderBytes + count) {
    // The serving process went, or spoke out of turn: the handle is dead.
    state_->gone.store(true);
    ::shutdown(state_->fd.get(), SHUT_RDWR);
    return state_->closed.load() ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED;
  }
  if (count != 0) std::memcpy(out, answer.data() + kAnswerHeaderBytes, count);
  *bytes = count;
  return LoadLe32(answer.data());
}

void Link::Close() {
  state_->closed.store(true);
  std::unique_lock<std::mutex> idle(state_->call, std::try_to_lock);
  if (!idle.owns_lock()) {
    // A control waits on another thread: it ends aborted, and the serving
    // side gives up its request and closes.
    ::shutdown(state_->fd.get(), SHUT_RDWR);
    return;
  }
  // Our end of the conversation; the serving side closes its handle and
  // then the connection, which is waited for (bounded), so the device has
  // seen the close when CloseHandle returns.
  ::shutdown(state_->fd.get(), SHUT_WR);
  pollfd p{state_->fd.get(), POLLIN, 0};
  std::vector<uint8_t> rest;
  while (!state_->gone.load() && ::poll(&p, 1, kCloseWaitMs) > 0 &&
         ReceiveFrame(state_->fd.get(), kMaxFrameBytes, &rest) == Received::Frame) {
  }
  ::shutdown(state_->fd.get(), SHUT_RDWR);
}

}  // namespace remote

uint32_t ServeToOtherProcesses() {
  remote::ServingState& serving = remote::TheServing();
  std::lock_guard<std::mutex> held(serving.mutex);
  if (serving.server) return 0;
  const uint32_t error = remote::Server::Start(&serving.server);
  if (error == 0) serving.on.store(true);
  return error;
}

void StopServingOtherProcesses() {
  remote::ServingState& serving = remote::TheServing();
  std::unique_ptr<remote::Server> server;
  {
    std::lock_guard<std::mutex> held(serving.mutex);
    server = std::move(serving.server);
  }
  // Its threads are joined outside the lock; until they are, this process
  // still serves (an open it is serving must not look for the path here).
  server.reset();
  std::lock_guard<std::mutex> held(serving.mutex);
  if (!serving.server) serving.on.store(false);
}

}  // namespace plat::devio
