// AV/C frames: the bytes of the commands the controller builds, and the
// table of frames from the phone that pass or fail the checks.
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies just the first Length() bytes, so comparing the result checks the frame's length as well
// as its contents, without the zero padding behind it.
Bytes Of(const AvrcpFrame& f) { return Bytes(f.Bytes(), f.Bytes() + f.Length()); }

TEST(AvrcpFrameTest, PassThroughCarriesTheOperationAndItsState) {
  AvrcpFrame frame;
  ASSERT_TRUE(frame.InitializePassThrough(AVC_OP_PLAY, false));
  EXPECT_EQ(Of(frame), (Bytes{0x00, 0x48, 0x7C, 0x44, 0x00}));
  // The same object is built twice to show that nothing of the first command remains. Fast forward
  // is 0x49, and the released bit 0x80 turns it into 0xC9.
  ASSERT_TRUE(frame.InitializePassThrough(AVC_OP_FAST_FORWARD, true));
  EXPECT_EQ(Of(frame), (Bytes{0x00, 0x48, 0x7C, 0xC9, 0x00}));
}

TEST(AvrcpFrameTest, RegisterNotificationAsksForPlaybackStatus) {
  AvrcpFrame frame;
  ASSERT_TRUE(frame.InitializeRegisterNotification());
  // The parameter length 0x0005 counts the event id and the four zero bytes after it, so 10 header
  // bytes and 5 parameters make 15.
  EXPECT_EQ(Of(frame), (Bytes{0x03, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x05, 0x01,
                              0x00, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(frame.IsCommand());
}

// One row of the table: `valid` is the result expected from SetData, and `name` is printed when
// the row fails.
struct FrameCase {
  const char* name;
  Bytes bytes;
  bool valid;
};

// Vendor-dependent header of a response of `type` with `pdu` and the parameters
// (room reserved first: GCC 12 reports a spurious bounds error when a small
// vector of known size grows by insert).
Bytes Vendor(uint8_t type, uint8_t pdu, const Bytes& parameters) {
  Bytes b;
  b.reserve(10 + parameters.size());
  // The parameter count goes into the low length byte alone and the high byte stays 0, so the
  // field is right for up to 255 parameters.
  b.assign({type, 0x48, 0x00, 0x00, 0x19, 0x58, pdu, 0x00, 0x00,
            static_cast<uint8_t>(parameters.size())});
  b.insert(b.end(), parameters.begin(), parameters.end());
  return b;
}
Bytes WithLengthField(Bytes b, uint8_t length) {
  // Byte 9 is the low byte of the big-endian parameter length. Overwriting it makes the declared
  // length disagree with the bytes present, which must fail in both directions: 3 or 1 declared
  // for 2 present.
  b[9] = length;
  return b;
}

TEST(AvrcpFrameTest, FramesFromThePhoneAreCheckedBeforeUse) {
  // Both numbers are four-byte big-endian fields: 0x00001000 is 4096 and 0x00000800 is 2048, so
  // the position lies within the length and the frame passes.
  const Bytes playStatus = {0, 0, 0x10, 0, 0, 0, 0x08, 0, 2};  // length 4096, position 8, paused
  const FrameCase cases[] = {
      {"pass-through response", {0x09, 0x48, 0x7C, 0x44, 0x00}, true},
      {"pass-through with its operand", {0x09, 0x48, 0x7C, 0x44, 0x01, 0x07}, true},
      {"pass-through operand missing", {0x09, 0x48, 0x7C, 0x44, 0x02, 0x07}, false},
      {"pass-through cut short", {0x09, 0x48, 0x7C, 0x44}, false},
      {"other subunit", {0x09, 0x20, 0x7C, 0x44, 0x00}, false},
      {"two bytes", {0x09, 0x48}, false},
      {"unknown opcode", {0x09, 0x48, 0x30}, true},
      {"interim playing", Vendor(0x0F, 0x31, {0x01, 0x01}), true},
      {"changed stopped", Vendor(0x0D, 0x31, {0x01, 0x00}), true},
      {"interim with status 5", Vendor(0x0F, 0x31, {0x01, 0x05}), false},
      {"changed with status 0xFF", Vendor(0x0D, 0x31, {0x01, 0xFF}), false},
      {"accepted with status 5", Vendor(0x09, 0x31, {0x01, 0x05}), false},
      {"interim without status", Vendor(0x0F, 0x31, {0x01}), false},
      {"notification without parameters", Vendor(0x0F, 0x31, {}), false},
      {"rejected without parameters", Vendor(0x0A, 0x31, {}), false},
      {"rejected with an error code", Vendor(0x0A, 0x31, {0x01}), true},
      {"not implemented", Vendor(0x08, 0x31, {0x01}), true},
      {"track changed", Vendor(0x0F, 0x31, {0x02, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {"track changed cut short", Vendor(0x0F, 0x31, {0x02, 0, 0, 0, 0}), false},
      {"position changed", Vendor(0x0F, 0x31, {0x05, 0, 0, 0, 1}), true},
      {"position changed cut short", Vendor(0x0F, 0x31, {0x05, 0, 0}), false},
      {"other event", Vendor(0x0F, 0x31, {0x09}), true},
      {"play status implemented", Vendor(0x0C, 0x30, playStatus), true},
      {"play status position beyond length", Vendor(0x0C, 0x30, {0, 0, 0, 8, 0, 0, 0x10, 0, 1}),
       false},
      {"play status length not supported", Vendor(0x0C, 0x30, {0, 0, 0, 0, 0, 0, 0x08, 0, 1}),
       true},
      {"play status position not supported",
       Vendor(0x0C, 0x30, {0, 0, 0x10, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}), true},
      {"play status neither supported", Vendor(0x0C, 0x30, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2}),
       true},
      {"play status not supported, state invalid",
       Vendor(0x0C, 0x30, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 5}), false},
      {"play status invalid", Vendor(0x0C, 0x30, {0, 0, 0x10, 0, 0, 0, 0x08, 0, 5}), false},
      {"play status cut short", Vendor(0x0C, 0x30, {0, 0, 0x10, 0, 0, 0, 0x08, 0}), false},
      {"play status asked (command)", Vendor(0x01, 0x30, {}), true},
      {"length field says more than present", WithLengthField(Vendor(0x0F, 0x31, {1, 1}), 3),
       false},
      {"length field says less than present", WithLengthField(Vendor(0x0F, 0x31, {1, 1}), 1),
       false},
      {"vendor header cut short", {0x0F, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00}, false},
      {"other PDU", Vendor(0x0C, 0x20, {1, 2}), true},
  };
  for (const FrameCase& c : cases) {
    // A new frame for each row keeps one case from influencing the next. Every row has at least
    // two bytes, so a refusal here comes from IsValid and not from the null, empty or oversize
    // checks in SetData.
    AvrcpFrame frame;
    EXPECT_EQ(frame.SetData(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.valid)
        << c.name;
  }
}

TEST(AvrcpFrameTest, SetDataRefusesWhatDoesNotFit) {
  AvrcpFrame frame;
  // One byte more than kMaxLength. Byte 1 holds the panel subunit and the opcode 0x48 is one
  // IsValid lets through, so the size alone causes the refusal.
  const Bytes twenty(20, 0x48);
  EXPECT_FALSE(frame.SetData(twenty.data(), 20));
  EXPECT_FALSE(frame.SetData(nullptr, 5));
  // The pointer is good here, so this reaches the zero-length half of the parameter check, as the
  // call before it reaches the null half.
  EXPECT_FALSE(frame.SetData(twenty.data(), 0));
  // The longest answer, GetPlayStatus, fills all 19 bytes.
  const Bytes longest = Vendor(0x0C, 0x30, {0, 0, 0, 9, 0, 0, 0, 9, 1});
  ASSERT_EQ(longest.size(), 19u);
  // Ten header bytes and nine parameters reach the limit exactly. Song position equals song
  // length, 9 and 9, which is the highest position still accepted.
  EXPECT_TRUE(frame.SetData(longest.data(), 19));
  // The status is read from byte 18, the last one in the buffer, so this also shows that the copy
  // reached the end.
  EXPECT_EQ(frame.PlayStatus(), 1);
}

}  // namespace
