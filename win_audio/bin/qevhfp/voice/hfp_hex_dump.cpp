/*
 * Passes a hex dump on to the driver trace under the component name qevhfp, formatting nothing
 * itself.
 */
#include "win_audio/bin/qevhfp/voice/hfp_hex_dump.h"

#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"

namespace qev::hfp {

void HfpTraceHexDump(uint32_t level, const char* name, const uint8_t* bytes, uint32_t length) {
  driver_trace::HexDump("qevhfp", level, name, bytes, length);
}

}  // namespace qev::hfp
