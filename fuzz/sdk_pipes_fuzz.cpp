// Fuzz target of the SDK pipes server's own work: how it pairs a client's
// two pipes (the token presented on the Out pipe, the half-connections it
// holds meanwhile and their bounds and time limit, the bound of clients, a
// shortage of descriptors as a client connects), how its read threads take
// the frames clients write on their In pipes (the length field, a message
// longer than a frame, a command whose tail does not fit a frame) and hand
// them to the message handler when it is busy, how the handler takes the
// clients' queued frames in turn (runs of sink switches among them, which
// the settings may refuse), and how answers reach each client, at once or
// through its write thread when the client has not read them yet (its
// commands then wait unread). The command handlers are the service's own
// (their other work is the sdk_command target's), with a stand-in for the
// service manager whose sink-profile switches are stored unless a step
// says otherwise. Beside the server, the queues both ends share and the
// front door's choice of a half-connection to close, on their own.
//
// Input: steps, each a byte (its low 3 bits the step, the bits above its
// operands) and what follows it. The server takes at most three clients
// (kMostClients); a step names one by bits 3-4, counted among those the
// target holds (nothing happens without one).
//   0 a client connects and pairs as bits 3-4 say: 0 presents the token its
//     In pipe was given; 1 presents the next 16 bytes instead; 2 presents a
//     message of the next byte's length (0: an empty message), taken from
//     the bytes after it; 3 writes frames on its In pipe (the next byte's
//     count, at most eight, each as in step 1) before it presents the right
//     token. A refused client pairs again with the right token. With bit 5
//     set two clients pair (as 0), the first presenting its token only after
//     the second's In pipe got its own, so that the server looks at the
//     first's Out pipe before its token has come. Beyond the bound of
//     clients the server refuses the In pipe as it comes (no token), or the
//     second of two as it pairs.
//   1, 6 a client writes a frame: a u16 little-endian length and its bytes
//     (0xFFFF: a message one byte longer than a frame, which has the server
//     drop the client; it sends nothing more).
//   2, 7 a client writes a sink-profile switch (bit 5: refuse, else allow);
//     with bit 4 the settings refuse to keep the switches carried out from
//     now on, without it they keep them.
//   3 every client writes a marker frame; the target waits until the server
//     has handled each (or dropped its client) and then reads each client's
//     answers up to its marker's. Nothing else waits for the server to take
//     a frame, so the frames of several clients queue. Before that, with
//     bit 3, a queue pair of the target's own takes 1,000 frames and the
//     next byte's count and one more, under the tags the eight bytes after
//     give (two bits a frame), and gives out the newest 1,000; with bit 4,
//     the front door's choice among half-connections the next bytes
//     describe (a byte: their count in bits 0-4, at most 16, and what may be
//     closed above; then a byte each: its process's id in bits 0-1 and start
//     in bit 3, whether it may pair in bit 2, whether its process is
//     remembered as unpaired in bit 4, its age in 25 ms above), checked
//     against its rule.
//   4 a client leaves, and the server sees it go; with bit 5 it stops
//     reading first and writes, at most 4,096 times, a debug command whose
//     answer echoes the next byte's count of eights of bytes, until the
//     server takes no more for now (it does not read a client whose answers
//     wait); then with bit 4 the server sends it frames of an echo's size it
//     did not ask for until their bytes reach its bound and the server drops
//     the client, else it reads every answer, each in its order, and stays.
//   5 a half-connection: bit 3 an In pipe (else an Out pipe that presents
//     nothing), which the target holds (the server closes one beyond its
//     bound as it comes); with bit 4 it is made while the server's waits are
//     short, and the target waits for the server to close it at its time
//     limit instead. The target holds at most three In pipes (a fourth is an
//     Out pipe). Before a client connects, the target gives up what it holds
//     beyond the room the pairing needs, Out pipes first (an Out pipe
//     presents a message that is not a token, an In pipe pairs and leaves).
//     With bit 5 a client connects instead while the server has no
//     descriptor for its In pipe: the server frees its reserve and closes
//     for it the oldest Out pipe held when none may pair (the target holds
//     no In pipe), takes the In pipe and pairs the client.
//     With bit 6 instead the half-connections in all are held (the server
//     holds no more than one process may, for this target): the target
//     holds three fresh In pipes and an Out pipe, and a process it forks, holding none and
//     not remembered as unpaired, connects an In pipe, which waits for room
//     without a token. With bit 3 the target gives up its Out pipe and the
//     newcomer is given its token; else the waits become short and
//     the server closes the target's oldest In pipe for it (past the
//     pairing time, of the process holding the most). The newcomer pairs
//     (or, its In pipe closed at its short time limit first, is refused)
//     and leaves.
// As the input ends every client leaves. The server's error traces go to a
// capture of the input's own, through their rate limits. The server's waits are ten times
// their length otherwise, so that a half-connection held never reaches its
// time limit however slow the machine.
//
// The server runs its own threads; the target waits for each of them to
// have done what a step causes before it takes a step that depends on it:
// the hello once paired (or the Out pipe's close when refused), the marker
// frames' handling (the target's dispatch counts them before the command
// handlers answer them), a client's record going. Each input gets a server
// of its own, so its path does not depend on the inputs run before it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/debug_trace.h"
#include "common/qev_sdk_q_service.h"
#include "common/qev_sdk_wire.h"
#include "common/sdk_codec.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "common/sdk_msg_ids.h"
#include "fuzz/fuzz_check.h"
#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/pipe.h"
#include "platform/os/unique_fd.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

