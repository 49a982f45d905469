// Keyword automaton and response grammar: one response line in, keyword and
// tokens out.
#include "private/protocols/at_parser/bt_at_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds fixed response texts to the parser and checks the return code, the keyword type and the
// tokens. Parse is the common path: it runs BT_at_parser on a text, checks the bounds of the
// recorded tokens and copies them out as strings, which the table tests compare row by row. The
// remaining tests look at the consumed length, at the keyword automaton called directly and at the
// decimal token reader. A record refers to its text by pointer and offsets, so the tests that go
// back to a record keep its text in a named string.
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Parsed {
  uint16_t ret;
  AT_PARSER_RESULT record;
  std::vector<std::string> tokens;
};

// The text length is narrowed to 16 bits, so test texts have to stay below 65536 characters. The
// end index is expected to equal the text's length whatever the parse returned, so this also holds
// for rejected and unfinished lines.
Parsed Parse(std::string_view text, uint16_t start = 0) {
  Parsed p{};
  uint16_t end = 0;
  p.ret = BT_at_parser(Bytes(text), start, static_cast<uint16_t>(text.size()), &end, &p.record);
  EXPECT_EQ(end, text.size());
  EXPECT_LE(p.record.param_count, AT_PARSER_MAX_PARAMS);
  for (uint8_t i = 0; i < p.record.param_count; ++i) {
    const AT_PARSER_PARAM& t = p.record.params[i];
    // Both operands are promoted to int, so a forged-looking pair such as 60000 + 10000 gives
    // 70000 here and fails, where a 16-bit sum would wrap to 4464 and could pass.
    EXPECT_LE(t.offset + t.length, text.size());
    p.tokens.emplace_back(text.substr(t.offset, t.length));
  }
  return p;
}

struct Case {
  const char* line;
  uint16_t ret;
  AT_KEYWORD_TYPE type;
  std::vector<std::string> tokens;
};

