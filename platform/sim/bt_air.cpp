#include "platform/sim/bt_air.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sim/bt_peer_interfaces.h"
#include "platform/os/clock.h"
#include "platform/os/paths.h"

namespace plat::bt_air {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kMinChannel = 1;
constexpr uint8_t kMaxChannel = 30;
bool ValidChannel(uint8_t c) { return c >= kMinChannel && c <= kMaxChannel; }

// Waits on cv until pred() or the time-out; true when pred() holds.
template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeout_ms,
             Pred pred) {
  if (timeout_ms == kForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

// ---- In-memory link --------------------------------------------------------

struct MemoryPipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint8_t> toward[2];  // bytes travelling toward end i
  size_t window[2] = {kDefaultWindow, kDefaultWindow};
  bool send_done[2] = {false, false};  // end i sends no more (orderly)
  bool recv_shut[2] = {false, false};
  bool closed[2] = {false, false};
  bool lost = false;
};

class MemoryLink : public Link {
 public:
  MemoryLink(std::shared_ptr<MemoryPipe> pipe, int end) : pipe_(std::move(pipe)), me_(end) {}
  ~MemoryLink() override { Close(); }

  int Send(const uint8_t* data, size_t length, size_t* sent) override {
    MemoryPipe& p = *pipe_;
    const int other = 1 - me_;
    size_t done = 0;
    std::unique_lock<std::mutex> lock(p.mutex);
    int result = 0;
    while (done < length) {
      p.changed.wait(lock, [&] {
        return p.lost || p.closed[me_] || p.send_done[me_] || p.closed[other] ||
               p.toward[other].size() < p.window[other];
      });
      if (p.closed[me_]) { result = WSAEINTR; break; }
      if (p.send_done[me_]) { result = WSAESHUTDOWN; break; }
      if (p.lost || p.closed[other]) { result = WSAECONNRESET; break; }
      const size_t room = p.window[other] - p.toward[other].size();
      const size_t n = std::min(room, length - done);
      p.toward[other].insert(p.toward[other].end(), data + done, data + done + n);
      done += n;
      p.changed.notify_all();
    }
    if (sent != nullptr) *sent = done;
    return result;
  }

  int Receive(uint8_t* buffer, size_t capacity, size_t* received, uint32_t timeout_ms) override {
    MemoryPipe& p = *pipe_;
    const int other = 1 - me_;
    *received = 0;
    std::unique_lock<std::mutex> lock(p.mutex);
    const bool ready = WaitFor(p.changed, lock, timeout_ms, [&] {
      return p.closed[me_] || p.recv_shut[me_] || !p.toward[me_].empty() || p.lost ||
             p.send_done[other];
    });
    if (!ready) return WSAETIMEDOUT;
    if (p.closed[me_]) return WSAEINTR;
    if (p.recv_shut[me_]) return WSAESHUTDOWN;
    if (!p.toward[me_].empty()) {
      const size_t n = std::min(capacity, p.toward[me_].size());
      std::copy_n(p.toward[me_].begin(), n, buffer);
      p.toward[me_].erase(p.toward[me_].begin(), p.toward[me_].begin() + static_cast<long>(n));
      *received = n;
      p.changed.notify_all();
      return 0;
    }
    if (p.lost) return WSAECONNRESET;
    return 0;  // orderly close by the other end
  }

  void ShutdownSend() override { Update([&](MemoryPipe& p) { p.send_done[me_] = true; }); }
  void ShutdownReceive() override { Update([&](MemoryPipe& p) { p.recv_shut[me_] = true; }); }
  void Close() override {
    Update([&](MemoryPipe& p) {
      p.closed[me_] = true;
      p.send_done[me_] = true;
      p.toward[me_].clear();
    });
  }
  void Lose() override { Update([](MemoryPipe& p) { p.lost = true; }); }

 private:
  template <typename F>
  void Update(F f) {
    std::lock_guard<std::mutex> lock(pipe_->mutex);
    f(*pipe_);
    pipe_->changed.notify_all();
  }
  std::shared_ptr<MemoryPipe> pipe_;
  const int me_;
};

// ---- Link over a Unix SOCK_SEQPACKET socket ---------------------------------
// Packets: 'D' followed by data bytes, or 'C' alone (orderly close). The end
// of the socket without a 'C' is a lost link.

constexpr size_t kMaxPacketData = 2048;
// How often a blocked send looks at the link's state, and how long a close
// waits for room for its close packet (attempts x period).
constexpr int kSendPollMs = 20;
constexpr int kClosePacketAttempts = 25;

class FdLink : public Link {
 public:
  explicit FdLink(int fd) : fd_(fd) {
    // Blocking from now on; waits are bounded by poll where they must be.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
  ~FdLink() override {
    Close();
    ::close(fd_);
  }

  int Send(const uint8_t* data, size_t length, size_t* sent) override {
    std::lock_guard<std::mutex> lock(send_mutex_);
    size_t done = 0;
    int result = 0;
    uint8_t packet[1 + kMaxPacketData];
    packet[0] = 'D';
    while (done < length) {
      if (closed_) { result = WSAEINTR; break; }
      if (tx_shut_) { result = WSAESHUTDOWN; break; }
      if (lost_) { result = WSAECONNRESET; break; }
      const size_t n = std::min(kMaxPacketData, length - done);
      std::memcpy(packet + 1, data + done, n);
      // Never block for long with the send lock held: a close waits for it to
      // put its close packet behind the data.
      ssize_t r = ::send(fd_, packet, n + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pfd{fd_, POLLOUT, 0};
        (void)::poll(&pfd, 1, kSendPollMs);
        continue;
      }
      if (r < 0) {
        result = closed_ ? WSAEINTR : WSAECONNRESET;
        break;
      }
      done += n;
    }
    if (sent != nullptr) *sent = done;
    return result;
  }

  int Receive(uint8_t* buffer, size_t capacity, size_t* received, uint32_t timeout_ms) override {
    std::lock_guard<std::mutex> lock(recv_mutex_);
    *received = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (closed_) return WSAEINTR;
      if (rx_shut_) return WSAESHUTDOWN;
      if (rx_pos_ < rx_.size()) {
        const size_t n = std::min(capacity, rx_.size() - rx_pos_);
        std::memcpy(buffer, rx_.data() + rx_pos_, n);
        rx_pos_ += n;
        *received = n;
        return 0;
      }
      if (eof_) return 0;
      if (lost_) return WSAECONNRESET;
      int wait_ms = -1;
      if (timeout_ms != kForever) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return WSAETIMEDOUT;
        wait_ms = static_cast<int>(left.count());
      }
      pollfd pfd{fd_, POLLIN, 0};
      int pr = ::poll(&pfd, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) return WSAETIMEDOUT;
      if (closed_) return WSAEINTR;
      if (rx_shut_) return WSAESHUTDOWN;
      uint8_t packet[1 + kMaxPacketData];
      ssize_t r = ::recv(fd_, packet, sizeof packet, MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        lost_ = true;
        continue;
      }
      if (packet[0] == 'C') {
        eof_ = true;
      } else if (packet[0] == 'D') {
        rx_.assign(packet + 1, packet + r);
        rx_pos_ = 0;
      }
    }
  }

  void ShutdownSend() override {
    if (tx_shut_.exchange(true)) return;
    SendClosePacket();
    ::shutdown(fd_, SHUT_WR);
  }
  void ShutdownReceive() override {
    rx_shut_ = true;
    ::shutdown(fd_, SHUT_RD);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    if (!tx_shut_.exchange(true)) SendClosePacket();
    ::shutdown(fd_, SHUT_RDWR);
  }
  void Lose() override {
    lost_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Called after tx_shut_ is set, so a send in progress gives up its lock
  // within one poll period; the close packet then follows the data already
  // sent. Only a socket that stays full makes the other end see a lost link.
  void SendClosePacket() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    const uint8_t c = 'C';
    for (int attempt = 0; attempt < kClosePacketAttempts; ++attempt) {
      ssize_t r = ::send(fd_, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      pollfd pfd{fd_, POLLOUT, 0};
      (void)::poll(&pfd, 1, kSendPollMs);
    }
  }

  const int fd_;
  std::mutex send_mutex_;
  std::mutex recv_mutex_;
  std::vector<uint8_t> rx_;
  size_t rx_pos_ = 0;
  bool eof_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> tx_shut_{false};
  std::atomic<bool> rx_shut_{false};
  std::atomic<bool> lost_{false};
};

// ---- Byte helpers of the Unix protocol ----------------------------------------

void PutAddress(std::vector<uint8_t>& out, Address a) {
  for (int i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>(a >> (8 * i)));
}
Address GetAddress(const uint8_t* p) {
  Address a = 0;
  for (int i = 0; i < 6; ++i) a |= static_cast<Address>(p[i]) << (8 * i);
  return a;
}
void PutGuid(std::vector<uint8_t>& out, const Guid& g) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(g.data1 >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(g.data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(g.data3 >> (8 * i)));
  out.insert(out.end(), g.data4.begin(), g.data4.end());
}
Guid GetGuid(const uint8_t* p) {
  Guid g;
  g.data1 = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  g.data2 = static_cast<uint16_t>(p[4] | p[5] << 8);
  g.data3 = static_cast<uint16_t>(p[6] | p[7] << 8);
  std::memcpy(g.data4.data(), p + 8, 8);
  return g;
}

std::string DevicePath(Address a) {
  char name[32];
  std::snprintf(name, sizeof name, "dev-%012llx", static_cast<unsigned long long>(a));
  return AirDirectory() + "/" + name;
}

bool FillUnixAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Receives one packet within the time; false on time-out, error or end.
bool ReceivePacket(int fd, std::vector<uint8_t>* packet, uint32_t timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int pr;
  do pr = ::poll(&pfd, 1, static_cast<int>(timeout_ms));
  while (pr < 0 && errno == EINTR);
  if (pr <= 0) return false;
  packet->resize(4096);
  ssize_t r = ::recv(fd, packet->data(), packet->size(), MSG_DONTWAIT);
  if (r <= 0) return false;
  packet->resize(static_cast<size_t>(r));
  return true;
}

bool SendPacket(int fd, const std::vector<uint8_t>& packet) {
  ssize_t r;
  do r = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(packet.size());
}

// The other side answers a request within this time (scaled in tests).
constexpr uint32_t kRequestTimeoutMs = 5000;

// Connects to a listening air socket, sends a request and waits for the
// reply. Returns the connected fd (the caller closes it) or -1.
int Request(const std::string& path, const std::vector<uint8_t>& request,
            std::vector<uint8_t>* reply) {
  sockaddr_un addr;
  if (!FillUnixAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !SendPacket(fd, request) || !ReceivePacket(fd, reply, ScaledWaitMs(kRequestTimeoutMs)) || reply->empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> ErrorReply(int error) {
  return {'R', static_cast<uint8_t>(error & 0xFF), static_cast<uint8_t>((error >> 8) & 0xFF)};
}
int ReplyError(const std::vector<uint8_t>& reply) {
  if (reply.size() >= 3 && reply[0] == 'R') return reply[1] | reply[2] << 8;
  return WSAECONNREFUSED;
}

// Whether a live process listens at the socket path (a socket file left
// behind by a process that is gone refuses the connection).
bool SomeoneListens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

// A Unix-socket listener with its own thread that hands each connection's
// first packet to a handler. The handler owns the fd it is given.
class UnixListener {
 public:
  using Handler = std::function<void(int fd, const std::vector<uint8_t>& request)>;
  ~UnixListener() { Stop(); }

  int Start(const std::string& path, Handler handler) {
    sockaddr_un addr;
    if (!FillUnixAddress(path, &addr)) return ENAMETOOLONG;
    if (SomeoneListens(addr)) return EADDRINUSE;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ::unlink(path.c_str());  // left behind by a process that is gone
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    fd_ = fd;
    path_ = path;
    handler_ = std::move(handler);
    thread_ = std::thread([this] { Run(); });
    return 0;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
  }

 private:
  void Run() {
    for (;;) {
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfd[1].revents != 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      std::vector<uint8_t> request;
      // Only processes of this user (or root) take part in the air.
      bool permitted = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       (cred.uid == ::getuid() || cred.uid == 0);
      if (!permitted || !ReceivePacket(c, &request, 1000) || request.empty()) {
        ::close(c);
        continue;
      }
      handler_(c, request);
    }
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  Handler handler_;
  std::thread thread_;
};

// ---- Profile interfaces of a peer -----------------------------------------------
// A paired device that is on the air shows one device interface per profile
// service class among its records, as the system shows a paired device's
// profiles, so that device discovery finds it; they leave with the device.

namespace pi = bt_peer_interfaces;

std::vector<uint16_t> ProfileClasses(const std::vector<Guid>& services) {
  static const uint16_t kProfiles[] = {pi::kAudioSource, pi::kAvrcpTarget,
                                       pi::kHandsfreeAudioGateway, pi::kMessageAccessServer};
  std::vector<uint16_t> out;
  for (const Guid& g : services) {
    for (uint16_t c : kProfiles) {
      if (g == Guid::FromShort(c) && std::find(out.begin(), out.end(), c) == out.end()) {
        out.push_back(c);
      }
    }
  }
  return out;
}

// The interfaces of a peer that joined, or null when it shows none (not
// paired, no profile service class, or its interfaces are present already).
std::unique_ptr<pi::PeerInterfaces> AppearOnAir(Address address, const std::string& name,
                                                const std::vector<Guid>& services) {
  std::vector<uint16_t> classes = ProfileClasses(services);
  if (classes.empty() || !IsPaired(address)) return nullptr;
  pi::PeerDescription description;
  description.address = address;
  description.name.assign(name.begin(), name.end());
  description.service_classes = std::move(classes);
  return pi::PeerInterfaces::Appear(description);
}

std::vector<Guid> ServicesOf(const PeerConfig& config) {
  std::vector<Guid> services;
  for (const auto& r : config.records) services.push_back(r.first);
  return services;
}

// The local radio's view of the peers that joined over Unix sockets. A peer
// keeps its join connection open while it is on the air; when the connection
// ends (the peer left, vanished or its process ended) its interfaces leave.
// Interfaces appear and leave on the watcher's own thread, so neither the
// radio's listener nor the peer waits for what their arrival sets off.
class UnixPresence {
 public:
  // 0 or an errno value.
  int Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return 0;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    stopping_ = false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return 0;
  }

  // Every peer leaves; joins that arrive later are closed at once.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      stopping_ = true;
      Wake();
    }
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    running_ = false;
  }

  // Takes over the join connection of a peer that has joined.
  void Add(Address address, int fd, std::string name, std::vector<Guid> services) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_ && !stopping_) {
        joining_.push_back(Joining{address, fd, std::move(name), std::move(services)});
        Wake();
        return;
      }
    }
    ::close(fd);
  }

 private:
  struct Joining {
    Address address;
    int fd;
    std::string name;
    std::vector<Guid> services;
  };
  struct Member {
    Address address;
    int fd;
    std::unique_ptr<pi::PeerInterfaces> interfaces;
  };

  // Called with mutex_ held.
  void Wake() {
    const char x = 'x';
    (void)!::write(wake_[1], &x, 1);
  }

  static void Depart(Member& m) {
    m.interfaces.reset();  // its interfaces leave
    ::close(m.fd);
  }

  void Run() {
    std::vector<Member> members;  // only this thread touches them
    for (;;) {
      std::deque<Joining> joins;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        joins.swap(joining_);
      }
      for (Joining& j : joins) {
        // A device that joins again replaces its earlier presence.
        for (auto it = members.begin(); it != members.end();) {
          if (it->address == j.address) {
            Depart(*it);
            it = members.erase(it);
          } else {
            ++it;
          }
        }
        members.push_back(Member{j.address, j.fd, AppearOnAir(j.address, j.name, j.services)});
      }
      std::vector<pollfd> pfds;
      pfds.push_back({wake_[0], POLLIN, 0});
      for (const Member& m : members) pfds.push_back({m.fd, POLLIN, 0});
      if (::poll(pfds.data(), pfds.size(), -1) < 0) continue;  // EINTR
      if (pfds[0].revents != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      for (size_t i = members.size(); i-- > 0;) {
        if (pfds[i + 1].revents == 0) continue;
        char byte;
        const ssize_t r = ::recv(members[i].fd, &byte, 1, MSG_DONTWAIT);
        if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        Depart(members[i]);
        members.erase(members.begin() + static_cast<long>(i));
      }
    }
    for (auto it = members.rbegin(); it != members.rend(); ++it) Depart(*it);
    std::deque<Joining> late;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      late.swap(joining_);
    }
    for (Joining& j : late) ::close(j.fd);
  }

  std::mutex mutex_;
  std::deque<Joining> joining_;
  bool running_ = false;  // Start and Stop are serialised by the caller
  bool stopping_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