namespace {

using fuzz::Check;
namespace pipe = plat::pipe;

// A bound on every wait: only a fault of the server reaches it.
constexpr uint32_t kBoundMs = 10000;
// Frames a client writes before its pairing: fewer than fill the pipe.
constexpr size_t kFramesBeforePairing = 8;
// The marker's context: a value a command of the input does not carry by chance.
constexpr uint64_t kMarker = 0x51E7F0220FF5E7ull;
// Clients the server takes (its bound of clients, for this target): a
// client beyond them is refused.
constexpr size_t kMostClients = 3;
// The server's waits: long for the whole input, so that a half-connection
// the target holds never reaches its time limit (5 s, then 50 s) however
// slow the machine; short while one is made to expire (50 ms).
constexpr uint32_t kLongWaitsPercent = 1000;
constexpr uint32_t kShortWaitsPercent = 1;
// Commands a client that reads nothing writes at most: more than its
// sockets hold.
constexpr size_t kFloodCommands = 4096;
// The contexts of those commands: the first's, then one more each.
constexpr uint64_t kFloodContext = 0xF100D000000ull;
// The longest echo that fits in a frame with its command.
constexpr size_t kLongestEcho = 1800;

// Markers the server has handled, by client id.
std::mutex g_mutex;
std::condition_variable g_handled;
std::map<uint32_t, uint64_t> g_markers;  // guarded by g_mutex

uint32_t Dispatch(const SdkMessage* message, uint32_t client_id, bool* handled) {
  if (message->Id() == QEV_SDK_CMD_DEBUG && message->Context() == kMarker) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      ++g_markers[client_id];
    }
    g_handled.notify_all();
  }
  return QevSdkDispatchCommand(message, client_id, handled);
}

// Whether the settings refuse to keep the switches carried out from now on.
std::atomic<bool> g_store_refuses{false};

// The service manager's stand-in: a switch is stored unless the settings
// refuse it.
class SinkSwitches : public QevSdkControlTarget {
 public:
  bool HasServiceObject() override { return true; }
  bool AllowSinkProfile(bool allow) override {
    if (g_store_refuses) return false;
    allowed_ = allow;
    return true;
  }
  bool IsSinkProfileAllowed() override { return allowed_; }

 private:
  std::atomic<bool> allowed_{true};
};

void SetUpOnce() {
  DebugLevel = TRACE_LEVEL_ERROR;
  plat::debug_output::Configure("none");
  QevSdkPipesServerConfig config;
  config.most_clients = kMostClients;
  config.most_half_connections = kQevSdkHalfConnectionsPerPeer;
  QevSdkPipesServer::Configure(config);
  QevSdkInstallCommandHandlers();
  QevSdkPipesServer::SetCommandDispatch(&Dispatch);
  QevSdkSetControlTarget(std::make_shared<SinkSwitches>());
}

bool Write(pipe::PipeEnd& end, const uint8_t* bytes, size_t length) {
  uint32_t written = 0;
  return end.Write(bytes, static_cast<uint32_t>(length), &written) == plat::ERROR_SUCCESS &&
         written == length;
}

// Reads one frame the server sent on Out: false when Out broke (the server
// refused or dropped the client; the end of the pipe reads as nothing).
bool ReadFrame(pipe::PipeEnd& out, proxyMessageType* frame) {
  Check(out.WaitReadable(kBoundMs) == plat::ERROR_SUCCESS, "the server sends or closes");
  uint32_t read = 0;
  return out.Read(frame->bytes, kSdkFrameSize, &read) == plat::ERROR_SUCCESS && read != 0;
}

// The frame of one message.
template <typename Body>
proxyMessageType FrameOf(uint32_t id, const Body& body, uint64_t context) {
  SdkMessage message;
  proxyMessageType frame;
  Check(QevSdkMsgEncodeBody(&message, id, body, context) == 0 &&
            QevSdkProxyEncodeMessage(&message, &frame) == 0,
        "a message framed");
  return frame;
}

// The frame of an echo command of `echoed` with `context`.
proxyMessageType EchoFrame(const std::vector<uint8_t>& echoed, uint64_t context) {
  const SdkCmdDebugBody body{1, 1, static_cast<uint32_t>(echoed.size()),
                             echoed.empty() ? nullptr : echoed.data()};
  return FrameOf(QEV_SDK_CMD_DEBUG, body, context);
}

// An empty message on a new connection to the Out pipe, which a pipe end
// never writes; the server refuses it as no token. Returns once it has.
void EmptyMessageOnOut() {
  sockaddr_un addr{};
  Check(pipe::FillAddress(pipe::SocketPath(kQevSdkPipeOut), &addr), "the Out pipe's address");
  const plat::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  Check(fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0,
        "Out connected");
  Check(::send(fd.get(), "", 0, MSG_NOSIGNAL) == 0, "an empty message");
  uint8_t byte = 0;
  Check(::recv(fd.get(), &byte, sizeof byte, 0) <= 0, "the server refuses it");
}

