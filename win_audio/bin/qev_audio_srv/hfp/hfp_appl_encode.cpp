/*
 * Turns an indicator byte and its raw data into the matching HfpApplExtract object. A table built
 * at compile time gives each indicator a shape, the shape decides which data pointer and length
 * are acceptable, and BuildObject then creates the object. Keyword indicators take a longer path:
 * the parser's tokens are first written into a zeroed record with fixed offsets, and the object is
 * built from that record. The offsets in ExtractBlock and the classes in the keyword table
 * therefore have to change together. The two appl_extract functions at the end offer the record
 * and number extraction to other callers.
 */
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_encode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/debug_trace.h"
#include "common/qev_sdk_wire.h"
#include "private/protocols/hfp_unit/bt_hfp_unit.h"

// The trace texts below are fixed texts: keep them as they are, typos
// included.

namespace {

constexpr const char* kFn = "HfpApplEncodeMessage";

// --- The extractor ---------------------------------------------------------

// One parse record with the response text its tokens point into.
class Tokens {
 public:
  // Neither the record nor the text is copied, so both must outlive this object. A null text
  // counts as length 0, which makes every token empty.
  Tokens(const AT_PARSER_RESULT* result, const char* text, size_t text_length)
      : result_(result), text_(text), text_length_(text != nullptr ? text_length : 0) {}

  uint8_t Count() const { return result_->param_count; }

  // The token's characters that lie inside the response text; empty for a
  // token beyond the count.
  std::string_view Token(uint8_t n) const {
    // The count comes from the parse record, so it is also held against the size of the params
    // array.
    if (n >= Count() || n >= AT_PARSER_MAX_PARAMS) return {};
    const AT_PARSER_PARAM& p = result_->params[n];
    // This also keeps the subtraction below from wrapping around.
    if (p.offset >= text_length_) return {};
    // A token that runs past the end is cut: with 10 characters of text, offset 8 and length 5
    // give 2 characters.
    return {text_ + p.offset, std::min<size_t>(p.length, text_length_ - p.offset)};
  }

 private:
  const AT_PARSER_RESULT* result_;
  const char* text_;
  size_t text_length_;
};

// Writes into one block of the extraction record.
class BlockWriter {
 public:
  // Fields without a token are simply not written, so the block must be zeroed beforehand.
  BlockWriter(const Tokens& tokens, uint8_t* block) : tokens_(tokens), block_(block) {}

  // Token n's characters at `offset`, at most `size` of them; a shorter token
  // leaves the zero byte behind it that the zeroed record already holds.
  void Text(size_t offset, size_t size, uint8_t n) {
    const std::string_view token = tokens_.Token(n);
    // A token as long as the field or longer fills it completely, and then no zero byte follows
    // inside the field.
    const size_t count = std::min(token.size(), size);
    // An empty token may carry a null data pointer, which must not be passed to memcpy.
    if (count != 0) std::memcpy(block_ + offset, token.data(), count);
  }
  // The low 8 bits of token n's value; a token beyond the count leaves 0.
  void Number(size_t offset, uint8_t n) {
    if (n >= tokens_.Count()) return;
    // The value wraps here: 300 is stored as 44 and -1 as 255.
    block_[offset] = static_cast<uint8_t>(Value(n));
  }
  // Token n's value, 255 when it is above 255 taken as unsigned.
  void Byte(size_t offset, uint8_t n) {
    if (n >= tokens_.Count()) return;
    // Read as unsigned, a negative value is very large, so -1 ends up as 255 just as 300 does.
    const uint32_t value = static_cast<uint32_t>(Value(n));
    block_[offset] = value > 255 ? 255 : static_cast<uint8_t>(value);
  }
  void Set(size_t offset, uint8_t value) { block_[offset] = value; }

 private:
  int32_t Value(uint8_t n) const {
    const std::string_view token = tokens_.Token(n);
    // An empty token gives 0, so a token that is counted but has no characters in the text is
    // stored as 0.
    return appl_extract_number(token.data(), static_cast<uint16_t>(token.size()));
  }

