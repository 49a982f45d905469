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
#include <span>
#include <thread>

#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/thread_priority.h"
#include "platform/os/unique_fd.h"
#include "platform/sim/bt_peer_interfaces.h"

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

// Each direction has its own wake-ups: bytes arriving wake only the
// receiving end, room made wakes only the senders toward that end, so a
// send does not also wake the sender's own receive on the other direction.
// A change of the link's state (shutdown, close, loss) wakes every waiter.
struct MemoryPipe {
  std::mutex mutex;
  std::condition_variable readable[2];  // end i's receivers: bytes or state
  std::condition_variable room[2];      // senders toward end i: room or state
  std::deque<uint8_t> toward[2];        // bytes travelling toward end i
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
      p.room[other].wait(lock, [&] {
        return p.lost || p.closed[me_] || p.send_done[me_] || p.closed[other] ||
               p.toward[other].size() < p.window[other];
      });
      result = RefusalLocked();
      if (result != 0) break;
      const size_t n = std::min(RoomLocked(), length - done);
      p.toward[other].insert(p.toward[other].end(), data + done, data + done + n);
      done += n;
      // The rest waits for room: the receiver is woken now to make it.
      if (done < length) p.readable[other].notify_all();
    }
    if (sent != nullptr) *sent = done;
    // The receiver is woken once the pipe's lock is free for it.
    lock.unlock();
    p.readable[other].notify_all();
    return result;
  }

  int SendNoWait(const uint8_t* data, size_t length, size_t* sent) override {
    MemoryPipe& p = *pipe_;
    const int other = 1 - me_;
    *sent = 0;
    std::unique_lock<std::mutex> lock(p.mutex);
    const int refusal = RefusalLocked();
    if (refusal != 0) return refusal;
    const size_t n = std::min(RoomLocked(), length);
    if (n == 0) return 0;
    p.toward[other].insert(p.toward[other].end(), data, data + n);
    *sent = n;
    lock.unlock();
    p.readable[other].notify_all();
    return 0;
  }

  int Receive(uint8_t* buffer, size_t capacity, size_t* received, uint32_t timeout_ms) override {
    MemoryPipe& p = *pipe_;
    const int other = 1 - me_;
    *received = 0;
    std::unique_lock<std::mutex> lock(p.mutex);
    const bool ready = WaitFor(p.readable[me_], lock, timeout_ms, [&] {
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
      lock.unlock();
      p.room[me_].notify_all();  // a sender waiting for room
      return 0;
    }
    if (p.lost) return WSAECONNRESET;
    return 0;  // orderly close by the other end
  }

  void ShutdownSend() override {
    Update([&](MemoryPipe& p) { p.send_done[me_] = true; });
  }
  void ShutdownReceive() override {
    Update([&](MemoryPipe& p) { p.recv_shut[me_] = true; });
  }
  void Close() override {
    Update([&](MemoryPipe& p) {
      p.closed[me_] = true;
      p.send_done[me_] = true;
      p.toward[me_].clear();
    });
  }
  void Lose() override {
    Update([](MemoryPipe& p) { p.lost = true; });
  }

 private:
  // Under the pipe's lock: why this end may not send now (0: it may).
  int RefusalLocked() const {
    const MemoryPipe& p = *pipe_;
    if (p.closed[me_]) return WSAEINTR;
    if (p.send_done[me_]) return WSAESHUTDOWN;
    if (p.lost || p.closed[1 - me_]) return WSAECONNRESET;
    return 0;
  }
  // Under the pipe's lock: the bytes the other end's window has room for.
  size_t RoomLocked() const {
    const MemoryPipe& p = *pipe_;
    const int other = 1 - me_;
    return p.window[other] - std::min(p.window[other], p.toward[other].size());
  }

  template <typename F>
  void Update(F f) {
    std::lock_guard<std::mutex> lock(pipe_->mutex);
    f(*pipe_);
    for (int end = 0; end < 2; ++end) {
      pipe_->readable[end].notify_all();
      pipe_->room[end].notify_all();
    }
  }
  std::shared_ptr<MemoryPipe> pipe_;
  const int me_;
};

// ---- The air's packets over Unix SOCK_SEQPACKET sockets -----------------------
// The first byte of each packet is its kind; numbers are little-endian. Peer
// processes speak these bytes: they never change.
//
// On a link:  'D' data...            bytes
//             'C'                    orderly close (the socket's end without
//                                    it is a lost link)
// To air/radio or air/dev-<address>, a connection's first packet:
//   'J' address(6) paired(1) count(1) class(16) x count name...
//       a peer joins the radio -> 'K'; the connection stays open while the
//       peer is on the air (a bad join is closed unanswered)
//   'O' address(6) channel(1)
//       a link from `address` to `channel` -> 'A' and the connection carries
//       the link, or 'R' error(2)
//   'Q' class(16)
//       the RFCOMM channel of a service class -> 'S' channel(1) (0: none)
//   'P'
//       to air/dev-<address>: the device's own answer to SDP searches ->
//       'L' attribute lists (none after the 'L': it answers from its records)
//       to air/radio: the local radio's registered SDP records, as a remote
//       device's search finds them -> 'L' records: each record's bytes as
//       registered (one data element sequence), back to back, in
//       registration order (none after the 'L': no record is registered)
//   'V' address(6) open(1)
//       to air/radio only: the phone `address` opens (1; 2: with a set-up
//       that fails on its side) or closes (0) its audio connection -> 'A',
//       or 'R' error(2). After an accepted open the
//       connection carries voice packets as 'D' data... both ways, until
//       either end closes it (the phone's end: the phone is gone).
// A class is a Guid: data1(4) data2(2) data3(2) data4(8).

constexpr uint8_t kData = 'D';
constexpr uint8_t kClose = 'C';
constexpr uint8_t kJoin = 'J';
constexpr uint8_t kJoined = 'K';
constexpr uint8_t kOpen = 'O';
constexpr uint8_t kAccepted = 'A';
constexpr uint8_t kRefused = 'R';
constexpr uint8_t kQuery = 'Q';
constexpr uint8_t kServiceChannel = 'S';
constexpr uint8_t kSdpQuery = 'P';
constexpr uint8_t kSdpLists = 'L';
constexpr uint8_t kAudio = 'V';

constexpr size_t kMaxPacketData = 2048;
// How often a blocked send looks at the link's state, and how long a close
// waits for room for its close packet (attempts x period).
constexpr int kSendPollMs = 20;
constexpr int kClosePacketAttempts = 25;

// Sends one whole packet.
bool SendPacket(int fd, const std::vector<uint8_t>& packet) {
  ssize_t r;
  do r = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(packet.size());
}

