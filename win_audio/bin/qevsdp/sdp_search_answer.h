// A remote device's answer to one service-search-attribute search, as the
// Bluetooth stack below the driver hands it over: the response PDUs of the
// request rounds one after another. A PDU is
//
//   u8 PDU ID (0x07), u16 transaction ID, u16 parameter length, then the
//   parameters: u16 attribute-list byte count, that many bytes of the
//   attribute lists, u8 continuation length (0 to 16) and the continuation
//   state (all big-endian).
//
// The attribute-list bytes of the rounds, joined, are one sequence holding
// one attribute list per service record found.
//
// The answer is outside input. Refused: another PDU ID (an error response),
// a transaction ID out of turn (the rounds are numbered from the first),
// a parameter length that is not what the parameters take, a byte count or
// continuation state running past the PDU, a continuation state longer than
// 16 bytes, a continuation state repeated from the round before (the remote
// does not move on), a round after the last one (no continuation state) or
// no last round, and joined lists that are not one well-formed sequence of
// attribute lists (sdp_element.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "win_audio/bin/qevsdp/sdp_element.h"

namespace qev::sdp {

inline constexpr uint8_t kServiceSearchAttributeResponse = 0x07;
inline constexpr size_t kMaxContinuationState = 16;

// Joins the rounds' attribute-list bytes; false when the PDUs are refused.
bool JoinSearchResponses(std::span<const uint8_t> pdus, std::vector<uint8_t>* attribute_lists);

// The attribute lists of the records found, in the remote's order.
bool ReadSearchAnswer(std::span<const uint8_t> pdus, std::vector<AttributeList>* records);

}  // namespace qev::sdp
