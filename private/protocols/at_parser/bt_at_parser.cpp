// Response parser of the AT parser: finds the keyword, then runs the
// keyword's parameter grammar, recording tokens into the parse record.
#include <cstring>

#include "private/protocols/at_parser/bt_at_internal.h"

namespace {

enum class StepKind : uint8_t {
  kDigits,     // min..max consecutive decimal digits
  kString,     // min..max characters, quoted or bare
  kComma,      // one ","
  kList,       // "(" .. ")", recorded with both parentheses
  kParenTest,  // "(" next: type `min` (test form), else type `max` (read form)
};

// Successors besides another step of the pool.
constexpr uint8_t kDone = 0xFE;
constexpr uint8_t kFail = 0xFF;

struct Step {
  StepKind kind;
  uint8_t min;
  uint8_t max;
  uint8_t on_success;
  uint8_t on_failure;
};

constexpr Step Digits(uint8_t min, uint8_t max, uint8_t ok, uint8_t fail = kFail) {
  return {StepKind::kDigits, min, max, ok, fail};
}
constexpr Step String(uint8_t min, uint8_t max, uint8_t ok, uint8_t fail = kFail) {
  return {StepKind::kString, min, max, ok, fail};
}
constexpr Step Comma(uint8_t ok, uint8_t fail = kFail) {
  return {StepKind::kComma, 0, 0, ok, fail};
}
constexpr Step List() { return {StepKind::kList, 0, 0, kDone, kFail}; }
constexpr Step ParenTest(AT_KEYWORD_TYPE test, AT_KEYWORD_TYPE read) {
  return {StepKind::kParenTest, test, read, kDone, kFail};
}

// All grammars in one pool; successors are pool indices. Optional tails are
// comma steps whose failure successor is done.
constexpr Step kSteps[] = {
    // 0: +CCWA: string 1..15, comma, digits 1..3
    String(1, 15, 1),
    Comma(2),
    Digits(1, 3, kDone),
    // 3: +CIND:
    ParenTest(AT_KEYWORD_CIND_TEST, AT_KEYWORD_CIND_READ),
    // 4: +CLCC: five single digits separated by commas, [, string 1..15 [, digits 1..3]]
    Digits(1, 1, 5),
    Comma(6),
    Digits(1, 1, 7),
    Comma(8),
    Digits(1, 1, 9),
    Comma(10),
    Digits(1, 1, 11),
    Comma(12),
    Digits(1, 1, 13),
    Comma(14, kDone),
    String(1, 15, 15),
    Comma(16, kDone),
    Digits(1, 3, kDone),
    // 17: +CHLD: the parenthesised list
    List(),
    // 18: +COPS: digits 1..2, comma, digits 1, comma, string 1..16
    Digits(1, 2, 19),
    Comma(20),
    Digits(1, 1, 21),
    Comma(22),
    String(1, 16, kDone),
    // 23: +CME ERROR: digits 1..2
    Digits(1, 2, kDone),
    // 24: +CLIP: string 1..15, comma, digits 1..3
    String(1, 15, 25),
    Comma(26),
    Digits(1, 3, kDone),
    // 27: +CIEV: digits 1..2, comma, digits 1
    Digits(1, 2, 28),
    Comma(29),
    Digits(1, 1, kDone),
    // 30: +CNUM: digits 1..3, comma, string 1..15, comma, digits 1..3
    //     [, digits 1..3 [, digits 1]]
    Digits(1, 3, 31),
    Comma(32),
    String(1, 15, 33),
    Comma(34),
    Digits(1, 3, 35),
    Comma(36, kDone),
    Digits(1, 3, 37),
    Comma(38, kDone),
    Digits(1, 1, kDone),
    // 39: +BINP: digits 1..32
    Digits(1, 32, kDone),
    // 40: one digit (+BVRA, +BSIR, +BTRH)
    Digits(1, 1, kDone),
    // 41: +BRSF: digits 1..5
    Digits(1, 5, kDone),
    // 42: digits 1..2 (+VGM, +VGS in both forms, +BCS)
    Digits(1, 2, kDone),
    // 43: +BIND:
    ParenTest(AT_KEYWORD_BIND_TEST, AT_KEYWORD_BIND_READ),
};
constexpr uint8_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);
constexpr uint8_t kNoGrammar = 0xFF;

