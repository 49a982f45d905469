/*
 * Turns the concatenated response PDUs of one search into attribute lists. ReadSearchAnswer has
 * JoinSearchResponses check and join the rounds, then decodes the joined bytes and reads each
 * record. Both write their output only on success, so a refused answer leaves the caller's vector
 * untouched.
 */
#include "win_audio/bin/qevsdp/sdp_search_answer.h"

#include <algorithm>

#include "platform/os/bytes.h"

namespace qev::sdp {

namespace {

constexpr size_t kHeaderSize = 5;

// The spans view the caller's PDU bytes, which must outlive the round.
struct Round {
  uint16_t transaction = 0;
  std::span<const uint8_t> lists;
  std::span<const uint8_t> continuation;
};

bool ReadRound(plat::bytes::Reader& r, Round* round) {
  uint8_t pdu_id = 0;
  uint16_t parameter_length = 0;
  if (!r.U8(&pdu_id) || !r.Be16(&round->transaction) || !r.Be16(&parameter_length)) return false;
  if (pdu_id != kServiceSearchAttributeResponse) return false;
  std::span<const uint8_t> parameters;
  if (!r.Bytes(parameter_length, &parameters)) return false;
  plat::bytes::Reader p(parameters);
  uint16_t byte_count = 0;
  uint8_t continuation_length = 0;
  if (!p.Be16(&byte_count) || !p.Bytes(byte_count, &round->lists) || !p.U8(&continuation_length)) {
    return false;
  }
  if (continuation_length > kMaxContinuationState) return false;
  if (!p.Bytes(continuation_length, &round->continuation)) return false;
  // Leftover parameter bytes refuse the PDU: 10 list bytes and a 2-byte state need a length of
  // exactly 2 + 10 + 1 + 2 = 15.
  return p.remaining() == 0;
}

}  // namespace

bool JoinSearchResponses(std::span<const uint8_t> pdus, std::vector<uint8_t>* attribute_lists) {
  plat::bytes::Reader r(pdus);
  std::vector<uint8_t> joined;
  std::span<const uint8_t> previous_state;
  bool last_seen = false;
  for (uint16_t index = 0; r.remaining() > 0; ++index) {
    if (last_seen || r.remaining() < kHeaderSize) return false;
    Round round;
    if (!ReadRound(r, &round)) return false;
    // Index 0 expects transaction 1. The cast wraps the sum to 16 bits, so 65535 is followed by 0.
    if (round.transaction != static_cast<uint16_t>(index + 1)) return false;
    // The empty case is exempt because previous_state starts empty, and a single-round answer
    // would otherwise be refused.
    if (!round.continuation.empty() && std::ranges::equal(round.continuation, previous_state)) {
      return false;
    }
    joined.insert(joined.end(), round.lists.begin(), round.lists.end());
    previous_state = round.continuation;
    last_seen = round.continuation.empty();
  }
  // Empty input also ends here, as the loop never ran.
  if (!last_seen) return false;
  *attribute_lists = std::move(joined);
  return true;
}

bool ReadSearchAnswer(std::span<const uint8_t> pdus, std::vector<AttributeList>* records) {
  std::vector<uint8_t> lists;
  Element all;
  if (!JoinSearchResponses(pdus, &lists) || !DecodeStream(lists, &all) || !all.IsSequence()) {
    return false;
  }
  std::vector<AttributeList> found;
  // One unreadable record refuses the whole answer, while an empty sequence succeeds with no
  // records.
  for (const Element& record : all.children) {
    AttributeList list;
    if (!ReadAttributeList(record, &list)) return false;
    found.push_back(std::move(list));
  }
  *records = std::move(found);
  return true;
}

}  // namespace qev::sdp