UnixPresence& ThePresence() {
  static UnixPresence* presence = new UnixPresence;  // lives until the process ends
  return *presence;
}

// ---- The world ---------------------------------------------------------------

class PortImpl;
class MemoryPeer;

struct Air {
  std::mutex mutex;
  std::map<uint8_t, PortImpl*> ports;
  std::map<Address, MemoryPeer*> peers;
  bool accept_unpaired = false;
  std::vector<LocalRecord> records;
  uint64_t next_record_handle = 0x10000;
  // Unix side.
  bool unix_running = false;
  std::set<Address> unix_peers;
  std::condition_variable unix_joined;
};

Air& TheAir() {
  static Air* air = new Air;  // lives until the process ends
  return *air;
}

std::mutex& UnixMutex() {
  static std::mutex m;
  return m;
}
std::unique_ptr<UnixListener>& RadioListener() {
  static std::unique_ptr<UnixListener> l;
  return l;
}

class PortImpl : public Port, public std::enable_shared_from_this<PortImpl> {
 public:
  explicit PortImpl(uint8_t channel) : channel_(channel) {}
  ~PortImpl() override { Close(); }
  uint8_t channel() const override { return channel_; }

  void StartListening(int backlog) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = true;
    backlog_ = backlog < 1 ? 1 : static_cast<size_t>(backlog);
  }

  int Accept(Incoming* out, uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitFor(changed_, lock, timeout_ms, [&] { return closed_ || !queue_.empty(); })) {
      return WSAETIMEDOUT;
    }
    if (closed_) return WSAEINTR;
    *out = std::move(queue_.front());
    queue_.pop_front();
    return 0;
  }

  void Close() override {
    {
      Air& air = TheAir();
      std::lock_guard<std::mutex> lock(air.mutex);
      auto it = air.ports.find(channel_);
      if (it != air.ports.end() && it->second == this) air.ports.erase(it);
    }
    std::deque<Incoming> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
      changed_.notify_all();
    }
    for (auto& in : dropped) in.link->Close();
  }

  // Called with the air's mutex held.
  bool Offer(Incoming incoming) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !listening_ || queue_.size() >= backlog_) return false;
    queue_.push_back(std::move(incoming));
    changed_.notify_all();
    return true;
  }

 private:
  const uint8_t channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Incoming> queue_;
  bool listening_ = false;
  bool closed_ = false;
  size_t backlog_ = 1;
};