// A process of its own that connects an In pipe, pairs it with an Out pipe
// presenting the token it is given, reads the hello and ends. Forked from a
// process with threads, it makes system calls only. It keeps none of the
// descriptors it was forked with but its report: a copy of a server's end
// (or of the target's) would hide that end's closing from the other side
// for as long as the newcomer lives.
class Newcomer {
 public:
  Newcomer() {
    Check(pipe::FillAddress(pipe::SocketPath(kQevSdkPipeIn), &in_) &&
              pipe::FillAddress(pipe::SocketPath(kQevSdkPipeOut), &out_),
          "the pipes' addresses");
    int fds[2];
    Check(::pipe2(fds, O_CLOEXEC) == 0, "a report pipe");
    report_ = plat::UniqueFd(fds[0]);
    pid_ = ::fork();
    Check(pid_ >= 0, "forked");
    if (pid_ == 0) Run(fds[1]);
    ::close(fds[1]);
  }
  ~Newcomer() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  Newcomer(const Newcomer&) = delete;
  Newcomer& operator=(const Newcomer&) = delete;

  // 'P' paired, 'R' refused as it presented its token, 'N' given no token.
  char Outcome() {
    pollfd p{report_.get(), POLLIN, 0};
    Check(::poll(&p, 1, kBoundMs) == 1, "the newcomer ends");
    char outcome = 'N';
    Check(::read(report_.get(), &outcome, 1) == 1, "the newcomer's report");
    return outcome;
  }

 private:
  [[noreturn]] void Run(int report) {
    constexpr int kReport = 3;
    if (report != kReport && ::dup2(report, kReport) != kReport) ::_exit(1);
    if (::close_range(kReport + 1, ~0U, 0) != 0) ::_exit(1);
    report = kReport;
    char outcome = 'N';
    const int in = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    uint8_t token[pipe::kPairingTokenBytes + 1];
    if (::connect(in, reinterpret_cast<const sockaddr*>(&in_), sizeof in_) == 0 &&
        ::recv(in, token, sizeof token, 0) == static_cast<ssize_t>(pipe::kPairingTokenBytes)) {
      const int out = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      uint8_t hello[kSdkFrameSize];
      outcome = ::connect(out, reinterpret_cast<const sockaddr*>(&out_), sizeof out_) == 0 &&
                        ::send(out, token, pipe::kPairingTokenBytes, MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(pipe::kPairingTokenBytes) &&
                        ::recv(out, hello, sizeof hello, 0) > 0
                    ? 'P'
                    : 'R';
    }
    (void)!::write(report, &outcome, 1);
    ::_exit(0);
  }

  sockaddr_un in_{};
  sockaddr_un out_{};
  plat::UniqueFd report_;
  pid_t pid_ = -1;
};

struct Client {
  std::unique_ptr<pipe::PipeEnd> in;
  std::unique_ptr<pipe::PipeEnd> out;
  uint32_t id = 0;
  uint64_t markers = 0;   // markers written
  uint64_t answered = 0;  // markers' answers read
  bool dropping = false;  // the server drops it (a message longer than a frame)
};

// A pipe end and the token it was given: an In pipe not yet paired.
struct HalfIn {
  std::unique_ptr<pipe::PipeEnd> in;
  pipe::PairingToken token{};
};

// One input's clients and half-connections.
class Session {
 public:
  Session(const uint8_t* data, size_t size)
      : data_(data), size_(size), marker_(FrameOf(QEV_SDK_CMD_DEBUG, SdkCmdDebugBody{}, kMarker)) {}

  void Run() {
    while (i_ < size_) {
      const uint8_t step = data_[i_++];
      switch (step & 7) {
        case 0: Connect((step >> 3) & 3, (step & 0x20) != 0); break;
        case 1:
        case 6: Frame(step); break;
        case 2:
        case 7: Switch(step); break;
        case 3:
          if ((step & 0x08) != 0) OwnQueues();
          if ((step & 0x10) != 0) ChooseRelief();
          WaitForAll();
          break;
        case 4: (step & 0x20) != 0 ? Flood(step) : LeaveNamed(step); break;
        default:
          if ((step & 0x40) != 0) {
            Crowd((step & 8) != 0);
          } else if ((step & 0x20) != 0) {
            ConnectInShortage();
          } else {
            Half((step & 8) != 0, (step & 0x10) != 0);
          }
          break;
      }
    }
    while (!clients_.empty()) Leave(clients_.size() - 1);
    held_in_.clear();
    held_out_.clear();
  }

 private:
  uint8_t Byte() { return i_ < size_ ? data_[i_++] : 0; }

  // Up to `wanted` bytes of the input.
  const uint8_t* Take(size_t wanted, size_t* got) {
    *got = std::min(wanted, size_ - i_);
    const uint8_t* at = data_ + i_;
    i_ += *got;
    return at;
  }

  // The client a step names, or none.
  Client* Named(uint8_t step) {
    return clients_.empty() ? nullptr : clients_[((step >> 3) & 3) % clients_.size()].get();
  }