class FdLink : public Link {
 public:
  explicit FdLink(UniqueFd fd) : fd_(std::move(fd)) {
    // Blocking from now on; waits are bounded by poll where they must be.
    int flags = fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  // Nobody else uses the link any more: the socket, shut down by Close,
  // closes with it. Packets this end never read are dropped first: a socket
  // that ends with some still queued makes the kernel report a reset to the
  // other end, which would then take an orderly close for a lost link (it
  // can send nothing more once this end is shut down).
  ~FdLink() override {
    Close();
    if (lost_) return;
    uint8_t packet[1 + kMaxPacketData];
    ssize_t r;
    do r = ::recv(fd_.get(), packet, sizeof packet, MSG_DONTWAIT);
    while (r > 0 || (r < 0 && errno == EINTR));
  }

  int Send(const uint8_t* data, size_t length, size_t* sent) override {
    std::lock_guard<std::mutex> lock(send_mutex_);
    return SendLocked(data, length, sent, true);
  }

  int SendNoWait(const uint8_t* data, size_t length, size_t* sent) override {
    *sent = 0;
    // A send that waits for room holds the lock: there is no room now.
    std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return closed_ ? WSAEINTR : 0;
    return SendLocked(data, length, sent, false);
  }

  // Under send_mutex_. With `wait`, every byte, waiting for room; without,
  // the whole packets the socket takes now.
  int SendLocked(const uint8_t* data, size_t length, size_t* sent, bool wait) {
    size_t done = 0;
    int result = 0;
    uint8_t packet[1 + kMaxPacketData];
    packet[0] = kData;
    while (done < length) {
      if (closed_) {
        result = WSAEINTR;
        break;
      }
      if (tx_shut_) {
        result = WSAESHUTDOWN;
        break;
      }
      if (lost_) {
        result = WSAECONNRESET;
        break;
      }
      const size_t n = std::min(kMaxPacketData, length - done);
      std::memcpy(packet + 1, data + done, n);
      // Never block for long with the send lock held: a close waits for it to
      // put its close packet behind the data.
      ssize_t r = ::send(fd_.get(), packet, n + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait) break;
        pollfd pfd{fd_.get(), POLLOUT, 0};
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
      if (TakeReceived(buffer, capacity, received)) return 0;
      if (eof_) return 0;
      if (lost_) return WSAECONNRESET;
      // A zero time-out looks at what is waiting now, however long taking
      // it took: no deadline to miss between two packets.
      int wait_ms = timeout_ms == 0 ? 0 : -1;
      if (timeout_ms != kForever && timeout_ms != 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return WSAETIMEDOUT;
        wait_ms = static_cast<int>(left.count());
      }
      pollfd pfd{fd_.get(), POLLIN, 0};
      int pr = ::poll(&pfd, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) return WSAETIMEDOUT;
      if (closed_) return WSAEINTR;
      if (rx_shut_) return WSAESHUTDOWN;
      ReadPacket();
    }
  }

  void ShutdownSend() override {
    if (tx_shut_.exchange(true)) return;
    SendClosePacket();
    ::shutdown(fd_.get(), SHUT_WR);
  }
  void ShutdownReceive() override {
    rx_shut_ = true;
    ::shutdown(fd_.get(), SHUT_RD);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    if (!tx_shut_.exchange(true)) SendClosePacket();
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
  void Lose() override {
    lost_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  // Answers the request that opened the link, before any data packet.
  void SendReply(const std::vector<uint8_t>& reply) { SendPacket(fd_.get(), reply); }

 private:
  // Copies bytes of the last data packet not yet received (recv_mutex_
  // held); false when there are none.
  bool TakeReceived(uint8_t* buffer, size_t capacity, size_t* received) {
    if (rx_pos_ >= rx_.size()) return false;
    const size_t n = std::min(capacity, rx_.size() - rx_pos_);
    std::memcpy(buffer, rx_.data() + rx_pos_, n);
    rx_pos_ += n;
    *received = n;
    return true;
  }

  // Takes one packet off the socket (recv_mutex_ held): data, the orderly
  // close, or the socket's end, which loses the link. Nothing when none waits.
  void ReadPacket() {
    uint8_t packet[1 + kMaxPacketData];
    ssize_t r = ::recv(fd_.get(), packet, sizeof packet, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
      lost_ = true;
      return;
    }
    if (packet[0] == kClose) {
      eof_ = true;
    } else if (packet[0] == kData) {
      rx_.assign(packet + 1, packet + r);
      rx_pos_ = 0;
    }
  }

  // Called after tx_shut_ is set, so a send in progress gives up its lock
  // within one poll period; the close packet then follows the data already
  // sent. Only a socket that stays full makes the other end see a lost link.
  void SendClosePacket() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    const uint8_t c = kClose;
    for (int attempt = 0; attempt < kClosePacketAttempts; ++attempt) {
      ssize_t r = ::send(fd_.get(), &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      pollfd pfd{fd_.get(), POLLOUT, 0};
      (void)::poll(&pfd, 1, kSendPollMs);
    }
  }

  // Shut down (not closed) by Close and Lose to wake a blocked call; closed
  // when the link is destroyed.
  const UniqueFd fd_;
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

// ---- Requests of the Unix air ---------------------------------------------------

void WriteAddress(bytes::Writer& w, Address a) {
  w.Le32(static_cast<uint32_t>(a));
  w.Le16(static_cast<uint16_t>(a >> 32));
}
bool ReadAddress(bytes::Reader& r, Address* a) {
  uint32_t low = 0;
  uint16_t high = 0;
  if (!r.Le32(&low) || !r.Le16(&high)) return false;
  *a = static_cast<Address>(high) << 32 | low;
  return true;
}
void WriteGuid(bytes::Writer& w, const Guid& g) {
  w.Le32(g.data1);
  w.Le16(g.data2);
  w.Le16(g.data3);
  w.Bytes(g.data4);
}
bool ReadGuid(bytes::Reader& r, Guid* g) {
  std::span<const uint8_t> data4;
  if (!r.Le32(&g->data1) || !r.Le16(&g->data2) || !r.Le16(&g->data3) || !r.Bytes(8, &data4)) {
    return false;
  }
  std::copy(data4.begin(), data4.end(), g->data4.begin());
  return true;
}

// What a joining peer tells the local radio.
struct JoinRequest {
  Address address = 0;
  bool paired = false;
  std::vector<Guid> services;
  std::string name;
};

std::vector<uint8_t> EncodeJoin(const PeerConfig& config) {
  std::vector<uint8_t> rq;
  bytes::Writer w(&rq);
  w.U8(kJoin);
  WriteAddress(w, config.address);
  w.U8(config.paired ? 1 : 0);
  w.U8(static_cast<uint8_t>(config.records.size()));
  for (const auto& r : config.records) WriteGuid(w, r.first);
  w.Bytes({reinterpret_cast<const uint8_t*>(config.name.data()), config.name.size()});
  return rq;
}
bool DecodeJoin(const std::vector<uint8_t>& rq, JoinRequest* join) {
  bytes::Reader r(rq);
  uint8_t paired = 0, count = 0;
  if (!r.Skip(1) || !ReadAddress(r, &join->address) || !r.U8(&paired) || !r.U8(&count)) {
    return false;
  }
  join->paired = paired != 0;
  join->services.resize(count);
  for (Guid& g : join->services) {
    if (!ReadGuid(r, &g)) return false;
  }
  std::span<const uint8_t> name;
  r.Bytes(r.remaining(), &name);
  join->name.assign(name.begin(), name.end());
  return true;
}

std::vector<uint8_t> EncodeOpen(Address from, uint8_t channel) {
  std::vector<uint8_t> rq;
  bytes::Writer w(&rq);
  w.U8(kOpen);
  WriteAddress(w, from);
  w.U8(channel);
  return rq;
}
bool DecodeOpen(const std::vector<uint8_t>& rq, Address* from, uint8_t* channel) {
  bytes::Reader r(rq);
  return r.Skip(1) && ReadAddress(r, from) && r.U8(channel);
}

// The open byte of an audio request.
constexpr uint8_t kAudioClose = 0;
constexpr uint8_t kAudioOpen = 1;
constexpr uint8_t kAudioOpenFailing = 2;

std::vector<uint8_t> EncodeAudio(Address phone, uint8_t what) {
  std::vector<uint8_t> rq;
  bytes::Writer w(&rq);
  w.U8(kAudio);
  WriteAddress(w, phone);
  w.U8(what);
  return rq;
}
bool DecodeAudio(const std::vector<uint8_t>& rq, Address* phone, uint8_t* what) {
  bytes::Reader r(rq);
  return r.Skip(1) && ReadAddress(r, phone) && r.U8(what);
}

std::vector<uint8_t> EncodeQuery(const Guid& service_class) {
  std::vector<uint8_t> rq;
  bytes::Writer w(&rq);
  w.U8(kQuery);
  WriteGuid(w, service_class);
  return rq;
}
bool DecodeQuery(const std::vector<uint8_t>& rq, Guid* service_class) {
  bytes::Reader r(rq);
  return r.Skip(1) && ReadGuid(r, service_class);
}

std::vector<uint8_t> ErrorReply(int error) {
  std::vector<uint8_t> reply;
  bytes::Writer w(&reply);
  w.U8(kRefused);
  w.Le16(static_cast<uint16_t>(error));
  return reply;
}
int ReplyError(const std::vector<uint8_t>& reply) {
  if (reply.size() >= 3 && reply[0] == kRefused) return bytes::LoadLe16(reply.data() + 1);
  char line[96];
  std::snprintf(line, sizeof line, "air: link refused: unexpected answer 0x%02x of %zu bytes\n",
                reply.empty() ? 0u : reply[0], reply.size());
  debug_output::Write(line);
  return WSAECONNREFUSED;
}

// Every refusal of a link is traced with its own cause, so that a refused
// connect in a log tells which check refused it.
// `device` is the remote end of the link.
void TraceRefusal(Address device, uint8_t channel, const char* cause) {
  char line[128];
  std::snprintf(line, sizeof line, "air: link of %s on channel %u refused: %s\n",
                FormatAddress(device).c_str(), static_cast<unsigned>(channel), cause);
  debug_output::Write(line);
}

// Where the local side's voice packets for a phone go, and who hears that the
// local side ended its audio connection.
struct PhoneEnd {
  std::function<void(std::vector<uint8_t>)> to_phone;
  std::function<void()> ended;
  bool set_up_fails = false;  // the phone's side fails the set-up
};

// The phone `phone` opens or closes its audio connection to the local radio:
// the hands-free audio driver of its interfaces takes it; an open that came
// up sends the local side's packets to `end`. Results as Peer::OpenAudio and
// Peer::CloseAudio; a refusal is traced with its cause. Called without the
// air's mutex: the driver completes the service's reads.
int AudioFromPeer(Address phone, bool open, PhoneEnd end = {}) {
  if (LocalRadioAddress() == 0) return WSAETIMEDOUT;
  const std::shared_ptr<bt_peer_interfaces::PhoneAudio> audio =
      bt_peer_interfaces::PeerInterfaces::AudioOf(phone);
  const char* refusal = nullptr;
  int r = 0;
  if (!audio && !open) {
    // Nothing to close: a phone that leaves with its audio open takes its
    // interfaces, and the driver's device with them, before its audio
    // connection's end is seen here.
    debug_output::Write("air: audio close of " + FormatAddress(phone) +
                        ": nothing to close, the device has no hands-free audio driver (a "
                        "phone that left took it along)\n");
    return WSAEHOSTUNREACH;
  }
  if (!audio) {
    refusal = "no hands-free audio driver for the device";
    r = WSAEHOSTUNREACH;
  } else if (open) {
    audio->SetPhone(std::move(end.to_phone), std::move(end.ended));
    r = audio->Open(end.set_up_fails);
    if (r != 0) audio->SetPhone({}, {});
    if (r == WSAECONNREFUSED) refusal = "the set-up failed";
    if (r == WSAETIMEDOUT) refusal = "the driver did not answer";
  } else {
    audio->SetPhone({}, {});
    r = audio->Close();
    if (r != 0) refusal = "no audio connection is open";
  }
  if (refusal != nullptr) {
    char line[128];
    std::snprintf(line, sizeof line, "air: audio %s of %s refused: %s\n", open ? "open" : "close",
                  FormatAddress(phone).c_str(), refusal);
    debug_output::Write(line);
  }
  return r;
}

// A voice packet of the phone's open audio connection.
void AudioDataFromPeer(Address phone, std::vector<uint8_t> packet) {
  if (auto audio = bt_peer_interfaces::PeerInterfaces::AudioOf(phone)) {
    audio->FromPhone(std::move(packet));
  }
}

// Voice packets from the local side waiting for an in-memory phone.
class AudioInbox {
 public:
  // At most this many wait; the oldest go first when more come.
  static constexpr size_t kBacklog = 256;

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    changed_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  void Put(std::vector<uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    if (packets_.size() >= kBacklog) packets_.pop_front();
    packets_.push_back(std::move(packet));
    changed_.notify_all();
  }
  int Take(std::vector<uint8_t>* packet, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return !packets_.empty() || !open_; });
    if (!packets_.empty()) {
      *packet = std::move(packets_.front());
      packets_.pop_front();
      return 0;
    }
    return open_ ? WSAETIMEDOUT : WSAENOTCONN;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> packets_;
  bool open_ = false;
};

// Runs with the outcome of a link's offer before the accepting side can see
// the link (may be empty).
using Answer = std::function<void(int outcome)>;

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

// The other side answers a request within this time (scaled in tests).
constexpr uint32_t kRequestTimeoutMs = 5000;

// Connects to a listening air socket, sends a request and waits for the
// reply (never empty). Returns the connection, or none without a reply; then
// *why (when asked for) names the step that failed, with its error.
UniqueFd Request(const std::string& path, const std::vector<uint8_t>& request,
                 std::vector<uint8_t>* reply, std::string* why = nullptr) {
  const auto failed = [why](const char* step) {
    if (why != nullptr) *why = errno == 0 ? step : std::string(step) + ": " + std::strerror(errno);
    return UniqueFd();
  };
  sockaddr_un addr;
  errno = 0;
  if (!FillUnixAddress(path, &addr)) return failed("socket path too long");
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return failed("no socket");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return failed("connect");
  }
  if (!SendPacket(fd.get(), request)) return failed("send");
  errno = 0;
  if (!ReceivePacket(fd.get(), reply, ScaledWaitMs(kRequestTimeoutMs)) || reply->empty()) {
    return failed("no reply");
  }
  return fd;
}

// Asks the listener at `path` for a link from `from` to `channel`: 0,
// WSAETIMEDOUT (no answer), or the error it refused with.
int RequestLink(const std::string& path, Address from, uint8_t channel,
                std::shared_ptr<FdLink>* out) {
  std::vector<uint8_t> reply;
  std::string why;
  UniqueFd fd = Request(path, EncodeOpen(from, channel), &reply, &why);
  if (!fd) {
    // Traced like a refusal: a link that fails at once names its cause.
    const std::string listener = path.substr(path.find_last_of('/') + 1);
    char line[256];
    std::snprintf(line, sizeof line, "air: link of %s on channel %u got no answer from %s (%s)\n",
                  FormatAddress(from).c_str(), static_cast<unsigned>(channel), listener.c_str(),
                  why.c_str());
    debug_output::Write(line);
    return WSAETIMEDOUT;
  }
  if (reply[0] != kAccepted) {
    // The listener traces its cause in its own process; this side names the
    // refusal where its own connect fails.
    const int error = ReplyError(reply);
    const std::string listener = path.substr(path.find_last_of('/') + 1);
    char line[160];
    std::snprintf(line, sizeof line, "air: link of %s on channel %u refused by %s (error %d)\n",
                  FormatAddress(from).c_str(), static_cast<unsigned>(channel), listener.c_str(),
                  error);
    debug_output::Write(line);
    return error;
  }
  *out = std::make_shared<FdLink>(std::move(fd));
  return 0;
}

// Whether a live process listens at the socket path (a socket file left
// behind by a process that is gone refuses the connection).
bool SomeoneListens(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// A pipe whose read end wakes a thread that polls it: 0 or an errno value.
int MakeWakePipe(int flags, UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return errno;
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return 0;
}

// A Unix-socket listener with its own thread that hands each connection's
// first packet to a handler, which takes the connection over. The listening
// socket and the wake pipe are polled by that thread and closed only after
// it has ended. Started without the thread, the caller serves with
// ServePending.
class UnixListener {
 public:
  using Handler = std::function<void(UniqueFd connection, const std::vector<uint8_t>& request)>;
  ~UnixListener() { Stop(); }

  int Start(const std::string& path, Handler handler, bool own_thread = true) {
    sockaddr_un addr;
    if (!FillUnixAddress(path, &addr)) return ENAMETOOLONG;
    if (SomeoneListens(addr)) return EADDRINUSE;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    ::unlink(path.c_str());  // left behind by a process that is gone
    struct stat bound {};
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 16) != 0 || ::stat(path.c_str(), &bound) != 0) {
      return errno;
    }
    socket_file_ = {bound.st_dev, bound.st_ino};
    if (int e = MakeWakePipe(O_CLOEXEC, &wake_read_, &wake_write_); e != 0) {
      ::unlink(path.c_str());
      return e;
    }
    fd_ = std::move(fd);
    path_ = path;
    handler_ = std::move(handler);
    if (own_thread) thread_ = std::thread([this] { Run(); });
    return 0;
  }

  void Stop() {
    if (!fd_) return;
    if (thread_.joinable()) {
      (void)!::write(wake_write_.get(), "x", 1);
      thread_.join();
    }
    // The socket file goes while this listener still listens (no other one
    // can take the path meanwhile), and only while it is still this
    // listener's: a folder cleared under a running listener may hold the
    // socket of one started since at the same path, which stays reachable.
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 &&
        std::make_pair(now.st_dev, now.st_ino) == socket_file_) {
      ::unlink(path_.c_str());
    }
    fd_.Reset();
    wake_read_.Reset();
    wake_write_.Reset();
  }

