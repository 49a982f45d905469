// Byte helpers of the SDP tests: hex text to bytes, and one
// service-search-attribute response PDU as a remote sends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/bytes.h"

namespace qev::sdp::testing {

// "35 03 0900 01": pairs of hex digits, spaces ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The response PDU of round `transaction` with its part of the attribute
// lists and its continuation state. Its room is reserved first: GCC 12
// reports spurious bounds errors when a small vector of known size grows by
// insert.
inline std::vector<uint8_t> Pdu(uint16_t transaction, const std::vector<uint8_t>& lists,
                                const std::vector<uint8_t>& continuation, uint8_t pdu_id = 0x07) {
  std::vector<uint8_t> out;
  out.reserve(7 + lists.size() + 1 + continuation.size());
  out.resize(7);
  out[0] = pdu_id;
  plat::bytes::StoreBe16(&out[1], transaction);
  plat::bytes::StoreBe16(&out[3],
                         static_cast<uint16_t>(2 + lists.size() + 1 + continuation.size()));
  plat::bytes::StoreBe16(&out[5], static_cast<uint16_t>(lists.size()));
  out.insert(out.end(), lists.begin(), lists.end());
  out.push_back(static_cast<uint8_t>(continuation.size()));
  out.insert(out.end(), continuation.begin(), continuation.end());
  return out;
}

}  // namespace qev::sdp::testing
