/*
 * Reads a named service setting through the registry manager, refusing null pointers before the
 * call.
 */
#include "win_audio/bin/qev_audio_srv/service/ServiceSettings.h"

#include "common/registry_manager_service.h"

bool ReadServiceSetting(const char* name, uint32_t* value) {
  if (name == nullptr || value == nullptr) return false;
  return RegistryManagerService::Instance()->ReadKey(name, value);
}
