// RegistryManagerService: the service's settings object. Besides what every
// RegistryManager does, it writes DWORDs into subkeys of the settings key
// (the reservation list of each device).
#pragma once

#include <cstdint>

#include "common/registry_manager.h"

class RegistryManagerService final : public RegistryManager {
 public:
  // The process's settings object, created on first use.
  static RegistryManagerService* Instance();

  using RegistryManager::WriteKey;
  // Writes *value as a 4-byte REG_DWORD under settings-key\subkey; with value
  // null nothing is written and the result is 0. Returns a Win32 status.
  uint32_t WriteKey(const char* subkey, const char* name, const uint32_t* value);

 private:
  RegistryManagerService() = default;
};
