// AVCTP packets: splitting a message for the channel's MTU and putting the
// phone's fragments back together, with every malformed sequence refused.
#include "win_audio/bin/qev_audio_srv/avrcp/avctp_packet.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Outcome = AvctpReassembly::Outcome;

// Byte i holds i + 1, so a test can tell from a value which message byte it sees. The values wrap
// to 0 at index 255, which the longer messages reach.
Bytes Counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

TEST(AvctpPacketTest, ShortMessageGoesAsOneSinglePacket) {
  const Bytes message = {0x00, 0x48, 0x7C, 0x44, 0x00};
  const auto packets = AvctpBuildPackets(0x7, 0, message, 48);
  ASSERT_EQ(packets.size(), 1u);
  // Byte 0 is 0x70: label 7 in the high nibble, type 0 and C/R 0. The PID follows with its high
  // byte first, then the message unchanged.
  EXPECT_EQ(packets[0], (Bytes{0x70, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00}));
  // A response sets the C/R bit.
  EXPECT_EQ(AvctpBuildPackets(0x3, 1, message, 48)[0][0], 0x32);
}

TEST(AvctpPacketTest, LongMessageIsSplitIntoStartContinueAndEnd) {
  const Bytes message = Counting(100);
  const auto packets = AvctpBuildPackets(0x5, 0, message, 48);
  ASSERT_EQ(packets.size(), 3u);
  ASSERT_EQ(packets[0].size(), 48u);
  // 0x54 is label 5 with type 1 in bits 3..2, and 3 is the packet count. With 4 header bytes the
  // start has room for 44 message bytes at MTU 48.
  EXPECT_EQ((Bytes{packets[0].begin(), packets[0].begin() + 4}), (Bytes{0x54, 3, 0x11, 0x0E}));
  EXPECT_EQ(packets[0][4], 1);  // message byte 0
  ASSERT_EQ(packets[1].size(), 48u);
  EXPECT_EQ(packets[1][0], 0x58);
  EXPECT_EQ(packets[1][1], 45);  // message byte 44
  // The start carries 44 bytes and the continue 47, so 9 are left; with the 1-byte header the end
  // packet is 10 bytes.
  ASSERT_EQ(packets[2].size(), 10u);
  EXPECT_EQ(packets[2][0], 0x5C);
  EXPECT_EQ(packets[2][1], 92);  // message byte 91
  EXPECT_EQ(packets[2][9], 100);
}

TEST(AvctpPacketTest, PacketCountAtItsBoundaries) {
  struct Case {
    uint32_t length;
    uint16_t mtu;
    uint32_t count;
  };
  // Pairs sit on either side of each limit. At MTU 48, 45 bytes plus 3 fill a single packet, and
  // 44 + 47 fill a start and an end. At MTU 5 a start holds 1 byte and later packets 4, so 255
  // packets carry 1 + 254 x 4 = 1,017 bytes. An MTU of 2,000 is cut to 1,000, so 997 bytes are the
  // most a single packet takes.
  const Case cases[] = {
      {45, 48, 1},    {46, 48, 2},    {44 + 47, 48, 2}, {44 + 47 + 1, 48, 3},
      {100, 48, 3},   {0, 48, 0},     {2, 4, 0},        {1, 5, 1},
      {3, 5, 2},      {1017, 5, 255}, {1018, 5, 0},     {997, 2000, 1},
      {998, 2000, 2}, {5, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AvctpPacketCount(c.length, c.mtu), c.count) << c.length << " bytes, MTU " << c.mtu;
    const auto packets = AvctpBuildPackets(1, 0, Counting(c.length), c.mtu);
    EXPECT_EQ(packets.size(), c.count) << c.length << " bytes, MTU " << c.mtu;
    for (const Bytes& p : packets) EXPECT_LE(p.size(), std::min<size_t>(c.mtu, 1000));
  }
}

