// Buffered driver of the AT parser and the parsers of the indicator answers
// (AT+CIND=? list with ranges, AT+CIND? values).
#include <cstring>
#include <initializer_list>

#include "private/protocols/at_parser/bt_at_internal.h"

namespace {

// Returned by a state handler that moved on to another state in this call.
constexpr uint32_t kContinue = 0x10000;

// Value of the context's skipping field while rejected text is to be handed to the caller. It is
// set when the parser finds no keyword or a syntax error and cleared once the line end is dealt
// with. Lines skipped for other reasons leave it unset, and SetAppStr then reports nothing.
constexpr uint8_t kSkipping = 255;

// Indicator-list parser states (kept in the context between blocks).
constexpr uint8_t kListFirstEntry = 0;  // expect "(" of the first entry
constexpr uint8_t kListAfterEntry = 1;  // expect "," or CR
constexpr uint8_t kListNextEntry = 2;   // expect "(" of the next entry, or CR
                                        // (a trailing comma some phones send)
constexpr uint8_t kListExpectLf = 3;    // CR seen, expect LF

// Takes 32-bit arguments so that a sum such as pos_ + parsed_length cannot wrap before it is
// clamped. The narrowing loses nothing as long as one argument fits in 16 bits.
uint16_t Min16(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a < b ? a : b); }

// The count is clamped before use, so an index below the result stays inside indicator_types.
uint8_t KnownIndicators(const AT_PARSER_CONTEXT* ctx) {
  return ctx->indicator_count < AT_PARSER_MAX_INDICATORS ? ctx->indicator_count
                                                         : AT_PARSER_MAX_INDICATORS;
}

bool IsIndicatorName(AT_KEYWORD_TYPE type) {
  // Relies on the order of the enum: a keyword added between CALLSETUP and CALLHELD would pass as
  // an indicator name, and Slot would then have no place for it.
  return type == AT_KEYWORD_CALL || (type >= AT_KEYWORD_CALLSETUP && type <= AT_KEYWORD_CALLHELD);
}

// Value/range slot of an indicator name (the second callsetup copy is
// filled alongside the first).
int Slot(uint32_t type) {
  switch (type) {
    case AT_KEYWORD_SERVICE: return AT_IND_SERVICE;
    case AT_KEYWORD_CALL: return AT_IND_CALL;
    case AT_KEYWORD_CALLSETUP:
    case AT_KEYWORD_CALL_SETUP: return AT_IND_CALLSETUP;
    case AT_KEYWORD_SIGNAL: return AT_IND_SIGNAL;
    case AT_KEYWORD_ROAM: return AT_IND_ROAM;
    case AT_KEYWORD_BATTCHG: return AT_IND_BATTCHG;
    case AT_KEYWORD_CALLHELD: return AT_IND_CALLHELD;
    // Also the way out for AT_KEYWORD_CIND_TEST, which ParseEntry stores in place of a name it
    // does not know.
    default: return -1;
  }
}

void PrintRange(int slot, uint8_t lower, uint8_t upper) {
  switch (slot) {
    case AT_IND_SERVICE:
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Found Service Indicator, Lower Range Value %d, Upper Range %d\n", lower,
               upper);
      break;
    case AT_IND_CALL:
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Found Call Indicator, Lower Range Value %d, Upper Range %d\n", lower,
               upper);
      break;
    case AT_IND_CALLSETUP:
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Found Call Setup Indicator, Lower Range Value %d, Upper Range %d\n",
               lower, upper);
      break;
    case AT_IND_SIGNAL:
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Found Signal Indicator, Lower Range Value %d, Upper Range %d\n", lower,
               upper);
      break;
    case AT_IND_ROAM:
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Found Roam Indicator, Lower Range Value %d, Upper Range %d\n", lower,
               upper);
      break;
    case AT_IND_BATTCHG:
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Found Battery Charge Indicator, Lower Range Value %d, Upper Range %d\n",
               lower, upper);
      break;
    // StoreEntry passes just the slots that Slot returns, so what is left for this branch is
    // AT_IND_CALLHELD.
    default:
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Found Call Held Indicator, Lower Range Value %d, Upper Range %d\n",
               lower, upper);
      break;
  }
}

void SkipBlanks(const uint8_t* text, uint16_t len, uint16_t* i) {
  while (*i < len && at_is_blank(text[*i])) ++*i;
}

// Accumulates one decimal digit, saturating at 255 (values and ranges are bytes).
uint32_t AddDigit(uint32_t acc, uint8_t c) {
  // Clamping at each digit keeps the accumulator small: "300" goes 3, 30, 255, and one more digit
  // gives at least 2550 and again 255, so a long run of digits cannot overflow.
  acc = acc * 10 + static_cast<uint32_t>(c - '0');
  return acc > 255 ? 255 : acc;
}

// --- Indicator-list parser (answer of AT+CIND=?) --------------------------

struct ListEntry {
  // A known indicator name, or AT_KEYWORD_CIND_TEST as the mark of an unknown one.
  AT_KEYWORD_TYPE type;
  uint8_t lower;
  uint8_t upper;
};

// kRanOut means that the text ended inside the entry; *i then still points at the opening "(", so
// the entry can be parsed again once more text is there.
enum class EntryResult { kOk, kRanOut, kFail };