// Offers a link from a peer to the local port on `channel`; the air's mutex
// must be held. 0 or WSAECONNREFUSED.
int OfferLocked(Air& air, Address peer, uint8_t channel, std::shared_ptr<Link> link) {
  auto it = air.ports.find(channel);
  if (it == air.ports.end()) return WSAECONNREFUSED;
  if (!air.accept_unpaired && !IsPaired(peer)) return WSAECONNREFUSED;
  return it->second->Offer(Incoming{peer, channel, std::move(link)}) ? 0 : WSAECONNREFUSED;
}

// State shared by both kinds of peer: listened channels, records, and links
// the local radio made that wait for Accept.
class PeerBase : public Peer {
 public:
  explicit PeerBase(const PeerConfig& config) : config_(config) {
    for (uint8_t c : config.listen) listening_.insert(c);
  }
  Address address() const override { return config_.address; }
  std::string name() const override { return config_.name; }

  void Listen(uint8_t channel) override {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_.insert(channel);
  }

  int Accept(uint8_t channel, std::shared_ptr<Link>* out, uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitFor(changed_, lock, timeout_ms, [&] { return !pending_[channel].empty(); })) {
      return WSAETIMEDOUT;
    }
    *out = pending_[channel].front();
    pending_[channel].pop_front();
    return 0;
  }

  void Vanish() override {
    std::vector<std::weak_ptr<Link>> links;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      links.swap(links_);
      vanished_ = true;
    }
    for (auto& w : links) {
      if (auto l = w.lock()) l->Lose();
    }
    Leave();
  }

  // A link from the local radio to `channel`: 0 or WSAECONNREFUSED.
  int TakeLink(uint8_t channel, std::shared_ptr<Link> mine) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (vanished_ || listening_.count(channel) == 0) return WSAECONNREFUSED;
    links_.push_back(mine);
    pending_[channel].push_back(std::move(mine));
    changed_.notify_all();
    return 0;
  }

  int ChannelOf(const Guid& service_class, uint8_t* channel) const {
    for (const auto& r : config_.records) {
      if (r.first == service_class) {
        *channel = r.second;
        return 0;
      }
    }
    return kWsaServiceNotFound;
  }

 protected:
  virtual void Leave() = 0;
  void Track(const std::shared_ptr<Link>& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(link);
  }

  const PeerConfig config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint8_t> listening_;
  std::map<uint8_t, std::deque<std::shared_ptr<Link>>> pending_;
  std::vector<std::weak_ptr<Link>> links_;
  bool vanished_ = false;
};