 private:
  void Run() {
    for (;;) {
      pollfd pfd[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfd[1].revents != 0) return;
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c) Admit(std::move(c), kFirstPacketMs);
    }
  }

 public:
  // Without the listener's thread: accepts the connections waiting now and
  // serves each whose first packet has arrived, in the caller's thread;
  // one without a packet yet is closed. How many were accepted.
  size_t ServePending() {
    if (thread_.joinable()) return 0;
    size_t accepted = 0;
    for (;;) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      const int pr = ::poll(&pfd, 1, 0);
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return accepted;
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return accepted;
      ++accepted;
      Admit(std::move(c), 0);
    }
  }

 private:
  static constexpr uint32_t kFirstPacketMs = 1000;

  // Hands a connection with its first packet to the handler; one of another
  // user, or without a packet in time, is closed.
  void Admit(UniqueFd c, uint32_t first_packet_ms) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only processes of this user (or root) take part in the air.
    bool permitted = ::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                     (cred.uid == ::getuid() || cred.uid == 0);
    std::vector<uint8_t> request;
    if (!permitted || !ReceivePacket(c.get(), &request, first_packet_ms) || request.empty()) {
      return;
    }
    handler_(std::move(c), request);
  }

  UniqueFd fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::string path_;
  std::pair<dev_t, ino_t> socket_file_{};  // the socket file bound at path_
  Handler handler_;
  std::thread thread_;
};