  // Held by reference, so the Tokens object must live as long as the writer.
  const Tokens& tokens_;
  uint8_t* block_;
};

// Writes the fields of one keyword at fixed offsets in the block. The number of tokens decides
// which optional fields are filled, and several of these tests ask for an exact count, so one
// token more or less leaves the field empty.
void ExtractBlock(AT_KEYWORD_TYPE type, const Tokens& tokens, uint8_t* block) {
  BlockWriter w(tokens, block);
  const uint8_t count = tokens.Count();
  switch (type) {
    case AT_KEYWORD_CLIP:  // CliDigits, 64
      w.Text(0, 32, 0);
      // With any count other than five, bytes 32 to 63 stay zero.
      if (count == 5) w.Text(32, 32, 4);
      break;
    case AT_KEYWORD_CCWA:  // CallWaiting, 50
      w.Text(0, 32, 0);
      w.Number(32, 1);
      // 255 marks the third token as absent, since 0 could be a real value. With a single token
      // the other branch runs, finds no token 2 and leaves the byte 0.
      if (count == 2) {
        w.Set(33, 255);
      } else {
        w.Number(33, 2);
      }
      if (count == 4) w.Text(34, 16, 3);
      break;
    case AT_KEYWORD_CLCC:  // CurrentCallList, 55
      // The first five tokens go to bytes 0 to 4 in order, and those beyond the count leave their
      // byte 0.
      for (uint8_t n = 0; n < 5; ++n) w.Number(n, n);
      // Text at 5 to 36, a number at 37 and, only with exactly eight tokens, text at 38 to 54,
      // which makes up the 55 bytes.
      if (count != 5) {
        w.Text(5, 32, 5);
        w.Number(37, 6);
        if (count == 8) w.Text(38, 17, 7);
      }
      break;
    case AT_KEYWORD_COPS:  // CopsQuery, 18
      w.Number(0, 0);
      // Mode and name are taken only as a complete set of three. Otherwise byte 1 is 255 and the
      // text stays zero.
      if (count == 3) {
        w.Number(1, 1);
        w.Text(2, 16, 2);
      } else {
        w.Set(1, 255);
      }
      break;
    case AT_KEYWORD_CNUM:  // SubNum, 34
      w.Text(0, 32, 0);
      w.Number(32, 1);
      w.Number(33, 2);
      break;
    case AT_KEYWORD_BINP:  // VoiceTagPhnum, 32
      w.Text(0, 32, 0);
      break;
    // Keywords with a single value in byte 0. They use Byte, so a large value stops at 255,
    // whereas the numbers in the blocks above keep their low 8 bits.
    case AT_KEYWORD_CME_ERROR:
    case AT_KEYWORD_BVRA:
    case AT_KEYWORD_VGM:
    case AT_KEYWORD_VGS:
    case AT_KEYWORD_VGM_SET:
    case AT_KEYWORD_VGS_SET:
    case AT_KEYWORD_BSIR:
    case AT_KEYWORD_BTRH:
    case AT_KEYWORD_BCS: w.Byte(0, 0); break;
    default: break;  // +CIND, +CHLD, +CIEV, +BRSF: the type alone
  }
}

uint32_t ExtractResult(const AT_PARSER_RESULT* result, const char* text, size_t text_length,
                       uint8_t* record) {
  // The result is 0 on this path as on the others, so callers cannot tell from it whether anything
  // was written. A null parse record leaves the output record as it was.
  if (result == nullptr || record == nullptr) return 0;
  const AT_KEYWORD_TYPE type = result->keyword_type;
  // The type is stored before the range check, so the record names its keyword even when no block
  // follows.
  record[0] = type;
  // The switch is reached only for types from CCWA to BCS. A new case needs an enum value within
  // that range or it will never run.
  if (type < AT_KEYWORD_CCWA || type > AT_KEYWORD_BCS) return 0;
  // The temporary Tokens lives until this call returns, which covers the writer's reference to it.
  ExtractBlock(type, Tokens(result, text, text_length), record + kHfpExtractBlockArea);
  return 0;
}

// --- The indicator table ------------------------------------------------------

enum class Shape : uint8_t { kUnsupported, kAddress, kValue, kKeyword, kCindRead, kRawText, kNone };

using BlockFactory = std::unique_ptr<HfpApplExtract> (*)(uint8_t indicator,
                                                         const uint8_t* block_area);

// Gives the constructors of the different block classes one common function type, so that a
// constant table can point to them.
template <class Block>
std::unique_ptr<HfpApplExtract> MakeBlock(uint8_t indicator, const uint8_t* block_area) {
  return std::make_unique<Block>(indicator, block_area);
}

// The defaults matter: an indicator that appears in none of the lists below keeps kUnsupported and
// is rejected.
struct Entry {
  Shape shape = Shape::kUnsupported;
  BlockFactory make_block = nullptr;  // keyword data only
};

struct KeywordIndicator {
  uint8_t indicator;
  BlockFactory make_block;
};

// The indicator selects the class here, while the keyword type in the parse record selects the
// layout that ExtractBlock writes. The two have to belong together for the object to read the
// right fields.
constexpr KeywordIndicator kKeywordIndicators[] = {
    {HFP_UNIT_CLIP_IND, MakeBlock<HfpApplExtractDataCliDigits>},
    {HFP_UNIT_CCWA_IND, MakeBlock<HfpApplExtractDataCallWaiting>},
    {HFP_UNIT_BSIR_IND, MakeBlock<HfpApplExtractDataBsir>},
    {HFP_UNIT_VGM_IND, MakeBlock<HfpApplExtractDataVgm>},
    {HFP_UNIT_VGS_IND, MakeBlock<HfpApplExtractDataVgs>},
    {HFP_UNIT_BVRA_IND, MakeBlock<HfpApplExtractDataVoiceRecog>},
    {HFP_UNIT_BINP_IND, MakeBlock<HfpApplExtractDataVoiceTagPhnum>},
    {HFP_UNIT_BTRH_IND, MakeBlock<HfpApplExtractDataRecvdBtrh>},
    {HFP_UNIT_CNUM_IND, MakeBlock<HfpApplExtractDataSubNum>},
    {HFP_UNIT_COPS_IND, MakeBlock<HfpApplExtractDataCopsQuery>},
    {HFP_UNIT_CLCC_IND, MakeBlock<HfpApplExtractDataCurrentCallList>},
    {HFP_UNIT_CME_ERROR_IND, MakeBlock<HfpApplExtractDataCmee>},
    {HFP_UNIT_BCS_IND, MakeBlock<HfpApplExtractDataBcs>},
};

// Their data is six bytes, which BuildObject traces as an address.
constexpr uint8_t kAddressIndicators[] = {HFP_UNIT_CONNECT_CNF, HFP_UNIT_CONNECT_IND,
                                          HFP_UNIT_DISCONNECT_CNF, HFP_UNIT_DISCONNECT_IND};
// Their data is a single byte.
constexpr uint8_t kValueIndicators[] = {HFP_UNIT_CALLSETUP_IND, HFP_UNIT_SERVICE_IND,
                                        HFP_UNIT_SIGNAL_IND,    HFP_UNIT_ROAM_IND,
                                        HFP_UNIT_BATTCHG_IND,   HFP_UNIT_CALLHELD_IND};
// Text of varying length, which may also be absent.
constexpr uint8_t kRawTextIndicators[] = {HFP_UNIT_SEND_STRING_CNF, HFP_UNIT_INVALID_RESPONSE_IND};
// Events without data: the unit's completions and plain indications, and the
// indicators the profile and the service make themselves (240..245). The
// call indicator's events 21 and 22 ignore the value byte they may carry.
constexpr uint8_t kBareIndicators[] = {HFP_UNIT_STOP_CNF,
                                       HFP_UNIT_RING_IND,
                                       HFP_UNIT_CALL_INACTIVE_IND,
                                       HFP_UNIT_CALL_ACTIVE_IND,
                                       HFP_UNIT_SEND_DTMF_CNF,
                                       HFP_UNIT_CHLD_CNF,
                                       HFP_UNIT_HANGUP_CNF,
                                       HFP_UNIT_DIAL_CNF,
                                       HFP_UNIT_ANSWER_CNF,
                                       QEV_SDK_HFP_EVT_SPARE_28,
                                       HFP_UNIT_ERROR_IND,
                                       HFP_UNIT_PEER_IND_STATUS_CNF,
                                       HFP_UNIT_OK_IND,
                                       HFP_UNIT_BVRA_ENABLE_CNF,
                                       HFP_UNIT_BVRA_DISABLE_CNF,
                                       HFP_UNIT_NREC_CNF,
                                       HFP_UNIT_CLIP_CNF,
                                       HFP_UNIT_CCWA_CNF,
                                       HFP_UNIT_BINP_CNF,
                                       HFP_UNIT_VGM_CNF,
                                       HFP_UNIT_VGS_CNF,
                                       HFP_UNIT_CMEE_CNF,
                                       HFP_UNIT_CNUM_CNF,
                                       HFP_UNIT_COPS_SET_CNF,
                                       HFP_UNIT_ADV_CHLDV_CNF,
                                       HFP_UNIT_COPS_CNF,
                                       HFP_UNIT_CLCC_CNF,
                                       HFP_UNIT_SEND_BTRH_CNF,
                                       HFP_UNIT_BIA_CNF,
                                       HFP_UNIT_BAC_CNF,
                                       HFP_UNIT_BCC_CNF,
                                       HFP_UNIT_BCS_CNF,
                                       QEV_SDK_HFP_EVT_SPARE_86,
                                       QEV_SDK_HFP_EVT_SPARE_87,
                                       QEV_SDK_PRF_EVT_PROFILE_ARRIVED,
                                       QEV_SDK_PRF_EVT_SPARE_241,
                                       HFP_ZELTA_NO_RESPONSE,
                                       HFP_ZELTA_COMPLETED,
                                       QEV_SDK_HFP_EVT_QUERIES_FAILED,
                                       QEV_SDK_HFP_EVT_NOT_SUPPORTED};

using IndicatorTable = std::array<Entry, 256>;

// Spreads the lists over one entry for each possible indicator byte. Later assignments replace
// earlier ones, so an indicator listed twice would take the shape assigned last.
constexpr IndicatorTable BuildTable() {
  IndicatorTable t{};
  for (uint8_t i : kAddressIndicators) t[i].shape = Shape::kAddress;
  for (uint8_t i : kValueIndicators) t[i].shape = Shape::kValue;
  for (uint8_t i : kRawTextIndicators) t[i].shape = Shape::kRawText;
  for (uint8_t i : kBareIndicators) t[i].shape = Shape::kNone;
  // The whole entry is assigned, because a keyword shape without its factory would leave a null
  // pointer to be called.
  for (const KeywordIndicator& k : kKeywordIndicators)
    t[k.indicator] = {Shape::kKeyword, k.make_block};
  t[HFP_UNIT_PEER_IND_STATUS_IND].shape = Shape::kCindRead;
  return t;
}

constexpr IndicatorTable kTable = BuildTable();

// The one length the fixed shapes accept.
size_t RequiredLength(Shape shape) {
  switch (shape) {
    case Shape::kAddress: return 6;
    case Shape::kValue: return 1;
    // The data is the keyword structure itself, and the length of the text it points to is a field
    // inside it.
    case Shape::kKeyword: return sizeof(HFP_UNIT_KEYWORD_DATA);
    case Shape::kCindRead: return HfpApplExtractCindReadResult::kSize;
    // ShapeFits settles raw text and events without data before asking for a length, so they do
    // not depend on this value.
    default: return 0;
  }
}

// Checks the data against the shape; traces a mismatch.
bool ShapeFits(uint8_t indicator, Shape shape, const void* data, uint16_t length) {
  // Pointer and length are not looked at, so an event without data may arrive with some, and it is
  // ignored.
  if (shape == Shape::kNone) return true;
  if (shape == Shape::kRawText) {
    // Pointer and length must agree: null with 0 passes, as does a pointer with 5, but null with 5
    // or a pointer with 0 is refused.
    if ((data == nullptr) == (length == 0)) return true;
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
               "%s Parameter/Data mismatch {0x%x} Data=0x%p, Length=%lu\n", kFn, indicator, data,
               static_cast<unsigned long>(length));
    return false;
  }
  const size_t required = RequiredLength(shape);
  if (data != nullptr && length == required) return true;
  DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
             "%s Parameter/Data mismatch {0x%x} Data=0x%p, Length=%lu (should be %lu)\n", kFn,
             indicator, data, static_cast<unsigned long>(length),
             static_cast<unsigned long>(required));
  return false;
}