class MemoryPeer : public PeerBase {
 public:
  explicit MemoryPeer(const PeerConfig& config) : PeerBase(config) {}
  ~MemoryPeer() override { Leave(); }

  // Its interfaces appear once it is on the air; a peer that has left
  // already lets them leave again at once.
  void ShowInterfaces() {
    auto shown = AppearOnAir(config_.address, config_.name, ServicesOf(config_));
    std::lock_guard<std::mutex> lock(interfaces_mutex_);
    if (!interfaces_gone_) interfaces_ = std::move(shown);
  }

  int Connect(uint8_t channel, std::shared_ptr<Link>* out) override {
    Air& air = TheAir();
    if (LocalRadioAddress() == 0) return WSAETIMEDOUT;
    auto [local, remote] = MakeMemoryLink(config_.window, config_.window);
    std::lock_guard<std::mutex> lock(air.mutex);
    if (left_) return WSAETIMEDOUT;
    int r = OfferLocked(air, config_.address, channel, local);
    if (r != 0) return r;
    Track(remote);
    *out = remote;
    return 0;
  }

  size_t window() const { return config_.window; }
  bool left_ = false;  // guarded by the air's mutex

 protected:
  void Leave() override {
    {
      Air& air = TheAir();
      std::lock_guard<std::mutex> lock(air.mutex);
      auto it = air.peers.find(config_.address);
      if (it != air.peers.end() && it->second == this) air.peers.erase(it);
      left_ = true;
    }
    std::unique_ptr<pi::PeerInterfaces> leaving;
    {
      std::lock_guard<std::mutex> lock(interfaces_mutex_);
      interfaces_gone_ = true;
      leaving = std::move(interfaces_);
    }
    leaving.reset();  // without locks: the removals reach their receivers
  }