// One entry ("name",(range)) from the "(" at *i. On kFail *i is the
// offending character.
EntryResult ParseEntry(const uint8_t* text, uint16_t len, uint16_t* i, ListEntry* entry) {
  // Works on a copy of the index, which is what leaves *i on the "(" when the text runs out.
  uint16_t j = static_cast<uint16_t>(*i + 1);  // behind "("
  SkipBlanks(text, len, &j);
  if (j >= len) return EntryResult::kRanOut;
  if (text[j] != '"') {
    *i = j;
    return EntryResult::kFail;
  }
  ++j;

  const uint16_t name_start = j;
  AT_KEYWORD_TYPE type = AT_KEYWORD_NONE;
  uint16_t after = j;
  const uint16_t scan = at_keyword_scan(text, j, len, len, &type, &after);
  // The name may continue in the next block, so it is not judged unknown yet.
  if (scan == AT_PARSER_RESULT_INCOMPLETE) return EntryResult::kRanOut;
  bool known = scan == AT_PARSER_RESULT_SUCCESS && IsIndicatorName(type);
  // For an unknown name the search for the closing quote starts over at the first letter of the
  // name.
  j = known ? after : name_start;
  // Anything but blanks between the name and its closing quote makes it unknown.
  while (j < len && text[j] != '"') {
    // A missing quote must not swallow the following lines. *i is left on the line end itself, so
    // the later skip can still find a CR there.
    if (text[j] == AT_CHAR_CR || text[j] == AT_CHAR_LF) {
      *i = j;
      return EntryResult::kFail;
    }
    if (!at_is_blank(text[j])) known = false;
    ++j;
  }
  if (j >= len) return EntryResult::kRanOut;
  ++j;  // closing quote

  // Requires the comma and then the "(" of the range, with blanks allowed before either.
  for (const uint8_t expected : {uint8_t{','}, uint8_t{'('}}) {
    SkipBlanks(text, len, &j);
    if (j >= len) return EntryResult::kRanOut;
    if (text[j] != expected) {
      *i = j;
      return EntryResult::kFail;
    }
    ++j;
  }

  // The range: first number, then "," or "-" and the last number (each
  // further separator starts the last number afresh).
  uint32_t first = 0;
  uint32_t last = 0;
  bool separated = false;
  for (;;) {
    SkipBlanks(text, len, &j);
    if (j >= len) return EntryResult::kRanOut;
    const uint8_t c = text[j];
    if (at_is_digit(c)) {
      if (separated) {
        last = AddDigit(last, c);
      } else {
        first = AddDigit(first, c);
      }
    } else if (c == ',' || c == '-') {
      // "(0-5)" gives 0 and 5, and a written-out list such as "(0,1,2,3)" gives 0 and 3, because
      // each separator discards the previous last number.
      separated = true;
      last = 0;
    } else if (c == ')') {
      ++j;
      break;
    } else {
      *i = j;
      return EntryResult::kFail;
    }
    ++j;
  }

  SkipBlanks(text, len, &j);
  if (j >= len) return EntryResult::kRanOut;
  if (text[j] != ')') {
    *i = j;
    return EntryResult::kFail;
  }
  *i = static_cast<uint16_t>(j + 1);
  // An unknown name still yields an entry. The answer to AT+CIND? carries bare values matched by
  // position, so dropping the entry would shift the indicators behind it.
  entry->type = known ? type : AT_KEYWORD_CIND_TEST;
  entry->lower = static_cast<uint8_t>(first);
  // A range of a single number, such as "(1)", has the same lower and upper bound.
  entry->upper = static_cast<uint8_t>(separated ? last : first);
  return EntryResult::kOk;
}

void StoreEntry(AT_PARSER_CONTEXT* ctx, const ListEntry& e) {
  const uint16_t position = ctx->indicator_index;
  // Only the first positions are kept; later entries are not recorded.
  if (position >= AT_PARSER_MAX_INDICATORS) return;
  ctx->indicator_types[position] = e.type;
  ctx->indicator_index = static_cast<uint16_t>(position + 1);
  const int slot = Slot(e.type);
  if (slot < 0) {
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] Found Unknown Indicator. Location %d\n", position);
    return;
  }
  // The upper bound comes first in this initialiser, the reverse of the order in ListEntry.
  ctx->indicator_ranges[slot] = AT_PARSER_IND_RANGE{e.upper, e.lower};
  if (slot == AT_IND_CALLSETUP) {
    ctx->indicator_ranges[AT_IND_CALLSETUP_COPY] = AT_PARSER_IND_RANGE{e.upper, e.lower};
  }
  PrintRange(slot, e.lower, e.upper);
}

// Parses text[start .. len) as (part of) an AT+CIND=? answer. *stop is where
// it ended (behind the LF on success, the offending character on a
// rejection); *restart is where to start again with more text.
uint16_t CindTestParse(AT_PARSER_CONTEXT* ctx, const uint8_t* text, uint16_t start, uint16_t len,
                       uint16_t* stop, uint16_t* restart) {
  uint16_t i = start;
  // Picks up where the previous block left the list, for example behind a comma.
  uint8_t state = ctx->list_state;
  auto reject = [&](uint16_t at) {
    ctx->list_state = kListFirstEntry;
    *stop = at;
    *restart = at;
    return AT_PARSER_RESULT_REJECTED;
  };
  // Guards the switch below against a stored state that is none of the four.
  if (state > kListExpectLf) return reject(i);

  for (;;) {
    SkipBlanks(text, len, &i);
    // The text ended between two tokens. What came so far has been stored and nothing must be read
    // again, unlike LIST_INCOMPLETE, where the cut entry has to be kept.
    if (i >= len) {
      ctx->list_state = state;
      *stop = i;
      *restart = i;
      return AT_PARSER_RESULT_LIST_PARTIAL_SUCCESS;
    }
    const uint8_t c = text[i];
    switch (state) {
      case kListAfterEntry:
        if (c == ',') {
          state = kListNextEntry;
        } else if (c == AT_CHAR_CR) {
          state = kListExpectLf;
        } else {
          return reject(i);
        }
        ++i;
        break;
      case kListExpectLf:
        if (c != AT_CHAR_LF) return reject(i);
        ++i;
        // The learnt count is replaced only when the complete line has arrived, so a list that
        // breaks off or is rejected does not change it.
        ctx->indicator_count =
            static_cast<uint8_t>(Min16(ctx->indicator_index, AT_PARSER_MAX_INDICATORS));
        AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] CIND Indicator Count = %d\n",
                 ctx->indicator_count);
        ctx->list_state = kListFirstEntry;
        *stop = i;
        *restart = i;
        return AT_PARSER_RESULT_SUCCESS;
      case kListNextEntry:
        // Some phones end the list with a comma before CR LF: the comma is
        // ignored. Only an entry or this line end may follow a comma.
        if (c == AT_CHAR_CR) {
          state = kListExpectLf;
          ++i;
          break;
        }
        // After a comma, whatever is not CR must open an entry, exactly as at the start of the
        // list.
        [[fallthrough]];
      default: {
        if (c != '(') return reject(i);
        const uint16_t entry_start = i;
        ListEntry entry{};
        const EntryResult r = ParseEntry(text, len, &i, &entry);
        // Nothing of the cut entry has been stored and the state is unchanged, so parsing it again
        // from its "(" does not count it twice.
        if (r == EntryResult::kRanOut) {
          ctx->list_state = state;
          *stop = len;
          *restart = entry_start;
          return AT_PARSER_RESULT_LIST_INCOMPLETE;
        }
        if (r == EntryResult::kFail) return reject(i);
        StoreEntry(ctx, entry);
        state = kListAfterEntry;
        break;
      }
    }
    ctx->list_state = state;
  }
}