  // A frame of the input written on In (true), or a message longer than a
  // frame (false: the server drops the client as it reads it).
  bool WriteInputFrame(pipe::PipeEnd& in) {
    size_t got = 0;
    const uint8_t* length = Take(2, &got);
    if (got < 2) return true;
    size_t n = plat::bytes::LoadLe16(length);
    if (n == 0xFFFF) {
      const std::vector<uint8_t> frame(kSdkFrameSize + 1, 0);
      (void)Write(in, frame.data(), frame.size());
      return false;
    }
    const uint8_t* bytes = Take(n, &n);
    // A write to a server that has dropped the client fails; a later wait sees it.
    if (n != 0) (void)Write(in, bytes, n);
    return true;
  }

  // Waits for the answer to the pairing: true with the hello (the client
  // gets the next id), false when the server closed Out.
  bool Paired(Client* client) {
    proxyMessageType frame;
    if (!ReadFrame(*client->out, &frame)) return false;
    client->id = next_id_++;
    served_ = true;
    return true;
  }

  // A new client's In pipe and whether it was given its token (the server
  // refuses an In pipe beyond its bounds as it comes).
  bool TryConnectIn(HalfIn* half) {
    Check(pipe::Connect(kQevSdkPipeIn, &half->in) == plat::ERROR_SUCCESS, "In connected");
    return pipe::ReceivePairingToken(*half->in, kBoundMs, &half->token) == plat::ERROR_SUCCESS;
  }
  HalfIn ConnectIn() {
    HalfIn half;
    Check(TryConnectIn(&half), "a token");
    return half;
  }

  // A client the server drops (a message longer than a frame) is gone
  // before a step counts the clients the server holds.
  void ForgetDropped() {
    for (size_t k = 0; k < clients_.size();) {
      if (clients_[k]->dropping) {
        Leave(k);
      } else {
        ++k;
      }
    }
  }

  // Pairs the client's In pipe with a new Out pipe that presents the token.
  bool PresentOnNewOut(Client* client, const pipe::PairingToken& token) {
    Check(pipe::Connect(kQevSdkPipeOut, &client->out) == plat::ERROR_SUCCESS, "Out connected");
    Check(pipe::PresentPairingToken(*client->out, token) == plat::ERROR_SUCCESS, "presented");
    return Paired(client);
  }

  void Connect(uint8_t mode, bool late) {
    ForgetDropped();
    const size_t wanted = late ? 2 : 1;
    // Room among the half-connections for the pairing: one for each In pipe
    // that waits, one for the Out pipe.
    while (held_in_.size() + held_out_.size() + wanted + 1 > kQevSdkHalfConnectionsPerPeer) {
      GiveUpHeld();
    }
    if (clients_.size() >= kMostClients) {
      HalfIn refused;
      Check(!TryConnectIn(&refused), "an In pipe beyond the bound of clients is refused");
      return;
    }
    if (late) {
      auto first = std::make_unique<Client>();
      auto second = std::make_unique<Client>();
      HalfIn a = ConnectIn();
      first->in = std::move(a.in);
      Check(pipe::Connect(kQevSdkPipeOut, &first->out) == plat::ERROR_SUCCESS, "Out connected");
      // The server takes the second's In pipe after the first's Out pipe
      // (Out pipes first), and looks for the first's token as it does.
      HalfIn b = ConnectIn();
      second->in = std::move(b.in);
      Check(pipe::PresentPairingToken(*first->out, a.token) == plat::ERROR_SUCCESS, "presented");
      Check(Paired(first.get()), "the first pairs late");
      // Its In pipe came while there was room; the first took the last.
      const bool room = clients_.size() + 2 <= kMostClients;
      Check(PresentOnNewOut(second.get(), b.token) == room,
            "the second pairs unless the first took the last place");
      clients_.push_back(std::move(first));
      if (room) clients_.push_back(std::move(second));
      return;
    }
    auto client = std::make_unique<Client>();
    HalfIn half = ConnectIn();
    client->in = std::move(half.in);
    bool paired = false;
    switch (mode) {
      case 0: paired = PresentOnNewOut(client.get(), half.token); break;
      case 1: {
        pipe::PairingToken made_up{};
        size_t got = 0;
        const uint8_t* bytes = Take(made_up.size(), &got);
        std::copy(bytes, bytes + got, made_up.begin());
        paired = PresentOnNewOut(client.get(), made_up);
        break;
      }
      case 2: {
        size_t n = 0;
        const uint8_t* bytes = Take(Byte(), &n);
        if (n == 0) {
          EmptyMessageOnOut();
          break;
        }
        Check(pipe::Connect(kQevSdkPipeOut, &client->out) == plat::ERROR_SUCCESS, "Out connected");
        (void)Write(*client->out, bytes, n);
        paired = Paired(client.get());
        break;
      }
      default: {
        // Frames wait on In before the pairing (a few: the server does not
        // read In until then).
        const size_t count = std::min<size_t>(Byte(), kFramesBeforePairing);
        for (size_t k = 0; k < count && !client->dropping; ++k) {
          client->dropping = !WriteInputFrame(*client->in);
        }
        paired = PresentOnNewOut(client.get(), half.token);
        Check(paired, "the server answers the pairing");
        break;
      }
    }
    if (!paired) {
      // Refused: the client pairs its In pipe again with the right token.
      client->out.reset();
      Check(PresentOnNewOut(client.get(), half.token), "paired at the second try");
    }
    clients_.push_back(std::move(client));
  }

