// The driver's hex dump for traces: a header line with the name and the
// byte count, then rows of 16 bytes in hex, at the given trace level.
#pragma once

#include <cstdint>

namespace qev::hfp {

void HfpTraceHexDump(uint32_t level, const char* name, const uint8_t* bytes, uint32_t length);

}  // namespace qev::hfp