// --- Indicator-value parser (answer of AT+CIND?) ---------------------------

void StoreValue(AT_PARSER_CONTEXT* ctx, uint16_t position, uint32_t value) {
  // Only positions of the learnt list carry a value; others are only counted.
  if (position >= KnownIndicators(ctx)) return;
  const uint32_t type = ctx->indicator_types[position];
  const int slot = Slot(type);
  if (slot >= 0) {
    // Runs after each digit, so for "12" the slot holds 1 and then 12.
    ctx->indicator_values[slot] = static_cast<uint8_t>(value);
    if (slot == AT_IND_CALLSETUP)
      ctx->indicator_values[AT_IND_CALLSETUP_COPY] = static_cast<uint8_t>(value);
  } else if (type == AT_KEYWORD_CIND_TEST) {
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] Unknown Indicator %ld at position %ld\n",
             static_cast<long>(value), static_cast<long>(position));
  } else {
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] Invalid Indicator %u", static_cast<unsigned>(type));
  }
}

// Parses text[start .. len) as (part of) an AT+CIND? answer. The position
// reached at the last comma stays in the context; *restart is behind that
// comma. On a rejection *stop is where the skip to the line end starts.
uint16_t CindReadParse(AT_PARSER_CONTEXT* ctx, const uint8_t* text, uint16_t start, uint16_t len,
                       uint16_t* stop, uint16_t* restart) {
  uint16_t position = ctx->indicator_index;
  // Position 0 means that no comma has been passed, so the slots start out as unknown. If the
  // first value is cut by a block end this runs again and loses nothing, because that value is
  // read again from its first digit.
  if (position == 0) std::memset(ctx->indicator_values, AT_PARSER_INDICATOR_UNKNOWN, AT_IND_SLOTS);
  uint16_t i = start;
  *restart = start;
  uint32_t value = 0;
  bool cr_seen = false;
  uint16_t cr_index = start;
  auto reject = [&](uint16_t at) {
    *stop = at;
    *restart = at;
    return AT_PARSER_RESULT_REJECTED;
  };

  while (i < len) {
    const uint8_t c = text[i];
    if (at_is_blank(c)) {
      ++i;
      continue;
    }
    if (cr_seen) {
      if (c != AT_CHAR_LF) return reject(i);
      ++i;
      // Commas plus the CR give the number of values: "1,0,3" and CR end at position 3, which must
      // equal the count learnt from AT+CIND=?. Otherwise values could belong to the wrong
      // indicators.
      if (position != ctx->indicator_count) {
        AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Mismatch in Number of Indicators!\n");
        AT_PRINT(BT_DEBUG_LEVEL_ERROR,
                 "[AT-Parser] indicator_index = %u, params->indicator_count = %u\n",
                 static_cast<unsigned>(position), static_cast<unsigned>(ctx->indicator_count));
        // The skip to the line end starts at this answer's own CR.
        return reject(cr_index);
      }
      const uint8_t* v = ctx->indicator_values;
      AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] CIND Read Indicator Array \n");
      AT_PRINT(BT_DEBUG_LEVEL_INFO,
               "[AT-Parser] Service %d, Call %d, Call Setup %d, Signal %d, Roam %d, Battchg %d, "
               "Callheld %d \n",
               v[AT_IND_SERVICE], v[AT_IND_CALL], v[AT_IND_CALLSETUP], v[AT_IND_SIGNAL],
               v[AT_IND_ROAM], v[AT_IND_BATTCHG], v[AT_IND_CALLHELD]);
      *stop = i;
      *restart = i;
      return AT_PARSER_RESULT_SUCCESS;
    }
    if (c == ',') {
      // Stops at the limit instead of wrapping to 0, where later values would overwrite the first
      // indicators.
      if (position < 0xFFFF) ++position;
      ++i;
      // An empty field, as in "1,,3", has no digit and so stores nothing for its position.
      value = 0;
      *restart = i;
      // Saved at the comma together with *restart, so a resumed parse knows which position the
      // next digits belong to.
      ctx->indicator_index = position;
      continue;
    }
    if (c == AT_CHAR_CR) {
      // This step stays local. If the text ends between CR and LF, the parse starts again behind
      // the last comma and meets the CR once more; a saved step would count the last value twice.
      if (position < 0xFFFF) ++position;
      cr_seen = true;
      cr_index = i;
      ++i;
      continue;
    }
    if (!at_is_digit(c)) return reject(i);
    value = AddDigit(value, c);
    // The value is stored as it grows, since neither the comma nor the CR branch stores it.
    StoreValue(ctx, position, value);
    ++i;
  }
  *stop = i;
  return AT_PARSER_RESULT_PARTIAL;
}

// --- The driver -------------------------------------------------------------

class Driver {
 public:
  // Keeps just what one call needs; whatever must survive until the next block lives in the
  // context. The output may point into the block, so the caller has to keep the block while it
  // reads the output.
  Driver(AT_PARSER_CONTEXT* ctx, const uint8_t* block, uint16_t len, AT_PARSER_OUTPUT* out)
      : ctx_(ctx), block_(block), len_(len), out_(out) {}

  uint16_t Run();

 private:
  // A state handler either returns a 16-bit result code for the caller, or sets the next state and
  // position and returns kContinue, whose value lies outside the 16-bit range and so cannot be
  // mistaken for a code.
  uint32_t StateBlock();
  uint32_t StateLocal();
  uint32_t StateSkipToCr();
  uint32_t StateExpectLf();
  uint32_t StateCindRead();
  uint32_t StateCindTest();
  uint32_t StateCindReadLocal();
  uint32_t StateCindTestLocal();
  uint16_t InvalidState();