// ---- Profile interfaces of a peer -----------------------------------------------
// A paired device that is on the air shows one device interface per profile
// service class among its records, as the system shows a paired device's
// profiles, so that device discovery finds it; they leave with the device.

namespace pi = bt_peer_interfaces;

std::vector<uint16_t> ProfileClasses(const std::vector<Guid>& services) {
  static const uint16_t kProfiles[] = {pi::kAudioSource, pi::kAvrcpTarget, pi::kHandsfree,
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
  if (classes.empty() || !bt::IsPaired(address)) return nullptr;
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
// radio's listener nor the peer waits for what their arrival sets off. The
// wake pipe is polled by that thread and closed only after it has ended.
// Started without the thread, the caller runs the watch with RunPending.
class UnixPresence {
 public:
  // 0 or an errno value.
  int Start(bool own_thread = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return 0;
    if (int e = MakeWakePipe(O_CLOEXEC | O_NONBLOCK, &wake_read_, &wake_write_); e != 0) return e;
    stopping_ = false;
    running_ = true;
    if (own_thread) thread_ = std::thread([this] { Run(); });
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
    if (thread_.joinable()) {
      thread_.join();
    } else {
      Finish();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    wake_read_.Reset();
    wake_write_.Reset();
    running_ = false;
  }

  // Takes over the join connection of a peer that has joined.
  void Add(Address address, UniqueFd connection, std::string name, std::vector<Guid> services) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopping_) return;  // the connection closes: the peer is gone again
    joining_.push_back(
        Joining{address, std::move(connection), std::move(name), std::move(services)});
    Wake();
  }

 private:
  struct Joining {
    Address address;
    UniqueFd connection;
    std::string name;
    std::vector<Guid> services;
  };
  struct Member {
    Address address;
    UniqueFd connection;
    std::unique_ptr<pi::PeerInterfaces> interfaces;
  };

  // Called with mutex_ held.
  void Wake() {
    const char x = 'x';
    (void)!::write(wake_write_.get(), &x, 1);
  }

  static void Depart(Member& m) {
    m.interfaces.reset();  // its interfaces leave
    m.connection.Reset();
  }

  void Run() {
    while (Step(-1)) {
    }
    Finish();
  }

 public:
  // Without the watcher's thread: admits the joins that came and lets the
  // peers whose join connection has ended leave, in the caller's thread,
  // until nothing more is waiting (a member's connection gives up one packet
  // a step, so one that sent some before it ended takes several).
  void RunPending() {
    if (thread_.joinable()) return;
    bool woke = true;
    while (woke && Step(0, &woke)) {
    }
  }

 private:
  // Admits the waiting joins, then watches the members up to timeout_ms
  // (-1: until something happens); false once stopping. *woke: whether
  // there was anything to take.
  bool Step(int timeout_ms, bool* woke = nullptr) {
    std::deque<Joining> joins;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      joins.swap(joining_);
    }
    for (Joining& j : joins) Admit(members_, std::move(j));
    const bool ready = WatchMembers(members_, timeout_ms);
    if (woke != nullptr) *woke = ready || !joins.empty();
    return true;
  }

  void Finish() {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) Depart(*it);
    members_.clear();
    std::deque<Joining> late;  // their connections close unwatched
    std::lock_guard<std::mutex> lock(mutex_);
    late.swap(joining_);
  }

  // A device that joins again replaces its earlier presence.
  static void Admit(std::vector<Member>& members, Joining j) {
    for (auto it = members.begin(); it != members.end();) {
      if (it->address == j.address) {
        Depart(*it);
        it = members.erase(it);
      } else {
        ++it;
      }
    }
    members.push_back(
        Member{j.address, std::move(j.connection), AppearOnAir(j.address, j.name, j.services)});
  }

  // Waits until a join connection ends or the thread is woken; the members
  // whose connection ended leave. False when nothing was ready.
  bool WatchMembers(std::vector<Member>& members, int timeout_ms) {
    std::vector<pollfd> pfds;
    pfds.push_back({wake_read_.get(), POLLIN, 0});
    for (const Member& m : members) pfds.push_back({m.connection.get(), POLLIN, 0});
    const int ready = ::poll(pfds.data(), pfds.size(), timeout_ms);
    if (ready < 0) return true;  // EINTR: look again
    if (pfds[0].revents != 0) {
      char drain[64];
      while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = members.size(); i-- > 0;) {
      if (pfds[i + 1].revents == 0) continue;
      char byte;
      const ssize_t r = ::recv(members[i].connection.get(), &byte, 1, MSG_DONTWAIT);
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      Depart(members[i]);
      members.erase(members.begin() + static_cast<long>(i));
    }
    return ready > 0;
  }

  std::mutex mutex_;
  std::deque<Joining> joining_;
  // Only the watcher's thread touches them, or without it the caller of
  // RunPending and Stop.
  std::vector<Member> members_;
  bool running_ = false;  // Start and Stop are serialised by the caller
  bool stopping_ = false;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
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
  std::condition_variable port_listens;  // a port started listening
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
// Read when the Unix air starts: its server runs in the caller's thread.
std::atomic<bool>& UnixAirServedByCaller() {
  static std::atomic<bool> by_caller{false};
  return by_caller;
}

