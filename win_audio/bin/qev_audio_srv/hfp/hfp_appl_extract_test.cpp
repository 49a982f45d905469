// The hands-free message factory and the AT-result extractor: the data shape
// each indicator takes, the object it builds, and the blocks built from
// responses run through the stack's own AT parser (so a misread record
// layout shows), plus hand-made records for what the parser never produces.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"
#include "private/protocols/at_parser/bt_at_parser.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_encode.h"

namespace {

using namespace std::string_literals;

std::string Str(const char* bytes, size_t n) { return std::string(bytes, n); }

class HfpEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = DebugLevel;
    DebugLevel = 5;
  }
  void TearDown() override { DebugLevel = saved_level_; }

  // Encodes and returns the result; *object is reset first.
  uint32_t Encode(uint8_t indicator, const void* data, uint16_t length) {
    object_.reset();
    return HfpApplEncodeMessage(indicator, data, length, &object_);
  }
  const HfpApplExtractString* AsString() const {
    return dynamic_cast<const HfpApplExtractString*>(object_.get());
  }

  plat::debug_output::Capture capture_;
  std::unique_ptr<HfpApplExtract> object_;
  uint32_t saved_level_ = 0;
};

// --- Shapes -------------------------------------------------------------------

TEST_F(HfpEncode, FixedShapesKeepTheirBytesAndRefuseOtherLengths) {
  const char address[6] = {0x00, 0x22, 0x00, 0x44, 0x00, 0x00};
  const char zero[1] = {0};
  const char values[8] = {1, 0, 2, 2, 4, 0, 5, 1};
  struct Case {
    uint8_t indicator;
    const char* data;
    uint16_t length;
    uint32_t result;
    std::string bytes;  // string objects: their data
    const char* trace;  // a text the failure traces
  };
  const Case cases[] = {
      {HFP_UNIT_CONNECT_CNF, address, 6, 0, Str(address, 6), "Data: {00:22:00:44:00:00}\n"},
      {HFP_UNIT_DISCONNECT_IND, address, 6, 0, Str(address, 6), nullptr},
      {HFP_UNIT_CALLSETUP_IND, zero, 1, 0, Str(zero, 1), "HfpApplEncodeMessage Data: 0x0\n"},
      {HFP_UNIT_CALLHELD_IND, zero, 1, 0, Str(zero, 1), nullptr},
      {HFP_UNIT_BATTCHG_IND, "\x05", 1, 0, "\x05", nullptr},
      {HFP_UNIT_CALLSETUP_IND, address, 2, 9, "",
       "HfpApplEncodeMessage Parameter/Data mismatch {0x14} Data=0x"},
      {HFP_UNIT_CONNECT_IND, address, 5, 9, "", "Length=5 (should be 6)\n"},
      {HFP_UNIT_CONNECT_IND, nullptr, 6, 9, "", "Length=6 (should be 6)\n"},
      {HFP_UNIT_CLIP_IND, values, 23, 9, "", "{0x12} Data=0x"},
      {HFP_UNIT_PEER_IND_STATUS_IND, values, 7, 9, "", "Length=7 (should be 8)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.indicator});
    capture_.Clear();
    ASSERT_EQ(Encode(c.indicator, c.data, c.length), c.result);
    if (c.trace != nullptr) {
      EXPECT_TRUE(capture_.Contains(c.trace));
    }
    if (c.result != 0) {
      EXPECT_EQ(object_, nullptr);
      continue;
    }
    ASSERT_NE(AsString(), nullptr);
    EXPECT_EQ(object_->Indicator(), c.indicator);
    EXPECT_EQ(object_->Kind(), kHfpExtractString);
    EXPECT_EQ(AsString()->Data(), c.bytes);
  }
  // The named required length of a 2-byte value event.
  capture_.Clear();
  ASSERT_EQ(Encode(HFP_UNIT_CALLSETUP_IND, address, 2), 9u);
  EXPECT_TRUE(capture_.Contains("Length=2 (should be 1)\n"));

  ASSERT_EQ(Encode(HFP_UNIT_PEER_IND_STATUS_IND, values, 8), 0u);
  const auto* read = dynamic_cast<const HfpApplExtractCindReadResult*>(object_.get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Kind(), kHfpExtractCindReadResult);
  EXPECT_EQ(0, std::memcmp(read->Data(), values, 8));
}

TEST_F(HfpEncode, RawTextUpTo512BytesIsKeptAndLongerTextGivesAnEmptyString) {
  const std::string text(600, 'A');
  struct Case {
    uint8_t indicator;
    const char* data;
    uint16_t length;
    uint32_t result;
    size_t kept;
  };
  const Case cases[] = {
      {HFP_UNIT_SEND_STRING_CNF, text.data(), 512, 0, 512},
      {HFP_UNIT_INVALID_RESPONSE_IND, text.data(), 513, 0, 0},
      {HFP_UNIT_INVALID_RESPONSE_IND, text.data(), 1, 0, 1},
      {HFP_UNIT_INVALID_RESPONSE_IND, nullptr, 0, 0, 0},
      {HFP_UNIT_SEND_STRING_CNF, text.data(), 0, 9, 0},
      {HFP_UNIT_SEND_STRING_CNF, nullptr, 4, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    capture_.Clear();
    ASSERT_EQ(Encode(c.indicator, c.data, c.length), c.result);
    if (c.result != 0) {
      EXPECT_EQ(object_, nullptr);
      EXPECT_TRUE(capture_.Contains("Parameter/Data mismatch {0xe0} Data=0x"));
      EXPECT_FALSE(capture_.Contains("should be"));
      continue;
    }
    ASSERT_NE(AsString(), nullptr);
    EXPECT_EQ(AsString()->Data(), text.substr(0, c.kept));
  }
}

TEST_F(HfpEncode, EventsWithoutDataAreBareWhateverTheyCarry) {
  const char byte[1] = {1};
  for (uint8_t indicator :
       {HFP_UNIT_STOP_CNF, HFP_UNIT_RING_IND, HFP_UNIT_CALL_INACTIVE_IND, HFP_UNIT_CALL_ACTIVE_IND,
        HFP_UNIT_OK_IND, HFP_ZELTA_NO_RESPONSE, HFP_ZELTA_COMPLETED, uint8_t{245}}) {
    SCOPED_TRACE(int{indicator});
    for (uint16_t length : {0, 1}) {
      ASSERT_EQ(Encode(indicator, length != 0 ? byte : nullptr, length), 0u);
      const auto& object = *object_;
      EXPECT_EQ(typeid(object), typeid(HfpApplExtract));
      EXPECT_EQ(object_->Indicator(), indicator);
      EXPECT_EQ(object_->Kind(), kHfpExtractBare);
      EXPECT_EQ(object_->SubKind(), 0u);
    }
  }
}

// Every indicator outside the event table gives 8, builds nothing and leaves
// the caller's pointer alone; a missing out pointer gives 9.
TEST_F(HfpEncode, IndicatorsOutsideTheTableAreUnsupported) {
  const std::set<int> supported = {1,  2,  3,   4,   5,   17,  18,  19,  20,  21, 22, 23, 24, 25,
                                   26, 27, 28,  33,  34,  35,  36,  37,  38,  39, 40, 41, 42, 43,
                                   44, 45, 49,  50,  51,  52,  53,  54,  55,  56, 65, 66, 67, 68,
                                   69, 70, 71,  72,  73,  74,  75,  76,  77,  78, 79, 80, 81, 82,
                                   86, 87, 224, 225, 240, 241, 242, 243, 244, 245};
  for (int indicator = 0; indicator < 256; ++indicator) {
    SCOPED_TRACE(indicator);
    auto object = std::make_unique<HfpApplExtract>(99);
    HfpApplExtract* const before = object.get();
    const uint32_t result =
        HfpApplEncodeMessage(static_cast<uint8_t>(indicator), nullptr, 0, &object);
    EXPECT_EQ(result == 8, supported.count(indicator) == 0);
    if (result != 0) {
      EXPECT_EQ(object.get(), before);
    } else {
      EXPECT_EQ(object->Indicator(), indicator);
    }
  }
  capture_.Clear();
  EXPECT_EQ(HfpApplEncodeMessage(HFP_UNIT_RING_IND, nullptr, 0, nullptr), 9u);
  EXPECT_TRUE(capture_.Contains("HfpApplEncodeMessage Invalid parameter\n"));
  capture_.Clear();
  EXPECT_EQ(Encode(246, nullptr, 0), 8u);
  EXPECT_TRUE(capture_.Contains("HfpApplEncodeMessage Unsupported major type: 0xf6\n"));
  EXPECT_TRUE(capture_.Contains("+HfpApplEncodeMessage: "));
  EXPECT_TRUE(capture_.Contains("HfpApplEncodeMessage Indicator: 0xf6\n"));
  EXPECT_TRUE(capture_.Contains("-HfpApplEncodeMessage: 0x8\n"));
}

// --- Blocks from parsed responses ------------------------------------------------

// One response line through the stack's AT parser, handed over as the HFP
// unit hands it: its keyword data.
struct Parsed {
  explicit Parsed(std::string line) : text(std::move(line)) {
    uint16_t end = 0;
    parse_result = BT_at_parser(reinterpret_cast<const uint8_t*>(text.data()), 0,
                                static_cast<uint16_t>(text.size()), &end, &record);
  }
  HFP_UNIT_KEYWORD_DATA Data() const {
    return {&record, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }
  std::string text;
  AT_PARSER_RESULT record{};
  uint16_t parse_result = 0;
};

// A hand-made record over `text` for what the parser's grammar never
// produces; tokens are (offset, length) pairs.
struct Made {
  Made(AT_KEYWORD_TYPE type, std::string line, std::vector<std::pair<uint16_t, uint16_t>> tokens)
      : text(std::move(line)) {
    record.index_limit = static_cast<uint16_t>(text.size());
    record.keyword_type = type;
    record.param_count = static_cast<uint8_t>(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      record.params[i].offset = tokens[i].first;
      record.params[i].length = tokens[i].second;
    }
  }
  // The keyword data as the HFP unit hands it over; built on demand, as the
  // record's text pointer follows this object.
  HFP_UNIT_KEYWORD_DATA Data() {
    record.text = reinterpret_cast<const uint8_t*>(text.data());
    return {&record, record.text, text.size()};
  }
  std::string text;
  AT_PARSER_RESULT record{};
};

// The tokens of "a,b,c" laid out as (offset, length) pairs into the text
// behind a prefix.
std::vector<std::pair<uint16_t, uint16_t>> Split(const std::string& prefix,
                                                 const std::vector<std::string>& tokens) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  size_t at = prefix.size();
  for (const std::string& t : tokens) {
    out.emplace_back(static_cast<uint16_t>(at), static_cast<uint16_t>(t.size()));
    at += t.size() + 1;
  }
  return out;
}
Made MakeRecord(AT_KEYWORD_TYPE type, const std::vector<std::string>& tokens) {
  const std::string prefix = "+X: ";
  std::string text = prefix;
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? "," : "") + tokens[i];
  return Made(type, text + "\r\n", Split(prefix, tokens));
}

// A block as expected: fields at their offsets, zero elsewhere.
struct Field {
  size_t offset;
  std::string bytes;
};
std::vector<uint8_t> Block(size_t size, const std::vector<Field>& fields) {
  std::vector<uint8_t> block(size, 0);
  for (const Field& f : fields)
    std::memcpy(block.data() + f.offset, f.bytes.data(), f.bytes.size());
  return block;
}
std::string Byte(uint8_t value) { return std::string(1, static_cast<char>(value)); }

class HfpExtractBlocks : public HfpEncode {
 protected:
  std::vector<uint8_t> Encoded(uint8_t indicator, const HFP_UNIT_KEYWORD_DATA& data,
                               uint32_t sub_kind, size_t size) {
    EXPECT_EQ(Encode(indicator, &data, sizeof(data)), 0u);
    const auto* block = dynamic_cast<const HfpApplExtractData*>(object_.get());
    if (block == nullptr) {
      ADD_FAILURE() << "no block object";
      return {};
    }
    EXPECT_EQ(block->Indicator(), indicator);
    EXPECT_EQ(block->Kind(), kHfpExtractData);
    EXPECT_EQ(block->SubKind(), sub_kind);
    EXPECT_EQ(block->BlockSize(), size);
    return std::vector<uint8_t>(block->BlockData(), block->BlockData() + block->BlockSize());
  }
};

struct BlockCase {
  const char* line;
  uint8_t indicator;
  uint32_t sub_kind;
  std::vector<Field> fields;
  size_t size;
};

TEST_F(HfpExtractBlocks, ResponsesFromTheParserFillTheirBlocks) {
  const BlockCase cases[] = {
      {"\r\n+CLIP: \"+4915112345678\",145\r\n", HFP_UNIT_CLIP_IND, 1, {{0, "+4915112345678"}}, 64},
      {"\r\n+CCWA: \"5551234\",129\r\n",
       HFP_UNIT_CCWA_IND,
       2,
       {{0, "5551234"}, {32, Byte(129)}, {33, Byte(255)}},
       50},
      {"\r\n+CLCC: 1,0,0,0,0\r\n", HFP_UNIT_CLCC_IND, 11, {{0, "\x01"}}, 55},
      {"\r\n+CLCC: 2,1,4,0,1,\"5551234\",129\r\n",
       HFP_UNIT_CLCC_IND,
       11,
       {{0, "\x02\x01\x04\x00\x01"s}, {5, "5551234"}, {37, Byte(129)}},
       55},
      {"\r\n+COPS: 0,0,\"Operator\"\r\n", HFP_UNIT_COPS_IND, 10, {{2, "Operator"}}, 18},
      {"\r\n+COPS: 1,2,\"1234567890123456\"\r\n",
       HFP_UNIT_COPS_IND,
       10,
       {{0, "\x01\x02"}, {2, "1234567890123456"}},
       18},
      {"\r\n+CNUM: 12,\"5551234\",129\r\n",
       HFP_UNIT_CNUM_IND,
       9,
       {{0, "12"}, {32, Byte(5551234 & 0xFF)}, {33, Byte(129)}},
       34},
      {"\r\n+BINP: 5551234\r\n", HFP_UNIT_BINP_IND, 7, {{0, "5551234"}}, 32},
      {"\r\n+BSIR: 1\r\n", HFP_UNIT_BSIR_IND, 4, {{0, "\x01"}}, 1},
      {"\r\n+VGM: 7\r\n", HFP_UNIT_VGM_IND, 5, {{0, "\x07"}}, 1},
      {"\r\n+VGM=9\r\n", HFP_UNIT_VGM_IND, 5, {{0, "\x09"}}, 1},
      {"\r\n+VGS: 12\r\n", HFP_UNIT_VGS_IND, 6, {{0, "\x0c"}}, 1},
      {"\r\n+VGS=15\r\n", HFP_UNIT_VGS_IND, 6, {{0, "\x0f"}}, 1},
      {"\r\n+BVRA: 1\r\n", HFP_UNIT_BVRA_IND, 3, {{0, "\x01"}}, 1},
      {"\r\n+BTRH: 2\r\n", HFP_UNIT_BTRH_IND, 8, {{0, "\x02"}}, 1},
      {"\r\n+CME ERROR: 30\r\n", HFP_UNIT_CME_ERROR_IND, 12, {{0, "\x1e"}}, 1},
      {"\r\n+BCS: 2\r\n", HFP_UNIT_BCS_IND, 13, {{0, "\x02"}}, 1},
      // A response whose keyword has no block: the object holds zeros.
      {"\r\n+CIEV: 3,1\r\n", HFP_UNIT_CLIP_IND, 1, {}, 64},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.line);
    const Parsed p(c.line);
    ASSERT_EQ(p.parse_result, AT_PARSER_RESULT_SUCCESS);
    EXPECT_EQ(Encoded(c.indicator, p.Data(), c.sub_kind, c.size), Block(c.size, c.fields));
  }
}