 private:
  std::mutex interfaces_mutex_;
  std::unique_ptr<pi::PeerInterfaces> interfaces_;
  bool interfaces_gone_ = false;
};

// A peer of this process that joined the local radio over Unix sockets.
class UnixPeer : public PeerBase {
 public:
  explicit UnixPeer(const PeerConfig& config) : PeerBase(config) {}
  ~UnixPeer() override { Leave(); }

  int Start() {
    return listener_.Start(DevicePath(config_.address),
                           [this](int fd, const std::vector<uint8_t>& rq) { Serve(fd, rq); });
  }

  int Join() {
    std::vector<uint8_t> rq{'J'};
    PutAddress(rq, config_.address);
    rq.push_back(config_.paired ? 1 : 0);
    rq.push_back(static_cast<uint8_t>(config_.records.size()));
    for (const auto& r : config_.records) PutGuid(rq, r.first);
    rq.insert(rq.end(), config_.name.begin(), config_.name.end());
    std::vector<uint8_t> reply;
    int fd = Request(AirDirectory() + "/radio", rq, &reply);
    if (fd < 0) return WSAETIMEDOUT;
    if (reply[0] != 'K') {
      ::close(fd);
      return WSAECONNREFUSED;
    }
    // The connection stays open while the device is on the air: its end
    // tells the local radio that the device left.
    std::lock_guard<std::mutex> lock(join_mutex_);
    join_fd_ = fd;
    return 0;
  }