  void SetState(uint8_t next);
  // Moves to the skip state; the search for CR starts at `from`.
  uint32_t Skip(uint16_t from) {
    SetState(AT_PARSER_STATE_SKIP_TO_CR);
    pos_ = from;
    return kContinue;
  }
  uint32_t Found(uint16_t parse_result);
  uint32_t HandOut();
  // Appends as much of the block as fits to the local buffer.
  void AppendToLocal();
  // False when the local buffer filled up before the block was used up.
  bool AllAppended() const { return pos_ + appended_ == len_; }
  // Block position of local-buffer index k (local holds the old fill, then
  // the bytes appended from the block at pos_).
  uint16_t BlockPos(uint16_t k) const {
    // With 10 old bytes, pos_ at 0 and k at 14, the result is block position 4. An index within
    // the old bytes maps to pos_, the earliest position this block can offer.
    return static_cast<uint16_t>(pos_ + (k > old_fill_ ? k - old_fill_ : 0));
  }
  void KeepLocalFrom(uint16_t from);
  // Leaves the local buffer: the parse goes on in `state` from the block's
  // byte that stood at index `k` of the local buffer.
  uint32_t BackToBlock(uint8_t state, uint16_t k) {
    // Clearing the length does not disturb BlockPos, which works from old_fill_.
    ctx_->local_len = 0;
    SetState(state);
    pos_ = BlockPos(k);
    return kContinue;
  }
  // An indicator list parsed whole in the local buffer, up to `stop`.
  uint32_t FoundInLocal(uint16_t parse_result, uint16_t fill, uint16_t stop, AT_KEYWORD_TYPE type) {
    // The block position must be set before Found runs, because HandOut looks from there for data
    // still pending. BackToBlock's kContinue is dropped on purpose: Found decides what to return.
    FillIndicatorResult(ctx_->local_buf, fill, 0, stop, type);
    BackToBlock(AT_PARSER_STATE_BLOCK, stop);
    return Found(parse_result);
  }
  uint32_t FailLocal(uint16_t search_from);
  void FillIndicatorResult(const uint8_t* text, uint16_t text_len, uint16_t start, uint16_t stop,
                           AT_KEYWORD_TYPE type);
  void SetAppStr(const uint8_t* text, uint16_t from, uint16_t to, bool local);
  uint16_t ResumeAt(uint16_t index, uint16_t code) {
    // The next call goes on from here, and text skipped from then on is reported from the same
    // position.
    ctx_->resume_index = index;
    ctx_->start_index = index;
    return code;
  }
  // For results after which the caller brings a new block, which is read from its first byte.
  uint16_t ResumeNewBlock(uint16_t code) { return ResumeAt(0, code); }

  AT_PARSER_CONTEXT* ctx_;
  const uint8_t* block_;
  uint16_t len_;
  AT_PARSER_OUTPUT* out_;
  // Next unread byte of the block. AppendToLocal does not advance it; the position behind the
  // copied bytes is pos_ + appended_.
  uint16_t pos_ = 0;
  // Set by AppendToLocal together with appended_, and meaningful only in the local-buffer states
  // of the current call.
  uint16_t old_fill_ = 0;
  uint16_t appended_ = 0;
};

void Driver::SetState(uint8_t next) {
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Parser State Change: %ld to %d\n",
           static_cast<long>(ctx_->state), next);
  ctx_->state = next;
}

void Driver::SetAppStr(const uint8_t* text, uint16_t from, uint16_t to, bool local) {
  if (ctx_->skipping != kSkipping) return;
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Inside at_set_app_at_str \n");
  if (local) {
    AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] invalid_kw_buf set to local_buf\n");
  } else {
    AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] invalid_kw_buf set to input_buf\n");
  }
  // A start index behind the end yields an empty piece instead of a length that wraps around.
  if (to < from) to = from;
  // Points into the block or the local buffer without copying, so the text has to be read before
  // the next call, which may overwrite the local buffer.
  out_->invalid_kw_buf = text + from;
  out_->invalid_kw_len = static_cast<uint16_t>(to - from);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] total_len : %d \n", out_->invalid_kw_len);
}

void Driver::AppendToLocal() {
  old_fill_ = ctx_->local_len;
  // Cannot wrap, because Run refuses a context whose local_len exceeds the buffer size.
  const uint16_t room = static_cast<uint16_t>(AT_PARSER_LOCAL_BUFFER_SIZE - old_fill_);
  appended_ = Min16(room, static_cast<uint32_t>(len_ - pos_));
  if (appended_ != 0) std::memcpy(ctx_->local_buf + old_fill_, block_ + pos_, appended_);
  ctx_->local_len = static_cast<uint16_t>(old_fill_ + appended_);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Length of Data copied to Local Buffer %ld\n",
           static_cast<long>(appended_));
}

void Driver::KeepLocalFrom(uint16_t from) {
  if (from > ctx_->local_len) from = ctx_->local_len;
  const uint16_t keep = static_cast<uint16_t>(ctx_->local_len - from);
  // memmove, since the kept tail may overlap its new place at the front.
  if (from != 0 && keep != 0) std::memmove(ctx_->local_buf, ctx_->local_buf + from, keep);
  ctx_->local_len = keep;
}

void Driver::FillIndicatorResult(const uint8_t* text, uint16_t text_len, uint16_t start,
                                 uint16_t stop, AT_KEYWORD_TYPE type) {
  AT_PARSER_RESULT& r = out_->result;
  std::memset(&r, 0, sizeof(r));
  r.text = text;
  // Measures the part parsed in this buffer. For an answer spread over several blocks that is the
  // last stretch, without the keyword or earlier entries.
  r.parsed_length = static_cast<uint16_t>(stop - start);
  r.current_index = stop;
  r.end_index = text_len;
  r.consumed = r.parsed_length;
  r.index_limit = text_len;
  r.reserved = 2;
  r.keyword_type = type;
  out_->input_buf = text;
  out_->input_len = text_len;
}

