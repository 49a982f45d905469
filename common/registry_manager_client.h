// RegistryManagerClient: the client library's settings object. Besides what
// every RegistryManager does, it writes values of any type into subkeys of
// the settings key and enumerates subkeys and values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/registry_manager.h"

class RegistryManagerClient final : public RegistryManager {
 public:
  // The process's settings object, created on first use.
  static RegistryManagerClient* Instance();

  using RegistryManager::WriteKey;
  // Writes a value of `type` from `length` bytes at `data` under
  // settings-key\subkey (created if absent). With data null or length 0
  // nothing is written and the result is 0. Returns a Win32 status.
  uint32_t WriteKey(const char* subkey, const char* name, const void* data, uint32_t length,
                    uint32_t type);

  // Names of the subkeys of settings-key\subkey.
  uint32_t EnumerateKeys(std::vector<std::string>* keys, const char* subkey);
  // Names of the values of settings-key\subkey\subsubkey.
  uint32_t EnumerateKeyValues(std::vector<std::string>* values, const char* subkey,
                              const char* subsubkey);

 private:
  RegistryManagerClient() = default;
  uint32_t OpenEnumerationKey(const std::string& path, plat::registry::Key* key);
};