  int Connect(uint8_t channel, std::shared_ptr<Link>* out) override {
    std::vector<uint8_t> rq{'O'};
    PutAddress(rq, config_.address);
    rq.push_back(channel);
    std::vector<uint8_t> reply;
    int fd = Request(AirDirectory() + "/radio", rq, &reply);
    if (fd < 0) return WSAETIMEDOUT;
    if (reply[0] != 'A') {
      ::close(fd);
      return ReplyError(reply);
    }
    auto link = std::make_shared<FdLink>(fd);
    Track(link);
    *out = link;
    return 0;
  }

 protected:
  void Leave() override {
    listener_.Stop();
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (join_fd_ >= 0) ::close(join_fd_);
    join_fd_ = -1;
  }

 private:
  void Serve(int fd, const std::vector<uint8_t>& rq) {
    if (rq[0] == 'O' && rq.size() >= 8) {
      auto link = std::make_shared<FdLink>(fd);
      int r = TakeLink(rq[7], link);
      if (r == 0) {
        SendPacket(fd, {'A'});
      } else {
        SendPacket(fd, ErrorReply(r));
        link->Lose();
      }
      return;
    }
    if (rq[0] == 'Q' && rq.size() >= 17) {
      uint8_t channel = 0;
      ChannelOf(GetGuid(rq.data() + 1), &channel);
      SendPacket(fd, {'S', channel});
    }
    ::close(fd);
  }

  UnixListener listener_;
  std::mutex join_mutex_;
  int join_fd_ = -1;
};

// The local radio's server at air/radio.
void ServeRadio(int fd, const std::vector<uint8_t>& rq) {
  Air& air = TheAir();
  if (rq[0] == 'J' && rq.size() >= 9) {
    const Address a = GetAddress(rq.data() + 1);
    const bool paired = rq[7] != 0;
    const size_t n = rq[8];
    if (rq.size() >= 9 + 16 * n) {
      std::vector<Guid> services;
      for (size_t i = 0; i < n; ++i) services.push_back(GetGuid(rq.data() + 9 + 16 * i));
      std::string name(rq.begin() + static_cast<long>(9 + 16 * n), rq.end());
      bool known = false;
      bt::RadioHandle radio = 0;
      if (bt::FindFirstRadio(&radio) == 0) {
        bt::DeviceInfo info;
        info.address = a;
        known = bt::GetDeviceInfo(radio, &info) == 0;
        bt::CloseRadioHandle(radio);
      }
      if (!known) {
        bt::DeviceInfo info;
        info.address = a;
        info.name.assign(name.begin(), name.end());
        info.authenticated = paired;
        info.remembered = paired;
        bt::AddDevice(info, services);
      }
      SendPacket(fd, {'K'});
      {
        std::lock_guard<std::mutex> lock(air.mutex);
        air.unix_peers.insert(a);
        air.unix_joined.notify_all();
      }
      ThePresence().Add(a, fd, std::move(name), std::move(services));
      return;
    }
    ::close(fd);
    return;
  }
  if (rq[0] == 'O' && rq.size() >= 8) {
    const Address a = GetAddress(rq.data() + 1);
    auto link = std::make_shared<FdLink>(fd);
    int r;
    {
      std::lock_guard<std::mutex> lock(air.mutex);
      r = LocalRadioAddress() == 0 ? WSAETIMEDOUT : OfferLocked(air, a, rq[7], link);
      // The reply goes out before the accepting side can send anything.
      SendPacket(fd, r == 0 ? std::vector<uint8_t>{'A'} : ErrorReply(r));
    }
    if (r != 0) link->Lose();
    return;
  }
  ::close(fd);
}

}  // namespace

