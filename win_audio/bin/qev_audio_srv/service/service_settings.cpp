/*
 * Reads the service's start-up settings from the registry and uses two of them to switch on the
 * Bluetooth stack's trace.
 */
#include "win_audio/bin/qev_audio_srv/service/service_settings.h"

#include <algorithm>

#include "common/registry_manager_service.h"
#include "private/protocols/os/bt_debug.h"

bool ReadServiceSetting(const char* name, uint32_t* value) {
  if (name == nullptr || value == nullptr) return false;
  return RegistryManagerService::Instance()->ReadKey(name, value);
}

bool EnableStackTraceFromSettings() {
  uint32_t level = 0;
  uint32_t flags = 0;
  if (!ReadServiceSetting(kStackDebugLevelSetting, &level) ||
      !ReadServiceSetting(kStackDebugFlagsSetting, &flags) || level == 0 || flags == 0) {
    return false;
  }
  BT_debug_register_provider();
  // Capped before the cast, which alone would wrap: 256 becomes 255 here, not 0.
  BT_debug_enable(static_cast<uint8_t>(std::min<uint32_t>(level, UINT8_MAX)), flags);
  return true;
}
