/*
 * Splits an outgoing message into packets that fit the channel and rebuilds incoming messages from
 * their fragments. The sender computes the packet count first, so nothing is built for a message
 * that cannot go out. The receiver is a small state machine: a start packet fixes the label, the
 * packet count and the room, and later fragments must agree with all three before their bytes are
 * appended. Packets must therefore be fed in arrival order, with one reassembly object per
 * channel. The capture inspector runs recorded packets through that same receiver.
 */
#include "win_audio/bin/qev_audio_srv/avrcp/avctp_packet.h"

#include <algorithm>

#include "common/debug_trace.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_frame.h"

namespace {

constexpr uint32_t kCat = TRACE_CAT_SERVICE;
constexpr uint32_t kError = TRACE_LEVEL_ERROR;
constexpr uint32_t kInfo = TRACE_LEVEL_INFO;

// The bytes-received count is 16 bits.
constexpr uint32_t kMaxMessage = 0xFFFF;

uint32_t SendMtu(uint16_t mtu) { return std::min<uint32_t>(mtu, kAvctpMaxPacket); }

}  // namespace

uint32_t AvctpHeaderLength(uint8_t type) {
  static constexpr uint32_t kLengths[4] = {3, 4, 1, 1};
  // The mask keeps the index inside the table whatever byte is passed.
  return kLengths[type & 3];
}

uint32_t AvctpPacketCount(uint32_t length, uint16_t mtu) {
  const uint32_t m = SendMtu(mtu);
  if (length == 0 || m < kAvctpMinMtu) return 0;
  if (length + 3 <= m) return 1;
  // The length is at least m - 2 here and m is at least 5, so neither subtraction wraps. For 100
  // bytes at MTU 48 the start takes 44, rest is 56, and (56 + 46) / 47 gives 2 more packets, 3 in
  // all.
  const uint32_t rest = length - (m - 4);
  const uint32_t count = 1 + (rest + (m - 1) - 1) / (m - 1);
  return count <= kAvctpMaxPackets ? count : 0;
}