std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> MakeMemoryLink(size_t window_to_b,
                                                                       size_t window_to_a) {
  auto pipe = std::make_shared<MemoryPipe>();
  pipe->window[0] = window_to_a == 0 ? 1 : window_to_a;
  pipe->window[1] = window_to_b == 0 ? 1 : window_to_b;
  return {std::make_shared<MemoryLink>(pipe, 0), std::make_shared<MemoryLink>(pipe, 1)};
}

int OpenPort(uint8_t channel, std::shared_ptr<Port>* out) {
  if (channel != 0 && !ValidChannel(channel)) return WSAEINVAL;
  if (LocalRadioAddress() == 0) return WSAENETDOWN;
  Air& air = TheAir();
  std::lock_guard<std::mutex> lock(air.mutex);
  if (channel == 0) {
    for (uint8_t c = kMinChannel; c <= kMaxChannel; ++c) {
      if (air.ports.count(c) == 0) {
        channel = c;
        break;
      }
    }
    if (channel == 0) return WSAEADDRINUSE;
  } else if (air.ports.count(channel) != 0) {
    return WSAEADDRINUSE;
  }
  auto port = std::make_shared<PortImpl>(channel);
  air.ports[channel] = port.get();
  *out = port;
  return 0;
}

int Connect(Address remote, uint8_t channel, std::shared_ptr<Link>* out) {
  if (!ValidChannel(channel)) return WSAEINVAL;
  const Address local = LocalRadioAddress();
  if (local == 0) return WSAENETDOWN;
  Air& air = TheAir();
  bool unix_running;
  {
    std::lock_guard<std::mutex> lock(air.mutex);
    auto it = air.peers.find(remote);
    if (it != air.peers.end()) {
      auto [mine, theirs] = MakeMemoryLink(it->second->window(), it->second->window());
      int r = it->second->TakeLink(channel, theirs);
      if (r == 0) *out = mine;
      return r;
    }
    unix_running = air.unix_running;
  }
  if (!unix_running) return WSAETIMEDOUT;
  std::vector<uint8_t> rq{'O'};
  PutAddress(rq, local);
  rq.push_back(channel);
  std::vector<uint8_t> reply;
  int fd = Request(DevicePath(remote), rq, &reply);
  if (fd < 0) return WSAETIMEDOUT;
  if (reply[0] != 'A') {
    ::close(fd);
    return ReplyError(reply);
  }
  *out = std::make_shared<FdLink>(fd);
  return 0;
}

int LookupChannel(Address remote, const Guid& service_class, uint8_t* channel) {
  Air& air = TheAir();
  {
    std::lock_guard<std::mutex> lock(air.mutex);
    auto it = air.peers.find(remote);
    if (it != air.peers.end()) return it->second->ChannelOf(service_class, channel);
    if (!air.unix_running) return WSAETIMEDOUT;
  }
  std::vector<uint8_t> rq{'Q'};
  PutGuid(rq, service_class);
  std::vector<uint8_t> reply;
  int fd = Request(DevicePath(remote), rq, &reply);
  if (fd < 0) return WSAETIMEDOUT;
  ::close(fd);
  if (reply.size() < 2 || reply[0] != 'S' || reply[1] == 0) return kWsaServiceNotFound;
  *channel = reply[1];
  return 0;
}

Address LocalRadioAddress() {
  bt::RadioHandle radio = 0;
  if (bt::FindFirstRadio(&radio) != 0) return 0;
  bt::RadioInfo info;
  Address a = bt::GetRadioInfo(radio, &info) == 0 ? info.address : 0;
  bt::CloseRadioHandle(radio);
  return a;
}

bool IsPaired(Address address) { return bt::IsPaired(address); }

void SetAcceptUnpaired(bool accept) {
  Air& air = TheAir();
  std::lock_guard<std::mutex> lock(air.mutex);
  air.accept_unpaired = accept;
}