  void Frame(uint8_t step) {
    Client* client = Named(step);
    if (client == nullptr || client->dropping) {
      // The frame's bytes are skipped all the same.
      size_t got = 0;
      const uint8_t* length = Take(2, &got);
      if (got == 2 && plat::bytes::LoadLe16(length) != 0xFFFF) {
        (void)Take(plat::bytes::LoadLe16(length), &got);
      }
      return;
    }
    client->dropping = !WriteInputFrame(*client->in);
  }

  void Switch(uint8_t step) {
    g_store_refuses = (step & 0x10) != 0;
    Client* client = Named(step);
    if (client == nullptr || client->dropping) return;
    SdkCmdQevControlBody body;
    body.SubCmd = (step & 0x20) != 0 ? QEV_SDK_CONTROL_REFUSE_SINK : QEV_SDK_CONTROL_ALLOW_SINK;
    const proxyMessageType frame = FrameOf(QEV_SDK_CMD_QEV_CONTROL, body, ++switches_);
    (void)Write(*client->in, frame.bytes, frame.Length());
  }

  // Every client's frames so far are handled, then its answers read.
  void WaitForAll() {
    for (const auto& client : clients_) {
      if (client->dropping) continue;
      client->dropping = !Write(*client->in, marker_.bytes, marker_.Length());
      client->markers += client->dropping ? 0 : 1;
    }
    const std::shared_ptr<QevSdkPipesServer> server = QevSdkPipesServer::Acquire();
    Check(server != nullptr, "the server runs");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;) {
      const bool all = std::all_of(clients_.begin(), clients_.end(), [&](const auto& c) {
        return g_markers[c->id] >= c->markers || !server->ClientExists(c->id);
      });
      if (all) break;
      Check(std::chrono::steady_clock::now() < deadline, "the server handles the markers");
      // A client dropped meanwhile says so through no signal: looked at again soon.
      g_handled.wait_for(lock, std::chrono::milliseconds(1));
    }
    lock.unlock();
    for (size_t k = 0; k < clients_.size();) {
      if (ReadAnswers(clients_[k].get())) {
        ++k;
      } else {
        Check(server->WaitClientGone(clients_[k]->id, kBoundMs), "the dropped client goes");
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }

  // Reads the client's answers up to its last marker's: false when the
  // server dropped it.
  bool ReadAnswers(Client* client) {
    if (client->dropping) return false;
    while (client->answered < client->markers) {
      proxyMessageType frame;
      if (!ReadFrame(*client->out, &frame)) return false;
      SdkMessage message;
      if (QevSdkProxyDecodeMessage(&frame, &message) == QEV_SDK_ERR_NONE &&
          message.Id() == QEV_SDK_RSP_DEBUG && message.Context() == kMarker) {
        ++client->answered;
      }
    }
    return true;
  }

  // The client a step names stops reading and writes echo commands until
  // the server takes no more of them for now; then the server either sends
  // it frames it did not ask for until it drops it at its bound (bit 4), or
  // the client reads every answer to them, each in its order, and stays.
  void Flood(uint8_t step) {
    const size_t length = std::min<size_t>(Byte() * size_t{8}, kLongestEcho);
    if (clients_.empty()) return;
    const size_t index = ((step >> 3) & 3) % clients_.size();
    Client& client = *clients_[index];
    if (client.dropping) {
      Leave(index);
      return;
    }
    const std::vector<uint8_t> echoed(length, 0xEC);
    uint64_t written = 0;
    while (written < kFloodCommands) {
      const proxyMessageType frame = EchoFrame(echoed, kFloodContext + written);
      uint32_t n = 0;
      // Nothing written: its socket is full, the server not reading it.
      if (client.in->WriteNoWait(frame.bytes, frame.Length(), &n) != plat::ERROR_SUCCESS ||
          n == 0) {
        break;
      }
      ++written;
    }
    if ((step & 0x10) != 0) {
      DropAtTheBound(index);
      return;
    }
    for (uint64_t next = 0; next < written;) {
      proxyMessageType frame;
      Check(ReadFrame(*client.out, &frame), "every answer comes");
      SdkMessage message;
      if (QevSdkProxyDecodeMessage(&frame, &message) != QEV_SDK_ERR_NONE ||
          message.Id() != QEV_SDK_RSP_DEBUG) {
        continue;
      }
      if (message.Context() == kMarker) {
        ++client.answered;
      } else if (message.Context() == kFloodContext + next) {
        ++next;
      }
    }
  }

  // The server sends the client frames of the longest echo's size that it
  // did not ask for (fewer than its queue's 1,000 reach its bound), until
  // their bytes reach its bound and the server drops it.
  void DropAtTheBound(size_t index) {
    const std::shared_ptr<QevSdkPipesServer> server = QevSdkPipesServer::Acquire();
    Check(server != nullptr, "the server runs");
    const std::vector<uint8_t> echoed(kLongestEcho, 0xEC);
    const proxyMessageType frame = FrameOf(
        QEV_SDK_RSP_DEBUG,
        SdkRspDebugBody{0, 0, 1, 1, static_cast<uint32_t>(echoed.size()), echoed.data()}, 0);
    const uint32_t id = clients_[index]->id;
    // Once dropped, it is gone a moment later (its threads end); what is
    // sent to it meanwhile is discarded.
    for (uint64_t sent = 0; server->ClientExists(id) && sent < kQevSdkClientOutputBytes; ++sent) {
      Check(server->SendFrame(frame.bytes, frame.Length(), id), "queued");
    }
    Leave(index);
  }

  void LeaveNamed(uint8_t step) {
    if (!clients_.empty()) Leave(((step >> 3) & 3) % clients_.size());
  }
  void Leave(size_t index) {
    const uint32_t id = clients_[index]->id;
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
    Check(QevSdkPipesServer::Acquire()->WaitClientGone(id, kBoundMs), "the client goes");
  }

  void Half(bool in, bool expires) {
    ForgetDropped();
    // Short waits expire every half-connection held, not only this one: those
    // held are given up first, so that what the target holds stays what the
    // server holds.
    while (expires && !(held_in_.empty() && held_out_.empty())) GiveUpHeld();
    // Room for an Out pipe that pairs a held In pipe when it is given up.
    in = in && held_in_.size() + 1 < kQevSdkHalfConnectionsPerPeer;
    // An In pipe is also refused as it comes when the clients fill the bound.
    const bool refused = held_in_.size() + held_out_.size() >= kQevSdkHalfConnectionsPerPeer ||
                         (in && clients_.size() >= kMostClients);
    if (expires) plat::SetWaitScalePercent(kShortWaitsPercent);
    std::unique_ptr<pipe::PipeEnd> end;
    Check(pipe::Connect(in ? kQevSdkPipeIn : kQevSdkPipeOut, &end) == plat::ERROR_SUCCESS,
          "a half-connection");
    pipe::PairingToken token{};
    const bool got_token =
        in && pipe::ReceivePairingToken(*end, kBoundMs, &token) == plat::ERROR_SUCCESS;
    Check(!in || got_token != refused, "a token unless beyond the bound");
    if (expires || refused) {
      // Closed at its time limit, or beyond the bound as it came.
      uint8_t byte = 0;
      uint32_t read = 0;
      Check(end->WaitReadable(kBoundMs) == plat::ERROR_SUCCESS &&
                end->Read(&byte, sizeof byte, &read) != plat::ERROR_SUCCESS,
            "the server closes the half-connection");
      plat::SetWaitScalePercent(kLongWaitsPercent);
      return;
    }
    if (in) {
      held_in_.push_back(HalfIn{std::move(end), token});
    } else {
      held_out_.push_back(std::move(end));
    }
  }

  // A client connects while the server has no descriptor for its In pipe:
  // the server frees its reserve and closes what cannot pair (the oldest
  // Out pipe held when the target holds no In pipe), then takes the In pipe
  // with the descriptor freed, and the client pairs.
  void ConnectInShortage() {
    ForgetDropped();
    if (clients_.size() >= kMostClients) return;
    // The server takes its reserve again once it has taken a connection
    // since the last shortage, as it next goes to wait: a shortage before
    // then finds none, and has it wait a retry's time.
    const std::shared_ptr<QevSdkPipesServer> server = QevSdkPipesServer::Acquire();
    Check(server != nullptr, "the server runs");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!server->DescriptorReserveHeld()) {
      Check(std::chrono::steady_clock::now() < deadline, "the server takes its reserve again");
      std::this_thread::yield();
    }
    while (held_in_.size() + held_out_.size() + 2 > kQevSdkHalfConnectionsPerPeer) GiveUpHeld();
    const bool closes_out = held_in_.empty() && !held_out_.empty();
    if (closes_out) {
      // An Out pipe refused as the server takes it: the Out pipes held,
      // which came to the listener before it, are the server's by then.
      std::unique_ptr<pipe::PipeEnd> probe;
      Check(pipe::Connect(kQevSdkPipeOut, &probe) == plat::ERROR_SUCCESS, "Out connected");
      PresentNoToken(*probe);
    }
    pipe::SimulateDescriptorShortage(kQevSdkPipeIn, 1);
    HalfIn half = ConnectIn();
    if (closes_out) {
      uint8_t byte = 0;
      uint32_t read = 0;
      Check(held_out_.front()->WaitReadable(kBoundMs) == plat::ERROR_SUCCESS &&
                held_out_.front()->Read(&byte, sizeof byte, &read) != plat::ERROR_SUCCESS,
            "the server closes the Out pipe that cannot pair");
      held_out_.erase(held_out_.begin());
    }
    auto client = std::make_unique<Client>();
    client->in = std::move(half.in);
    Check(PresentOnNewOut(client.get(), half.token), "the client taken in a shortage pairs");
    clients_.push_back(std::move(client));
  }

