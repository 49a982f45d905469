// RegistryManager: the process-wide access point to the audio service's
// settings, the values of one key of the local machine
// (HKLM\SOFTWARE\Wow6432Node\Zelta\Vesk\AudioService) and of its subkeys.
//
// Plain values are read and written through a key handle cached for the life
// of the object; subkey operations open settings-key\subkey for the one call.
// Every operation of the object is serialised by its own recursive mutex.
// The client library's copy (QEV_COMMON_CLIENT) also enumerates subkeys and
// values and writes values of any type; the service's copy writes DWORDs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/registry.h"

class RegistryManager {
 public:
  // The settings key below the local machine root.
  static constexpr const char* kSettingsKeyPath =
      "SOFTWARE\\Wow6432Node\\Zelta\\Vesk\\AudioService";

  // The singleton, created on first use.
  static RegistryManager* Instance();
  // Deletes the singleton (closing its key); runs at process exit too.
  static void CleanUp();

  // Points the settings at another store (an in-memory one in tests, or a
  // file store in a given state directory); null returns to the process's
  // store. Keys the singleton holds are closed and reopened on demand.
  static void UseStore(std::shared_ptr<plat::registry::Store> store);
  static void UseStateRoot(const std::string& directory);

  virtual ~RegistryManager();
  RegistryManager(const RegistryManager&) = delete;
  RegistryManager& operator=(const RegistryManager&) = delete;

  // Reads a 4-byte value of the settings key into *value. On any failure
  // (absent, shorter or longer than 4 bytes, key not readable) it returns
  // false and *value keeps what the caller put there. The key is opened with
  // read rights only, so a process that may not write the settings reads them.
  bool ReadKey(const char* name, uint32_t* value);

  // Writes `name` as a REG_DWORD into the settings key.
  bool WriteKey(const char* name, uint32_t value);

#ifdef QEV_COMMON_CLIENT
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
#else
  // Writes *value as a 4-byte REG_DWORD under settings-key\subkey; with value
  // null nothing is written and the result is 0. Returns a Win32 status.
  uint32_t WriteKey(const char* subkey, const char* name, const uint32_t* value);
#endif

  // Deletes one value under settings-key\subkey (the subkey stays, and is
  // created if it was absent); 2 when the value does not exist.
  uint32_t RemoveKey(const char* subkey, const char* name);

 protected:
  RegistryManager();

 private:
  std::shared_ptr<plat::registry::Store> CurrentStore() const;
  // Opens the cached key with write rights if needed; 0 or the open's status.
  uint32_t OpenSettingsKeyLocked();
  // The key a read goes through: the cached write key when open, else a
  // cached key with read rights only.
  uint32_t OpenReadKeyLocked(const plat::registry::Key** key);
  uint32_t WriteSubkeyValue(const char* function, const char* subkey, const char* name,
                            const void* data, uint32_t length, uint32_t type);
#ifdef QEV_COMMON_CLIENT
  uint32_t OpenEnumerationKey(const std::string& path, plat::registry::Key* key);
#endif
  void DropKeys();

  std::recursive_mutex mutex_;
  plat::registry::Key key_;       // read, create-subkey and set-value rights
  plat::registry::Key read_key_;  // read rights only
};