TEST(AvctpPacketTest, EverySplitMessageIsReassembledWhole) {
  for (uint16_t mtu : {5, 6, 48, 672}) {
    for (size_t length : {1u, 2u, 10u, 47u, 100u, 700u}) {
      const Bytes message = Counting(length);
      AvctpReassembly reassembly;
      AvctpMessage out;
      // Starting from kDropped makes the test fail if AvctpBuildPackets returns no packets, since
      // the loop would then not run.
      Outcome last = Outcome::kDropped;
      for (const Bytes& p : AvctpBuildPackets(0x9, 1, message, mtu)) {
        last = reassembly.Accept(p, mtu, &out, "test");
      }
      ASSERT_EQ(last, Outcome::kComplete) << length << " bytes, MTU " << mtu;
      EXPECT_EQ(out.bytes, message);
      EXPECT_EQ(out.label, 0x9);
      EXPECT_FALSE(out.command);
      EXPECT_FALSE(reassembly.InProgress());
    }
  }
}

// Packets fed in order to one reassembly (MTU 48) and what each gives.
struct Sequence {
  const char* name;
  std::vector<Bytes> packets;
  std::vector<Outcome> outcomes;
  Bytes message;  // of the last complete message, when there is one
};

TEST(AvctpPacketTest, ReassemblyTakesOnlyConsistentSequences) {
  const auto P = Outcome::kPending;
  const auto C = Outcome::kComplete;
  const auto D = Outcome::kDropped;
  // In byte 0 the high nibble is the label and the low one the type: 0x20 single, 0x24 start, 0x28
  // continue and 0x2C end for label 2, and 0x30 to 0x3C the same for label 3. Packets listed after
  // a refused fragment show that the partial message is gone: they are refused too, even where
  // they would have fitted before.
  const Sequence sequences[] = {
      {"start of two then end",
       {{0x24, 2, 0x11, 0x0E, 0xA, 0xB}, {0x2C, 0xC}},
       {P, C},
       {0xA, 0xB, 0xC}},
      {"start, continue, end",
       {{0x24, 3, 0x11, 0x0E, 1}, {0x28, 2}, {0x2C, 3}},
       {P, P, C},
       {1, 2, 3}},
      {"single packet", {{0x20, 0x11, 0x0E, 7, 8}}, {C}, {7, 8}},
      {"end without start", {{0x2C, 1}}, {D}, {}},
      {"continue without start", {{0x28, 1}}, {D}, {}},
      {"end while continues are announced",
       {{0x24, 3, 0x11, 0x0E, 1}, {0x2C, 2}, {0x28, 3}},
       {P, D, D},
       {}},
      {"continue where the end was due",
       {{0x24, 2, 0x11, 0x0E, 1}, {0x28, 2}, {0x2C, 3}},
       {P, D, D},
       {}},
      {"continue with another label",
       {{0x24, 3, 0x11, 0x0E, 1}, {0x38, 2}, {0x2C, 3}},
       {P, D, D},
       {}},
      {"a new start replaces the partial message",
       {{0x24, 3, 0x11, 0x0E, 1}, {0x34, 2, 0x11, 0x0E, 5}, {0x3C, 6}},
       {P, P, C},
       {5, 6}},
      {"a single packet ends the partial message",
       {{0x24, 3, 0x11, 0x0E, 1}, {0x30, 0x11, 0x0E, 9}, {0x2C, 3}},
       {P, C, D},
       {9}},
      {"start announcing one packet", {{0x24, 1, 0x11, 0x0E, 1}}, {D}, {}},
      {"start announcing no packet", {{0x24, 0, 0x11, 0x0E, 1}}, {D}, {}},
      {"one byte", {{0x20}}, {D}, {}},
      {"single header only", {{0x20, 0x11, 0x0E}}, {D}, {}},
      {"start header only", {{0x24, 2, 0x11, 0x0E}}, {D}, {}},
      {"continue header only", {{0x24, 3, 0x11, 0x0E, 1}, {0x28}}, {P, D}, {}},
      {"single with another PID", {{0x20, 0x11, 0x0F, 1}}, {D}, {}},
      {"start with another PID", {{0x24, 2, 0x00, 0x00, 1}, {0x2C, 2}}, {D, D}, {}},
      {"IPID bit is ignored", {{0x21, 0x11, 0x0E, 4}}, {C}, {4}},
  };
  for (const Sequence& s : sequences) {
    // Each sequence gets a fresh reassembly, so no partial message leaks into the next. The
    // message object is shared by the packets of one sequence, and a dropped packet after a
    // complete one must leave it as it was.
    AvctpReassembly reassembly;
    AvctpMessage out;
    // The outcomes are indexed by packet number below, so a table row of unequal lengths has to
    // stop the test here.
    ASSERT_EQ(s.packets.size(), s.outcomes.size()) << s.name;
    for (size_t i = 0; i < s.packets.size(); ++i) {
      EXPECT_EQ(reassembly.Accept(s.packets[i], 48, &out, "test"), s.outcomes[i])
          << s.name << ", packet " << i;
    }
    EXPECT_EQ(out.bytes, s.message) << s.name;
  }
}