std::vector<std::vector<uint8_t>> AvctpBuildPackets(uint8_t label, uint8_t cr,
                                                    std::span<const uint8_t> message,
                                                    uint16_t mtu) {
  std::vector<std::vector<uint8_t>> packets;
  const uint32_t count = AvctpPacketCount(static_cast<uint32_t>(message.size()), mtu);
  if (count == 0) return packets;
  const uint32_t m = SendMtu(mtu);
  auto add = [&](uint8_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> p;
    p.reserve(AvctpHeaderLength(type) + payload.size());
    p.push_back(AvctpHeaderByte(label, type, cr));
    // The cast loses nothing, since AvctpPacketCount returns 0 rather than a count above 255.
    if (type == AVCTP_PACKET_TYPE_START) p.push_back(static_cast<uint8_t>(count));
    if (type == AVCTP_PACKET_TYPE_UNFRAG || type == AVCTP_PACKET_TYPE_START) {
      p.push_back(AVCTP_PID_AV_REMOTE_CONTROL >> 8);
      p.push_back(AVCTP_PID_AV_REMOTE_CONTROL & 0xFF);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    packets.push_back(std::move(p));
  };
  if (count == 1) {
    add(AVCTP_PACKET_TYPE_UNFRAG, message);
    return packets;
  }
  add(AVCTP_PACKET_TYPE_START, message.first(m - 4));
  size_t offset = m - 4;
  // Packets between the start and the end are filled to m bytes. The end packet takes the 1 to m -
  // 1 bytes left over; it must not be empty, because Accept drops a packet that is only a header.
  for (uint32_t i = 1; i + 1 < count; ++i) {
    add(AVCTP_PACKET_TYPE_CONT, message.subspan(offset, m - 1));
    offset += m - 1;
  }
  add(AVCTP_PACKET_TYPE_END, message.subspan(offset));
  return packets;
}

void AvctpReassembly::Reset() {
  m_inProgress = false;
  m_buffer.clear();
  m_buffer.shrink_to_fit();
  m_capacity = 0;
  m_label = 0;
  m_packetsReceived = 0;
  m_packetsExpected = 0;
  m_command = false;
}

AvctpReassembly::Outcome AvctpReassembly::Drop(const char* fn) {
  DebugTrace(kError, kCat, "%s Resetting reassembly", fn);
  Reset();
  return Outcome::kDropped;
}

AvctpReassembly::Outcome AvctpReassembly::Accept(std::span<const uint8_t> packet, uint16_t mtu,
                                                 AvctpMessage* out, const char* fn) {
  // The size test comes first because the header length is looked up from byte 0. Requiring one
  // byte beyond the header also covers the reads of the PID and the packet count below.
  if (packet.size() <= 1 || packet.size() <= AvctpHeaderLength(AvctpPacketTypeOf(packet[0]))) {
    DebugTrace(kError, kCat, "%s Invalid Buffer/MsgLen combination, discarding packet", fn);
    return Outcome::kDropped;
  }
  const uint8_t type = AvctpPacketTypeOf(packet[0]);
  const uint8_t label = AvctpLabelOf(packet[0]);
  const bool command = (packet[0] & 0x02) == 0;
  const std::span<const uint8_t> payload = packet.subspan(AvctpHeaderLength(type));

  // A single or start packet cuts off an unfinished message and is then handled as a fresh one; a
  // fragment with another label is dropped together with the partial message. This runs before the
  // PID check, so a start with a foreign PID also ends the partial message.
  if (m_inProgress &&
      (label != m_label || type == AVCTP_PACKET_TYPE_UNFRAG || type == AVCTP_PACKET_TYPE_START)) {
    DebugTrace(kError, kCat, "%s Expected txId=0x%x, got 0x%x. Resetting reassembly state.", fn,
               static_cast<unsigned>(m_label), static_cast<unsigned>(label));
    Reset();
    if (type == AVCTP_PACKET_TYPE_CONT || type == AVCTP_PACKET_TYPE_END) return Outcome::kDropped;
  }
  if (type == AVCTP_PACKET_TYPE_UNFRAG || type == AVCTP_PACKET_TYPE_START) {
    // The PID is the last two header bytes in both types: offset 1 in a single packet, offset 2 in
    // a start.
    const uint16_t pid = plat::bytes::LoadBe16(packet.data() + AvctpHeaderLength(type) - 2);
    if (pid != AVCTP_PID_AV_REMOTE_CONTROL) {
      DebugTrace(kError, kCat, "%s Pid=0x%x is not A/V remote control, discarding packet", fn,
                 static_cast<unsigned>(pid));
      return Outcome::kDropped;
    }
  }

  switch (type) {
    case AVCTP_PACKET_TYPE_UNFRAG:
      out->label = label;
      out->command = command;
      out->bytes.assign(payload.begin(), payload.end());
      return Outcome::kComplete;
    case AVCTP_PACKET_TYPE_START: {
      const uint32_t count = packet[1];
      // The product is at most 255 x 65,535, which fits 32 bits before the cap is applied.
      const uint32_t capacity = std::min<uint32_t>(count * mtu, kMaxMessage);
      if (count < 2 || mtu == 0 || payload.size() > capacity) {
        DebugTrace(kError, kCat, "%s Invalid Buffer/MsgLen combination, discarding packet", fn);
        return Outcome::kDropped;
      }
      m_inProgress = true;
      m_buffer.assign(payload.begin(), payload.end());
      m_capacity = capacity;
      m_label = label;
      m_packetsReceived = 1;
      m_packetsExpected = count;
      m_command = command;
      return Outcome::kPending;
    }
    case AVCTP_PACKET_TYPE_CONT:
    case AVCTP_PACKET_TYPE_END: {
      const bool end = type == AVCTP_PACKET_TYPE_END;
      // With 3 packets announced, the second must be a continue (2 < 3) and the third an end (3 ==
      // 3).
      const bool countFits = end ? m_packetsReceived + 1 == m_packetsExpected
                                 : m_packetsReceived + 1 < m_packetsExpected;
      // The buffer stays within m_capacity from the start packet on, so the subtraction cannot
      // wrap.
      if (!m_inProgress || !countFits || payload.size() > m_capacity - m_buffer.size()) {
        return Drop(fn);
      }
      m_buffer.insert(m_buffer.end(), payload.begin(), payload.end());
      ++m_packetsReceived;
      if (!end) return Outcome::kPending;
      out->label = m_label;
      out->command = m_command;
      // The bytes are moved out before Reset, which clears the buffer.
      out->bytes = std::move(m_buffer);
      Reset();
      return Outcome::kComplete;
    }
    default: return Outcome::kDropped;
  }
}

uint32_t AvctpInspectCapture(std::span<const uint8_t> capture, uint16_t mtu) {
  static const char* kFn = "AvctpInspectCapture";
  AvctpReassembly reassembly;
  uint32_t valid = 0;
  plat::bytes::Reader in(capture);
  uint16_t length = 0;
  while (in.Le16(&length)) {
    std::span<const uint8_t> packet;
    if (!in.Bytes(length, &packet)) break;
    AvctpMessage message;
    if (reassembly.Accept(packet, mtu, &message, kFn) != AvctpReassembly::Outcome::kComplete) {
      continue;
    }
    AvrcpFrame frame;
    // The C/R bit of the AVCTP header and the frame's own type must agree, or the message is not
    // counted.
    if (frame.SetData(message.bytes.data(), static_cast<uint32_t>(message.bytes.size())) &&
        frame.IsCommand() == message.command) {
      ++valid;
    }
  }
  DebugTrace(kInfo, kCat, "%s %u frames passed", kFn, valid);
  return valid;
}