std::unique_ptr<HfpApplExtract> BuildKeywordObject(uint8_t indicator, const Entry& entry,
                                                   const void* data) {
  HFP_UNIT_KEYWORD_DATA keyword;
  // Copied because an untyped pointer promises no alignment. The copy is shallow, so the parse
  // record and the text must stay valid during the call.
  std::memcpy(&keyword, data, sizeof(keyword));
  // Starts zeroed because the extraction writes only the fields it has tokens for. If there is no
  // parse record, the object is built from zeros.
  std::array<uint8_t, kHfpExtractRecordSize> record{};
  (void)ExtractResult(keyword.result, reinterpret_cast<const char*>(keyword.text),
                      static_cast<uint16_t>(keyword.text_length), record.data());
  // The block lies in a local array, so the object must copy what it needs in its constructor.
  return entry.make_block(indicator, record.data() + kHfpExtractBlockArea);
}

std::unique_ptr<HfpApplExtract> BuildObject(uint8_t indicator, const Entry& entry, const void* data,
                                            uint16_t length) {
  // The casts and indexing below rely on ShapeFits having accepted the pointer and the length.
  const auto* bytes = static_cast<const uint8_t*>(data);
  switch (entry.shape) {
    case Shape::kAddress:
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s Data: {%02x:%02x:%02x:%02x:%02x:%02x}\n",
                 kFn, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
      return std::make_unique<HfpApplExtractString>(indicator, bytes, length);
    case Shape::kValue:
      DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s Data: 0x%x\n", kFn, bytes[0]);
      return std::make_unique<HfpApplExtractString>(indicator, bytes, length);
    case Shape::kRawText:
      // Longer text than an object keeps gives an empty string object.
      return std::make_unique<HfpApplExtractString>(indicator,
                                                    length <= kHfpRawTextMax ? bytes : nullptr,
                                                    length <= kHfpRawTextMax ? length : 0);
    case Shape::kKeyword: return BuildKeywordObject(indicator, entry, data);
    case Shape::kCindRead: return std::make_unique<HfpApplExtractCindReadResult>(indicator, bytes);
    // Events without data become a plain object that carries only the indicator.
    default: return std::make_unique<HfpApplExtract>(indicator);
  }
}

