/*
 * Checks the element encoder and decoder, the record builders and the search-answer reader against
 * bytes spelled out in hex. Most tests are tables whose rows carry a name that is printed on
 * failure, and the rows that must be refused are built to break a particular rule. Search answers
 * are put together from PDUs, each given a transaction number, a piece of the attribute lists and
 * a continuation state, then joined into one buffer as the reader expects them.
 */
#include "win_audio/bin/qevsdp/sdp_element.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "win_audio/bin/qevsdp/sdp_records.h"
#include "win_audio/bin/qevsdp/sdp_search_answer.h"
#include "win_audio/bin/qevsdp/sdp_test_bytes.h"

namespace qev::sdp {
namespace {

using testing::Hex;
using testing::Pdu;

std::vector<uint8_t> Ascii(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(SdpRecordsTest, EachRecordHasItsExactBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> built;
    std::vector<uint8_t> expected;
  };
  // The length bytes are counted by hand and must follow any change to a record. In the first one
  // the three attributes take 22, 21 and 13 bytes, together 56 = 0x38. The 0x13 before "Hands-Free
  // unit-Qev" is its 19 characters, with no terminator.
  const Case cases[] = {
      {"start-up audio source", BuildStartupRecord(),
       Join({Hex("35 38"), Hex("09 0001 35 11 1C 0000110A 0000 1000 8000 00805F9B34FB"),
             Hex("09 0004 35 10 35 06 19 0100 09 0019 35 06 19 0019 09 0103"),
             Hex("09 0009 35 08 35 06 19 110D 09 0103")})},
      {"hands-free unit, channel 5, features 0x0016", BuildHandsFreeRecord(5, 0x0016),
       Join({Hex("35 55"), Hex("09 0001 35 06 19 111E 19 1203"),
             Hex("09 0004 35 0C 35 03 19 0100 35 05 19 0003 08 05"),
             Hex("09 0006 35 09 09 656E 09 006A 09 0100"),
             Hex("09 0009 35 08 35 06 19 111E 09 0106"), Hex("09 0100 25 13"),
             Ascii("Hands-Free unit-Qev"), Hex("09 0311 09 0016")})},
      {"message notification server, channel 2, features 0x7F", BuildMnsRecord(2, 0x7F),
       Join({Hex("35 51"), Hex("09 0001 35 03 19 1133"),
             Hex("09 0004 35 11 35 03 19 0100 35 05 19 0003 08 02 35 03 19 0008"),
             Hex("09 0006 35 09 09 656E 09 006A 09 0100"),
             Hex("09 0009 35 08 35 06 19 1134 09 0100"), Hex("09 0100 25 0B"), Ascii("MAP MNS-Qev"),
             Hex("09 0317 0A 0000007F")})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, c.expected) << c.name;
    // What we publish reads back as a well-formed record.
    Element record;
    AttributeList list;
    EXPECT_TRUE(DecodeStream(c.built, &record)) << c.name;
    EXPECT_TRUE(ReadAttributeList(record, &list)) << c.name;
  }
}

TEST(SdpElementTest, LongValuesTakeTheWiderLengthForms) {
  // 300 is past the 255 that one length byte can hold. It is 0x012C, so the header is the
  // descriptor and two length bytes.
  const std::string text(300, 'x');
  std::vector<uint8_t> bytes = Encode(Text(text));
  ASSERT_EQ(bytes.size(), 3 + text.size());
  EXPECT_EQ(bytes[0], 0x26);  // text with a 16-bit length
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[2], 0x2C);
  Element back;
  ASSERT_TRUE(DecodeStream(bytes, &back));
  EXPECT_EQ(back, Text(text));