uint32_t Driver::Found(uint16_t parse_result) {
  // Runs when a keyword is found and again when its answer is complete, so an indicator answer
  // starts at position 0 whatever a rejected earlier one left behind.
  ctx_->indicator_index = 0;
  const AT_KEYWORD_TYPE type = out_->result.keyword_type;
  // parse_result separates two calls with the same keyword type: the bare keyword arrives as
  // SPECIAL_KEYWORD and leads on to its list, the finished list arrives as SUCCESS and goes to
  // HandOut.
  if (parse_result == AT_PARSER_RESULT_SPECIAL_KEYWORD && type == AT_KEYWORD_CIND_TEST) {
    // The list follows; the answer is handed out once it has been parsed.
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] Received Special Keyword CIND Test\n");
    out_->special_kw = AT_KEYWORD_CIND_TEST;
    ctx_->list_state = kListFirstEntry;
    SetState(AT_PARSER_STATE_CIND_TEST);
    return kContinue;
  }
  if (parse_result == AT_PARSER_RESULT_SPECIAL_KEYWORD && type == AT_KEYWORD_CIND_READ) {
    AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] Received Special Keyword CIND Read\n");
    out_->special_kw = AT_KEYWORD_CIND_READ;
    SetState(AT_PARSER_STATE_CIND_READ);
    return kContinue;
  }
  return HandOut();
}

uint32_t Driver::HandOut() {
  if (pos_ < len_) {
    AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Pending Data in input Buffer\n");
    // Spaces and up to two line-end characters behind a response are passed over. A rest of " CR
    // LF RING" resumes at the R, while a third CR or LF stops the loop and is left for the next
    // call.
    int line_ends = 0;
    while (pos_ < len_) {
      const uint8_t c = block_[pos_];
      if ((c == AT_CHAR_CR || c == AT_CHAR_LF) && line_ends < 2) {
        ++line_ends;
      } else if (c != ' ') {
        break;
      }
      ++pos_;
    }
    if (pos_ < len_) return ResumeAt(pos_, AT_PARSER_RESULT_MORE_DATA);
    // Just spaces and line ends were left, so the caller is told that the block is done and need
    // not call again for them.
    return ResumeNewBlock(AT_PARSER_RESULT_BLOCK_DONE);
  }
  if (out_->result.keyword_type == AT_KEYWORD_BLANK) {
    // A blank fragment is handed out as skipped text.
    const uint16_t from = ctx_->start_index < len_ ? ctx_->start_index : len_;
    out_->invalid_kw_buf = block_ + from;
    out_->invalid_kw_len = static_cast<uint16_t>(len_ - from);
    return ResumeNewBlock(AT_PARSER_RESULT_BLOCK_DONE);
  }
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Input Buffer Parsed Completely\n");
  return ResumeAt(len_, AT_PARSER_RESULT_SUCCESS);
}

uint32_t Driver::StateBlock() {
  // Remembered as the start of the text that SetAppStr reports if this response turns out to be
  // invalid.
  ctx_->start_index = pos_;
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
           "[AT-Parser] Calling AT Parser using Input Buffer.Start Index %d, input_buf_len = %d\n",
           pos_, len_);
  uint16_t end = 0;
  const uint16_t r = BT_at_parser(block_, pos_, len_, &end, &out_->result);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] At Parser returned 0x%04X\n", r);
  out_->input_buf = block_;
  out_->input_len = len_;
  const uint16_t start = pos_;
  // Clamped to the block, so a parsed length beyond its end cannot push pos_ past it.
  const uint16_t after = Min16(uint32_t{pos_} + out_->result.parsed_length, len_);
  switch (r) {
    case AT_PARSER_RESULT_SUCCESS:
    case AT_PARSER_RESULT_SPECIAL_KEYWORD: pos_ = after; return Found(r);
    case AT_PARSER_RESULT_NO_KEYWORD:
    case AT_PARSER_RESULT_SYNTAX_ERROR:
      ctx_->skipping = kSkipping;
      // Steps back one character, because the last one consumed may be the very CR that the skip
      // looks for; without this the following line would be lost as well.
      return Skip(after > start ? static_cast<uint16_t>(after - 1) : start);
    case AT_PARSER_RESULT_INCOMPLETE: {
      AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
               "[AT-Parser] Received String Incomplete. Copying to Local Buffer\n");
      const uint16_t rest = static_cast<uint16_t>(len_ - start);
      // Strictly less, so that at least one byte of the next block can be added to the kept text.
      if (rest < AT_PARSER_LOCAL_BUFFER_SIZE) {
        std::memcpy(ctx_->local_buf, block_ + start, rest);
        ctx_->local_len = rest;
        AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Consumed Reset\n");
        SetState(AT_PARSER_STATE_LOCAL);
        return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
      }
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Local Buffer too small!\n");
      // Skipping is not set to kSkipping on this path, so an overlong response is dropped without
      // being reported as invalid text.
      return Skip(after > start ? static_cast<uint16_t>(after - 1) : start);
    }
    default:
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Unknown Return 0x%04X received from AT Parser\n",
               r);
      return Skip(after > start ? static_cast<uint16_t>(after - 1) : start);
  }
}

uint32_t Driver::StateLocal() {
  // Joins the kept beginning with the new block so that the parser sees one continuous response.
  AppendToLocal();
  uint16_t end = 0;
  const uint16_t r = BT_at_parser(ctx_->local_buf, 0, ctx_->local_len, &end, &out_->result);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
           "[AT-Parser] Parsing from Local Buffer returned 0x%04X, Length parsed %d\n", r,
           out_->result.parsed_length);
  out_->input_buf = ctx_->local_buf;
  out_->input_len = ctx_->local_len;
  const uint16_t parsed = out_->result.parsed_length;
  switch (r) {
    case AT_PARSER_RESULT_SUCCESS:
    case AT_PARSER_RESULT_SPECIAL_KEYWORD:
      // If CR LF O was kept and the block brings K CR LF, the parser consumes 6 bytes, 3 of them
      // old, and the block goes on at position 3.
      pos_ = BlockPos(parsed);
      ctx_->local_len = 0;  // the bytes stay readable until the next call
      SetState(AT_PARSER_STATE_BLOCK);
      return Found(r);
    case AT_PARSER_RESULT_INCOMPLETE:
      AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
               "[AT-Parser] Received String Incomplete while parsingfrom Local Buffer\n");
      // The text is still too short but fits in the buffer: it stays there and the next block is
      // appended to it.
      if (AllAppended()) return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Local Buffer Size too small!\n");
      // Nothing of this response has a line end yet: skip on in the block.
      ctx_->local_len = 0;
      return Skip(static_cast<uint16_t>(pos_ + appended_));
    case AT_PARSER_RESULT_NO_KEYWORD:
    case AT_PARSER_RESULT_SYNTAX_ERROR:
      ctx_->skipping = kSkipping;
      // Steps back for the same reason as in StateBlock: the last parsed character may be the CR.
      return FailLocal(parsed > 0 ? static_cast<uint16_t>(parsed - 1) : 0);
    default:
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Unknown Return 0x%04X received from AT Parser\n",
               r);
      return FailLocal(parsed > 0 ? static_cast<uint16_t>(parsed - 1) : 0);
  }
}

