/*
 * Runs the l2cap-* steps of a script by playing the remote end of L2CAP channels over local Unix
 * sockets to the driver. A step's text is parsed first, then a connected link and a channel number
 * are looked up or made, and then one-letter messages are exchanged on that link. Links, keyed by
 * socket path, and channel numbers, keyed by PSM, outlive a step, so a later send or expect goes
 * on with what an earlier one opened. Service writes that arrive during some other wait are queued
 * on the link until an expect takes them.
 */
#include "tools/peer_sim/l2cap_script.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/os/bytes.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_profile_driver.h"

namespace peer_sim {
namespace {

// The audio interface's PSM (AVDTP); its driver also takes the sideband sound.
constexpr uint16_t kAvdtpPsm = 0x19;

// How often a connect is tried again while the service side does not listen yet.
constexpr int kConnectRetryMs = 20;

using Clock = std::chrono::steady_clock;

bool ParseHex(const std::string& text, uint32_t max, uint32_t* value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  // The empty check is needed because strtoul leaves end on the terminator for "" too, which would
  // pass as 0. Trailing text such as "19x" fails on *end.
  if (text.empty() || *end != '\0' || v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// "PSM BYTES"; a byte is -1 for "??" and -(0x100 + H) for "?H".
bool ParseArgument(const std::string& argument, bool masks, uint16_t* psm, std::vector<int>* out,
                   std::string* error) {
  std::istringstream in(argument);
  std::string token;
  uint32_t value = 0;
  if (!(in >> token) || !ParseHex(token, 0xFFFF, &value)) {
    *error = "expected PSM (hex) and bytes";
    return false;
  }
  *psm = static_cast<uint16_t>(value);
  while (in >> token) {
    if (masks && token == "??") {
      out->push_back(-1);
    } else if (masks && token.size() == 2 && token[0] == '?' &&
               ParseHex(token.substr(1), 0xF, &value)) {
      // The 0x100 offset keeps a half mask apart from -1 and from real bytes: "?5" becomes -0x105,
      // and "?0" becomes -0x100 rather than a plain 0.
      out->push_back(-static_cast<int>(0x100 + value));
    } else if (token.size() == 2 && ParseHex(token, 0xFF, &value)) {
      out->push_back(static_cast<int>(value));
    } else {
      *error = "bad byte \"" + token + "\"";
      return false;
    }
  }
  if (out->empty()) {
    *error = "no bytes";
    return false;
  }
  return true;
}

bool Matches(const std::vector<int>& want, const std::vector<uint8_t>& got) {
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == -1) continue;
    // A half mask compares the low four bits: for -0x105 the right side is 0x105 - 0x100 = 5, so
    // 0x35 and 0xF5 both match.
    if (want[i] < 0 ? (got[i] & 0x0F) != (-want[i] - 0x100) : got[i] != want[i]) return false;
  }
  return true;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for a space, two digits and the terminator; the first byte goes without the space.
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, out.empty() ? "%02x" : " %02x", b);
    out += byte;
  }
  return out;
}

}  // namespace

bool IsL2capVerb(const std::string& verb) {
  return verb == "l2cap-open" || verb == "l2cap-accept" || verb == "l2cap-send" ||
         verb == "l2cap-expect" || verb == "l2cap-close";
}

L2capChannels::~L2capChannels() = default;

// Call it with a verb that IsL2capVerb accepts: whatever is not open, accept, close or send is run
// as an expect. On false, *error holds the reason.
bool L2capChannels::Step(const Command& c, uint32_t timeout_ms, std::string* error) {
  uint16_t psm = 0;
  if (c.verb == "l2cap-open" || c.verb == "l2cap-accept" || c.verb == "l2cap-close") {
    uint32_t value = 0;
    uint16_t channel = 0;
    Link* link = nullptr;
    if (!ParseHex(c.argument, 0xFFFF, &value)) {
      *error = "expected PSM (hex)";
      return false;
    }
    psm = static_cast<uint16_t>(value);
    if (c.verb == "l2cap-accept") return AcceptChannel(psm, timeout_ms, error);
    if (c.verb == "l2cap-close") return CloseChannel(psm, error);
    // The channel and link found here are dropped; what lasts is the entry ChannelOf leaves in
    // channels_. Opening a PSM that already has a channel succeeds without asking again.
    return ChannelOf(psm, timeout_ms, &channel, &link, error);
  }
  std::vector<int> bytes;
  if (!ParseArgument(c.argument, c.verb == "l2cap-expect", &psm, &bytes, error)) return false;
  if (c.verb == "l2cap-send") {
    return Send(psm, std::vector<uint8_t>(bytes.begin(), bytes.end()), timeout_ms, error);
  }
  return Expect(psm, bytes, timeout_ms, error);
}