// All returns of HfpApplEncodeMessage pass through here, so that each entry trace has a matching
// exit trace with the result.
uint32_t Exit(uint32_t result) {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "-HfpApplEncodeMessage: 0x%x\n", result);
  return result;
}

}  // namespace

// Replaces *object only on success, which also destroys whatever it held. On each failure the
// caller's object stays untouched.
uint32_t HfpApplEncodeMessage(uint8_t indicator, const void* data, uint16_t length,
                              std::unique_ptr<HfpApplExtract>* object) {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+HfpApplEncodeMessage: ");
  if (object == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameter\n", kFn);
    return Exit(kHfpEncodeBadParameters);
  }
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s Indicator: 0x%x\n", kFn, indicator);
  // A uint8_t index cannot leave a table of 256 entries, so no range check is needed.
  const Entry& entry = kTable[indicator];
  if (entry.shape == Shape::kUnsupported) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Unsupported major type: 0x%x\n", kFn,
               indicator);
    return Exit(kHfpEncodeUnsupported);
  }
  if (!ShapeFits(indicator, entry.shape, data, length)) return Exit(kHfpEncodeBadParameters);
  *object = BuildObject(indicator, entry, data, length);
  return Exit(kHfpEncodeSuccess);
}

// Takes the text length from the parse record, whereas the keyword path uses the length delivered
// with the data. The caller must supply a zeroed record, since absent fields are not written.
uint32_t appl_extract_result(const AT_PARSER_RESULT* result, const char* text, uint8_t* record) {
  return ExtractResult(result, text, result != nullptr ? result->index_limit : 0, record);
}

// Reads a decimal number with an optional leading minus and skips every other character that is
// not a digit, so "1a2" and "1-2" both give 12, and a lone "-" gives 0.
int32_t appl_extract_number(const char* token, uint16_t length) {
  if (token == nullptr || length == 0) return 0;
  int32_t sign = 1;
  uint16_t i = 0;
  if (token[0] == '-') {
    sign = -1;
    i = 1;
  }
  // Unsigned arithmetic lets overlong input wrap in a defined way: "4294967297" gives 1.
  uint32_t value = 0;
  for (; i < length; ++i) {
    const char c = token[i];
    if (c >= '0' && c <= '9') value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  // Multiplying by -1 converted to unsigned negates modulo 2^32, so "-5" becomes 0xFFFFFFFB and
  // converts back to -5.
  return static_cast<int32_t>(static_cast<uint32_t>(sign) * value);
}
