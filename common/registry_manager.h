// RegistryManager: the process-wide access point to the audio service's
// settings, the values of one key of the local machine
// (HKLM\SOFTWARE\Wow6432Node\Zelta\Vesk\AudioService) and of its subkeys.
//
// Plain values are read and written through a key handle cached for the life
// of the object; subkey operations open settings-key\subkey for the one call.
// Every operation of the object is serialised by its own recursive mutex.
// This is what the service and the client library share; each has a variant
// that adds its own operations and owns the process's one object:
// RegistryManagerService (registry_manager_service.h) writes DWORDs into
// subkeys, RegistryManagerClient (registry_manager_client.h) writes values of
// any type and enumerates subkeys and values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/debug_trace.h"
#include "platform/os/registry.h"
#include "platform/os/state_file.h"

class RegistryManager {
 public:
  // The settings key below the local machine root.
  static constexpr const char* kSettingsKeyPath =
      "SOFTWARE\\Wow6432Node\\Zelta\\Vesk\\AudioService";

  // Deletes the process's object (closing its key); runs at process exit
  // too. The variant's Instance() makes a new one on its next use.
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

  // Deletes one value under settings-key\subkey (the subkey stays, and is
  // created if it was absent); 2 when the value does not exist.
  uint32_t RemoveKey(const char* subkey, const char* name);

 protected:
  RegistryManager();

  // The process's one object, made by `make` on first use. A process uses
  // one variant, so the object is always of the caller's type.
  static RegistryManager* SharedInstance(RegistryManager* (*make)());

  // settings-key, or settings-key\subkey for a non-empty subkey.
  static std::string SubkeyPath(const char* subkey);
  std::shared_ptr<plat::registry::Store> CurrentStore() const;
  // Writes `length` bytes of `type` as `name` under settings-key\subkey
  // (created if absent); with data null or length 0 only the key is created.
  // Traces its failures under `function`. Returns a Win32 status.
  uint32_t WriteSubkeyValue(const char* function, const char* subkey, const char* name,
                            const void* data, uint32_t length, uint32_t type);

  std::recursive_mutex mutex_;

 private:
  // Opens the cached key with write rights if needed; 0 or the open's status.
  uint32_t OpenSettingsKeyLocked();
  // The key a read goes through: the cached write key when open, else a
  // cached key with read rights only.
  uint32_t OpenReadKeyLocked(const plat::registry::Key** key);
  void DropKeys();
  // A settings write that fails is told to a person whatever the trace
  // level, at most a line a second however often it is refused.
  void ReportFailedWrite(const char* function, const std::string& what, uint32_t rc);

  plat::registry::Key key_;       // read, create-subkey and set-value rights
  plat::registry::Key read_key_;  // read rights only
  plat::state_file::ReportLimit write_refusals_;
  // The trace lines of a failed write or removal (which a client's commands
  // can cause as often as it sends them), one rate limit per text.
  TraceRateLimit create_failed_traces_;
  TraceRateLimit set_failed_traces_;
};
