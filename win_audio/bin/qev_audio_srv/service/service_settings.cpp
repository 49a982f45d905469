#include "win_audio/bin/qev_audio_srv/service/service_settings.h"

#include "common/registry_manager.h"

bool ReadServiceSetting(const char* name, uint32_t* value) {
  if (name == nullptr || value == nullptr) return false;
  return RegistryManager::Instance()->ReadKey(name, value);
}