// First step per keyword type 128..163 (kNoGrammar: no parameters).
constexpr uint8_t kFirstStep[] = {
    kNoGrammar,  // 128 CALL
    kNoGrammar,  // 129 ERROR
    kNoGrammar,  // 130 OK
    kNoGrammar,  // 131 NO CARRIER
    kNoGrammar,  // 132 BUSY
    kNoGrammar,  // 133 NO ANSWER
    kNoGrammar,  // 134 DELAYED
    kNoGrammar,  // 135 BLACKLISTED
    kNoGrammar,  // 136 RING
    0,           // 137 +CCWA
    3,           // 138 +CIND
    4,           // 139 +CLCC
    17,          // 140 +CHLD
    18,          // 141 +COPS
    23,          // 142 +CME ERROR
    24,          // 143 +CLIP
    27,          // 144 +CIEV
    30,          // 145 +CNUM
    39,          // 146 +BINP
    40,          // 147 +BVRA
    41,          // 148 +BRSF
    42,          // 149 +VGM:
    42,          // 150 +VGS:
    42,          // 151 +VGM=
    42,          // 152 +VGS=
    40,          // 153 +BSIR
    40,          // 154 +BTRH
    42,          // 155 +BCS
    43,          // 156 +BIND
    kNoGrammar,  // 157 CALLSETUP
    kNoGrammar,  // 158 CALL_SETUP
    kNoGrammar,  // 159 SERVICE
    kNoGrammar,  // 160 SIGNAL
    kNoGrammar,  // 161 ROAM
    kNoGrammar,  // 162 BATTCHG
    kNoGrammar,  // 163 CALLHELD
};
static_assert(sizeof(kFirstStep) == AT_KEYWORD_CALLHELD - AT_KEYWORD_CALL + 1);

constexpr bool GrammarIsSound() {
  for (const Step& s : kSteps) {
    if (s.on_success != kDone && s.on_success != kFail && s.on_success >= kStepCount) return false;
    if (s.on_failure != kDone && s.on_failure != kFail && s.on_failure >= kStepCount) return false;
  }
  for (uint8_t first : kFirstStep) {
    if (first != kNoGrammar && first >= kStepCount) return false;
  }
  return true;
}
static_assert(GrammarIsSound());

uint8_t FirstStep(AT_KEYWORD_TYPE type) {
  if (type < AT_KEYWORD_CALL || type > AT_KEYWORD_CALLHELD) return kNoGrammar;
  return kFirstStep[type - AT_KEYWORD_CALL];
}

void Advance(AT_PARSER_RESULT* r, uint16_t count) {
  r->current_index = static_cast<uint16_t>(r->current_index + count);
  r->consumed = static_cast<uint16_t>(r->consumed + count);
}

uint16_t Record(AT_PARSER_RESULT* r, uint16_t offset, uint16_t length) {
  // A record never takes more tokens than it has room for.
  if (r->working_param_count >= AT_PARSER_MAX_PARAMS) return AT_PARSER_RESULT_SYNTAX_ERROR;
  AT_PARSER_PARAM& p = r->params[r->working_param_count++];
  p.offset = offset;
  p.length = length;
  p.reserved[0] = 0;
  p.reserved[1] = 0;
  return AT_PARSER_RESULT_SUCCESS;
}

uint16_t RunDigits(AT_PARSER_RESULT* r, const Step& s) {
  const uint16_t start = r->current_index;
  uint16_t i = start;
  while (i < r->end_index && at_is_digit(r->text[i])) ++i;
  const uint16_t count = static_cast<uint16_t>(i - start);
  if (count < s.min || count > s.max) return AT_PARSER_RESULT_SYNTAX_ERROR;
  const uint16_t ret = Record(r, start, count);
  if (ret == AT_PARSER_RESULT_SUCCESS) Advance(r, count);
  return ret;
}

uint16_t RunString(AT_PARSER_RESULT* r, const Step& s) {
  const uint16_t start = r->current_index;
  const bool quoted = r->text[start] == '"';
  const uint16_t first = quoted ? static_cast<uint16_t>(start + 1) : start;
  uint16_t i = first;
  for (;;) {
    if (i >= r->end_index) return AT_PARSER_RESULT_INCOMPLETE;
    const uint8_t c = r->text[i];
    if (quoted && c == '"') break;
    // A line end ends a bare string; inside quotes it is a broken line.
    if (c == AT_CHAR_CR || c == AT_CHAR_LF) {
      if (quoted) return AT_PARSER_RESULT_SYNTAX_ERROR;
      break;
    }
    if (!quoted && c == ',') break;
    if (c >= 128) return AT_PARSER_RESULT_SYNTAX_ERROR;
    ++i;
  }
  const uint16_t length = static_cast<uint16_t>(i - first);
  if (length < s.min || length > s.max) return AT_PARSER_RESULT_SYNTAX_ERROR;
  const uint16_t ret = Record(r, first, length);
  if (ret == AT_PARSER_RESULT_SUCCESS) {
    Advance(r, static_cast<uint16_t>(i - start + (quoted ? 1 : 0)));
  }
  return ret;
}

uint16_t RunComma(AT_PARSER_RESULT* r) {
  if (r->text[r->current_index] != ',') return AT_PARSER_RESULT_SYNTAX_ERROR;
  Advance(r, 1);
  return AT_PARSER_RESULT_SUCCESS;
}

uint16_t RunList(AT_PARSER_RESULT* r) {
  const uint16_t start = r->current_index;
  if (r->text[start] != '(') return AT_PARSER_RESULT_NO_LIST;
  uint16_t i = static_cast<uint16_t>(start + 1);
  for (;;) {
    if (i >= r->end_index) return AT_PARSER_RESULT_INCOMPLETE;
    const uint8_t c = r->text[i];
    if (c == ')') break;
    if (c == AT_CHAR_CR || c == AT_CHAR_LF) return AT_PARSER_RESULT_SYNTAX_ERROR;
    ++i;
  }
  const uint16_t length = static_cast<uint16_t>(i - start + 1);
  const uint16_t ret = Record(r, start, length);
  if (ret == AT_PARSER_RESULT_SUCCESS) Advance(r, length);
  return ret;
}