  // The half-connections in all held by the target, and a newcomer of
  // another process waiting for room; see the input's description.
  void Crowd(bool give_up) {
    ForgetDropped();
    // Room for the newcomer's client beside one that a held In pipe makes
    // as it is given up.
    while (clients_.size() + 2 > kMostClients) Leave(clients_.size() - 1);
    while (!held_in_.empty() || !held_out_.empty()) GiveUpHeld();
    // The server's message handler starts with its first client, which
    // waits a (scaled) second at most for it to run: a first client paired
    // under the short waits below would give it a hundredth of that. On a
    // server that has served none, a client pairs and leaves first.
    if (!give_up && !served_) {
      Connect(0, false);
      Leave(clients_.size() - 1);
    }
    const std::shared_ptr<QevSdkPipesServer> server = QevSdkPipesServer::Acquire();
    Check(server != nullptr, "the server runs");
    // The server goes to wait after each of the half-connections' changes,
    // counting them (and the In ends waiting for room) as it does.
    auto await = [&](size_t held, size_t waiting, const char* what) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
      while (server->HalfConnectionCount() != held || server->WaitingInCount() != waiting) {
        Check(std::chrono::steady_clock::now() < deadline, what);
        std::this_thread::yield();
      }
    };
    await(0, 0, "the server counts none held");
    // Three In pipes, then an Out pipe that may pair with them (an Out pipe
    // that presents its token as it comes needs a place of its own).
    while (held_in_.size() + 1 < kQevSdkHalfConnectionsPerPeer) held_in_.push_back(ConnectIn());
    held_out_.emplace_back();
    Check(pipe::Connect(kQevSdkPipeOut, &held_out_.back()) == plat::ERROR_SUCCESS, "Out connected");
    await(kQevSdkHalfConnectionsPerPeer, 0, "the server counts those held");
    Newcomer newcomer;
    await(kQevSdkHalfConnectionsPerPeer, 1, "the server counts the newcomer waiting");
    if (give_up) {
      GiveUpHeld();
    } else {
      plat::SetWaitScalePercent(kShortWaitsPercent);
      uint8_t byte = 0;
      uint32_t read = 0;
      pipe::PipeEnd& oldest = *held_in_.front().in;
      Check(oldest.WaitReadable(kBoundMs) == plat::ERROR_SUCCESS &&
                oldest.Read(&byte, sizeof byte, &read) != plat::ERROR_SUCCESS,
            "the server closes the oldest In pipe of the busiest for the newcomer");
      held_in_.erase(held_in_.begin());
    }
    const char outcome = newcomer.Outcome();
    plat::SetWaitScalePercent(kLongWaitsPercent);
    Check(outcome == 'P' || (outcome == 'R' && !give_up), "the newcomer is given its token");
    if (outcome == 'P') {
      served_ = true;
      Check(server->WaitClientGone(next_id_++, kBoundMs), "the newcomer's client goes");
    }
  }

