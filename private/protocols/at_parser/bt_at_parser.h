// AT response parser of the protocol stack.
//
// Two layers turn the text an audio gateway sends over RFCOMM into parse
// records:
//   - BT_at_parser parses one response (result code or unsolicited response)
//     from a text: a keyword automaton finds the keyword, then the keyword's
//     parameter grammar records up to AT_PARSER_MAX_PARAMS tokens as
//     (offset, length) pairs into that text;
//   - BT_at_parse_input, the buffered driver, walks one received block and
//     hands out its responses one per call, completes a response cut off at
//     the end of a block with the next block (in a 60-byte local buffer),
//     skips a response that does not parse up to its CR LF and hands out its
//     raw text, and parses the indicator answers of AT+CIND=? (indicator list
//     with ranges) and AT+CIND? (current values) into its context.
//
// Everything that comes from the gateway is bounded before it is stored: a
// response records at most AT_PARSER_MAX_PARAMS tokens, an indicator list
// keeps at most AT_PARSER_MAX_INDICATORS positions, values land only at known
// positions, and indicator positions are looked up through
// BT_at_indicator_type, which refuses 0 and positions beyond the list.
//
// The parser keeps no state between calls besides constant tables; a driver
// context belongs to one caller at a time.
#pragma once

#include <cstdint>

// --- Keyword types (AT_KEYWORD_TYPE) --------------------------------------

typedef uint8_t AT_KEYWORD_TYPE;

inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CALL = 128;         // "CALL" (also an indicator name)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_ERROR = 129;        // "ERROR"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_OK = 130;           // "OK"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_NO_CARRIER = 131;   // "NO CARRIER"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BUSY = 132;         // "BUSY"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_NO_ANSWER = 133;    // "NO ANSWER"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_DELAYED = 134;      // "DELAYED"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BLACKLISTED = 135;  // "BLACKLISTED"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_RING = 136;         // "RING"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CCWA = 137;         // "+CCWA:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CIND = 138;         // "+CIND:" (becomes 164 or 165)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CLCC = 139;         // "+CLCC:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CHLD = 140;         // "+CHLD:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_COPS = 141;         // "+COPS:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CME_ERROR = 142;    // "+CME ERROR:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CLIP = 143;         // "+CLIP:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CIEV = 144;         // "+CIEV:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CNUM = 145;         // "+CNUM:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BINP = 146;         // "+BINP:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BVRA = 147;         // "+BVRA:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BRSF = 148;         // "+BRSF:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_VGM = 149;          // "+VGM:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_VGS = 150;          // "+VGS:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_VGM_SET = 151;      // "+VGM="
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_VGS_SET = 152;      // "+VGS="
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BSIR = 153;         // "+BSIR:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BTRH = 154;         // "+BTRH:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BCS = 155;          // "+BCS:"
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BIND = 156;         // "+BIND:" (becomes 175 or 176)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CALLSETUP = 157;    // "CALLSETUP" (indicator name)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CALL_SETUP = 158;   // "CALL_SETUP" (indicator name)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_SERVICE = 159;      // "SERVICE" (indicator name)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_SIGNAL = 160;       // "SIGNAL" (indicator name)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_ROAM = 161;         // "ROAM" (indicator name)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BATTCHG = 162;      // "BATTCHG" (indicator name)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CALLHELD = 163;     // "CALLHELD" (indicator name)
// Set by the parser itself.
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CIND_TEST =
    164;  // answer of AT+CIND=? (indicator list);
          // also "unknown" in the indicator types
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_CIND_READ =
    165;                                                  // answer of AT+CIND? (indicator values)
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BLANK = 174;  // nothing but blanks, CR and LF
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BIND_READ = 175;  // +BIND read form
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_BIND_TEST = 176;  // +BIND test form
inline constexpr AT_KEYWORD_TYPE AT_KEYWORD_NONE = 255;       // no keyword

// --- Result codes (family AT_PARSER_RESULT_*) -----------------------------

inline constexpr uint16_t AT_PARSER_RESULT_SUCCESS = 0x0000;
// The text ended before the response was complete.
inline constexpr uint16_t AT_PARSER_RESULT_INCOMPLETE = 0xA114;
// No keyword recognised.
inline constexpr uint16_t AT_PARSER_RESULT_NO_KEYWORD = 0xA117;
// A keyword whose parameters need a special parser (types 164, 165, 175, 176).
inline constexpr uint16_t AT_PARSER_RESULT_SPECIAL_KEYWORD = 0xA119;
// Syntax error in the parameters.
inline constexpr uint16_t AT_PARSER_RESULT_SYNTAX_ERROR = 0xA11B;
// No "(" where the +CHLD list should start (the stack's generic failure).
inline constexpr uint16_t AT_PARSER_RESULT_NO_LIST = 0xFFFF;

