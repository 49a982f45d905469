#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"

MapBody MapResponseBody(const MapApplExtractResponse& response) {
  const MAP_MCE_HEADER* body = response.Data()->body;
  // A copied header without a value keeps the source's length: no bytes.
  if (body == nullptr || body->value == nullptr || body->length == 0) return {};
  return {body->value, body->length};
}