class PortImpl : public Port, public std::enable_shared_from_this<PortImpl> {
 public:
  explicit PortImpl(uint8_t channel) : channel_(channel) {}
  ~PortImpl() override { Close(); }
  uint8_t channel() const override { return channel_; }

  void StartListening(int backlog) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listening_ = true;
      backlog_ = backlog < 1 ? 1 : static_cast<size_t>(backlog);
    }
    Air& air = TheAir();
    std::lock_guard<std::mutex> lock(air.mutex);
    air.port_listens.notify_all();
  }
  // Called with the air's mutex held.
  bool Listening() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listening_ && !closed_;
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

  // Called with the air's mutex held. 0 or WSAECONNREFUSED. `answer` runs
  // under the port's lock, before an accept can take the link: an answer
  // that goes over the link itself is ahead of anything the accepting side
  // sends on it.
  int Offer(Incoming incoming, const Answer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* refusal = closed_ || !listening_      ? "the channel does not listen"
                          : queue_.size() >= backlog_ ? "backlog full"
                                                      : nullptr;
    if (refusal != nullptr) TraceRefusal(incoming.peer, channel_, refusal);
    const int r = refusal != nullptr ? WSAECONNREFUSED : 0;
    if (answer) answer(r);
    if (r != 0) return r;
    queue_.push_back(std::move(incoming));
    changed_.notify_all();
    return 0;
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
// must be held. 0 or WSAECONNREFUSED; `answer` runs with the outcome before
// the accepting side can see the link.
int OfferLocked(Air& air, Address peer, uint8_t channel, std::shared_ptr<Link> link,
                const Answer& answer = {}) {
  const char* refusal = nullptr;
  auto it = air.ports.find(channel);
  if (it == air.ports.end()) {
    refusal = "no port";
  } else if (!air.accept_unpaired && !bt::IsPaired(peer)) {
    refusal = "not paired";
  }
  if (refusal == nullptr)
    return it->second->Offer(Incoming{peer, channel, std::move(link)}, answer);
  TraceRefusal(peer, channel, refusal);
  if (answer) answer(WSAECONNREFUSED);
  return WSAECONNREFUSED;
}

// Appends the local radio's registered records, back to back.
void AppendRadioRecords(std::vector<uint8_t>* out) {
  for (const LocalRecord& r : LocalRecords())
    out->insert(out->end(), r.bytes.begin(), r.bytes.end());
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
  // Hands a new link to the channel's accept. `answer` (may be empty) runs
  // with the outcome before an accept can see the link, so an answer that
  // goes over the same link is ahead of anything the accepting side sends.
  int TakeLink(uint8_t channel, std::shared_ptr<Link> mine, const Answer& answer = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int r = vanished_ || listening_.count(channel) == 0 ? WSAECONNREFUSED : 0;
    if (r != 0) TraceRefusal(config_.address, channel, "the peer does not listen there");
    if (answer) answer(r);
    if (r != 0) return r;
    links_.push_back(mine);
    pending_[channel].push_back(std::move(mine));
    changed_.notify_all();
    return 0;
  }

  int SdpAnswerOf(std::vector<uint8_t>* lists) const {
    if (config_.sdp_answer.empty()) return kWsaServiceNotFound;
    *lists = config_.sdp_answer;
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

  int OpenAudio(bool set_up_fails) override {
    std::weak_ptr<AudioInbox> inbox = inbox_;
    inbox_->Open();
    const int r = Audio(true, {[inbox](std::vector<uint8_t> packet) {
                                 if (auto i = inbox.lock()) i->Put(std::move(packet));
                               },
                               [inbox] {
                                 if (auto i = inbox.lock()) i->End();
                               },
                               set_up_fails});
    if (r != 0) inbox_->End();
    return r;
  }
  int CloseAudio() override {
    const int r = Audio(false);
    inbox_->End();
    return r;
  }
  int SendAudio(const std::vector<uint8_t>& packet) override {
    if (!inbox_->IsOpen()) return WSAENOTCONN;
    AudioDataFromPeer(config_.address, packet);
    return 0;
  }
  int ReceiveAudio(std::vector<uint8_t>* packet, uint32_t timeout_ms) override {
    return inbox_->Take(packet, timeout_ms);
  }
  int LookupRadioRecords(std::vector<uint8_t>* records) override {
    if (LocalRadioAddress() == 0) return WSAETIMEDOUT;
    records->clear();
    AppendRadioRecords(records);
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
  int Audio(bool open, PhoneEnd end = {}) {
    {
      std::lock_guard<std::mutex> lock(TheAir().mutex);
      if (left_) return WSAEHOSTUNREACH;
    }
    return AudioFromPeer(config_.address, open, std::move(end));
  }

  const std::shared_ptr<AudioInbox> inbox_ = std::make_shared<AudioInbox>();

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
                           [this](UniqueFd connection, const std::vector<uint8_t>& rq) {
                             Serve(std::move(connection), rq);
                           });
  }

  int Join() {
    std::vector<uint8_t> reply;
    UniqueFd connection = Request(AirDirectory() + "/radio", EncodeJoin(config_), &reply);
    if (!connection) return WSAETIMEDOUT;
    if (reply[0] != kJoined) return WSAECONNREFUSED;
    // The connection stays open while the device is on the air: its end
    // tells the local radio that the device left.
    std::lock_guard<std::mutex> lock(join_mutex_);
    join_connection_ = std::move(connection);
    return 0;
  }

  int Connect(uint8_t channel, std::shared_ptr<Link>* out) override {
    std::shared_ptr<FdLink> link;
    int r = RequestLink(AirDirectory() + "/radio", config_.address, channel, &link);
    if (r != 0) return r;
    Track(link);
    *out = link;
    return 0;
  }

  int OpenAudio(bool set_up_fails) override {
    std::vector<uint8_t> reply;
    UniqueFd fd = Request(
        AirDirectory() + "/radio",
        EncodeAudio(config_.address, set_up_fails ? kAudioOpenFailing : kAudioOpen), &reply);
    if (!fd) return WSAETIMEDOUT;
    if (reply[0] != kAccepted) return ReplyError(reply);
    // The accepted open's connection carries the voice packets.
    std::lock_guard<std::mutex> lock(audio_mutex_);
    if (audio_) ::shutdown(audio_->get(), SHUT_RDWR);
    audio_ = std::make_shared<UniqueFd>(std::move(fd));
    return 0;
  }
  int CloseAudio() override {
    const int r = RequestAudio(false);
    std::lock_guard<std::mutex> lock(audio_mutex_);
    if (audio_) ::shutdown(audio_->get(), SHUT_RDWR);
    audio_.reset();
    return r;
  }
  int SendAudio(const std::vector<uint8_t>& packet) override {
    std::shared_ptr<UniqueFd> fd = AudioConnection();
    if (!fd) return WSAENOTCONN;
    std::vector<uint8_t> data{kData};
    data.insert(data.end(), packet.begin(), packet.end());
    ssize_t r;
    do r = ::send(fd->get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WSAENOTCONN;
    return 0;  // a full connection drops the packet, as the air would
  }
  int ReceiveAudio(std::vector<uint8_t>* packet, uint32_t timeout_ms) override {
    std::shared_ptr<UniqueFd> fd = AudioConnection();
    if (!fd) return WSAENOTCONN;
    for (;;) {
      pollfd p{fd->get(), POLLIN, 0};
      int pr;
      do pr = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(timeout_ms, 1u << 30)));
      while (pr < 0 && errno == EINTR);
      if (pr == 0) return WSAETIMEDOUT;
      std::vector<uint8_t> data(1 + kMaxPacketData);
      ssize_t r = pr < 0 ? -1 : ::recv(fd->get(), data.data(), data.size(), MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) return WSAENOTCONN;  // the local side ended it
      if (data[0] != kData) continue;
      packet->assign(data.begin() + 1, data.begin() + r);
      return 0;
    }
  }
  int LookupRadioRecords(std::vector<uint8_t>* records) override {
    std::vector<uint8_t> reply;
    if (!Request(AirDirectory() + "/radio", {kSdpQuery}, &reply) || reply[0] != kSdpLists) {
      return WSAETIMEDOUT;
    }
    records->assign(reply.begin() + 1, reply.end());
    return 0;
  }

  // The local radio sends nothing on the join connection after its reply:
  // readable means it ended. A peer that left the air itself waits out the
  // time with nothing to watch.
  bool WaitForJoinEnd(uint32_t timeout_ms) {
    const int wait_ms = static_cast<int>(std::min<uint32_t>(timeout_ms, 1u << 30));
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(join_mutex_);
      fd = join_connection_ ? join_connection_.get() : -1;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0 || fd < 0) return false;
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (join_connection_.get() != fd) return false;  // left meanwhile
    join_connection_.Reset();
    return true;
  }

 protected:
  void Leave() override {
    listener_.Stop();
    std::lock_guard<std::mutex> lock(join_mutex_);
    join_connection_.Reset();
  }

 private:
  void Serve(UniqueFd connection, const std::vector<uint8_t>& rq) {
    if (rq[0] == kOpen)
      ServeOpen(std::move(connection), rq);
    else if (rq[0] == kQuery)
      ServeQuery(std::move(connection), rq);
    else if (rq[0] == kSdpQuery)
      ServeSdpQuery(std::move(connection));
  }

  // The local radio opens a link to one of this peer's channels.
  void ServeOpen(UniqueFd connection, const std::vector<uint8_t>& rq) {
    Address from = 0;
    uint8_t channel = 0;
    if (!DecodeOpen(rq, &from, &channel)) return;
    auto link = std::make_shared<FdLink>(std::move(connection));
    int r = TakeLink(channel, link, [&](int outcome) {
      link->SendReply(outcome == 0 ? std::vector<uint8_t>{kAccepted} : ErrorReply(outcome));
    });
    if (r != 0) link->Lose();
  }

  // The local radio looks up the channel of a service class.
  void ServeQuery(UniqueFd connection, const std::vector<uint8_t>& rq) {
    Guid service_class;
    if (!DecodeQuery(rq, &service_class)) return;
    uint8_t channel = 0;
    ChannelOf(service_class, &channel);
    SendPacket(connection.get(), {kServiceChannel, channel});
  }

  // The local radio asks for the device's own answer to SDP searches.
  void ServeSdpQuery(UniqueFd connection) {
    std::vector<uint8_t> reply{kSdpLists};
    reply.insert(reply.end(), config_.sdp_answer.begin(), config_.sdp_answer.end());
    SendPacket(connection.get(), reply);
  }

  int RequestAudio(bool open) {
    std::vector<uint8_t> reply;
    UniqueFd fd = Request(AirDirectory() + "/radio",
                          EncodeAudio(config_.address, open ? kAudioOpen : kAudioClose), &reply);
    if (!fd) return WSAETIMEDOUT;
    return reply[0] == kAccepted ? 0 : ReplyError(reply);
  }

  std::shared_ptr<UniqueFd> AudioConnection() {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    return audio_;
  }

  UnixListener listener_;
  std::mutex join_mutex_;
  UniqueFd join_connection_;
  std::mutex audio_mutex_;
  std::shared_ptr<UniqueFd> audio_;  // the open audio connection; under audio_mutex_
};