// Driver and indicator parsers.
// The driver state was invalid (reset to 0).
inline constexpr uint16_t AT_PARSER_RESULT_INVALID_STATE = 0xA121;
// A partial response is kept; call again with the next block.
inline constexpr uint16_t AT_PARSER_RESULT_PARTIAL = 0xA122;
// A response was rejected or skipped (its text is in the output when known).
inline constexpr uint16_t AT_PARSER_RESULT_REJECTED = 0xA123;
// One response parsed; more of the block remains: call again with the same block.
inline constexpr uint16_t AT_PARSER_RESULT_MORE_DATA = 0xA124;
// The rest of the block held nothing to parse; ready for a new block.
inline constexpr uint16_t AT_PARSER_RESULT_BLOCK_DONE = 0xA125;
// Indicator-list parser: the text ended exactly between entries.
inline constexpr uint16_t AT_PARSER_RESULT_LIST_PARTIAL_SUCCESS = 0xA126;
// Indicator-list parser: the text ended inside an entry.
inline constexpr uint16_t AT_PARSER_RESULT_LIST_INCOMPLETE = 0xA127;
// A rejected response was skipped and more of the block remains: call again
// with the same block.
inline constexpr uint16_t AT_PARSER_RESULT_SKIPPED_MORE_DATA = 0xA128;

// --- Parse record ----------------------------------------------------------

inline constexpr uint8_t AT_PARSER_MAX_PARAMS = 20;

// One token: offset of its first character from the record's text pointer
// and its length. Quoted strings are recorded without their quotes; the
// +CHLD list with both parentheses.
struct AT_PARSER_PARAM {
  uint16_t offset;
  uint16_t length;
  uint8_t reserved[2];
};

struct AT_PARSER_RESULT {
  const uint8_t* text;     // the text the offsets refer to
  uint16_t parsed_length;  // characters consumed by this parse, leading blanks included
  uint16_t current_index;
  uint16_t end_index;
  uint16_t consumed;
  uint16_t index_limit;  // the text's length
  uint8_t reserved;
  AT_KEYWORD_TYPE keyword_type;
  uint8_t param_count;
  uint8_t working_param_count;
  AT_PARSER_PARAM params[AT_PARSER_MAX_PARAMS];
};

// Finds the keyword at the record's current index (up to its end index).
// Returns 0 with the type set and the index just behind the keyword,
// AT_PARSER_RESULT_INCOMPLETE or AT_PARSER_RESULT_NO_KEYWORD.
uint16_t BT_at_find_at_keyword_type(AT_PARSER_RESULT* record);

// Parses one response of text[start_index .. length) into the record.
// *end_index is set to the text's length. Returns 0, INCOMPLETE (also for a
// response that reaches the very end of the text: its line end has not
// arrived yet), NO_KEYWORD, SPECIAL_KEYWORD, SYNTAX_ERROR or NO_LIST.
uint16_t BT_at_parser(const uint8_t* text, uint16_t start_index, uint16_t length,
                      uint16_t* end_index, AT_PARSER_RESULT* record);

// --- Driver ---------------------------------------------------------------

inline constexpr uint16_t AT_PARSER_LOCAL_BUFFER_SIZE = 60;
inline constexpr uint8_t AT_PARSER_MAX_INDICATORS = 19;
inline constexpr uint8_t AT_PARSER_INDICATOR_UNKNOWN = 0xFF;

// Slots of the indicator values and ranges.
inline constexpr uint8_t AT_IND_SERVICE = 0;
inline constexpr uint8_t AT_IND_CALL = 1;
inline constexpr uint8_t AT_IND_CALLSETUP = 2;
inline constexpr uint8_t AT_IND_CALLSETUP_COPY = 3;
inline constexpr uint8_t AT_IND_SIGNAL = 4;
inline constexpr uint8_t AT_IND_ROAM = 5;
inline constexpr uint8_t AT_IND_BATTCHG = 6;
inline constexpr uint8_t AT_IND_CALLHELD = 7;
inline constexpr uint8_t AT_IND_SLOTS = 8;

