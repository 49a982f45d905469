// The codec built with its plain loops only (no vector paths), for the tests
// and benchmarks that compare the two builds. Whole streams in, whole
// streams out; the plain build lives in its own namespace, so both builds
// link into one program.
#pragma once

#include <cstdint>
#include <vector>

namespace sbc_plain {

struct StreamConfig {
  bool msbc = false;
  int bitpool = 0, channelMode = 0, allocation = 0, frequency = 0, blocksCode = 0, subbandsCode = 0;
};

// Encodes every whole frame of pcm; the frames back to back, empty when the
// configuration is refused.
std::vector<uint8_t> Encode(const StreamConfig& config, const std::vector<int16_t>& pcm);

// Decodes frames of frameBytes each; the samples back to back, empty when a
// frame is refused.
std::vector<int16_t> Decode(bool msbc, const std::vector<uint8_t>& stream, int frameBytes);

}  // namespace sbc_plain