// Makes a joining device known to the local side (paired when it says so),
// unless the local radio knows it already.
void RememberJoinedDevice(const JoinRequest& join) {
  bool known = false;
  bt::RadioHandle radio = 0;
  if (bt::FindFirstRadio(&radio) == 0) {
    bt::DeviceInfo info;
    info.address = join.address;
    known = bt::GetDeviceInfo(radio, &info) == 0;
    bt::CloseRadioHandle(radio);
  }
  if (known) return;
  bt::DeviceInfo info;
  info.address = join.address;
  info.name.assign(join.name.begin(), join.name.end());
  info.authenticated = join.paired;
  info.remembered = join.paired;
  bt::AddDevice(info, join.services);
}

// A peer joins the local radio; its join connection is watched for as long
// as it stays on the air.
void ServeJoin(UniqueFd connection, const std::vector<uint8_t>& rq) {
  JoinRequest join;
  if (!DecodeJoin(rq, &join)) return;
  RememberJoinedDevice(join);
  SendPacket(connection.get(), {kJoined});
  {
    Air& air = TheAir();
    std::lock_guard<std::mutex> lock(air.mutex);
    air.unix_peers.insert(join.address);
    air.unix_joined.notify_all();
  }
  ThePresence().Add(join.address, std::move(connection), std::move(join.name),
                    std::move(join.services));
}