struct AT_PARSER_IND_RANGE {
  uint8_t upper;
  uint8_t lower;
};

// Driver states.
inline constexpr uint8_t AT_PARSER_STATE_BLOCK = 0;  // parse from the block
inline constexpr uint8_t AT_PARSER_STATE_LOCAL = 1;  // partial response in the local buffer
inline constexpr uint8_t AT_PARSER_STATE_SKIP_TO_CR = 2;
inline constexpr uint8_t AT_PARSER_STATE_CIND_READ = 3;  // indicator values from the block
inline constexpr uint8_t AT_PARSER_STATE_CIND_TEST = 4;  // indicator list from the block
inline constexpr uint8_t AT_PARSER_STATE_CIND_READ_LOCAL = 5;
inline constexpr uint8_t AT_PARSER_STATE_CIND_TEST_LOCAL = 6;
inline constexpr uint8_t AT_PARSER_STATE_EXPECT_LF = 7;

// The driver's state, one per user. Clear it with
// BT_at_parser_context_reset before first use.
struct AT_PARSER_CONTEXT {
  uint8_t state;
  uint8_t indicator_count;                 // positions of the last complete AT+CIND=? answer
  uint16_t resume_index;                   // where the next call resumes in the block
  uint16_t text_length;                    // length of the text being parsed
  uint16_t start_index;                    // start of the current parse
  uint8_t indicator_values[AT_IND_SLOTS];  // AT_IND_* order, 0xFF unknown
  uint8_t local_buf[AT_PARSER_LOCAL_BUFFER_SIZE];
  uint16_t local_len;
  uint8_t skipping;  // 255 while a rejected response is being skipped
  AT_PARSER_IND_RANGE indicator_ranges[AT_IND_SLOTS];
  uint32_t indicator_types[AT_PARSER_MAX_INDICATORS];  // keyword type per list position
  uint8_t list_state;        // indicator-list parser, resumable across blocks
  uint16_t indicator_index;  // position counter of the indicator parsers
};

// What one driver call hands out.
struct AT_PARSER_OUTPUT {
  // The text the result's offsets refer to: the caller's block, or the
  // context's local buffer when the response began in an earlier block.
  const uint8_t* input_buf;
  uint16_t input_len;
  // 164 or 165 while this call handled an AT+CIND=? or AT+CIND? answer
  // (also when it was rejected), else 0.
  AT_KEYWORD_TYPE special_kw;
  // Raw text of a skipped response (or of a blank fragment), null when none.
  const uint8_t* invalid_kw_buf;
  uint16_t invalid_kw_len;
  AT_PARSER_RESULT result;
};

// Clears a context: state 0, empty local buffer, no indicators, indicator
// values 0, indicator ranges 0xFF.
void BT_at_parser_context_reset(AT_PARSER_CONTEXT* context);

// Walks one received block. The caller's protocol:
//   0, MORE_DATA, SKIPPED_MORE_DATA: handle the output (a parsed response, or
//     for SKIPPED_MORE_DATA a skipped one) and call again with the same block;
//   BLOCK_DONE: handle the output and wait for the next block;
//   PARTIAL, REJECTED: wait for the next block (REJECTED may carry skipped text);
//   INVALID_STATE: the context was reset; wait for the next block.
// A parsed response has its keyword in output->result.keyword_type and its
// tokens' offsets relative to output->input_buf. An AT+CIND=? or AT+CIND?
// answer is handed out once, when its indicators have been parsed into the
// context (keyword type 164 or 165, no tokens). A null context, block (with
// a non-zero length) or output gives 0xFFFF. Everything the output points to
// stays valid until the next call with this context.
uint16_t BT_at_parse_input(AT_PARSER_CONTEXT* context, const uint8_t* block, uint16_t block_length,
                           AT_PARSER_OUTPUT* output);

// Keyword type of the indicator at a position of the gateway's AT+CIND=? list
// as +CIEV counts it (from 1). 0, positions beyond the list and a null
// context give AT_KEYWORD_NONE.
AT_KEYWORD_TYPE BT_at_indicator_type(const AT_PARSER_CONTEXT* context, uint32_t position);

// Decimal value of token `param` of a parse record, read from the record's
// own text: true and *value when the token exists, lies inside the text,
// holds only digits 0-9 and its value fits in 32 bits; false otherwise.
bool BT_at_param_decimal(const AT_PARSER_RESULT* record, uint8_t param, uint32_t* value);
