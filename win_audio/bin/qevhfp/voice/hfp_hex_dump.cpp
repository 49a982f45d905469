#include "win_audio/bin/qevhfp/voice/hfp_hex_dump.h"

#include <algorithm>
#include <cstdio>

#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {

namespace {
constexpr const char* kTrace = "qevhfp";
using driver_trace::Trace;
}  // namespace

void HfpTraceHexDump(uint32_t level, const char* name, const uint8_t* bytes, uint32_t length) {
  if (level > 5) return;
  if (name != nullptr) {
    Trace(kTrace, level, "%s (%u bytes)", name, length);
  } else {
    Trace(kTrace, level, "%u bytes", length);
  }
  if (bytes == nullptr) return;
  for (uint32_t row = 0; row < length; row += 16) {
    char line[16 * 3 + 1] = {};
    uint32_t n = std::min<uint32_t>(16, length - row);
    for (uint32_t i = 0; i < n; ++i) {
      std::snprintf(line + i * 3, 4, "%02X ", bytes[row + i]);
    }
    Trace(kTrace, level, "%s", line);
  }
}

}  // namespace qev::hfp
