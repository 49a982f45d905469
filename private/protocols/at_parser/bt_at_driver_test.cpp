// Buffered driver and indicator parsers: blocks in, responses, skipped text
// and indicator state out.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/debug_output.h"
#include "private/protocols/at_parser/bt_at_parser.h"
#include "private/protocols/os/bt_debug.h"

namespace {

// The view needs no terminating null, because the parser is given the length separately. The
// pointer stays valid only as long as the text behind the view.
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A parsed response with its parameters copied out as strings, so two runs that split the input
// differently can be compared by value. The defaulted comparison checks the keyword first, then
// the tokens in order.
struct Response {
  AT_KEYWORD_TYPE type;
  std::vector<std::string> tokens;
  bool operator==(const Response&) const = default;
};

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the same
// namespace as Response. The brace conversion prints the keyword as a number. CLIP with two
// parameters prints as its number followed by {[+4915112345678][145]}.
void PrintTo(const Response& r, std::ostream* os) {
  *os << int{r.type} << "{";
  for (const std::string& t : r.tokens) *os << "[" << t << "]";
  *os << "}";
}

// One driver call as the caller sees it.
struct Call {
  uint16_t code;
  AT_KEYWORD_TYPE special;
  bool has_response;
  Response response;
  std::string skipped;
};

// These codes come with a filled result. BLOCK_DONE belongs here but not in CallAgain, since it
// delivers the last response of a block. SKIPPED_MORE_DATA is the reverse: no response, but more
// of the block to parse.
bool HasResponse(uint16_t code) {
  return code == AT_PARSER_RESULT_SUCCESS || code == AT_PARSER_RESULT_MORE_DATA ||
         code == AT_PARSER_RESULT_BLOCK_DONE;
}

// After one of these codes the caller must pass the same block again, from its start and with its
// full length. The driver keeps the position to resume from in the context.
bool CallAgain(uint16_t code) {
  return code == AT_PARSER_RESULT_SUCCESS || code == AT_PARSER_RESULT_MORE_DATA ||
         code == AT_PARSER_RESULT_SKIPPED_MORE_DATA;
}

// Runs the driver on one block by the caller's protocol and returns every call.
std::vector<Call> Feed(AT_PARSER_CONTEXT* ctx, std::string_view block) {
  std::vector<Call> calls;
  // Bounds the loop so that a driver which stops advancing fails the test instead of hanging it. A
  // 6-byte block such as CR LF OK CR LF is allowed 4 * 6 + 8 = 32 calls.
  for (int guard = 0; guard < 4 * static_cast<int>(block.size()) + 8; ++guard) {
    AT_PARSER_OUTPUT out;
    // Filled with a non-zero pattern so that an output field the driver leaves unset shows up. The
    // skipped-text pointer in particular has to be written on each call, because a leftover
    // pattern would pass the null check below and be read.
    std::memset(&out, 0xA5, sizeof(out));
    const uint16_t code =
        BT_at_parse_input(ctx, Bytes(block), static_cast<uint16_t>(block.size()), &out);
    // The response starts out value-initialised, so a call without one carries keyword 0 and no
    // tokens.
    Call c{code, out.special_kw, HasResponse(code), {}, {}};
    // Skipped text is taken whatever the code is, since a blank block reports it together with
    // BLOCK_DONE.
    if (out.invalid_kw_buf != nullptr) {
      c.skipped.assign(reinterpret_cast<const char*>(out.invalid_kw_buf), out.invalid_kw_len);
    }
    if (c.has_response) {
      const AT_PARSER_RESULT& r = out.result;
      // Parameter offsets count from this buffer, which need not be the block: a line completed
      // across blocks is parsed from the context's local buffer.
      EXPECT_EQ(r.text, out.input_buf);
      c.response.type = r.keyword_type;
      EXPECT_LE(r.param_count, AT_PARSER_MAX_PARAMS);
      // The second bound repeats the expectation above because EXPECT_LE does not stop the
      // function, and a count that is too large would index past the array.
      for (uint8_t i = 0; i < r.param_count && i < AT_PARSER_MAX_PARAMS; ++i) {
        EXPECT_LE(r.params[i].offset + r.params[i].length, out.input_len);
        // Copied at once, so that a recorded call does not depend on buffers the driver may reuse
        // for the next block.
        c.response.tokens.emplace_back(
            reinterpret_cast<const char*>(out.input_buf) + r.params[i].offset, r.params[i].length);
      }
    }
    calls.push_back(c);
    if (!CallAgain(code)) return calls;
  }
  ADD_FAILURE() << "the driver did not finish the block";
  return calls;
}

// Everything a stream of blocks produced.
struct Stream {
  std::vector<Response> responses;  // blank fragments left out
  std::vector<std::string> skipped;
  std::vector<uint16_t> codes;
};

// Feeds the blocks in order through one context, so a line cut at a block end can be finished by
// the next block. Blank responses are dropped, but their text still lands in skipped and their
// code in codes. Tests that expect no skipped text therefore also rule out blank fragments.
Stream FeedAll(AT_PARSER_CONTEXT* ctx, const std::vector<std::string>& blocks) {
  Stream s;
  for (const std::string& b : blocks) {
    for (const Call& c : Feed(ctx, b)) {
      s.codes.push_back(c.code);
      if (c.has_response && c.response.type != AT_KEYWORD_BLANK) s.responses.push_back(c.response);
      if (!c.skipped.empty()) s.skipped.push_back(c.skipped);
    }
  }
  return s;
}

// GoogleTest builds a new fixture for each test, and the context has no initial values of its own,
// so the reset in SetUp must come before the first parse.
class AtDriver : public ::testing::Test {
 protected:
  void SetUp() override { BT_at_parser_context_reset(&ctx_); }
  AT_PARSER_CONTEXT ctx_;
};

// Seven indicators, in an order that differs from the driver's own slots: call is position 1 here,
// while service comes first in the value table. Both range spellings, (0,1) and (0-3), are
// present. This string must stay above kTranscript, which is built from it during static
// initialisation in order of definition.
const std::string kCindList =
    "\r\n+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-1)),(\"signal\",(0-5)),"
    "(\"roam\",(0,1)),(\"battchg\",(0-5)),(\"callheld\",(0-2))\r\n";

// A service-level connection and a few calls, as a gateway answers them.
const std::string kTranscript = "\r\n+BRSF: 871\r\n\r\nOK\r\n" + kCindList + "\r\nOK\r\n" +
                                "\r\n+CIND: 1,0,0,4,0,3,0\r\n\r\nOK\r\n"
                                "\r\nOK\r\n"
                                "\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n\r\nOK\r\n"
                                "\r\n+BCS: 2\r\n"
                                "\r\n+CIEV: 3,1\r\n"
                                "\r\nRING\r\n\r\n+CLIP: \"+4915112345678\",145\r\n"
                                "\r\n+CIEV: 2,1\r\n"
                                "\r\n+CCWA: \"5551234\",129\r\n"
                                "\r\n+VGS: 12\r\n\r\n+CLCC: 1,0,0,0,0,\"5551234\",129\r\n"
                                "\r\nERROR\r\n"
                                "\r\n+CME ERROR: 30\r\n"
                                "\r\nNO CARRIER\r\n";

TEST_F(AtDriver, OkInOneBlockAndSplitAfterO) {
  auto calls = Feed(&ctx_, "\r\nOK\r\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_BLOCK_DONE);
  EXPECT_EQ(calls[0].response.type, AT_KEYWORD_OK);

  // The same context is used again without a reset, which also shows that BLOCK_DONE leaves
  // nothing behind to disturb the next line.
  calls = Feed(&ctx_, "\r\nO");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_PARTIAL);
  calls = Feed(&ctx_, "K\r\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_BLOCK_DONE);
  EXPECT_EQ(calls[0].response.type, AT_KEYWORD_OK);
}

TEST_F(AtDriver, TwoResponsesInOneBlock) {
  const auto calls = Feed(&ctx_, "RING\r\nOK\r\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_MORE_DATA);
  EXPECT_EQ(calls[0].response.type, AT_KEYWORD_RING);
  EXPECT_EQ(calls[1].code, AT_PARSER_RESULT_BLOCK_DONE);
  EXPECT_EQ(calls[1].response.type, AT_KEYWORD_OK);
}

// A lone CR LF is a complete block: it gives a BLANK response and also returns the two bytes as
// skipped text.
TEST_F(AtDriver, BlankBlockIsHandedOutAsSkippedText) {
  const auto calls = Feed(&ctx_, "\r\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_BLOCK_DONE);
  EXPECT_EQ(calls[0].response.type, AT_KEYWORD_BLANK);
  EXPECT_EQ(calls[0].skipped, "\r\n");
}

TEST_F(AtDriver, ResponseEndingTheBlockIsFinishedByTheNext) {
  // Without its line end a token may still grow: +BRSF: 1 | 27.
  Stream s = FeedAll(&ctx_, {"\r\n+BRSF: 1", "27\r\n"});
  ASSERT_EQ(s.responses.size(), 1u);
  // The parameter is joined across the cut: 1 from the first block and 27 from the second give
  // 127, not two tokens.
  EXPECT_EQ(s.responses[0], (Response{AT_KEYWORD_BRSF, {"127"}}));
  EXPECT_EQ(s.codes,
            (std::vector<uint16_t>{AT_PARSER_RESULT_PARTIAL, AT_PARSER_RESULT_BLOCK_DONE}));
}

TEST_F(AtDriver, IndicatorListAndValues) {
  Stream s = FeedAll(&ctx_, {kCindList + "\r\nOK\r\n", "\r\n+CIND: 1,2,1,4,0,3,1\r\n\r\nOK\r\n"});
  ASSERT_EQ(s.responses.size(), 4u);
  EXPECT_EQ(s.responses[0].type, AT_KEYWORD_CIND_TEST);
  EXPECT_EQ(s.responses[2].type, AT_KEYWORD_CIND_READ);
  EXPECT_TRUE(s.skipped.empty());

  EXPECT_EQ(ctx_.indicator_count, 7);
  const AT_KEYWORD_TYPE types[] = {AT_KEYWORD_CALL,    AT_KEYWORD_CALLSETUP, AT_KEYWORD_SERVICE,
                                   AT_KEYWORD_SIGNAL,  AT_KEYWORD_ROAM,      AT_KEYWORD_BATTCHG,
                                   AT_KEYWORD_CALLHELD};
  // The table is indexed from 0 and the lookup from 1, hence i + 1: position 1 is call and
  // position 7 is callheld.
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(BT_at_indicator_type(&ctx_, i + 1), types[i]);
  // +CIEV counts from 1: 0 and positions past the list are refused.
  EXPECT_EQ(BT_at_indicator_type(&ctx_, 0), AT_KEYWORD_NONE);
  EXPECT_EQ(BT_at_indicator_type(&ctx_, 8), AT_KEYWORD_NONE);
  EXPECT_EQ(BT_at_indicator_type(&ctx_, 0xFFFFFFFFu), AT_KEYWORD_NONE);

  EXPECT_EQ(ctx_.indicator_ranges[AT_IND_CALLSETUP].lower, 0);
  EXPECT_EQ(ctx_.indicator_ranges[AT_IND_CALLSETUP].upper, 3);
  // Call setup occupies two slots, and both must receive the range and, below, the value.
  EXPECT_EQ(ctx_.indicator_ranges[AT_IND_CALLSETUP_COPY].upper, 3);
  EXPECT_EQ(ctx_.indicator_ranges[AT_IND_BATTCHG].upper, 5);
  EXPECT_EQ(ctx_.indicator_ranges[AT_IND_CALLHELD].upper, 2);

  // The answer 1,2,1,4,0,3,1 follows list order: call 1, callsetup 2, service 1, signal 4, roam 0,
  // battchg 3, callheld 1. The driver sorts it into slot order through the positions learnt from
  // the list, so the list has to be parsed first.
  const uint8_t values[AT_IND_SLOTS] = {1, 1, 2, 2,
                                        4, 0, 3, 1};  // service, call, callsetup x2, ...
  EXPECT_EQ(0, std::memcmp(ctx_.indicator_values, values, AT_IND_SLOTS));
}

TEST_F(AtDriver, IndicatorListSplitInsideAnEntryMatchesTheWholeList) {
  AT_PARSER_CONTEXT whole;
  BT_at_parser_context_reset(&whole);
  FeedAll(&whole, {kCindList});

  // The first block ends after the letters ca of callsetup, so one entry is already complete and
  // the next has only half its name.
  const size_t cut = kCindList.find("llsetup");  // inside the second entry's name
  const Stream s = FeedAll(&ctx_, {kCindList.substr(0, cut), kCindList.substr(cut)});
  EXPECT_EQ(s.codes.front(), AT_PARSER_RESULT_PARTIAL);
  ASSERT_EQ(s.responses.size(), 1u);
  EXPECT_EQ(s.responses[0].type, AT_KEYWORD_CIND_TEST);
  EXPECT_EQ(ctx_.indicator_count, whole.indicator_count);
  EXPECT_EQ(
      0, std::memcmp(ctx_.indicator_types, whole.indicator_types, sizeof(whole.indicator_types)));
  EXPECT_EQ(0, std::memcmp(ctx_.indicator_ranges, whole.indicator_ranges,
                           sizeof(whole.indicator_ranges)));
}

// Some phones end the list with a comma before CR LF: it is ignored,
// whole or cut anywhere. Any other comma out of place still rejects the list.
TEST_F(AtDriver, IndicatorListTrailingCommaIsIgnoredAndOtherCommasStillReject) {
  // Reference context, filled from the list without a trailing comma. Accepted variants must leave
  // the same count, types and ranges as this one.
  AT_PARSER_CONTEXT strict;
  BT_at_parser_context_reset(&strict);
  FeedAll(&strict, {kCindList});
  ASSERT_EQ(strict.indicator_count, 7);

  // Dropping the line end lets each case append its own tail before CR LF.
  const std::string body = kCindList.substr(0, kCindList.size() - 2);  // without CR LF
  struct Case {
    const char* name;
    std::string list;
    bool accepted;
  };
  const Case cases[] = {
      {"trailing comma", body + ",\r\n", true},
      {"trailing comma and blank", body + ", \r\n", true},
      {"two commas", body + ",,\r\n", false},
      {"comma and junk", body + ",x\r\n", false},
      {"comma before LF alone", body + ",\n", false},
      {"comma alone", "\r\n+CIND: (,\r\n", false},
      {"leading comma", "\r\n+CIND: (,(\"call\",(0,1))\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cuts start behind the leading CR LF (a blank block is handed out as
    // skipped text).
    for (size_t cut = 3; cut <= c.list.size(); ++cut) {
      SCOPED_TRACE(cut);
      // Needed for each cut: indicators learnt in an earlier round would survive a rejected list
      // and break the count of 0 expected below.
      BT_at_parser_context_reset(&ctx_);
      const Stream s =
          cut == c.list.size()
              ? FeedAll(&ctx_, {c.list + "\r\nOK\r\n"})
              : FeedAll(&ctx_, {c.list.substr(0, cut), c.list.substr(cut) + "\r\nOK\r\n"});
      ASSERT_FALSE(s.responses.empty());
      EXPECT_EQ(s.responses.back().type, AT_KEYWORD_OK);
      if (c.accepted) {
        EXPECT_EQ(s.responses.front().type, AT_KEYWORD_CIND_TEST);
        EXPECT_TRUE(s.skipped.empty());
        EXPECT_EQ(ctx_.indicator_count, strict.indicator_count);
        EXPECT_EQ(0, std::memcmp(ctx_.indicator_types, strict.indicator_types,
                                 sizeof(strict.indicator_types)));
        EXPECT_EQ(0, std::memcmp(ctx_.indicator_ranges, strict.indicator_ranges,
                                 sizeof(strict.indicator_ranges)));
      } else {
        EXPECT_NE(s.responses.front().type, AT_KEYWORD_CIND_TEST);
        EXPECT_EQ(ctx_.indicator_count, 0);
      }
    }
  }
}

TEST_F(AtDriver, IndicatorListLongerThanTheTableKeepsItsFirstPositions) {
  std::string list = "\r\n+CIND: (\"service\",(0,1))";
  // With service in front and call behind, the list has 1 + 22 + 1 = 24 entries, five more than
  // the 19 the table keeps. Positions 2 to 19 hold extra0 to extra17, and call would have been
  // position 24.
  for (int i = 0; i < 22; ++i) list += ",(\"extra" + std::to_string(i) + "\",(0,1))";
  list += ",(\"call\",(0,1))\r\n";
  const Stream s = FeedAll(&ctx_, {list});
  ASSERT_EQ(s.responses.size(), 1u);
  EXPECT_EQ(ctx_.indicator_count, AT_PARSER_MAX_INDICATORS);
  EXPECT_EQ(BT_at_indicator_type(&ctx_, 1), AT_KEYWORD_SERVICE);
  // An unknown name still takes up a position, so that later indicators keep their numbers. It is
  // marked with the CIND_TEST keyword, which tells it apart from a position outside the table.
  EXPECT_EQ(BT_at_indicator_type(&ctx_, 19), AT_KEYWORD_CIND_TEST);  // unknown name
  EXPECT_EQ(BT_at_indicator_type(&ctx_, 20), AT_KEYWORD_NONE);
  EXPECT_EQ(BT_at_indicator_type(&ctx_, 24), AT_KEYWORD_NONE);
  // "call" came after the kept positions: neither position nor range.
  EXPECT_EQ(ctx_.indicator_ranges[AT_IND_CALL].upper, 0xFF);

  // The gateway then reports all 24 values: only the kept positions are
  // stored, and the count does not match the 19 kept.
  std::string values = "\r\n+CIND: 1";
  // Adds 23 sevens to the leading 1, giving 24 values. Service at position 1 gets the 1, while the
  // value for call at position 24 is dropped and its slot stays at 0xFF.
  for (int i = 1; i < 24; ++i) values += ",7";
  values += "\r\n\r\nOK\r\n";
  const auto calls = Feed(&ctx_, values);
  ASSERT_GE(calls.size(), 2u);
  // The count mismatch makes the driver report the line as skipped, although the values for kept
  // positions have already been stored.
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
  EXPECT_EQ(calls[0].special, AT_KEYWORD_CIND_READ);
  EXPECT_EQ(calls.back().response.type, AT_KEYWORD_OK);
  EXPECT_EQ(ctx_.indicator_values[AT_IND_SERVICE], 1);
  EXPECT_EQ(ctx_.indicator_values[AT_IND_CALL], 0xFF);
}

// The list announced seven indicators, so three values cannot be matched. The special keyword
// tells the caller which answer failed even though there is no response.
TEST_F(AtDriver, ValuesAnswerWithTooFewValuesIsRejectedAndTheNextLineParsed) {
  FeedAll(&ctx_, {kCindList});
  const auto calls = Feed(&ctx_, "\r\n+CIND: 1,0,0\r\n\r\nOK\r\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
  EXPECT_EQ(calls[0].special, AT_KEYWORD_CIND_READ);
  EXPECT_FALSE(calls[0].has_response);
  EXPECT_EQ(calls[1].code, AT_PARSER_RESULT_BLOCK_DONE);
  EXPECT_EQ(calls[1].response.type, AT_KEYWORD_OK);

  // Rejected at the block's end: REJECTED, and the next block starts afresh.
  Stream s = FeedAll(&ctx_, {"\r\n+CIND: 1,0,0\r\n", "OK\r\n"});
  EXPECT_EQ(s.codes.front(), AT_PARSER_RESULT_REJECTED);
  ASSERT_EQ(s.responses.size(), 1u);
  EXPECT_EQ(s.responses[0].type, AT_KEYWORD_OK);

  // Rejected after the CR was carried over in the local buffer.
  s = FeedAll(&ctx_, {"\r\n+CIND: 1,0,0\r", "\nOK\r\n"});
  ASSERT_EQ(s.responses.size(), 1u);
  EXPECT_EQ(s.responses[0].type, AT_KEYWORD_OK);
}

TEST_F(AtDriver, MalformedIndicatorAnswersAreSkipped) {
  FeedAll(&ctx_, {kCindList});
  auto calls = Feed(&ctx_, "\r\n+CIND: 1,a,0,4,0,3,0\r\nOK\r\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
  EXPECT_EQ(calls[0].special, AT_KEYWORD_CIND_READ);
  EXPECT_EQ(calls[1].response.type, AT_KEYWORD_OK);

  // A broken list keeps the indicators learnt before and is reported as a
  // rejected AT+CIND=? answer.
  calls = Feed(&ctx_, "\r\n+CIND: (\"call\",(0,1)),junk\r\nOK\r\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
  EXPECT_EQ(calls[0].special, AT_KEYWORD_CIND_TEST);
  EXPECT_EQ(calls[1].response.type, AT_KEYWORD_OK);
  // The special keyword belongs to a single call. It has to be cleared on the next one, or the OK
  // would look like another failed list.
  EXPECT_EQ(calls[1].special, 0);
  EXPECT_EQ(ctx_.indicator_count, 7);

  // The range is never closed before the line end, and the line also ends the block, so the code
  // is REJECTED.
  calls = Feed(&ctx_, "\r\n+CIND: (\"call\",(0,1\r\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_REJECTED);
  EXPECT_EQ(calls[0].special, AT_KEYWORD_CIND_TEST);

  // Values beyond a byte are held at 255 (unknown).
  const Stream s = FeedAll(&ctx_, {"\r\n+CIND: 1,0,0,4000,0,3,0\r\n"});
  ASSERT_EQ(s.responses.size(), 1u);
  EXPECT_EQ(ctx_.indicator_values[AT_IND_SIGNAL], 255);
}

TEST_F(AtDriver, UnknownResponseIsSkippedWithItsText) {
  auto calls = Feed(&ctx_, "+CSQ: 5\r\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_REJECTED);
  EXPECT_EQ(calls[0].skipped, "+CSQ: 5\r\n");

  // A known keyword does not protect a line: with an empty quoted number, CLIP is skipped too. The
  // returned text includes the line ends on both sides.
  calls = Feed(&ctx_, "\r\n+CLIP: \"\",129\r\n\r\nOK\r\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
  EXPECT_EQ(calls[0].skipped, "\r\n+CLIP: \"\",129\r\n");
  EXPECT_EQ(calls[1].response.type, AT_KEYWORD_OK);
}

// Each case breaks one line and expects exactly one response, the OK after it. The skipped text is
// compared in full, which pins down where the driver gives up on the bad line and where it
// resumes.
TEST_F(AtDriver, MalformedAndOverlongLinesRecoverOnTheNextLine) {
  const std::string long_name(80, 'x');
  const struct {
    const char* what;
    std::vector<std::string> blocks;
    std::vector<std::string> skipped;
  } cases[] = {
      {"line end inside quotes", {"+CLIP: \"555\r\nOK\r\n"}, {"+CLIP: \"555\r\n"}},
      {"bad token completed from the local buffer",
       {"\r\n+CIEV: 2,", "x\r\nOK\r\n"},
       {"\r\n+CIEV: 2,x\r\n"}},
      {"unknown keyword completed from the local buffer",
       {"+CS", "Q: 5\r\nOK\r\n"},
       {"+CSQ: 5\r\n"}},
      {"rejected with the CR ending the block", {"+CS", "Q: 5\r", "\nOK\r\n"}, {"+CSQ: 5\r"}},
      {"CR not followed by LF", {"+CSQ: 5\rzz\r\nOK\r\n"}, {"+CSQ: 5\rz"}},
      {"over-long line in one block",
       {"+COPS: 0,0,\"" + long_name + "\"\r\nOK\r\n"},
       {"+COPS: 0,0,\"" + long_name + "\"\r\n"}},
      {"over-long line cut at the block end", {"+COPS: 0,0,\"" + long_name, "\"\r\nOK\r\n"}, {}},
      {"over-long line growing in the local buffer",
       {"+COPS: 0,0,\"ab", long_name + "\"\r\nOK\r\n"},
       {}},
      {"over-long rejected line in the local buffer",
       {"+CS", "Q: " + long_name + "\r\nOK\r\n"},
       {"+CSQ: " + long_name.substr(0, AT_PARSER_LOCAL_BUFFER_SIZE - 6),
        long_name.substr(54) + "\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BT_at_parser_context_reset(&ctx_);
    const Stream s = FeedAll(&ctx_, c.blocks);
    ASSERT_EQ(s.responses.size(), 1u);
    EXPECT_EQ(s.responses[0].type, AT_KEYWORD_OK);
    EXPECT_EQ(s.skipped, c.skipped);
    // After recovery the context must be back in block state with nothing buffered, or leftovers
    // would be joined to the next block.
    EXPECT_EQ(ctx_.state, AT_PARSER_STATE_BLOCK);
    EXPECT_EQ(ctx_.local_len, 0);
  }
}

// Parses the transcript whole to get a reference, then requires any other way of cutting it to
// give the same responses and the same indicator tables.
TEST_F(AtDriver, TranscriptParsesTheSameWholeByteByByteAndInRandomSplits) {
  const Stream whole = FeedAll(&ctx_, {kTranscript});
  EXPECT_TRUE(whole.skipped.empty());
  ASSERT_EQ(whole.responses.size(), 20u);
  EXPECT_EQ(whole.responses[0], (Response{AT_KEYWORD_BRSF, {"871"}}));
  EXPECT_EQ(whole.responses[2].type, AT_KEYWORD_CIND_TEST);
  EXPECT_EQ(whole.responses[4].type, AT_KEYWORD_CIND_READ);
  // The bracketed list stays one token with its brackets, commas inside included, while quoted
  // numbers lose their quotes, as in the CLIP response below.
  EXPECT_EQ(whole.responses[7], (Response{AT_KEYWORD_CHLD, {"(0,1,1x,2,2x,3,4)"}}));
  EXPECT_EQ(whole.responses[9], (Response{AT_KEYWORD_BCS, {"2"}}));
  EXPECT_EQ(whole.responses[12], (Response{AT_KEYWORD_CLIP, {"+4915112345678", "145"}}));
  EXPECT_EQ(whole.responses[16],
            (Response{AT_KEYWORD_CLCC, {"1", "0", "0", "0", "0", "5551234", "129"}}));
  EXPECT_EQ(whole.responses[18], (Response{AT_KEYWORD_CME_ERROR, {"30"}}));
  EXPECT_EQ(whole.responses[19].type, AT_KEYWORD_NO_CARRIER);
  EXPECT_EQ(ctx_.indicator_count, 7);
  EXPECT_EQ(ctx_.indicator_values[AT_IND_CALL], 1);
  EXPECT_EQ(ctx_.indicator_values[AT_IND_BATTCHG], 3);
  // A copy of the context after the whole parse. Only the indicator tables are compared with it.
  const AT_PARSER_CONTEXT reference = ctx_;

  // Runs one way of cutting the transcript on a fresh context. The expectations are non-fatal, so
  // one run reports all its differences, and the caller's SCOPED_TRACE tells which split it was.
  auto check = [&](const std::vector<std::string>& blocks) {
    AT_PARSER_CONTEXT ctx;
    BT_at_parser_context_reset(&ctx);
    const Stream s = FeedAll(&ctx, blocks);
    EXPECT_EQ(s.responses, whole.responses);
    // A split between CR and LF leaves blank fragments, nothing else.
    for (const std::string& t : s.skipped) {
      EXPECT_EQ(t.find_first_not_of("\r\n "), std::string::npos) << t;
    }
    EXPECT_EQ(ctx.indicator_count, reference.indicator_count);
    EXPECT_EQ(0, std::memcmp(ctx.indicator_types, reference.indicator_types,
                             sizeof(ctx.indicator_types)));
    EXPECT_EQ(0, std::memcmp(ctx.indicator_ranges, reference.indicator_ranges,
                             sizeof(ctx.indicator_ranges)));
    EXPECT_EQ(0, std::memcmp(ctx.indicator_values, reference.indicator_values,
                             sizeof(ctx.indicator_values)));
  };

  std::vector<std::string> bytes;
  for (char c : kTranscript) bytes.emplace_back(1, c);
  {
    SCOPED_TRACE("byte by byte");
    check(bytes);
  }

  // The fixed seed repeats the same generator output on each run. The block sizes can still differ
  // between standard libraries, since the distribution's algorithm is not specified.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> blocks;
    size_t at = 0;
    while (at < kTranscript.size()) {
      const size_t n = std::uniform_int_distribution<size_t>(1, 48)(rng);
      // substr shortens the last piece to what is left, so at may step past the end, which ends
      // the loop.
      blocks.push_back(kTranscript.substr(at, n));
      at += n;
    }
    SCOPED_TRACE("random split round " + std::to_string(round));
    check(blocks);
    // Stops at the first failing split, so one defect does not fill the log with up to 200 similar
    // reports.
    if (HasFailure()) break;
  }
}

// A corrupt context costs the caller one block: the driver reports INVALID_STATE, does not parse
// that block and resets itself, so the next block parses normally.
TEST_F(AtDriver, InvalidStateIsResetAndTheNextBlockParses) {
  ctx_.state = 9;
  auto calls = Feed(&ctx_, "OK\r\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, AT_PARSER_RESULT_INVALID_STATE);
  EXPECT_EQ(ctx_.state, AT_PARSER_STATE_BLOCK);
  calls = Feed(&ctx_, "OK\r\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].response.type, AT_KEYWORD_OK);

  // Here the state is a valid one, but the buffered length of 200 is larger than the local buffer.
  // It must be refused before it is used as an index.
  ctx_.state = AT_PARSER_STATE_LOCAL;
  ctx_.local_len = 200;
  EXPECT_EQ(Feed(&ctx_, "OK\r\n")[0].code, AT_PARSER_RESULT_INVALID_STATE);
  EXPECT_EQ(ctx_.local_len, 0);

  AT_PARSER_OUTPUT out;
  EXPECT_EQ(BT_at_parse_input(nullptr, Bytes("OK\r\n"), 4, &out), 0xFFFF);
  EXPECT_EQ(BT_at_parse_input(&ctx_, nullptr, 4, &out), 0xFFFF);
  EXPECT_EQ(BT_at_parse_input(&ctx_, Bytes("OK\r\n"), 4, nullptr), 0xFFFF);
}

TEST_F(AtDriver, ResumeIndexIsBoundedByTheBlock) {
  // A caller that hands a shorter block after MORE_DATA cannot make the
  // driver read past it.
  AT_PARSER_OUTPUT out;
  const std::string two = "RING\r\nOK\r\n";
  // The context now expects to resume at offset 6, behind RING and its line end, while the next
  // block has only 1 byte.
  ASSERT_EQ(BT_at_parse_input(&ctx_, Bytes(two), static_cast<uint16_t>(two.size()), &out),
            AT_PARSER_RESULT_MORE_DATA);
  const std::string tiny = "O";
  const uint16_t code = BT_at_parse_input(&ctx_, Bytes(tiny), 1, &out);
  EXPECT_EQ(code, AT_PARSER_RESULT_BLOCK_DONE);
  // The single O must not have been buffered, or this line would be parsed as OOK.
  EXPECT_EQ(Feed(&ctx_, "OK\r\n").back().response.type, AT_KEYWORD_OK);
}

TEST_F(AtDriver, TracesUnderTheStackPrefixWithTheParserFlag) {
  plat::debug_output::Capture capture;
  BT_debug_register_provider();
  BT_debug_enable(5, BT_DEBUG_FLAG_AT_PARSER);
  // Byte 100 falls inside the indicator list, just before roam, so the traces below also cover a
  // list finished by a second block. The unknown +CSQ line is 9 bytes with its line end, which
  // gives the total_len trace.
  FeedAll(&ctx_, {kTranscript.substr(0, 100), kTranscript.substr(100), "+CSQ: 5\r\n"});
  BT_debug_disable();
  EXPECT_TRUE(
      capture.Contains("[10] Varnholt_LIB: [AT-Parser] Received Special Keyword CIND Test\n"));
  EXPECT_TRUE(capture.Contains("[10] Varnholt_LIB: [AT-Parser] CIND Indicator Count = 7\n"));
  EXPECT_TRUE(
      capture.Contains("[10] Varnholt_LIB: [AT-Parser] Found Call Setup Indicator, Lower Range "
                       "Value 0, Upper Range 3\n"));
  EXPECT_TRUE(
      capture.Contains("[10] Varnholt_LIB: [AT-Parser] Service 0, Call 1, Call Setup 0, Signal 4, "
                       "Roam 0, Battchg 3, Callheld 0 \n"));
  EXPECT_TRUE(capture.Contains("[10] Varnholt_LIB: [AT-Parser] total_len : 9 \n"));
  EXPECT_TRUE(capture.Contains("[10] Varnholt_LIB: -> BT_at_parser(). Retval 0x0000\n"));

  // Disabled: nothing at all.
  capture.Clear();
  FeedAll(&ctx_, {"\r\nOK\r\n"});
  EXPECT_TRUE(capture.Messages().empty());
}

}  // namespace