uint16_t RunStep(AT_PARSER_RESULT* r, const Step& s) {
  // Every step needs at least one character to start with.
  if (r->current_index >= r->end_index) return AT_PARSER_RESULT_INCOMPLETE;
  switch (s.kind) {
    case StepKind::kDigits: return RunDigits(r, s);
    case StepKind::kString: return RunString(r, s);
    case StepKind::kComma: return RunComma(r);
    case StepKind::kList: return RunList(r);
    case StepKind::kParenTest:
      r->keyword_type = r->text[r->current_index] == '(' ? s.min : s.max;
      return AT_PARSER_RESULT_SPECIAL_KEYWORD;
  }
  return AT_PARSER_RESULT_SYNTAX_ERROR;
}

void SkipBlanks(AT_PARSER_RESULT* r) {
  while (r->current_index < r->end_index && at_is_blank(r->text[r->current_index])) Advance(r, 1);
}

uint16_t RunGrammar(AT_PARSER_RESULT* r) {
  uint8_t step = FirstStep(r->keyword_type);
  if (step == kNoGrammar) return AT_PARSER_RESULT_SUCCESS;
  // Successors only ever point forward, so this ends within the pool.
  for (uint8_t guard = 0; guard <= kStepCount; ++guard) {
    const Step& s = kSteps[step];
    SkipBlanks(r);
    const uint16_t ret = RunStep(r, s);
    if (ret == AT_PARSER_RESULT_SPECIAL_KEYWORD) return ret;
    const uint8_t next = ret == AT_PARSER_RESULT_SUCCESS ? s.on_success : s.on_failure;
    if (next == kDone) return AT_PARSER_RESULT_SUCCESS;
    if (next == kFail) return ret;
    step = next;
  }
  return AT_PARSER_RESULT_SYNTAX_ERROR;
}

}  // namespace

uint16_t BT_at_parser(const uint8_t* text, uint16_t start_index, uint16_t length,
                      uint16_t* end_index, AT_PARSER_RESULT* record) {
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "<- BT_at_parser()\n");
  uint16_t ret = AT_PARSER_RESULT_NO_KEYWORD;
  if (record == nullptr || (text == nullptr && length != 0)) {
    AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "-> BT_at_parser(). Retval 0x%04X\n", ret);
    return ret;
  }
  if (start_index > length) start_index = length;
  if (end_index != nullptr) *end_index = length;

  std::memset(record, 0, sizeof(*record));
  record->text = text;
  record->current_index = start_index;
  record->end_index = length;
  record->index_limit = length;
  record->reserved = 2;
  record->keyword_type = AT_KEYWORD_NONE;

  // Leading line ends and blanks belong to no response.
  AT_PRINT(BT_DEBUG_LEVEL_INFO, "Removing initial CRLF\n");
  bool blank_only = true;
  while (record->current_index < record->end_index) {
    const uint8_t c = text[record->current_index];
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "Input Char 0x%02X\n", c);
    if (c == AT_CHAR_CR || c == AT_CHAR_LF || at_is_blank(c)) {
      AT_PRINT(BT_DEBUG_LEVEL_INFO, "Ignoring \n");
      Advance(record, 1);
      continue;
    }
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "Breaking...\n");
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "Current Index-> %d Length Parsed-> %d Current Char-> %c",
             record->current_index, record->consumed, c);
    blank_only = false;
    break;
  }

  if (blank_only) {
    record->keyword_type = AT_KEYWORD_BLANK;
    ret = AT_PARSER_RESULT_SUCCESS;
  } else {
    ret = BT_at_find_at_keyword_type(record);
    if (ret != AT_PARSER_RESULT_SUCCESS) {
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "Returning from AT Parser, Retval = 0x%04X\n", ret);
    } else {
      ret = RunGrammar(record);
      // A response that runs to the very end of the text has not seen its
      // line end yet: its last token may still grow with the next block.
      if (ret == AT_PARSER_RESULT_SUCCESS && record->current_index >= record->index_limit) {
        ret = AT_PARSER_RESULT_INCOMPLETE;
      }
    }
  }

  record->param_count = record->working_param_count;
  record->parsed_length = record->consumed;
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "-> BT_at_parser(). Retval 0x%04X\n", ret);
  return ret;
}

bool BT_at_param_decimal(const AT_PARSER_RESULT* record, uint8_t param, uint32_t* value) {
  if (record == nullptr || value == nullptr || record->text == nullptr) return false;
  if (param >= record->param_count || param >= AT_PARSER_MAX_PARAMS) return false;
  const AT_PARSER_PARAM& p = record->params[param];
  if (p.length == 0 || uint32_t{p.offset} + p.length > record->index_limit) return false;
  uint64_t v = 0;
  for (uint16_t i = 0; i < p.length; ++i) {
    const uint8_t c = record->text[p.offset + i];
    if (!at_is_digit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}
