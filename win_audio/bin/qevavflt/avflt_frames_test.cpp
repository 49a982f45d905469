/*
 * Checks the frame readers and builders against literal wire bytes. A valid registration is the
 * base for the recognition cases, which change one byte or the length at a time, so a failure
 * points at one check. The answers are compared whole, and the marking cases also compare the
 * bytes that must stay as they were.
 */
#include "win_audio/bin/qevavflt/avflt_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace qev::avflt {
namespace {

using Bytes = std::vector<uint8_t>;

// The remote's registration for playback-status events, label 5, interval 0.
const Bytes kRegistration = {0x50, 0x11, 0x0E, 0x03, 0x48, 0x00, 0x00, 0x19, 0x58,
                             0x31, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};

struct Refused {
  const char* what;
  size_t offset;
  uint8_t value;
};

TEST(AvfltFramesTest, RegistrationIsRecognisedOnlyWithEveryCheckedFieldInPlace) {
  EXPECT_TRUE(IsPlayStatusRegistration(kRegistration));
  // Offsets 4, 10 and 17 are not among the bytes the recogniser compares, so changing them must
  // not cause a refusal.
  Bytes other_subunit_and_interval = kRegistration;
  other_subunit_and_interval[4] = 0x20;
  other_subunit_and_interval[10] = 0x7F;
  other_subunit_and_interval[17] = 0x0A;
  EXPECT_TRUE(IsPlayStatusRegistration(other_subunit_and_interval)) << "fields not compared";

  // Each row spoils one compared byte. The first three cover byte 0: 0x52 sets the response bit,
  // 0x54 and 0x5C set packet type bits.
  const Refused kRefused[] = {
      {"response (C/R set)", 0, 0x52},
      {"start packet", 0, 0x54},
      {"end packet", 0, 0x5C},
      {"other profile", 1, 0x12},
      {"other profile, low byte", 2, 0x0F},
      {"ctype CONTROL", 3, 0x00},
      {"ctype STATUS", 3, 0x01},
      {"pass-through opcode", 5, 0x7C},
      {"other company", 6, 0x01},
      {"other company, middle", 7, 0x18},
      {"other company, low", 8, 0x59},
      {"GetPlayStatus PDU", 9, 0x30},
      {"track-changed event", 13, 0x02},
  };
  for (const Refused& r : kRefused) {
    Bytes frame = kRegistration;
    frame[r.offset] = r.value;
    EXPECT_FALSE(IsPlayStatusRegistration(frame)) << r.what;
  }
  // From 14 bytes up the frame still holds each compared field with its right value, so only the
  // exact length check can refuse it.
  for (size_t length : {0u, 1u, 13u, 14u, 17u, 19u, 64u}) {
    Bytes frame = kRegistration;
    frame.resize(length, 0x00);
    EXPECT_FALSE(IsPlayStatusRegistration(frame)) << length << " bytes";
  }
}

TEST(AvfltFramesTest, AnswersCarryTheLabelTheCodeAndThePlayingRule) {
  EXPECT_EQ(BuildPlayStatusResponse(kResponseInterim, 5, 2),
            (PlayStatusResponse{0x52, 0x11, 0x0E, 0x0F, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00,
                                0x00, 0x02, 0x01, 0x01}));
  EXPECT_EQ(BuildPlayStatusResponse(kResponseChanged, 0x0F, 0),
            (PlayStatusResponse{0xF2, 0x11, 0x0E, 0x0D, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00,
                                0x00, 0x02, 0x01, 0x00}));
  // Index 14 is the last byte, the play status; a state other than 2 must give STOPPED there.
  for (uint8_t state : {0, 1, 3, 0xFF}) {
    EXPECT_EQ(BuildPlayStatusResponse(kResponseInterim, 0, state)[14], 0x00) << int{state};
  }
  EXPECT_EQ(TransactionLabel(kRegistration), 5);
  EXPECT_EQ(TransactionLabel({}), 0);
}

TEST(AvfltFramesTest, OnlyA22BytePlayStatusAnswerIsMarkedAndOnlyWhilePlaying) {
  Bytes answer(22, 0x00);
  answer[0] = 0x32;
  answer[9] = kPduGetPlayStatus;
  answer[21] = 0x02;  // paused
  struct Case {
    const char* what;
    size_t length;
    uint8_t pdu;
    uint8_t state;
    bool marked;
  };
  const Case kCases[] = {
      {"playing", 22, 0x30, 2, true},   {"stopped", 22, 0x30, 0, false},
      {"paused", 22, 0x30, 1, false},   {"21 bytes", 21, 0x30, 2, false},
      {"23 bytes", 23, 0x30, 2, false}, {"other PDU", 22, 0x31, 2, false},
      {"empty", 0, 0x30, 2, false},
  };
  for (const Case& c : kCases) {
    Bytes frame = answer;
    // The PDU is set before the resize, while the frame still has its 22 bytes; the empty case
    // would have no byte 9 afterwards.
    if (frame.size() > 9) frame[9] = c.pdu;
    frame.resize(c.length, 0xEE);
    const Bytes before = frame;
    EXPECT_EQ(MarkPlayStatusAnswer(frame, c.state), c.marked) << c.what;
    // Comparing the whole frame shows that marking changes byte 21 alone and that a refused frame
    // keeps its contents.
    Bytes expected = before;
    if (c.marked) expected[21] = kPlayStatusPlaying;
    EXPECT_EQ(frame, expected) << c.what;
  }
}

}  // namespace
}  // namespace qev::avflt
