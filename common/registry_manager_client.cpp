/*
 * Adds typed subkey writes and subkey and value listings to the shared settings object. A write
 * goes straight to the base's WriteSubkeyValue. Both listings check their parameters, take mutex_,
 * open a key of their own through OpenEnumerationKey, size a name buffer from QueryInfo, and then
 * walk the indexes until the store reports no more items. The caller's list is left alone when a
 * parameter is null or the open fails, and is cleared once the key is open.
 */
#include "common/registry_manager_client.h"

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"

namespace reg = plat::registry;

RegistryManagerClient* RegistryManagerClient::Instance() {
  // The lambda captures nothing, so it converts to the plain function pointer SharedInstance
  // takes. Written inside a member, it can reach the private constructor.
  return static_cast<RegistryManagerClient*>(
      SharedInstance([]() -> RegistryManager* { return new RegistryManagerClient(); }));
}

uint32_t RegistryManagerClient::WriteKey(const char* subkey, const char* name, const void* data,
                                         uint32_t length, uint32_t type) {
  static constexpr const char* kFn = "RegistryManager::WriteKey";
  ScopedTrace trace(kFn, TRACE_CAT_SERVICE);
  return trace.Return(WriteSubkeyValue(kFn, subkey, name, data, length, type));
}

uint32_t RegistryManagerClient::OpenEnumerationKey(const std::string& path, reg::Key* key) {
  // Enumerating only reads: open with read rights, creating the key where the
  // store allows it, so a process that may not write the settings still lists them.
  std::shared_ptr<reg::Store> store = CurrentStore();
  uint32_t rc = store->CreateKey(reg::Root::LocalMachine, path, reg::KEY_READ, key);
  // Only a refusal for lack of rights leads to the second try; any other status goes back as it
  // is. The plain open creates nothing, so an absent key then gives 2 rather than 5.
  if (rc == plat::ERROR_ACCESS_DENIED) {
    rc = store->OpenKey(reg::Root::LocalMachine, path, reg::KEY_READ, key);
  }
  return rc;
}

uint32_t RegistryManagerClient::EnumerateKeys(std::vector<std::string>* keys, const char* subkey) {
  static constexpr const char* kFn = "RegistryManager::EnumerateKeys";
  ScopedTrace trace(kFn, TRACE_CAT_SERVICE);
  uint32_t rc;
  if (keys == nullptr || subkey == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
    rc = plat::ERROR_INVALID_PARAMETER;
  } else {
    // Held from the open to the end of the walk, so no other operation on this object changes the
    // key between QueryInfo and the last EnumKey. Other processes are not held off.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reg::Key key;
    rc = OpenEnumerationKey(SubkeyPath(subkey), &key);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                 "%s RegCreateKeyExA failed with error: 0x%x\n", kFn, rc);
    } else {
      keys->clear();
      reg::KeyInfo info;
      rc = key.QueryInfo(&info);
      if (rc == plat::ERROR_SUCCESS && info.subkeys == 0) {
        DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s No keys found at registry Key: %s\n",
                   kFn, subkey);
      } else if (rc == plat::ERROR_SUCCESS) {
        // The reported maximum leaves out the terminator: a longest name of 16 characters needs a
        // buffer of 17.
        std::vector<char> name(info.max_subkey_name_length + 1u);
        for (uint32_t index = 0;; ++index) {
          // Goes in as the buffer's capacity and comes back as the name's length, so it must be
          // set again on each turn. Left at 4 after "0011", it would make a following 16-character
          // name fail as too long.
          uint32_t chars = static_cast<uint32_t>(name.size());
          rc = key.EnumKey(index, name.data(), &chars);
          if (rc != plat::ERROR_SUCCESS) break;
          keys->emplace_back(name.data(), chars);
        }
        // Running out of items is the normal end and becomes success. Any other status is returned
        // as it is, with the names read so far still in the list.
        if (rc == plat::ERROR_NO_MORE_ITEMS) {
          rc = plat::ERROR_SUCCESS;
          DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE,
                     "%s Enumerated %u key(s) at registry Key: %s\n", kFn,
                     static_cast<unsigned>(keys->size()), subkey);
        }
      }
      key.Close();
    }
  }
  return trace.Return(rc);
}

uint32_t RegistryManagerClient::EnumerateKeyValues(std::vector<std::string>* values,
                                                   const char* subkey, const char* subsubkey) {
  static constexpr const char* kFn = "RegistryManager::EnumerateKeyValues";
  ScopedTrace trace(kFn, TRACE_CAT_SERVICE);
  uint32_t rc;
  if (values == nullptr || subkey == nullptr || subsubkey == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
    rc = plat::ERROR_INVALID_PARAMETER;
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reg::Key key;
    std::string path = SubkeyPath(subkey);
    // An empty subsubkey adds no separator, so the values listed are those of settings-key\subkey
    // itself.
    if (*subsubkey != '\0') path += std::string("\\") + subsubkey;
    rc = OpenEnumerationKey(path, &key);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                 "%s RegCreateKeyExA failed with error: 0x%x\n", kFn, rc);
    } else {
      values->clear();
      reg::KeyInfo info;
      rc = key.QueryInfo(&info);
      if (rc == plat::ERROR_SUCCESS && info.values == 0) {
        DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE,
                   "%s No values found at registry Key: %s, Subkey: %s\n", kFn, subkey, subsubkey);
      } else if (rc == plat::ERROR_SUCCESS) {
        std::vector<char> name(info.max_value_name_length + 1u);
        for (uint32_t index = 0;; ++index) {
          uint32_t chars = static_cast<uint32_t>(name.size());
          // The three nulls leave out the type and the data, so only the name needs room, however
          // large the value is.
          rc = key.EnumValue(index, name.data(), &chars, nullptr, nullptr, nullptr);
          if (rc != plat::ERROR_SUCCESS) break;
          values->emplace_back(name.data(), chars);
        }
        if (rc == plat::ERROR_NO_MORE_ITEMS) {
          rc = plat::ERROR_SUCCESS;
          DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE,
                     "%s Enumerated %u value(s) at registry Key: %s, Subkey: %s\n", kFn,
                     static_cast<unsigned>(values->size()), subkey, subsubkey);
        }
      }
      key.Close();
    }
  }
  return trace.Return(rc);
}
