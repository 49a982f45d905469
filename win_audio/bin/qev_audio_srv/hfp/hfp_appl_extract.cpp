/*
 * Copies event data into the message objects. A refused copy is traced, returns false and leaves
 * the destination as it was, so an indicator result built from null keeps its zeros.
 */
#include "win_audio/bin/qev_audio_srv/hfp/hfp_appl_extract.h"

#include <cstring>

#include "common/debug_trace.h"

bool HfpApplExtractData::SetData(uint8_t* destination, size_t destination_size,
                                 const uint8_t* source, size_t count) {
  if (destination == nullptr || source == nullptr || count > destination_size) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameter\n",
               "HfpApplExtractData::SetData");
    return false;
  }
  std::memcpy(destination, source, count);
  return true;
}

HfpApplExtractCindReadResult::HfpApplExtractCindReadResult(uint8_t indicator, const uint8_t* values)
    : HfpApplExtract(indicator, kHfpExtractCindReadResult, 0) {
  (void)SetData(values);
}

bool HfpApplExtractCindReadResult::SetData(const uint8_t* values) {
  if (values == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameter\n",
               "HfpApplExtractCindReadResult::SetData");
    return false;
  }
  // No length is passed, so the source must hold kSize (8) readable bytes.
  std::memcpy(values_.data(), values, kSize);
  return true;
}