// The driver listens once the service side registered the PSM: tried again
// until the bound.
L2capChannels::Link* L2capChannels::Connect(uint16_t psm, uint32_t timeout_ms, std::string* error) {
  const std::string path = plat::bt_profile_driver::L2capSocketPath(address_, psm);
  // This makes an entry without a socket on first use, and it stays so if connecting fails;
  // CloseChannel therefore checks the fd as well as the entry.
  Link& link = links_[path];
  if (link.fd) return &link;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each try uses a fresh socket, and the deadline is checked after the try, so a timeout of 0
  // still makes one attempt.
  for (;;) {
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      link.fd = std::move(fd);
      return &link;
    }
    if (Clock::now() >= deadline) {
      *error = "nothing serves L2CAP at " + path + " (no PSM registered there)";
      return nullptr;
    }
    ::poll(nullptr, 0, kConnectRetryMs);
  }
}

// Waits for the service side's 'Q' for this PSM, answers 'K', and takes the channel number from
// the 'A' that follows. Requests for other PSMs are passed over, and an 'A' or 'R' counts once the
// request has been seen. The timeout applies to each wait for a message, not to the whole
// exchange.
bool L2capChannels::AcceptChannel(uint16_t psm, uint32_t timeout_ms, std::string* error) {
  Link* link = Connect(psm, timeout_ms, error);
  if (link == nullptr) return false;
  std::vector<uint8_t> message;
  bool asked = false;
  while (Receive(*link, &message, timeout_ms)) {
    KeepWrite(link, message);
    if (!asked && message[0] == 'Q' && message.size() >= 3 &&
        plat::bytes::LoadLe16(message.data() + 1) == psm) {
      asked = true;
      uint8_t accept[5] = {'K', 0, 0, 0, 0};
      plat::bytes::StoreLe16(accept + 1, psm);
      plat::bytes::StoreLe16(accept + 3, 672);
      if (::send(link->fd.get(), accept, sizeof accept, MSG_NOSIGNAL) != sizeof accept) break;
    } else if (asked && message[0] == 'A' && message.size() >= 3) {
      channels_[psm] = plat::bytes::LoadLe16(message.data() + 1);
      return true;
    } else if (asked && message[0] == 'R') {
      *error = "the service side's request went away";
      return false;
    }
  }
  *error = asked ? "no answer to the accept" : "the service side asked for no channel";
  return false;
}

// Gives the PSM's channel, asking the driver for one with 'O' if none is recorded, so a send or an
// expect works without an explicit open before it. The link is fetched first because callers need
// it in both cases.
bool L2capChannels::ChannelOf(uint16_t psm, uint32_t timeout_ms, uint16_t* channel, Link** link,
                              std::string* error) {
  *link = Connect(psm, timeout_ms, error);
  if (*link == nullptr) return false;
  auto found = channels_.find(psm);
  if (found != channels_.end()) {
    *channel = found->second;
    return true;
  }
  uint8_t open[3] = {'O', 0, 0};
  plat::bytes::StoreLe16(open + 1, psm);
  // MSG_NOSIGNAL turns a connection the other end has closed into a failed send instead of a
  // SIGPIPE that would end the process.
  if (::send((*link)->fd.get(), open, sizeof open, MSG_NOSIGNAL) != sizeof open) {
    *error = "the driver's connection ended";
    return false;
  }
  std::vector<uint8_t> message;
  while (Receive(**link, &message, timeout_ms)) {
    if (message[0] == 'A' && message.size() >= 3) {
      *channel = plat::bytes::LoadLe16(message.data() + 1);
      channels_[psm] = *channel;
      return true;
    }
    if (message[0] == 'R') {
      *error = "the service side did not accept the channel";
      return false;
    }
    // The service may write on the new channel before the driver's answer
    // reaches us: kept for l2cap-expect.
    KeepWrite(*link, message);
  }
  *error = "no answer to the channel's opening";
  return false;
}