// A response that began in the local buffer is skipped: its line end is
// looked for in the local buffer first (which also holds the block's bytes
// appended in this call), then in the rest of the block.
uint32_t Driver::FailLocal(uint16_t search_from) {
  const uint8_t* local = ctx_->local_buf;
  const uint16_t fill = ctx_->local_len;
  SetState(AT_PARSER_STATE_SKIP_TO_CR);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Searching for CR from position %ld\n",
           static_cast<long>(search_from));
  uint16_t cr = search_from;
  while (cr < fill && local[cr] != AT_CHAR_CR) ++cr;

  if (cr >= fill) {
    // No line end in the local buffer: hand out what it holds.
    SetAppStr(local, 0, fill, true);
    ctx_->local_len = 0;
    const uint16_t next = static_cast<uint16_t>(pos_ + appended_);
    // The state remains SKIP_TO_CR, so the next block carries on with the search.
    if (AllAppended()) return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
    // The output has room for one piece of skipped text. The local piece must be handed out first,
    // and the caller comes back for the rest; without text to report, the search goes on in this
    // same call.
    if (ctx_->skipping == kSkipping) return ResumeAt(next, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
    pos_ = next;
    return kContinue;
  }

  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Received CR at index %ld\n", static_cast<long>(cr));
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] LF to be the first character in next response\n");
  // Set before the character behind the CR is known. If that character has not arrived yet, this
  // is the state in which the next block starts.
  SetState(AT_PARSER_STATE_EXPECT_LF);
  uint8_t after_cr = 0;
  uint16_t resume = 0;  // block position behind the character after CR
  // The character behind the CR may be in the local buffer, be the first block byte that did not
  // fit, or be still to come.
  if (cr + 1 < fill) {
    after_cr = local[cr + 1];
    SetAppStr(local, 0, static_cast<uint16_t>(cr + 2), true);
    resume = BlockPos(static_cast<uint16_t>(cr + 2));
  } else if (!AllAppended()) {
    after_cr = block_[pos_ + appended_];
    // Ends at the CR, since the next character lies in the block and cannot be part of one
    // continuous piece with the local text.
    SetAppStr(local, 0, static_cast<uint16_t>(cr + 1), true);
    resume = static_cast<uint16_t>(pos_ + appended_ + 1);
  } else {
    SetAppStr(local, 0, static_cast<uint16_t>(cr + 1), true);
    ctx_->skipping = 0;
    ctx_->local_len = 0;
    AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Waiting for LF \n");
    return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
  }
  ctx_->skipping = 0;
  ctx_->local_len = 0;
  // CR LF ends the bad line and normal parsing resumes. A CR with something else behind it does
  // not count as a line end.
  if (after_cr == AT_CHAR_LF) {
    SetState(AT_PARSER_STATE_BLOCK);
  } else {
    SetState(AT_PARSER_STATE_SKIP_TO_CR);
    // The search goes on from that character (when it lies in the block).
    if (resume > pos_) --resume;
  }
  if (resume >= len_) return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
  return ResumeAt(resume, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
}

uint32_t Driver::StateSkipToCr() {
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Searching for CR from position %ld\n",
           static_cast<long>(pos_));
  uint16_t cr = pos_;
  while (cr < len_ && block_[cr] != AT_CHAR_CR) ++cr;
  if (cr >= len_) {
    // The whole rest of the block belongs to the bad line. The start index is then reset to 0, so
    // the next block's share is reported from its first byte.
    SetAppStr(block_, ctx_->start_index, len_, false);
    return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
  }
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Received CR at index %ld\n", static_cast<long>(cr));
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] LF to be the first character in next response\n");
  SetState(AT_PARSER_STATE_EXPECT_LF);
  pos_ = static_cast<uint16_t>(cr + 1);
  if (pos_ >= len_) {
    SetAppStr(block_, ctx_->start_index, pos_, false);
    // The text is handed out already, so the LF that opens the next block must not be reported as
    // a piece of its own.
    ctx_->skipping = 0;
    AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Waiting for LF \n");
    return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
  }
  return kContinue;
}

uint32_t Driver::StateExpectLf() {
  if (pos_ >= len_) return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
  const uint8_t c = block_[pos_++];
  // The piece runs from the start of the bad response up to and including the character behind the
  // CR.
  SetAppStr(block_, ctx_->start_index, pos_, false);
  ctx_->skipping = 0;
  if (c == AT_CHAR_LF) {
    SetState(AT_PARSER_STATE_BLOCK);
    if (pos_ >= len_) return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
    // Good text follows the skipped line in the same block, so the caller is asked to come back
    // for it.
    return ResumeAt(pos_, AT_PARSER_RESULT_SKIPPED_MORE_DATA);
  }
  SetState(AT_PARSER_STATE_SKIP_TO_CR);
  if (pos_ >= len_) return ResumeNewBlock(AT_PARSER_RESULT_REJECTED);
  // The search for the next CR starts at that character itself.
  return ResumeAt(static_cast<uint16_t>(pos_ - 1), AT_PARSER_RESULT_SKIPPED_MORE_DATA);
}