// A peer opens a link to a local server channel.
void ServeOpenToLocalPort(UniqueFd connection, const std::vector<uint8_t>& rq) {
  Address from = 0;
  uint8_t channel = 0;
  if (!DecodeOpen(rq, &from, &channel)) return;
  auto link = std::make_shared<FdLink>(std::move(connection));
  // The reply goes out before the accepting side can send anything on the
  // link: the offer answers before it hands the link to an accept.
  const Answer answer = [&](int outcome) {
    link->SendReply(outcome == 0 ? std::vector<uint8_t>{kAccepted} : ErrorReply(outcome));
  };
  int r;
  {
    Air& air = TheAir();
    std::lock_guard<std::mutex> lock(air.mutex);
    if (LocalRadioAddress() == 0) {
      r = WSAETIMEDOUT;
      answer(r);
    } else {
      r = OfferLocked(air, from, channel, link, answer);
    }
  }
  if (r != 0) link->Lose();
}

// The connection of a phone in another process whose audio connection is
// open: its reader thread hands the phone's voice packets to the driver; the
// driver's packets are sent on it. The phone's end of it (the process went)
// closes the audio connection; the local side's end shuts it down.
class UnixAudioLink {
 public:
  UnixAudioLink(Address phone, UniqueFd fd) : phone_(phone), fd_(std::move(fd)) {}
  ~UnixAudioLink() {
    quiet_ = true;
    Shutdown();
    if (reader_.joinable()) reader_.join();
  }
  int fd() const { return fd_.get(); }
  void Start() {
    reader_ = std::thread([this] {
      plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);  // the radio's voice
      Read();
    });
  }
  // Answers the phone's open. The answer goes before any voice packet: the
  // local side's packets that come before it are dropped, as the radio
  // carries no voice before the connection is up.
  void Accept() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    SendPacket(fd_.get(), {kAccepted});
    accepted_ = true;
  }
  // Sends without waiting: a phone that does not read loses packets.
  void Send(const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (!accepted_) return;
    std::vector<uint8_t> data{kData};
    data.insert(data.end(), packet.begin(), packet.end());
    ssize_t r;
    do r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
  }
  // The local side ended the connection.
  void Shutdown() {
    quiet_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  void Read() {
    std::vector<uint8_t> data(1 + kMaxPacketData);
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      ssize_t r = ::recv(fd_.get(), data.data(), data.size(), MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) break;
      if (data[0] == kData) AudioDataFromPeer(phone_, {data.begin() + 1, data.begin() + r});
    }
    if (!quiet_) AudioFromPeer(phone_, false);  // the phone is gone
  }

  const Address phone_;
  UniqueFd fd_;
  std::atomic<bool> quiet_{false};
  std::mutex send_mutex_;  // the open's answer and the packets, one at a time
  bool accepted_ = false;  // under send_mutex_
  std::thread reader_;
};

// The open audio connections of phones in other processes.
struct UnixAudioLinks {
  std::mutex mutex;
  std::map<Address, std::shared_ptr<UnixAudioLink>> links;
};
UnixAudioLinks& TheUnixAudioLinks() {
  static UnixAudioLinks* links = new UnixAudioLinks;  // lives until the process ends
  return *links;
}
// Takes the phone's link out (its end comes with the last reference).
std::shared_ptr<UnixAudioLink> TakeUnixAudioLink(Address phone) {
  UnixAudioLinks& all = TheUnixAudioLinks();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.links.find(phone);
  if (it == all.links.end()) return nullptr;
  std::shared_ptr<UnixAudioLink> link = std::move(it->second);
  all.links.erase(it);
  return link;
}