  // The queues both ends share, on their own: more frames than the input
  // queue holds go in under the tags the input gives; the queue keeps the
  // newest 1,000, the oldest dropped whatever their tag, and gives them out
  // a tag at a time in turn, each tag's in the order they came.
  void OwnQueues() {
    const uint64_t extra = uint64_t{Byte()} + 1;
    size_t got = 0;
    const uint8_t* tags = Take(8, &got);
    const auto queues = std::make_unique<QevSdkQService>();
    for (uint64_t k = 0; k < kSdkQueueMaxEntries + extra; ++k) {
      const uint32_t tag = got == 0 ? 1 : 1 + ((tags[(k / 4) % got] >> (2 * (k % 4))) & 3);
      uint8_t frame[8];
      plat::bytes::StoreLe64(frame, k);
      Check(queues->AddToInputQ(frame, sizeof frame, tag), "queued");
    }
    Check(queues->InputCount() == kSdkQueueMaxEntries, "the queue keeps its bound");
    std::map<uint32_t, uint64_t> last;
    auto frame = std::make_unique<proxyMessageType>();
    uint32_t tag = 0;
    size_t taken = 0;
    while (queues->GetFromInputQ(frame.get(), &tag)) {
      const uint64_t k = plat::bytes::LoadLe64(frame->bytes);
      Check(k >= extra, "the oldest went");
      Check(last.count(tag) == 0 || last[tag] < k, "a tag's frames in the order they came");
      last[tag] = k;
      ++taken;
    }
    Check(taken == kSdkQueueMaxEntries, "every frame kept is given out");
  }