TEST(AvctpPacketTest, ReassemblyNeverHoldsMoreThanTheStartAnnounced) {
  // Two packets of MTU 8 leave room for 16 bytes: a full continue after a
  // full start overflows it.
  AvctpReassembly reassembly;
  AvctpMessage out;
  const Bytes start = {0x14, 2, 0x11, 0x0E, 1, 2, 3, 4, 5, 6, 7, 8};  // 8 bytes of payload
  ASSERT_EQ(reassembly.Accept(start, 8, &out, "test"), Outcome::kPending);
  // 0x1C is the end packet of label 1 and arrives when it is due, so only the room can refuse it:
  // 16 - 8 leaves 8 bytes and it brings 9.
  EXPECT_EQ(reassembly.Accept(Bytes{0x1C, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 8, &out, "test"),
            Outcome::kDropped);
  EXPECT_FALSE(reassembly.InProgress());
  // A start whose own payload exceeds count x MTU is refused at once.
  EXPECT_EQ(reassembly.Accept(Bytes{0x14, 2, 0x11, 0x0E, 1,  2,  3,  4,  5,  6, 7,
                                    8,    9, 10,   11,   12, 13, 14, 15, 16, 17},
                              8, &out, "test"),
            Outcome::kDropped);
  // With MTU 0 nothing is reassembled.
  EXPECT_EQ(reassembly.Accept(start, 0, &out, "test"), Outcome::kDropped);
  // Accept writes the message only when it returns kComplete, which did not happen in this test.
  EXPECT_TRUE(out.bytes.empty());
}

TEST(AvctpPacketTest, InspectCaptureCountsFramesThatPassTheChecks) {
  // Records of u16 length + packet: a valid INTERIM notification (response),
  // the same frame claiming to be a command, a fragmented pass-through
  // response, and a truncated record at the end.
  const Bytes interim = {0x0F, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x02, 0x01, 0x01};
  Bytes capture;
  auto add = [&](const Bytes& packet) {
    // The length is little-endian with a zero high byte, which is enough for packets of up to 255
    // bytes.
    capture.push_back(static_cast<uint8_t>(packet.size()));
    capture.push_back(0);
    capture.insert(capture.end(), packet.begin(), packet.end());
  };
  Bytes single = {0x12, 0x11, 0x0E};
  single.insert(single.end(), interim.begin(), interim.end());
  add(single);
  single[0] = 0x10;  // C/R says command, the frame says response
  add(single);
  // 0x26 and 0x2E are start and end of label 2 with the C/R bit set. Their payloads join to 09 48
  // 7C 44 00.
  add({0x26, 2, 0x11, 0x0E, 0x09, 0x48, 0x7C});
  add({0x2E, 0x44, 0x00});
  // The record announces 9 bytes but only one follows, so the inspection ends there.
  capture.insert(capture.end(), {9, 0, 0x10});
  // The first single packet and the joined pass-through response count; the one whose C/R bit
  // contradicts its frame does not.
  EXPECT_EQ(AvctpInspectCapture(capture, 48), 2u);
  EXPECT_EQ(AvctpInspectCapture({}, 48), 0u);
}

}  // namespace