// Some rows fix less obvious rules. Case and blanks inside a keyword do not matter ("\t R I N G"),
// an unquoted number keeps its trailing blank ("5551234 "), and a third +CCWA parameter is
// accepted without becoming a token. For +CIND and +BIND the first character behind the blanks
// decides the type: "(" gives the test form, a digit the read form, both with 0xA119 and no
// tokens.
TEST(AtParserGrammar, EveryKeywordWithItsParameters) {
  const Case cases[] = {
      {"CALL\r\n", 0, AT_KEYWORD_CALL, {}},
      {"ERROR\r\n", 0, AT_KEYWORD_ERROR, {}},
      {"\r\n\r\nok\r\n", 0, AT_KEYWORD_OK, {}},
      {"NO CARRIER\r\n", 0, AT_KEYWORD_NO_CARRIER, {}},
      {"no  carrier\r\n", 0, AT_KEYWORD_NO_CARRIER, {}},
      {"Busy\r\n", 0, AT_KEYWORD_BUSY, {}},
      {"NO ANSWER\r\n", 0, AT_KEYWORD_NO_ANSWER, {}},
      {"DELAYED\r\n", 0, AT_KEYWORD_DELAYED, {}},
      {"BLACKLISTED\r\n", 0, AT_KEYWORD_BLACKLISTED, {}},
      {"\t R I N G\r\n", 0, AT_KEYWORD_RING, {}},
      {"+CCWA: \"+4915112345678\",145\r\n", 0, AT_KEYWORD_CCWA, {"+4915112345678", "145"}},
      {"+ccwa:5551234 ,  129,1\r\n", 0, AT_KEYWORD_CCWA, {"5551234 ", "129"}},
      {"+CIND: (\"call\",(0,1))\r\n", 0xA119, AT_KEYWORD_CIND_TEST, {}},
      {"+CIND:   1,0,0\r\n", 0xA119, AT_KEYWORD_CIND_READ, {}},
      {"+CLCC: 1,0,0,0,0\r\n", 0, AT_KEYWORD_CLCC, {"1", "0", "0", "0", "0"}},
      {"+CLCC: 2,1,4,0,1,\"5551234\",129\r\n",
       0,
       AT_KEYWORD_CLCC,
       {"2", "1", "4", "0", "1", "5551234", "129"}},
      {"+CLCC: 1,0,0,0,0,\"5551234\"\r\n",
       0,
       AT_KEYWORD_CLCC,
       {"1", "0", "0", "0", "0", "5551234"}},
      {"+CHLD: (0,1,1x,2,2x,3,4)\r\n", 0, AT_KEYWORD_CHLD, {"(0,1,1x,2,2x,3,4)"}},
      {"+COPS: 0,0,\"Telco Net\"\r\n", 0, AT_KEYWORD_COPS, {"0", "0", "Telco Net"}},
      {"+CME ERROR: 30\r\n", 0, AT_KEYWORD_CME_ERROR, {"30"}},
      {"+cme error:3\r\n", 0, AT_KEYWORD_CME_ERROR, {"3"}},
      {"+CLIP: \"5551234\",129\r\n", 0, AT_KEYWORD_CLIP, {"5551234", "129"}},
      {"+CLIP:5551234,145\r\n", 0, AT_KEYWORD_CLIP, {"5551234", "145"}},
      {"+CIEV: 2,1\r\n", 0, AT_KEYWORD_CIEV, {"2", "1"}},
      {"+CIEV:  10 ,\t0\r\n", 0, AT_KEYWORD_CIEV, {"10", "0"}},
      {"+CNUM: 0,\"5551234\",129\r\n", 0, AT_KEYWORD_CNUM, {"0", "5551234", "129"}},
      {"+CNUM: 12,\"5551234\",145,7,4\r\n", 0, AT_KEYWORD_CNUM, {"12", "5551234", "145", "7", "4"}},
      {"+BINP: 5551234\r\n", 0, AT_KEYWORD_BINP, {"5551234"}},
      {"+BVRA: 1\r\n", 0, AT_KEYWORD_BVRA, {"1"}},
      {"+BRSF: 871\r\n", 0, AT_KEYWORD_BRSF, {"871"}},
      {"+VGM: 8\r\n", 0, AT_KEYWORD_VGM, {"8"}},
      {"+VGS:15\r\n", 0, AT_KEYWORD_VGS, {"15"}},
      {"+VGM=8\r\n", 0, AT_KEYWORD_VGM_SET, {"8"}},
      {"+vgs= 07\r\n", 0, AT_KEYWORD_VGS_SET, {"07"}},
      {"+BSIR: 0\r\n", 0, AT_KEYWORD_BSIR, {"0"}},
      {"+BTRH: 1\r\n", 0, AT_KEYWORD_BTRH, {"1"}},
      {"+BCS: 2\r\n", 0, AT_KEYWORD_BCS, {"2"}},
      {"+BIND: (1,2)\r\n", 0xA119, AT_KEYWORD_BIND_TEST, {}},
      {"+BIND: 1,1\r\n", 0xA119, AT_KEYWORD_BIND_READ, {}},
      {"CALLSETUP\r\n", 0, AT_KEYWORD_CALLSETUP, {}},
      {"call_setup\r\n", 0, AT_KEYWORD_CALL_SETUP, {}},
      {"SERVICE\r\n", 0, AT_KEYWORD_SERVICE, {}},
      {"signal\r\n", 0, AT_KEYWORD_SIGNAL, {}},
      {"ROAM\r\n", 0, AT_KEYWORD_ROAM, {}},
      {"battchg\r\n", 0, AT_KEYWORD_BATTCHG, {}},
      {"CALLHELD\r\n", 0, AT_KEYWORD_CALLHELD, {}},
      {"CALLX\r\n", 0, AT_KEYWORD_CALL, {}},
      {" \r\n\t\r\n", 0, AT_KEYWORD_BLANK, {}},
  };
  for (const Case& c : cases) {
    // All rows share the same EXPECT lines, so the traced text is what tells which row failed.
    SCOPED_TRACE(c.line);
    const Parsed p = Parse(c.line);
    EXPECT_EQ(p.ret, c.ret);
    EXPECT_EQ(p.record.keyword_type, c.type);
    EXPECT_EQ(p.tokens, c.tokens);
  }
}