  // Encode would give these three body bytes a one-byte length; the decoder does not insist on the
  // shortest form.
  EXPECT_TRUE(DecodeStream(Hex("37 00000003 08 01 00"), &back));  // 32-bit sequence length
  ASSERT_EQ(back.children.size(), 2u);
  EXPECT_TRUE(back.children[0].IsUnsigned(1));
  EXPECT_EQ(back.children[1].type, ElementType::Nil);
}

TEST(SdpElementTest, MalformedStreamsAreRefused) {
  std::vector<uint8_t> deepest;
  // Each round wraps the last result in one more sequence: 35 00, then 35 02 35 00, and so on.
  // Eight rounds make 16 bytes, so a one-byte length is enough throughout.
  for (int i = 0; i < kMaxNesting; ++i)
    deepest = Join({Hex("35"), {uint8_t(deepest.size())}, deepest});
  std::vector<uint8_t> too_deep = Join({Hex("35"), {uint8_t(deepest.size())}, deepest});
  Element out;
  // Shows that the same construction passes at the limit, so the refusal of too_deep below comes
  // from its one extra level.
  ASSERT_TRUE(DecodeStream(deepest, &out)) << "the deepest nesting allowed";

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // In the row with the child running past its sequence, the stream does hold the missing byte,
  // but the sequence's two bytes end before it: the child is bound by its container, not by the
  // stream. In the rows for a wrong size, the descriptor alone decides: 0x18 is a UUID with index
  // 0, 0x0D an unsigned number with index 5, 0x30 a sequence with index 0 and 0x01 a nil with
  // index 1.
  const Case cases[] = {
      {"empty", {}},
      {"sequence longer than the stream", Hex("35 05 09 0001")},
      {"16-bit length cut short", Hex("36 00")},
      {"child running past its sequence", Hex("35 02 09 0001")},
      {"number cut short", Hex("0A 0000")},
      {"text longer than the stream", Hex("25 04 41 42")},
      {"reserved type", Hex("48 00")},
      {"UUID of one byte", Hex("18 01")},
      {"unsigned with a length field", Hex("0D 01 00")},
      {"sequence without a length field", Hex("30")},
      {"nil with a size", Hex("01 00")},
      {"bytes behind the element", Hex("08 01 08 02")},
      {"nesting deeper than allowed", too_deep},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeStream(c.bytes, &out)) << c.name;
}

TEST(SdpElementTest, AttributeListsMustBeAscendingPairsOfUint16Ids) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  // The row with the ID that is not a UINT16 has ascending values, 4 and 5; it fails because the
  // first ID is one byte wide.
  const Case cases[] = {
      {"ascending", Hex("35 0A 09 0001 08 01 09 0004 08 02"), true},
      {"empty", Hex("35 00"), true},
      {"descending", Hex("35 0A 09 0004 08 01 09 0001 08 02"), false},
      {"repeated", Hex("35 0A 09 0004 08 01 09 0004 08 02"), false},
      {"ID not a UINT16", Hex("35 09 08 04 08 01 09 0005 08 02"), false},
      {"ID without value", Hex("35 03 09 0001"), false},
      {"not a sequence", Hex("09 0001"), false},
  };
  for (const Case& c : cases) {
    Element element;
    // Every row must decode as an element, so that a refusal can only come from ReadAttributeList.
    ASSERT_TRUE(DecodeStream(c.bytes, &element)) << c.name;
    AttributeList list;
    EXPECT_EQ(ReadAttributeList(element, &list), c.accepted) << c.name;
  }
  Element element;
  AttributeList list;
  ASSERT_TRUE(DecodeStream(Hex("35 0A 09 0001 08 01 09 0004 08 02"), &element));
  ASSERT_TRUE(ReadAttributeList(element, &list));
  ASSERT_NE(list.Find(4), nullptr);
  EXPECT_EQ(list.Find(4)->value, 2u);
  // 2 lies between the two IDs present, so a search for the nearest ID would fail here.
  EXPECT_EQ(list.Find(2), nullptr);
}