TEST_F(HfpExtractBlocks, RecordsTheParserNeverMakesFollowTheFieldRules) {
  const std::string name16 = "ABCDEFGHIJKLMNOP";
  const BlockCase cases[] = {
      // +CLIP with a name only when there are exactly five tokens.
      {"CLIP 5", HFP_UNIT_CLIP_IND, 1, {{0, "555"}, {32, "Alice"}}, 64},
      {"CLIP 4", HFP_UNIT_CLIP_IND, 1, {{0, "555"}}, 64},
      // +CCWA: class 255 only for exactly two tokens; a name only for four.
      {"CCWA 4", HFP_UNIT_CCWA_IND, 2, {{0, "555"}, {32, "\x81\x01"}, {34, "Bob"}}, 50},
      {"CCWA 3", HFP_UNIT_CCWA_IND, 2, {{0, "555"}, {32, "\x81\x01"}}, 50},
      {"CCWA 1", HFP_UNIT_CCWA_IND, 2, {{0, "555"}}, 50},
      // +COPS: format 255 and no name unless exactly three tokens.
      {"COPS 2", HFP_UNIT_COPS_IND, 10, {{0, "\x01"}, {1, Byte(255)}}, 18},
      {"COPS 4", HFP_UNIT_COPS_IND, 10, {{0, "\x01"}, {1, Byte(255)}}, 18},
      // +CLCC with a name for exactly eight tokens.
      {"CLCC 8",
       HFP_UNIT_CLCC_IND,
       11,
       {{0, "\x01\x00\x00\x00\x00"}, {5, "555"}, {37, Byte(129)}, {38, "Carol"}},
       55},
      // One-byte blocks: values above 255 (also a negative one) give 255.
      {"VGS 300", HFP_UNIT_VGS_IND, 6, {{0, Byte(255)}}, 1},
      {"VGS -1", HFP_UNIT_VGS_IND, 6, {{0, Byte(255)}}, 1},
      {"VGS 255", HFP_UNIT_VGS_IND, 6, {{0, Byte(255)}}, 1},
      {"VGS none", HFP_UNIT_VGS_IND, 6, {}, 1},
      {"BTRH 1a5", HFP_UNIT_BTRH_IND, 8, {{0, Byte(15)}}, 1},
  };
  std::vector<Made> records = {
      MakeRecord(AT_KEYWORD_CLIP, {"555", "129", "", "", "Alice"}),
      MakeRecord(AT_KEYWORD_CLIP, {"555", "129", "", "Alice"}),
      MakeRecord(AT_KEYWORD_CCWA, {"555", "129", "1", "Bob"}),
      MakeRecord(AT_KEYWORD_CCWA, {"555", "129", "1"}),
      MakeRecord(AT_KEYWORD_CCWA, {"555"}),
      MakeRecord(AT_KEYWORD_COPS, {"1", "0"}),
      MakeRecord(AT_KEYWORD_COPS, {"1", "0", "Op", "x"}),
      MakeRecord(AT_KEYWORD_CLCC, {"1", "0", "0", "0", "0", "555", "129", "Carol"}),
      MakeRecord(AT_KEYWORD_VGS, {"300"}),
      MakeRecord(AT_KEYWORD_VGS, {"-1"}),
      MakeRecord(AT_KEYWORD_VGS, {"255"}),
      MakeRecord(AT_KEYWORD_VGS, {}),
      MakeRecord(AT_KEYWORD_BTRH, {"1a5"}),
  };
  ASSERT_EQ(std::size(cases), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const BlockCase& c = cases[i];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Encoded(c.indicator, records[i].Data(), c.sub_kind, c.size), Block(c.size, c.fields));
  }
}

