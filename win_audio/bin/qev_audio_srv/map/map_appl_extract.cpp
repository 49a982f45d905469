#include "win_audio/bin/qev_audio_srv/map/map_appl_extract.h"

namespace {

MapBody HeaderBody(const MAP_MCE_HEADER* body) {
  // A copied header without a value keeps the source's length: no bytes.
  if (body == nullptr || body->value == nullptr || body->length == 0) return {};
  return {body->value, body->length};
}

}  // namespace

MapBody MapResponseBody(const MapApplExtractResponse& response) {
  return HeaderBody(response.Data()->body);
}

MapBody MapRequestBody(const MapApplExtractRequest& request) {
  return HeaderBody(request.Data()->body);
}

std::optional<uint64_t> MapConnectAddress(const MapApplExtractConnect& connect) {
  const uint8_t* bytes = connect.Data()->device_address;
  if (bytes == nullptr) return std::nullopt;
  uint64_t address = 0;
  for (int i = 5; i >= 0; --i) address = (address << 8) | bytes[i];
  return address;
}