// A phone opens or closes its audio connection.
void ServeAudio(UniqueFd connection, const std::vector<uint8_t>& rq) {
  Address phone = 0;
  uint8_t what = kAudioClose;
  if (!DecodeAudio(rq, &phone, &what)) return;
  if (what == kAudioClose) {
    TakeUnixAudioLink(phone).reset();  // quiet: the close below says it
    const int r = AudioFromPeer(phone, false);
    SendPacket(connection.get(), r == 0 ? std::vector<uint8_t>{kAccepted} : ErrorReply(r));
    return;
  }
  auto link = std::make_shared<UnixAudioLink>(phone, std::move(connection));
  std::weak_ptr<UnixAudioLink> weak = link;
  const int r = AudioFromPeer(phone, true,
                              {[weak](std::vector<uint8_t> packet) {
                                 if (auto l = weak.lock()) l->Send(packet);
                               },
                               [weak] {
                                 if (auto l = weak.lock()) l->Shutdown();
                               },
                               what == kAudioOpenFailing});
  if (r != 0) {
    SendPacket(link->fd(), ErrorReply(r));
    return;
  }
  // The new connection carries the voice from now on. The one it replaces is
  // quieted before the phone hears the answer: the phone then ends it, and
  // that end must not read as the phone going away.
  std::shared_ptr<UnixAudioLink> replaced;
  {
    UnixAudioLinks& all = TheUnixAudioLinks();
    std::lock_guard<std::mutex> lock(all.mutex);
    replaced = std::exchange(all.links[phone], link);
  }
  if (replaced) replaced->Shutdown();
  link->Accept();
  link->Start();
}

// The local radio's server at air/radio; other requests are closed unanswered.
// A remote device's SDP search of the local radio: 'L' and its records.
void ServeRadioRecords(const UniqueFd& connection) {
  std::vector<uint8_t> packet{kSdpLists};
  AppendRadioRecords(&packet);
  SendPacket(connection.get(), packet);
}

void ServeRadio(UniqueFd connection, const std::vector<uint8_t>& rq) {
  if (rq[0] == kJoin)
    ServeJoin(std::move(connection), rq);
  else if (rq[0] == kOpen)
    ServeOpenToLocalPort(std::move(connection), rq);
  else if (rq[0] == kAudio)
    ServeAudio(std::move(connection), rq);
  else if (rq[0] == kSdpQuery)
    ServeRadioRecords(connection);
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
  std::shared_ptr<FdLink> link;
  int r = RequestLink(DevicePath(remote), local, channel, &link);
  if (r == 0) *out = std::move(link);
  return r;
}

int LookupChannel(Address remote, const Guid& service_class, uint8_t* channel) {
  Air& air = TheAir();
  {
    std::lock_guard<std::mutex> lock(air.mutex);
    auto it = air.peers.find(remote);
    if (it != air.peers.end()) return it->second->ChannelOf(service_class, channel);
    if (!air.unix_running) return WSAETIMEDOUT;
  }
  std::vector<uint8_t> reply;
  if (!Request(DevicePath(remote), EncodeQuery(service_class), &reply)) return WSAETIMEDOUT;
  if (reply.size() < 2 || reply[0] != kServiceChannel || reply[1] == 0) {
    return kWsaServiceNotFound;
  }
  *channel = reply[1];
  return 0;
}

int LookupSdpAnswer(Address remote, std::vector<uint8_t>* lists) {
  Air& air = TheAir();
  {
    std::lock_guard<std::mutex> lock(air.mutex);
    auto it = air.peers.find(remote);
    if (it != air.peers.end()) return it->second->SdpAnswerOf(lists);
    if (!air.unix_running) return WSAETIMEDOUT;
  }
  std::vector<uint8_t> reply;
  if (!Request(DevicePath(remote), {kSdpQuery}, &reply)) return WSAETIMEDOUT;
  if (reply[0] != kSdpLists || reply.size() == 1) return kWsaServiceNotFound;
  lists->assign(reply.begin() + 1, reply.end());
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
  if (config.paired && !bt::IsPaired(config.address)) {
    bt::DeviceInfo info;
    info.address = config.address;
    info.name.assign(config.name.begin(), config.name.end());
    bt::AddDevice(info, ServicesOf(config));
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
  const bool own_threads = !UnixAirServedByCaller().load();
  r = ThePresence().Start(own_threads);
  if (r != 0) return r;
  auto listener = std::make_unique<UnixListener>();
  r = listener->Start(AirDirectory() + "/radio", ServeRadio, own_threads);
  if (r != 0) {
    ThePresence().Stop();
    return r;
  }
  RadioListener() = std::move(listener);
  debug_output::Write("air: peers in other processes join at " + AirDirectory() + "/radio");
  Air& air = TheAir();
  std::lock_guard<std::mutex> air_lock(air.mutex);
  air.unix_running = true;
  return 0;
}

void SetUnixAirServedByCaller(bool by_caller) { UnixAirServedByCaller() = by_caller; }

size_t ServeUnixAirPending() {
  std::lock_guard<std::mutex> lock(UnixMutex());
  if (!RadioListener()) return 0;
  const size_t served = RadioListener()->ServePending();
  ThePresence().RunPending();
  return served;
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
  // The phones' audio connections end with the air.
  std::map<Address, std::shared_ptr<UnixAudioLink>> links;
  {
    UnixAudioLinks& all = TheUnixAudioLinks();
    std::lock_guard<std::mutex> audio_lock(all.mutex);
    links.swap(all.links);
  }
  links.clear();
  // No join arrives any more: the peers that joined leave.
  ThePresence().Stop();
}

bool WaitForListeningPort(uint8_t channel, uint32_t timeout_ms) {
  Air& air = TheAir();
  std::unique_lock<std::mutex> lock(air.mutex);
  return WaitFor(air.port_listens, lock, timeout_ms, [&] {
    auto it = air.ports.find(channel);
    return it != air.ports.end() && it->second->Listening();
  });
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

bool WaitForAirLoss(Peer& peer, uint32_t timeout_ms) {
  auto* unix_peer = dynamic_cast<UnixPeer*>(&peer);
  return unix_peer != nullptr && unix_peer->WaitForJoinEnd(timeout_ms);
}

int RejoinOverUnix(Peer& peer) {
  auto* unix_peer = dynamic_cast<UnixPeer*>(&peer);
  return unix_peer == nullptr ? WSAEINVAL : unix_peer->Join();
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
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ':' && digits % 2 == 0 && digits > 0 && digits < 12)
      continue;
    else
      return false;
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
