/*
 * Tests the SDP verbs without a radio: ParseSdpCheck gets script words, and CheckRadioRecords gets
 * byte strings in place of a search. The records come from the SDP driver's own builders where a
 * valid one is needed, and are written by hand where the encoding itself is under test. Each test
 * walks a table of cases and also looks at *error, since a script's user has only that text to go
 * by.
 */
#include "tools/peer_sim/sdp_script.h"

#include <gtest/gtest.h>

#include <vector>

#include "win_audio/bin/qevsdp/sdp_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using peer_sim::SdpCheck;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

peer_sim::Command Step(const std::string& verb, const std::string& argument) {
  return peer_sim::Command{1, verb, argument};
}

// What the script's words ask for, and the words refused with their bounds.
TEST(PeerSimSdp, ReadsTheClassChannelAndFeaturesOfAStep) {
  const struct {
    const char* verb;
    const char* argument;
    SdpCheck want;
  } good[] = {
      {"sdp-expect", "111E", {false, 0x111E, std::nullopt, std::nullopt}},
      {"sdp-expect", "111e 5", {false, 0x111E, 5, std::nullopt}},
      {"sdp-expect", "1133 30 features=7F", {false, 0x1133, 30, 0x7F}},
      {"sdp-expect", "1133 1 features=FFFFFFFF", {false, 0x1133, 1, 0xFFFFFFFF}},
      {"sdp-expect", "111E features=16", {false, 0x111E, std::nullopt, 0x16}},
      {"sdp-absent", "0001", {true, 0x0001, std::nullopt, std::nullopt}},
  };
  // The fields are compared one at a time, so a failure names the one that was misread.
  for (const auto& c : good) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.argument);
    SdpCheck check;
    std::string error;
    ASSERT_TRUE(peer_sim::ParseSdpCheck(Step(c.verb, c.argument), &check, &error)) << error;
    EXPECT_EQ(check.absent, c.want.absent);
    EXPECT_EQ(check.service_class, c.want.service_class);
    EXPECT_EQ(check.channel, c.want.channel);
    EXPECT_EQ(check.features, c.want.features);
  }
  // Each row breaks one rule. 0x1E has the right length of 4 and fails on its x;
  // features=123456789 is one digit too long; features=16 5 puts the channel after the features.
  const struct {
    const char* verb;
    const char* argument;
  } bad[] = {
      {"sdp-expect", "111"},
      {"sdp-expect", "111E0"},
      {"sdp-expect", "11XE"},
      {"sdp-expect", "111E 0"},
      {"sdp-expect", "111E 31"},
      {"sdp-expect", "111E 5x"},
      {"sdp-expect", "111E 5 6"},
      {"sdp-expect", "111E features=123456789"},
      {"sdp-expect", "111E features="},
      {"sdp-expect", "111E features=16 5"},
      {"sdp-expect", "111E features=1 features=2"},
      {"sdp-absent", "111E 5"},
      {"sdp-expect", "0x1E"},
      {"sdp-expect", "111E features=0x16"},
      {"sdp-expect", "111E features=-1"},
  };
  for (const auto& c : bad) {
    SdpCheck check;
    std::string error;
    EXPECT_FALSE(peer_sim::ParseSdpCheck(Step(c.verb, c.argument), &check, &error))
        << c.verb << " " << c.argument;
    EXPECT_FALSE(error.empty());
  }
}