TEST(SdpSearchAnswerTest, RoundsAreJoinedAcrossContinuations) {
  // Two records, the answer split over three rounds.
  const std::vector<uint8_t> lists = Hex("35 0E 35 05 09 0311 08 01 35 05 09 0311 08 02");
  // The cuts ignore element borders: the first piece, 35 0E 35 05, is two headers without their
  // content, so the rounds can only be decoded once joined. The empty state in the third PDU marks
  // the last round.
  const std::vector<uint8_t> pdus =
      Join({Pdu(1, {lists.begin(), lists.begin() + 4}, Hex("00000004")),
            Pdu(2, {lists.begin() + 4, lists.begin() + 9}, Hex("00000009")),
            Pdu(3, {lists.begin() + 9, lists.end()}, {})});
  std::vector<uint8_t> joined;
  ASSERT_TRUE(JoinSearchResponses(pdus, &joined));
  EXPECT_EQ(joined, lists);
  std::vector<AttributeList> records;
  ASSERT_TRUE(ReadSearchAnswer(pdus, &records));
  ASSERT_EQ(records.size(), 2u);
  // Both records use ID 0x0311, which is allowed because IDs must ascend only within one record.
  // The value 2 shows that the records keep their order.
  EXPECT_EQ(records[1].Find(0x0311)->value, 2u);

  // records still holds two entries here, so this also checks that a new answer replaces the old
  // contents. Finding nothing is a success with an empty result.
  ASSERT_TRUE(ReadSearchAnswer(Pdu(1, Hex("35 00"), {}), &records));
  EXPECT_TRUE(records.empty()) << "no record found";
}

TEST(SdpSearchAnswerTest, MalformedAnswersAreRefused) {
  const std::vector<uint8_t> one = Hex("35 07 35 05 09 0311 08 01");
  // The damaged copies start from a well-formed PDU. One identifier byte and two transaction bytes
  // come first, then the parameter length and the byte count, both big-endian, so indexes 4 and 6
  // are their low bytes. The numbers are small enough that adding to the low byte needs no carry.
  std::vector<uint8_t> bad_length = Pdu(1, one, {});
  bad_length[4] += 1;  // parameter length one past the parameters
  std::vector<uint8_t> long_count = Pdu(1, one, {});
  long_count[6] += 2;  // byte count running into the continuation state
  std::vector<uint8_t> cut = Pdu(1, one, {});
  cut.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> pdus;
  };
  // In the rows for an overlong or repeated continuation state and for a transaction out of turn,
  // the pieces join to the valid list, so only the state or the number can cause the refusal. SDP
  // limits a continuation state to 16 bytes, hence the 17.
  const Case cases[] = {
      {"nothing", {}},
      {"error response", Pdu(1, Hex("0003"), {}, 0x01)},
      {"header cut short", Hex("07 00 01 00")},
      {"parameter length past the PDU", bad_length},
      {"byte count past the lists", long_count},
      {"PDU cut short", cut},
      {"continuation state of 17 bytes",
       Join({Pdu(1, {one.begin(), one.begin() + 2}, std::vector<uint8_t>(17, 1)),
             Pdu(2, {one.begin() + 2, one.end()}, {})})},
      {"continuation state repeated", Join({Pdu(1, {one.begin(), one.begin() + 2}, Hex("01")),
                                            Pdu(2, {one.begin() + 2, one.begin() + 4}, Hex("01")),
                                            Pdu(3, {one.begin() + 4, one.end()}, {})})},
      {"transaction out of turn", Join({Pdu(1, {one.begin(), one.begin() + 2}, Hex("01")),
                                        Pdu(3, {one.begin() + 2, one.end()}, {})})},
      {"first transaction not 1", Pdu(7, one, {})},
      {"no last round", Pdu(1, one, Hex("01"))},
      {"a round after the last", Join({Pdu(1, one, {}), Pdu(2, Hex("35 00"), {})})},
      {"lists not one element", Pdu(1, Join({one, Hex("08 01")}), {})},
      {"lists not a sequence", Pdu(1, Hex("09 0001"), {})},
      {"record not an attribute list", Pdu(1, Hex("35 02 08 01"), {})},
      {"attributes not sorted", Pdu(1, Hex("35 0C 35 0A 09 0311 08 01 09 0004 08 02"), {})},
      {"attribute repeated", Pdu(1, Hex("35 0C 35 0A 09 0004 08 01 09 0004 08 02"), {})},
      {"element size past the lists", Pdu(1, Hex("35 09 35 05 09 0311 08 01"), {})},
  };
  for (const Case& c : cases) {
    std::vector<AttributeList> records;
    EXPECT_FALSE(ReadSearchAnswer(c.pdus, &records)) << c.name;
  }
}

}  // namespace
}  // namespace qev::sdp