bool L2capChannels::CloseChannel(uint16_t psm, std::string* error) {
  const auto found = channels_.find(psm);
  const auto link = links_.find(plat::bt_profile_driver::L2capSocketPath(address_, psm));
  if (found == channels_.end() || link == links_.end() || !link->second.fd) {
    *error = "no channel is open on that PSM";
    return false;
  }
  uint8_t close[3] = {'C', 0, 0};
  plat::bytes::StoreLe16(close + 1, found->second);
  // Forgotten before the send, so the PSM has no channel even if that fails, and the next send or
  // expect asks for a new one. The link itself stays connected.
  channels_.erase(found);
  if (::send(link->second.fd.get(), close, sizeof close, MSG_NOSIGNAL) != sizeof close) {
    *error = "the driver's connection ended";
    return false;
  }
  return true;
}

// Sideband packets need no channel: they share the link of the audio PSM and carry just an 'S' in
// front.
bool L2capChannels::SendSideband(const std::vector<uint8_t>& packet, uint32_t timeout_ms,
                                 std::string* error) {
  Link* link = Connect(kAvdtpPsm, timeout_ms, error);
  if (link == nullptr) return false;
  std::vector<uint8_t> message = {'S'};
  message.insert(message.end(), packet.begin(), packet.end());
  if (::send(link->fd.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(message.size())) {
    *error = "the driver's connection ended";
    return false;
  }
  return true;
}

bool L2capChannels::Send(uint16_t psm, const std::vector<uint8_t>& bytes, uint32_t timeout_ms,
                         std::string* error) {
  uint16_t channel = 0;
  Link* link = nullptr;
  if (!ChannelOf(psm, timeout_ms, &channel, &link, error)) return false;
  std::vector<uint8_t> message = {'D', 0, 0};
  plat::bytes::StoreLe16(message.data() + 1, channel);
  // Channel number and payload go out in one send, because on a SOCK_SEQPACKET socket each send is
  // a message of its own.
  message.insert(message.end(), bytes.begin(), bytes.end());
  if (::send(link->fd.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(message.size())) {
    *error = "the driver's connection ended";
    return false;
  }
  return true;
}

// Judges the oldest queued write on this channel, waiting for one if there is none. A mismatch
// fails at once and still uses that write up; it does not search on for a later match. Writes for
// other channels stay queued.
bool L2capChannels::Expect(uint16_t psm, const std::vector<int>& want, uint32_t timeout_ms,
                           std::string* error) {
  uint16_t channel = 0;
  Link* link = nullptr;
  if (!ChannelOf(psm, timeout_ms, &channel, &link, error)) return false;
  for (;;) {
    for (auto it = link->received.begin(); it != link->received.end(); ++it) {
      if (it->first != channel) continue;
      // Copied first, since the erase destroys the element that the iterator points to.
      const std::vector<uint8_t> got = it->second;
      link->received.erase(it);
      if (Matches(want, got)) return true;
      *error = "got \"" + Hex(got) + "\"";
      return false;
    }
    std::vector<uint8_t> message;
    if (!Receive(*link, &message, timeout_ms)) {
      *error = "nothing arrived";
      return false;
    }
    KeepWrite(link, message);
  }
}

// Queues a 'W' message, made of the letter, a 16-bit channel and the payload, and ignores other
// kinds. The channel is not checked against channels_, because its number may not be known yet. A
// message of exactly three bytes is kept as an empty write.
void L2capChannels::KeepWrite(Link* link, const std::vector<uint8_t>& message) {
  if (message[0] == 'W' && message.size() >= 3) {
    link->received.emplace_back(plat::bytes::LoadLe16(message.data() + 1),
                                std::vector<uint8_t>(message.begin() + 3, message.end()));
  }
}

// Takes one message per call. Timeout, error and a closed connection all return false alike; true
// means at least one byte, which is what lets callers read message[0] unchecked.
bool L2capChannels::Receive(const Link& link, std::vector<uint8_t>* message, uint32_t timeout_ms) {
  pollfd p = {link.fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_ms)) <= 0) return false;
  message->resize(2048);
  const ssize_t n = ::recv(link.fd.get(), message->data(), message->size(), 0);
  if (n <= 0) return false;
  message->resize(static_cast<size_t>(n));
  return true;
}

}  // namespace peer_sim