uint32_t Driver::StateCindRead() {
  // Set again on each entry, because BT_at_parse_input clears it at the start of a call and an
  // answer can span several.
  out_->special_kw = AT_KEYWORD_CIND_READ;
  ctx_->start_index = pos_;
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
           "[AT-Parser] Calling CIND Read Parser. Starting Index %d, input_buf_len = %d\n", pos_,
           len_);
  uint16_t stop = pos_;
  uint16_t restart = pos_;
  const uint16_t r = CindReadParse(ctx_, block_, pos_, len_, &stop, &restart);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] CIND Read Parser returned 0x%04X\n", r);
  if (r == AT_PARSER_RESULT_SUCCESS) {
    SetState(AT_PARSER_STATE_BLOCK);
    FillIndicatorResult(block_, len_, pos_, stop, AT_KEYWORD_CIND_READ);
    pos_ = stop;
    return Found(r);
  }
  if (r == AT_PARSER_RESULT_PARTIAL) {
    // The block ended right behind a comma: the position is in the context, no digits need
    // keeping, and the state stays as it is.
    if (restart >= len_) return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
    const uint16_t rest = static_cast<uint16_t>(len_ - restart);
    if (rest < AT_PARSER_LOCAL_BUFFER_SIZE) {
      // Keeps the unfinished value from its first digit. If "12" is cut after the 1, the value
      // must be built again from both digits.
      std::memcpy(ctx_->local_buf, block_ + restart, rest);
      ctx_->local_len = rest;
      SetState(AT_PARSER_STATE_CIND_READ_LOCAL);
      return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
    }
    AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Local Buffer Full! Cannot Copy\n");
    return Skip(restart);
  }
  AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Received Unknown return 0x%04X from CIND Read Parser",
           r);
  return Skip(stop);
}

uint32_t Driver::StateCindTest() {
  out_->special_kw = AT_KEYWORD_CIND_TEST;
  ctx_->start_index = pos_;
  AT_PRINT(
      BT_DEBUG_LEVEL_VERBOSE,
      "[AT-Parser] Calling CIND Test Parser using Input Buffer.Start Index %d, Data Length %d\n",
      pos_, len_);
  uint16_t stop = pos_;
  uint16_t restart = pos_;
  const uint16_t r = CindTestParse(ctx_, block_, pos_, len_, &stop, &restart);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] CIND Test Parser returned 0x%04X\n", r);
  switch (r) {
    case AT_PARSER_RESULT_SUCCESS:
      SetState(AT_PARSER_STATE_BLOCK);
      FillIndicatorResult(block_, len_, pos_, stop, AT_KEYWORD_CIND_TEST);
      pos_ = stop;
      return Found(r);
    // The block ended between entries. The list state and the stored entries are in the context,
    // so the next block is read directly.
    case AT_PARSER_RESULT_LIST_PARTIAL_SUCCESS:
      AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
               "[AT-Parser] Received Partial Success on CIND Test Parsing \n");
      return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
    case AT_PARSER_RESULT_LIST_INCOMPLETE: {
      const uint16_t rest = static_cast<uint16_t>(len_ - restart);
      if (rest <= AT_PARSER_LOCAL_BUFFER_SIZE) {
        // Keeps the cut entry from its "(", to be completed by the next block.
        std::memcpy(ctx_->local_buf, block_ + restart, rest);
        ctx_->local_len = rest;
        SetState(AT_PARSER_STATE_CIND_TEST_LOCAL);
        return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
      }
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Local Buffer Full! Cannot Copy\n");
      // The rest of the list is about to be skipped, so the next list has to begin with a first
      // entry.
      ctx_->list_state = kListFirstEntry;
      return Skip(restart);
    }
    default:
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Received return 0x%04X from CIND Test Parser", r);
      return Skip(stop);
  }
}

uint32_t Driver::StateCindReadLocal() {
  out_->special_kw = AT_KEYWORD_CIND_READ;
  AppendToLocal();
  uint16_t stop = 0;
  uint16_t restart = 0;
  const uint16_t fill = ctx_->local_len;
  const uint16_t r = CindReadParse(ctx_, ctx_->local_buf, 0, fill, &stop, &restart);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] CIND Read Parser returned 0x%04X\n", r);
  if (r == AT_PARSER_RESULT_SUCCESS) {
    return FoundInLocal(r, fill, stop, AT_KEYWORD_CIND_READ);
  }
  if (r == AT_PARSER_RESULT_PARTIAL) {
    // The second condition leaves room for more text; finished values in front of restart are then
    // dropped.
    if (AllAppended() && fill - restart < AT_PARSER_LOCAL_BUFFER_SIZE) {
      AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
               "[AT-Parser] Received Partial Response. Parsing from Local Buffer \n");
      KeepLocalFrom(restart);
      return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
    }
    // The buffer is full, but the unfinished value lies entirely in the block. indicator_index
    // already accounts for the values before it, so StateCindRead goes on at the right position.
    if (!AllAppended() && restart >= old_fill_) {
      // The value being read began in this block: go on from the block.
      return BackToBlock(AT_PARSER_STATE_CIND_READ, restart);
    }
    AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Local Buffer Full! \n");
    // The unfinished value started in the old bytes and the buffer has no room to complete it, so
    // the answer is given up.
    return FailLocal(restart);
  }
  AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Received Unknown return 0x%04X from CIND Read Parser",
           r);
  return FailLocal(stop);
}