// The radio's records as the SDP driver builds them, back to back: each
// check against them, passing or failing.
TEST(PeerSimSdp, ChecksTheRadiosRecords) {
  // The two records with a channel differ in class, channel and features, so a check that mixed
  // values from different records would show up below.
  const Bytes startup = qev::sdp::BuildStartupRecord();
  const Bytes hands_free = qev::sdp::BuildHandsFreeRecord(5, 0x0016);
  const Bytes mns = qev::sdp::BuildMnsRecord(2, 0x7F);
  const Bytes all = Cat({startup, hands_free, mns});
  // Asking for 1133 on channel 5 has to fail although both values occur in the bytes: 1133 is on
  // channel 2, and channel 5 belongs to the hands-free record.
  const struct {
    const char* name;
    Bytes records;
    SdpCheck check;
    bool passes;
  } cases[] = {
      {"hands-free", all, {false, 0x111E, 5, 0x16}, true},
      {"hands-free by its second class", all, {false, 0x1203, 5, std::nullopt}, true},
      {"hands-free on another channel", all, {false, 0x111E, 6, std::nullopt}, false},
      {"hands-free with other features", all, {false, 0x111E, 5, 0x17}, false},
      {"notification server", all, {false, 0x1133, 2, 0x7F}, true},
      {"notification server's channel is not the hands-free one",
       all,
       {false, 0x1133, 5, std::nullopt},
       false},
      // The start-up record writes its class as a 128-bit UUID; it names no
      // RFCOMM channel.
      {"start-up record", all, {false, 0x110A, std::nullopt, std::nullopt}, true},
      {"start-up record has no channel", all, {false, 0x110A, 1, std::nullopt}, false},
      {"no such class", all, {false, 0x1134, std::nullopt, std::nullopt}, false},
      {"no records", {}, {false, 0x111E, std::nullopt, std::nullopt}, false},
      {"absent: there", all, {true, 0x111E, std::nullopt, std::nullopt}, false},
      {"absent: gone", Cat({startup, mns}), {true, 0x111E, std::nullopt, std::nullopt}, true},
      {"absent: no records", {}, {true, 0x1133, std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(c.passes, peer_sim::CheckRadioRecords(c.records, c.check, &error))
        << c.name << ": " << error;
    // Checks both directions: a failure must give a reason, and a pass must leave the string
    // empty.
    EXPECT_EQ(c.passes, error.empty()) << c.name;
  }
  // A failure says what the radio has.
  std::string error;
  // The wanted text pins the format of the description: classes in record order, then the channel,
  // then the features without leading zeros.
  EXPECT_FALSE(peer_sim::CheckRadioRecords(all, {false, 0x111E, 6, std::nullopt}, &error));
  EXPECT_NE(error.find("[class 111E 1203, channel 5, features 0x16]"), std::string::npos) << error;
}

// A class is the same whichever width its UUID is written in, as long as a
// 128-bit one lies on the Bluetooth base UUID.
TEST(PeerSimSdp, ReadsAClassInEveryUuidWidth) {
  // One record: attribute 0x0001, a class list holding `uuid` alone.
  auto record = [](Bytes uuid) {
    // The length bytes are computed from the UUID's size. A 128-bit one is 17 bytes with its
    // header, so the list is 19 bytes and the record's length 3 + 19 = 22, the 3 being the
    // attribute id.
    Bytes list = Cat({{0x35, static_cast<uint8_t>(uuid.size())}, uuid});
    return Cat({{0x35, static_cast<uint8_t>(3 + list.size()), 0x09, 0x00, 0x01}, list});
  };
  const Bytes base = {0x00, 0x00, 0x11, 0x1E, 0x00, 0x00, 0x10, 0x00,
                      0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  // Only the last byte differs, so a reader that looked at the leading four bytes alone would
  // wrongly find 111E.
  Bytes off_base = base;
  off_base[15] = 0xFC;
  // The low 16 bits still read 111E; only the comparison with the rebuilt UUID tells this one
  // apart.
  Bytes wide_value = base;
  wide_value[1] = 0x01;  // 0x0001111E: no 16-bit class
  const struct {
    const char* name;
    Bytes uuid;
    bool found;
  } cases[] = {
      {"16-bit", {0x19, 0x11, 0x1E}, true},
      {"32-bit", {0x1A, 0x00, 0x00, 0x11, 0x1E}, true},
      {"32-bit beyond 16 bits", {0x1A, 0x00, 0x01, 0x11, 0x1E}, false},
      {"128-bit on the base", Cat({{0x1C}, base}), true},
      {"128-bit off the base", Cat({{0x1C}, off_base}), false},
      {"128-bit beyond 16 bits", Cat({{0x1C}, wide_value}), false},
  };
  // The rows that are not found are still well-formed records: they fail because the class is
  // missing from the summary, not because reading stopped.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(c.found, peer_sim::CheckRadioRecords(
                           record(c.uuid), {false, 0x111E, std::nullopt, std::nullopt}, &error))
        << c.name << ": " << error;
  }
}

// Records that end early, run past the bytes or are no attribute list fail
// every check, also an absence, without reading past the bytes given.
TEST(PeerSimSdp, RefusesMalformedRecords) {
  const Bytes hands_free = qev::sdp::BuildHandsFreeRecord(5, 0x0016);
  // The out-of-order row has correct lengths throughout, so only the descending ids, 0x0004 before
  // 0x0001, can refuse it. In the last row the first record is good, which shows that reading goes
  // on to the end of the bytes.
  const struct {
    const char* name;
    Bytes records;
  } cases[] = {
      {"cut short", Bytes(hands_free.begin(), hands_free.end() - 1)},
      {"length past the end", {0x35, 0x40, 0x09, 0x00, 0x01}},
      {"not a sequence", {0x09, 0x00, 0x01}},
      {"attributes out of order",
       {0x35, 0x0A, 0x09, 0x00, 0x04, 0x08, 0x01, 0x09, 0x00, 0x01, 0x08, 0x02}},
      {"garbage after a good record", Cat({hands_free, {0xFF}})},
  };
  for (const auto& c : cases) {
    // The hands-free record does not hold class 1133, so an absence check that ignored the
    // malformed part would pass here.
    for (bool absent : {false, true}) {
      std::string error;
      EXPECT_FALSE(peer_sim::CheckRadioRecords(
          c.records, {absent, 0x1133, std::nullopt, std::nullopt}, &error))
          << c.name;
      // The text matters as much as the result: an expectation of 1133 would also fail on a
      // readable hands-free record, but with the message that the radio does not publish it.
      EXPECT_NE(error.find("not a well-formed attribute list"), std::string::npos)
          << c.name << ": " << error;
    }
  }
}

}  // namespace