// The rows separate a text that may still become valid from one that cannot. "+CIEV: 2,1" without
// a line end is INCOMPLETE because a further digit could follow, whereas "+CIEV: 123,1" is a
// syntax error at once: the index may have two digits, as "10" in the table above, but not three.
// The driver relies on this difference to choose between waiting for the next block and skipping.
TEST(AtParserGrammar, MalformedAndUnfinishedResponses) {
  const struct {
    const char* line;
    uint16_t ret;
  } cases[] = {
      {"OK", AT_PARSER_RESULT_INCOMPLETE},          // keyword ends the text
      {"\r\n+CI", AT_PARSER_RESULT_INCOMPLETE},     // keyword not finished
      {"+CIEV: 2,1", AT_PARSER_RESULT_INCOMPLETE},  // last token may still grow
      {"+BRSF: 12", AT_PARSER_RESULT_INCOMPLETE},
      {"+CLCC: 1,0,0,0,0  ", AT_PARSER_RESULT_INCOMPLETE},  // optional tail not seen yet
      {"+CHLD: ", AT_PARSER_RESULT_INCOMPLETE},
      {"+CHLD: (0,1", AT_PARSER_RESULT_INCOMPLETE},
      {"+CLIP: \"555", AT_PARSER_RESULT_INCOMPLETE},
      {"+CSQ: 5\r\n", AT_PARSER_RESULT_NO_KEYWORD},
      {"HELLO\r\n", AT_PARSER_RESULT_NO_KEYWORD},
      {"NOCARRIER\r\n", AT_PARSER_RESULT_NO_KEYWORD},
      {"+CLIP: \"\",129\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},  // empty quoted string
      {"+CLIP: \"555\xC3\xA4\",129\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},
      {"+CLIP: \"555\r\nOK\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},  // line ends inside quotes
      {"+CCWA: \"1234567890123456\",129\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},
      {"+CIEV: 123,1\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},
      {"+CIEV: 2;1\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},
      {"+CIEV: 2,12\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},
      {"+BRSF: 123456\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},
      {"+CHLD: (0,1\r\n", AT_PARSER_RESULT_SYNTAX_ERROR},
      {"+CHLD: 0,1\r\n", AT_PARSER_RESULT_NO_LIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Parse(c.line).ret, c.ret);
  }
}

// Leading line ends count as consumed. In the first response CR LF takes 2 characters, "+CIEV:" 6
// and the blank 1, so the first token starts at offset 9, and "2,1" brings the length to 12.
TEST(AtParserGrammar, ParsedLengthCoversLeadingLineEndsAndStopsBehindTheResponse) {
  const std::string text = "\r\n+CIEV: 2,1\r\nOK\r\n";
  Parsed p = Parse(text);
  ASSERT_EQ(p.ret, 0);
  EXPECT_EQ(p.record.parsed_length, 12);  // "\r\n+CIEV: 2,1"
  EXPECT_EQ(p.record.params[0].offset, 9);

  // A parse from a start index records offsets from the text's beginning.
  p = Parse(text, 12);
  ASSERT_EQ(p.ret, 0);
  EXPECT_EQ(p.record.keyword_type, AT_KEYWORD_OK);
  // The length counts from the start index, not from the beginning of the text: CR LF and "OK"
  // make 4, although the parse ends at index 16.
  EXPECT_EQ(p.record.parsed_length, 4);
}

TEST(AtParserKeyword, AutomatonStopsBehindTheKeyword) {
  const std::string text = "NO CARRIER\r\n";
  AT_PARSER_RESULT r{};
  r.text = Bytes(text);
  // BT_at_parser is bypassed here, so the test sets the text and its limits itself; the zeroed
  // record supplies the start index 0.
  r.end_index = r.index_limit = static_cast<uint16_t>(text.size());
  EXPECT_EQ(BT_at_find_at_keyword_type(&r), 0);
  EXPECT_EQ(r.keyword_type, AT_KEYWORD_NO_CARRIER);
  EXPECT_EQ(r.current_index, 10);
  EXPECT_EQ(r.consumed, 10);

  // CALL followed by another character: the scan took the character but
  // gives it back.
  const std::string call = "CALLQ";
  // The record must be cleared between scans: the index left at 10 by the first one would lie
  // behind the 5 characters of the new text.
  r = AT_PARSER_RESULT{};
  r.text = Bytes(call);
  r.end_index = r.index_limit = static_cast<uint16_t>(call.size());
  EXPECT_EQ(BT_at_find_at_keyword_type(&r), 0);
  EXPECT_EQ(r.keyword_type, AT_KEYWORD_CALL);
  EXPECT_EQ(r.current_index, 4);
  EXPECT_EQ(r.consumed, 4);

  // Nothing left to scan.
  r.current_index = r.end_index;
  EXPECT_EQ(BT_at_find_at_keyword_type(&r), AT_PARSER_RESULT_INCOMPLETE);
}

TEST(AtParserRecord, DecimalTokenReaderStaysInsideTheRecord) {
  const std::string text = "+CLCC: 1,0,0,0,0,\"5551234\",129\r\n";
  const Parsed p = Parse(text);
  ASSERT_EQ(p.ret, 0);
  uint32_t v = 0;
  // Token numbers count from 0, so 6 is the seventh and last token of this line, 7 is one past the
  // end and 200 lies beyond the whole params array.
  EXPECT_TRUE(BT_at_param_decimal(&p.record, 6, &v));
  EXPECT_EQ(v, 129u);
  EXPECT_TRUE(BT_at_param_decimal(&p.record, 5, &v));  // quoted digits
  EXPECT_EQ(v, 5551234u);
  EXPECT_FALSE(BT_at_param_decimal(&p.record, 7, &v));
  EXPECT_FALSE(BT_at_param_decimal(&p.record, 200, &v));

  const std::string binp = "+BINP: 99999999999999999999\r\n";
  const Parsed big = Parse(binp);
  // The grammar accepts all 20 digits, so the parse succeeds; the limit of 4294967295 is enforced
  // by the reader, not by the parser.
  ASSERT_EQ(big.ret, 0);
  EXPECT_FALSE(BT_at_param_decimal(&big.record, 0, &v));  // beyond 32 bits

  const std::string cops = "+COPS: 0,0,\"Net\"\r\n";
  const Parsed name = Parse(cops);
  ASSERT_EQ(name.ret, 0);
  EXPECT_FALSE(BT_at_param_decimal(&name.record, 2, &v));  // not digits

  AT_PARSER_RESULT forged = p.record;
  // The copied record still points to the same 32-character text, so only the offset is wrong. The
  // reader has to compare it with the text's length before it reads a digit.
  forged.params[0].offset = 60000;
  EXPECT_FALSE(BT_at_param_decimal(&forged, 0, &v));
}

}  // namespace