uint32_t Driver::StateCindTestLocal() {
  out_->special_kw = AT_KEYWORD_CIND_TEST;
  AppendToLocal();
  uint16_t stop = 0;
  uint16_t restart = 0;
  const uint16_t fill = ctx_->local_len;
  const uint16_t r = CindTestParse(ctx_, ctx_->local_buf, 0, fill, &stop, &restart);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Parsing from Local Buffer Returned 0x%04X\n", r);
  switch (r) {
    case AT_PARSER_RESULT_SUCCESS:
      AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Parsed length %ld\n", static_cast<long>(stop));
      return FoundInLocal(r, fill, stop, AT_KEYWORD_CIND_TEST);
    case AT_PARSER_RESULT_LIST_PARTIAL_SUCCESS:
      AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
               "[AT-Parser] Received Partial Success. Parsing from Local Buffer.\n");
      ctx_->local_len = 0;
      SetState(AT_PARSER_STATE_CIND_TEST);
      if (AllAppended()) return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
      // Here stop equals the fill, so this is the first block byte that did not fit in the buffer.
      pos_ = BlockPos(stop);
      return kContinue;
    case AT_PARSER_RESULT_LIST_INCOMPLETE:
      AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
               "[AT-Parser] Received String Incomplete while Parsing from Local Buffer\n");
      if (AllAppended()) {
        if (restart < old_fill_) {
          AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
                   "[AT-Parser] Initial Data in Local Buffer not parsed.\n");
        } else {
          AT_PRINT(BT_DEBUG_LEVEL_VERBOSE,
                   "[AT-Parser] Input Buffer Consumed fully but Received String Incomplete.\n");
        }
        // Entries already stored are discarded from the buffer and the cut one moves to its front,
        // which makes the most room for the next block.
        KeepLocalFrom(restart);
        return ResumeNewBlock(AT_PARSER_RESULT_PARTIAL);
      }
      if (restart >= old_fill_) {
        // The entry being read began in this block: go on from the block.
        return BackToBlock(AT_PARSER_STATE_CIND_TEST, restart);
      }
      AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Cannot Copy Complete Data to Local Buffer\n");
      // The parser returned LIST_INCOMPLETE and kept its state; since this list is given up, it is
      // reset here.
      ctx_->list_state = kListFirstEntry;
      return FailLocal(restart);
    default:
      AT_PRINT(BT_DEBUG_LEVEL_ERROR,
               "[AT-Parser] Received Unknown return 0x%04X from CIND Test Parser", r);
      return FailLocal(stop);
  }
}

uint16_t Driver::InvalidState() {
  AT_PRINT(BT_DEBUG_LEVEL_ERROR, "[AT-Parser] Invalid State %d\n", ctx_->state);
  // Clears the parse in progress but leaves the learnt indicator types, ranges, values and count
  // in place.
  ctx_->state = AT_PARSER_STATE_BLOCK;
  ctx_->local_len = 0;
  ctx_->skipping = 0;
  ctx_->list_state = kListFirstEntry;
  ctx_->indicator_index = 0;
  return ResumeNewBlock(AT_PARSER_RESULT_INVALID_STATE);
}

uint16_t Driver::Run() {
  AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] Local Buffer Length = %d\n", ctx_->local_len);
  AT_PRINT(BT_DEBUG_LEVEL_INFO, "[AT-Parser] Input Buffer Length : %d\n", len_);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Current Parser State %d\n", ctx_->state);
  AT_PRINT(BT_DEBUG_LEVEL_VERBOSE, "[AT-Parser] Current Index for Input Buffer %d\n",
           ctx_->resume_index);
  // Checked first, because the copies into the local buffer compute the free room from this
  // length.
  if (ctx_->local_len > AT_PARSER_LOCAL_BUFFER_SIZE) return InvalidState();
  // A resume index belongs to the block of the previous call; never beyond this one.
  pos_ = ctx_->resume_index <= len_ ? ctx_->resume_index : len_;
  ctx_->text_length = len_;

  // Every pass either returns or moves to another state with progress;
  // the bound only guards against a context changed behind the driver's back.
  for (int pass = 0; pass < 64; ++pass) {
    uint32_t ret;
    switch (ctx_->state) {
      case AT_PARSER_STATE_BLOCK: ret = StateBlock(); break;
      case AT_PARSER_STATE_LOCAL: ret = StateLocal(); break;
      case AT_PARSER_STATE_SKIP_TO_CR: ret = StateSkipToCr(); break;
      case AT_PARSER_STATE_CIND_READ: ret = StateCindRead(); break;
      case AT_PARSER_STATE_CIND_TEST: ret = StateCindTest(); break;
      case AT_PARSER_STATE_CIND_READ_LOCAL: ret = StateCindReadLocal(); break;
      case AT_PARSER_STATE_CIND_TEST_LOCAL: ret = StateCindTestLocal(); break;
      case AT_PARSER_STATE_EXPECT_LF: ret = StateExpectLf(); break;
      default: return InvalidState();
    }
    if (ret != kContinue) return static_cast<uint16_t>(ret);
  }
  // Reached when 64 passes have brought no result.
  return InvalidState();
}

}  // namespace

void BT_at_parser_context_reset(AT_PARSER_CONTEXT* context) {
  if (context == nullptr) return;
  std::memset(context, 0, sizeof(*context));
  // Must follow the clearing above. All ones marks a range that has not been learnt, which a zero
  // could not, since 0 to 0 is a possible range.
  std::memset(context->indicator_ranges, 0xFF, sizeof(context->indicator_ranges));
}

uint16_t BT_at_parse_input(AT_PARSER_CONTEXT* context, const uint8_t* block, uint16_t block_length,
                           AT_PARSER_OUTPUT* output) {
  static const uint8_t kEmpty[1] = {0};
  if (context == nullptr || output == nullptr || (block == nullptr && block_length != 0)) {
    return AT_PARSER_RESULT_NO_LIST;  // the stack's generic failure
  }
  // Gives an empty call a valid pointer, so the handlers can do pointer arithmetic on the block
  // without a null check.
  if (block == nullptr) block = kEmpty;
  // Cleared for each call, so the caller does not mistake the skipped text or keyword of an
  // earlier call for a new one.
  output->special_kw = 0;
  output->invalid_kw_buf = nullptr;
  output->invalid_kw_len = 0;
  Driver driver(context, block, block_length, output);
  return driver.Run();
}

AT_KEYWORD_TYPE BT_at_indicator_type(const AT_PARSER_CONTEXT* context, uint32_t position) {
  // Positions count from 1, like the indicator index of a +CIEV report; 0 and positions behind the
  // learnt list give AT_KEYWORD_NONE.
  if (context == nullptr || position == 0 || position > KnownIndicators(context)) {
    return AT_KEYWORD_NONE;
  }
  const uint32_t type = context->indicator_types[position - 1];
  // The range check precedes the cast to the enum. An indicator whose name was not recognised
  // comes back as AT_KEYWORD_CIND_TEST, not as AT_KEYWORD_NONE.
  return type <= 0xFF ? static_cast<AT_KEYWORD_TYPE>(type) : AT_KEYWORD_NONE;
}