// A token longer than its field fills the field and stops; a token that
// reaches past the response text is cut at its end; one that starts beyond
// it copies nothing. Under the sanitizers this also shows that nothing is
// read or written outside.
TEST_F(HfpExtractBlocks, CopiesStayInsideTheFieldAndTheResponseText) {
  const std::string long_number(40, '7');
  const std::string long_name(30, 'N');
  Made clip = MakeRecord(AT_KEYWORD_CLIP, {long_number, "129", "", "", long_name});
  EXPECT_EQ(Encoded(HFP_UNIT_CLIP_IND, clip.Data(), 1, 64),
            Block(64, {{0, long_number.substr(0, 32)}, {32, long_name}}));

  Made ccwa = MakeRecord(AT_KEYWORD_CCWA, {"555", "129", "1", long_name});
  EXPECT_EQ(Encoded(HFP_UNIT_CCWA_IND, ccwa.Data(), 2, 50),
            Block(50, {{0, "555"}, {32, "\x81\x01"}, {34, long_name.substr(0, 16)}}));

  // Text "+X: 5551234": token 0 claims 60 characters from offset 4, token 1
  // starts past the end.
  Made past(AT_KEYWORD_CNUM, "+X: 5551234", {{4, 60}, {400, 3}});
  EXPECT_EQ(Encoded(HFP_UNIT_CNUM_IND, past.Data(), 9, 34), Block(34, {{0, "5551234"}}));

  // The length handed over bounds the text, not the characters behind it.
  Made cut = MakeRecord(AT_KEYWORD_BINP, {"123456789"});
  HFP_UNIT_KEYWORD_DATA shorter = cut.Data();
  shorter.text_length = 8;  // "+X: 1234"
  EXPECT_EQ(Encoded(HFP_UNIT_BINP_IND, shorter, 7, 32), Block(32, {{0, "1234"}}));

  // A null record or text copies nothing.
  HFP_UNIT_KEYWORD_DATA empty{};
  EXPECT_EQ(Encoded(HFP_UNIT_BINP_IND, empty, 7, 32), Block(32, {}));
  Made no_text = MakeRecord(AT_KEYWORD_BINP, {"123"});
  HFP_UNIT_KEYWORD_DATA without_text = no_text.Data();
  without_text.text = nullptr;
  EXPECT_EQ(Encoded(HFP_UNIT_BINP_IND, without_text, 7, 32), Block(32, {}));
}

