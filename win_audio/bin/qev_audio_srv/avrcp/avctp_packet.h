// AVCTP packets as they travel on the L2CAP channel to the phone: the header
// of each packet, the splitting of one message into packets for the channel's
// MTU, and the reassembly of a fragmented message from the packets received.
//
// Header, one per L2CAP packet; byte 0 holds the transaction label (bits
// 7..4), the packet type (bits 3..2), C/R (bit 1: 0 command, 1 response) and
// IPID (bit 0, 0 when sending, ignored when receiving):
//   single   3 bytes: byte 0, PID (big-endian)
//   start    4 bytes: byte 0, number of packets (start included), PID
//   continue 1 byte:  byte 0
//   end      1 byte:  byte 0
// The PID sent is 0x110E; a received single or start packet with another PID
// is dropped.
//
// Nothing here holds a lock or talks to a driver: the profile owns one
// AvctpReassembly per connection under its connection lock, and the fuzz
// target and other frame inspectors drive the same code directly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/os/service_classes.h"

inline constexpr uint16_t AVCTP_PID_AV_REMOTE_CONTROL = plat::service_class::kAvRemoteControl;

enum AvctpPacketType : uint8_t {
  AVCTP_PACKET_TYPE_UNFRAG = 0,
  AVCTP_PACKET_TYPE_START = 1,
  AVCTP_PACKET_TYPE_CONT = 2,
  AVCTP_PACKET_TYPE_END = 3,
};

// Header length of a packet type (0 to 3).
uint32_t AvctpHeaderLength(uint8_t type);
inline uint8_t AvctpPacketTypeOf(uint8_t byte0) { return static_cast<uint8_t>((byte0 >> 2) & 3); }
inline uint8_t AvctpLabelOf(uint8_t byte0) { return static_cast<uint8_t>(byte0 >> 4); }
inline uint8_t AvctpHeaderByte(uint8_t label, uint8_t type, uint8_t cr) {
  return static_cast<uint8_t>((label & 0x0F) << 4 | (type & 3) << 2 | (cr & 1) << 1);
}

// Packets are never longer than one write record's data area.
inline constexpr uint32_t kAvctpMaxPacket = 1000;
// The smallest MTU a start packet leaves room in.
inline constexpr uint16_t kAvctpMinMtu = 5;
// The start packet's count is one byte.
inline constexpr uint32_t kAvctpMaxPackets = 255;

// The number of packets a message of `length` bytes takes on a channel of
// `mtu` (above 1,000 counts as 1,000): 1 when it fits one single packet, else
// 1 + ceil((length - (mtu - 4)) / (mtu - 1)). 0 when it cannot be sent (MTU
// below 5, length 0, or more than 255 packets).
uint32_t AvctpPacketCount(uint32_t length, uint16_t mtu);

// The packets of one message, in order; empty when AvctpPacketCount is 0.
std::vector<std::vector<uint8_t>> AvctpBuildPackets(uint8_t label, uint8_t cr,
                                                    std::span<const uint8_t> message, uint16_t mtu);

// One complete message received.
struct AvctpMessage {
  uint8_t label = 0;
  bool command = false;  // the C/R bit was 0
  std::vector<uint8_t> bytes;
};

// The reassembly of one connection. Every packet is checked before use: too
// short for its header, with a PID other than A/V remote control, out of order (a continue or end
// packet without a start, with another label, or when the count does not add up), a start
// announcing fewer than 2 packets, or more bytes than the start announced
// room for (count x MTU, and at most 65,535) are dropped with their partial
// message; the next single or start packet begins afresh.
class AvctpReassembly {
 public:
  enum class Outcome {
    kComplete,  // *out holds a message
    kPending,   // a fragment was taken; more are expected
    kDropped,   // the packet (and any partial message) was discarded
  };

  // `fn` names the caller in the traces.
  Outcome Accept(std::span<const uint8_t> packet, uint16_t mtu, AvctpMessage* out, const char* fn);
  void Reset();
  bool InProgress() const { return m_inProgress; }

 private:
  Outcome Drop(const char* fn);

  bool m_inProgress = false;
  std::vector<uint8_t> m_buffer;
  uint32_t m_capacity = 0;
  uint8_t m_label = 0;
  uint32_t m_packetsReceived = 0;
  uint32_t m_packetsExpected = 0;
  bool m_command = false;
};

// Feeds a capture of AVCTP packets through one reassembly and checks every
// complete message as an AV/C frame, as the controller would before acting on
// it. The capture is a run of records: u16 little-endian packet length, then
// the packet. A truncated record ends the run. `mtu` is the channel's MTU.
// Returns the number of complete messages that passed the frame checks.
// This is the entry the fuzz target drives; other inspectors of captured
// traffic reuse it.
uint32_t AvctpInspectCapture(std::span<const uint8_t> capture, uint16_t mtu);