int RegisterLocalRecord(const uint8_t* record, size_t length, uint64_t* handle) {
  if (record == nullptr || length == 0 || handle == nullptr) return WSAEINVAL;
  Air& air = TheAir();
  std::lock_guard<std::mutex> lock(air.mutex);
  LocalRecord r;
  r.handle = air.next_record_handle++;
  r.bytes.assign(record, record + length);
  air.records.push_back(r);
  *handle = r.handle;
  return 0;
}

int UnregisterLocalRecord(uint64_t handle) {
  Air& air = TheAir();
  std::lock_guard<std::mutex> lock(air.mutex);
  for (auto it = air.records.begin(); it != air.records.end(); ++it) {
    if (it->handle == handle) {
      air.records.erase(it);
      return 0;
    }
  }
  return kWsaServiceNotFound;
}

std::vector<LocalRecord> LocalRecords() {
  Air& air = TheAir();
  std::lock_guard<std::mutex> lock(air.mutex);
  return air.records;
}

std::shared_ptr<Peer> JoinInMemory(const PeerConfig& config) {
  auto peer = std::make_shared<MemoryPeer>(config);
  if (config.paired && !IsPaired(config.address)) {
    bt::DeviceInfo info;
    info.address = config.address;
    info.name.assign(config.name.begin(), config.name.end());
    std::vector<Guid> services;
    for (const auto& r : config.records) services.push_back(r.first);
    bt::AddDevice(info, services);
  }
  {
    Air& air = TheAir();
    std::lock_guard<std::mutex> lock(air.mutex);
    air.peers[config.address] = peer.get();
  }
  peer->ShowInterfaces();
  return peer;
}

std::string AirDirectory() { return paths::RuntimeDir() + "/air"; }

int StartUnixAir() {
  std::lock_guard<std::mutex> lock(UnixMutex());
  if (RadioListener()) return 0;
  int r = paths::EnsureRuntimeDir();
  if (r != 0) return r;
  r = paths::MakeDirs(AirDirectory(), 0700);
  if (r != 0) return r;
  r = ThePresence().Start();
  if (r != 0) return r;
  auto listener = std::make_unique<UnixListener>();
  r = listener->Start(AirDirectory() + "/radio", ServeRadio);
  if (r != 0) {
    ThePresence().Stop();
    return r;
  }
  RadioListener() = std::move(listener);
  Air& air = TheAir();
  std::lock_guard<std::mutex> air_lock(air.mutex);
  air.unix_running = true;
  return 0;
}

void StopUnixAir() {
  std::lock_guard<std::mutex> lock(UnixMutex());
  if (!RadioListener()) return;
  {
    Air& air = TheAir();
    std::lock_guard<std::mutex> air_lock(air.mutex);
    air.unix_running = false;
    air.unix_peers.clear();
  }
  RadioListener().reset();
  // No join arrives any more: the peers that joined leave.
  ThePresence().Stop();
}

bool WaitForUnixPeer(Address address, uint32_t timeout_ms) {
  Air& air = TheAir();
  std::unique_lock<std::mutex> lock(air.mutex);
  return WaitFor(air.unix_joined, lock, timeout_ms,
                 [&] { return air.unix_peers.count(address) != 0; });
}

std::shared_ptr<Peer> JoinOverUnix(const PeerConfig& config, int* error) {
  int r = paths::MakeDirs(AirDirectory(), 0700);
  auto peer = std::make_shared<UnixPeer>(config);
  if (r == 0) r = peer->Start();
  if (r == 0) r = peer->Join();
  if (error != nullptr) *error = r;
  if (r != 0) return nullptr;
  return peer;
}

std::string FormatAddress(Address a) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
                static_cast<unsigned>((a >> 40) & 0xFF), static_cast<unsigned>((a >> 32) & 0xFF),
                static_cast<unsigned>((a >> 24) & 0xFF), static_cast<unsigned>((a >> 16) & 0xFF),
                static_cast<unsigned>((a >> 8) & 0xFF), static_cast<unsigned>(a & 0xFF));
  return text;
}

bool ParseAddress(const std::string& text, Address* address) {
  Address a = 0;
  int digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ':' && digits % 2 == 0 && digits > 0 && digits < 12) continue;
    else return false;
    a = a << 4 | static_cast<Address>(v);
    ++digits;
  }
  if (digits != 12) return false;
  *address = a;
  return true;
}

}  // namespace plat::bt_air

namespace plat::bt {

int OpenAirToOtherProcesses() { return bt_air::StartUnixAir(); }
void CloseAirToOtherProcesses() { bt_air::StopUnixAir(); }
std::string AirDirectory() { return bt_air::AirDirectory(); }

}  // namespace plat::bt