  // The front door's choice of a half-connection to close, among those the
  // input describes, checked against its rule: what cannot pair first (the
  // oldest); then, unless only that may go, the oldest past the pairing time
  // of the process holding the most of those with more than one; then, when
  // anything may go, the oldest past the pairing time of a process
  // remembered as unpaired; else nothing, with the time one becomes old
  // enough. A process is its id and its start: one id of two starts is two.
  void ChooseRelief() {
    constexpr int64_t kNowMs = 1000000;
    constexpr int64_t kPairingMs = 100;
    using Kind = QevSdkRelief::Kind;
    const uint8_t head = Byte();
    const size_t count = (head & 0x1F) % 17;
    static constexpr QevSdkMayClose kMay[] = {QevSdkMayClose::kCannotPair,
                                              QevSdkMayClose::kCannotPairOrBusiest,
                                              QevSdkMayClose::kAll, QevSdkMayClose::kAll};
    const QevSdkMayClose may = kMay[(head >> 5) & 3];
    std::vector<QevSdkHalfConnection> held;
    for (size_t k = 0; k < count; ++k) {
      const uint8_t b = Byte();
      held.push_back({static_cast<pid_t>(100 + (b & 3)), kNowMs - 25 * (b >> 5), (b & 4) != 0,
                      uint64_t{1} + ((b >> 3) & 1), (b & 0x10) != 0});
    }
    const QevSdkRelief relief = QevSdkChooseRelief(held, kNowMs, kPairingMs, may);
    auto held_by = [&](const QevSdkHalfConnection& of) {
      return std::count_if(held.begin(), held.end(), [&of](const QevSdkHalfConnection& h) {
        return h.Process() == of.Process();
      });
    };
    auto past = [&](const QevSdkHalfConnection& h) { return kNowMs - h.since_ms >= kPairingMs; };
    auto busiest_candidate = [&](const QevSdkHalfConnection& h) {
      return may != QevSdkMayClose::kCannotPair && held_by(h) > 1;
    };
    auto unpaired_candidate = [&](const QevSdkHalfConnection& h) {
      return may == QevSdkMayClose::kAll && h.unpaired_before;
    };
    auto cannot_pair = [](const QevSdkHalfConnection& h) { return !h.may_pair; };
    const bool any_cannot_pair = std::any_of(held.begin(), held.end(), cannot_pair);
    auto closable_busiest = [&](const QevSdkHalfConnection& h) {
      return busiest_candidate(h) && past(h);
    };
    const bool any_busiest = std::any_of(held.begin(), held.end(), closable_busiest);
    if (relief.index >= held.size()) {
      Check(relief.index == held.size(), "no place beyond those held");
      Check(!any_cannot_pair && !any_busiest, "nothing that may be closed stays");
      int64_t retry = 0;
      for (const QevSdkHalfConnection& h : held) {
        Check(!(unpaired_candidate(h) && past(h)), "no remembered process's old one stays");
        if ((busiest_candidate(h) || unpaired_candidate(h)) && !past(h)) {
          const int64_t at = h.since_ms + kPairingMs;
          retry = retry == 0 ? at : std::min(retry, at);
        }
      }
      Check(relief.retry_at_ms == retry, "looked at again once the first is old enough");
      return;
    }
    const QevSdkHalfConnection& chosen = held[relief.index];
    if (any_cannot_pair) {
      Check(relief.kind == Kind::kCannotPair && cannot_pair(chosen), "what cannot pair goes first");
      for (const QevSdkHalfConnection& h : held) {
        Check(!cannot_pair(h) || h.since_ms >= chosen.since_ms, "the oldest of them");
      }
      return;
    }
    if (any_busiest) {
      Check(relief.kind == Kind::kBusiest && closable_busiest(chosen),
            "one past the pairing time of a holder of more");
      for (const QevSdkHalfConnection& h : held) {
        if (!closable_busiest(h)) continue;
        Check(held_by(h) <= held_by(chosen), "of the process holding the most");
        Check(h.Process() != chosen.Process() || h.since_ms >= chosen.since_ms, "its oldest");
      }
      return;
    }
    Check(relief.kind == Kind::kUnpairedBefore && unpaired_candidate(chosen) && past(chosen),
          "one past the pairing time of a process remembered as unpaired");
    for (const QevSdkHalfConnection& h : held) {
      Check(!(unpaired_candidate(h) && past(h)) || h.since_ms >= chosen.since_ms,
            "the oldest of them");
    }
  }

  // Gives up a half-connection held, an Out pipe first. An Out pipe presents a message
  // that is not a token, which the server refuses. An In pipe pairs with its
  // token and the client leaves (a closed In pipe counts until the server's
  // next look for In pipes whose client has gone, which no step can wait for).
  void GiveUpHeld() {
    if (held_out_.empty()) {
      HalfIn half = std::move(held_in_.back());
      held_in_.pop_back();
      Client client;
      client.in = std::move(half.in);
      const bool paired = PresentOnNewOut(&client, half.token);
      Check(paired == (clients_.size() < kMostClients),
            "a held In pipe pairs unless the clients fill the bound");
      client.in.reset();
      client.out.reset();
      if (paired) {
        Check(QevSdkPipesServer::Acquire()->WaitClientGone(client.id, kBoundMs), "its client goes");
      }
      return;
    }
    std::unique_ptr<pipe::PipeEnd> out = std::move(held_out_.back());
    held_out_.pop_back();
    PresentNoToken(*out);
  }

  // An Out pipe presents a message that is not a token; returns once the
  // server has refused it (closed it).
  static void PresentNoToken(pipe::PipeEnd& out) {
    const uint8_t not_a_token = 0;
    (void)Write(out, &not_a_token, sizeof not_a_token);
    proxyMessageType frame;
    Check(!ReadFrame(out, &frame), "the server refuses what is not a token");
  }

  const uint8_t* data_;
  size_t size_;
  size_t i_ = 0;
  proxyMessageType marker_;
  uint64_t switches_ = 0;
  uint32_t next_id_ = 1;  // the server's ids: 1, 2, ... in the order clients pair
  bool served_ = false;   // a client has paired (the message handler runs)
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<HalfIn> held_in_;
  std::vector<std::unique_ptr<pipe::PipeEnd>> held_out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (SetUpOnce(), true);
  (void)once;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_markers.clear();
  }
  plat::SetWaitScalePercent(kLongWaitsPercent);
  g_store_refuses = false;
  // The traces a client causes pass their rate limits into it.
  plat::debug_output::Capture traces;
  Check(QevSdkPipesServer::GetGlobal() != nullptr, "the server starts");
  Session(data, size).Run();
  QevSdkPipesServer::CloseDownServer();
  return 0;
}