TEST(HfpExtractResult, RecordHoldsTheTypeAndTheBlockArea) {
  uint8_t record[kHfpExtractRecordSize];
  // A keyword outside 137..155 sets only byte 0.
  Made chld = MakeRecord(AT_KEYWORD_CHLD, {"(0,1)"});
  std::memset(record, 0, sizeof(record));
  EXPECT_EQ(appl_extract_result(&chld.record, chld.text.data(), record), 0u);
  EXPECT_EQ(record[0], AT_KEYWORD_CHLD);
  for (size_t i = 1; i < sizeof(record); ++i) EXPECT_EQ(record[i], 0) << i;

  Made ok = MakeRecord(AT_KEYWORD_OK, {"12"});
  std::memset(record, 0, sizeof(record));
  EXPECT_EQ(appl_extract_result(&ok.record, ok.text.data(), record), 0u);
  EXPECT_EQ(record[0], AT_KEYWORD_OK);
  EXPECT_EQ(record[1], 0);

  // The block starts at byte 1; the parser's recorded length bounds the text.
  const Parsed vgs("\r\n+VGS: 9\r\n");
  std::memset(record, 0, sizeof(record));
  EXPECT_EQ(appl_extract_result(&vgs.record, vgs.text.data(), record), 0u);
  EXPECT_EQ(record[0], AT_KEYWORD_VGS);
  EXPECT_EQ(record[1], 9);
}

TEST(HfpExtractNumber, SignedDecimalSkippingOtherCharacters) {
  struct Case {
    const char* token;
    int32_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"-", 0},
      {"0", 0},
      {"129", 129},
      {"1a5", 15},
      {"-12", -12},
      {"12-3", 123},
      {"--5", -5},
      {"300", 300},
      {"+7", 7},
      {"2147483647", 2147483647},
      {"4294967297", 1},  // wraps in 32 bits
      {"-2147483648", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(appl_extract_number(c.token, static_cast<uint16_t>(std::strlen(c.token))), c.value);
  }
  // Only the given length is looked at.
  EXPECT_EQ(appl_extract_number("12345", 2), 12);
  EXPECT_EQ(appl_extract_number(nullptr, 3), 0);
}

}  // namespace
