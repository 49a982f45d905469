// The peer simulator's L2CAP verbs: the remote device opens channels on a
// PSM of the service side's simulated profile driver (over the air's Unix
// sockets, see platform/sim/bt_profile_driver.h) and sends and expects
// whole packets on them. AVCTP (PSM 17) is served by the phone's remote-control
// interface, every other PSM by its audio interface: each has its own socket.
//
//   l2cap-open PSM           opens a channel on PSM (hex), once the service side accepts it
//   l2cap-accept PSM         waits for the service side to ask for a channel to
//                            PSM (hex) and accepts it (MTU 672)
//   l2cap-send PSM BYTES     sends one packet (opening the channel the first time)
//   l2cap-expect PSM BYTES   the next packet the service writes on that channel
//   l2cap-close PSM          closes the channel on PSM (hex) from the remote side
//
// BYTES are hex bytes separated by blanks; in l2cap-expect a byte written
// ?H matches any high nibble with the low nibble H (a transaction label the
// service chose), and ?? matches any byte.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/unique_fd.h"
#include "tools/peer_sim/script.h"

namespace peer_sim {

bool IsL2capVerb(const std::string& verb);

class L2capChannels {
 public:
  explicit L2capChannels(uint64_t address) : address_(address) {}
  ~L2capChannels();
  L2capChannels(const L2capChannels&) = delete;
  L2capChannels& operator=(const L2capChannels&) = delete;

  bool Step(const Command& c, uint32_t timeout_ms, std::string* error);
  // Hands the audio interface's driver one sideband packet ('S').
  bool SendSideband(const std::vector<uint8_t>& packet, uint32_t timeout_ms, std::string* error);

 private:
  // The connection to one driver's socket.
  struct Link {
    plat::UniqueFd fd;
    std::deque<std::pair<uint16_t, std::vector<uint8_t>>> received;  // not yet expected
  };

  // The link that serves `psm`, connected on first use.
  Link* Connect(uint16_t psm, uint32_t timeout_ms, std::string* error);
  // Waits for the service side's request of a channel to PSM and accepts it.
  bool AcceptChannel(uint16_t psm, uint32_t timeout_ms, std::string* error);
  bool ChannelOf(uint16_t psm, uint32_t timeout_ms, uint16_t* channel, Link** link,
                 std::string* error);
  bool CloseChannel(uint16_t psm, std::string* error);
  bool Send(uint16_t psm, const std::vector<uint8_t>& bytes, uint32_t timeout_ms,
            std::string* error);
  bool Expect(uint16_t psm, const std::vector<int>& want, uint32_t timeout_ms, std::string* error);
  // Keeps a message that carries what the service wrote ('W') for Expect.
  static void KeepWrite(Link* link, const std::vector<uint8_t>& message);
  // The next message from the driver (bounded); false at the end or the bound.
  static bool Receive(const Link& link, std::vector<uint8_t>* message, uint32_t timeout_ms);

  const uint64_t address_;
  std::map<std::string, Link> links_;      // socket path -> link
  std::map<uint16_t, uint16_t> channels_;  // PSM -> channel
};

}  // namespace peer_sim
