#include "common/registry_manager.h"

#include <cstdlib>

#include "common/debug_trace.h"
#include "platform/os/win_errors.h"

namespace reg = plat::registry;

namespace {

// Rights of the cached settings key.
constexpr uint32_t kSettingsKeyAccess =
    reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE;  // 0x2001F

// Guards the singleton pointer; lives from load to exit.
std::mutex& InstanceMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

RegistryManager* g_instance = nullptr;
bool g_cleanup_registered = false;

// The store the settings live in (null: the process's store). Taken last,
// after any other lock.
std::mutex& StoreMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<reg::Store>& SelectedStore() {
  static std::shared_ptr<reg::Store>* store = new std::shared_ptr<reg::Store>();
  return *store;
}

void CleanUpAtExit() { RegistryManager::CleanUp(); }

std::string SubkeyPath(const char* subkey) {
  std::string path = RegistryManager::kSettingsKeyPath;
  if (subkey != nullptr && *subkey != '\0') {
    path += '\\';
    path += subkey;
  }
  return path;
}

// Traces the result and the exit line of an operation.
void TraceExit(const char* function, uint32_t result) {
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s Return Value: 0x%x", function, result);
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "-%s: ", function);
}

}  // namespace

RegistryManager::RegistryManager() {
  // Called with the instance mutex held.
  if (!g_cleanup_registered) {
    g_cleanup_registered = true;
    std::atexit(CleanUpAtExit);
  }
}

RegistryManager::~RegistryManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DropKeys();
}

RegistryManager* RegistryManager::Instance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance == nullptr) g_instance = new RegistryManager();
  return g_instance;
}

void RegistryManager::CleanUp() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  delete g_instance;
  g_instance = nullptr;
}

void RegistryManager::UseStore(std::shared_ptr<reg::Store> store) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  {
    std::lock_guard<std::mutex> store_lock(StoreMutex());
    SelectedStore() = std::move(store);
  }
  if (g_instance != nullptr) {
    std::lock_guard<std::recursive_mutex> object_lock(g_instance->mutex_);
    g_instance->DropKeys();
  }
}

void RegistryManager::UseStateRoot(const std::string& directory) {
  UseStore(reg::Store::AtDirectory(directory));
}

std::shared_ptr<reg::Store> RegistryManager::CurrentStore() const {
  {
    std::lock_guard<std::mutex> lock(StoreMutex());
    if (SelectedStore() != nullptr) return SelectedStore();
  }
  return reg::ProcessStore();
}

void RegistryManager::DropKeys() {
  key_.Close();
  read_key_.Close();
}

uint32_t RegistryManager::OpenSettingsKeyLocked() {
  if (key_.IsOpen()) return plat::ERROR_SUCCESS;
  return CurrentStore()->CreateKey(reg::Root::LocalMachine, kSettingsKeyPath, kSettingsKeyAccess,
                                   &key_);
}

uint32_t RegistryManager::OpenReadKeyLocked(const reg::Key** key) {
  if (key_.IsOpen()) {
    *key = &key_;
    return plat::ERROR_SUCCESS;
  }
  if (!read_key_.IsOpen()) {
    uint32_t rc = CurrentStore()->CreateKey(reg::Root::LocalMachine, kSettingsKeyPath,
                                            reg::KEY_READ, &read_key_);
    if (rc != plat::ERROR_SUCCESS) return rc;
  }
  *key = &read_key_;
  return plat::ERROR_SUCCESS;
}

bool RegistryManager::ReadKey(const char* name, uint32_t* value) {
  static constexpr const char* kFn = "RegistryManager::ReadKey";
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+%s: ", kFn);
  bool result = false;
  if (name == nullptr || value == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const reg::Key* key = nullptr;
    uint32_t rc = OpenReadKeyLocked(&key);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                 "%s RegCreateKeyExA failed with error: 0x%x\n", kFn, rc);
    } else {
      // Read into a temporary: the caller's value changes only on success.
      uint8_t bytes[4] = {};
      uint32_t length = sizeof bytes;
      rc = key->QueryValue(name, nullptr, bytes, &length);
      if (rc != plat::ERROR_SUCCESS) {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                   "%s RegQueryValueExA failed with error: 0x%x\n", kFn, rc);
      } else if (length == sizeof bytes) {
        *value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                 (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
        DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s Read registry value: 0x%x\n", kFn,
                   *value);
        result = true;
      }
    }
  }
  TraceExit(kFn, result ? 1u : 0u);
  return result;
}

bool RegistryManager::WriteKey(const char* name, uint32_t value) {
  static constexpr const char* kFn = "RegistryManager::WriteKey";
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+%s: ", kFn);
  bool result = false;
  if (name == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint32_t rc = OpenSettingsKeyLocked();
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                 "%s RegCreateKeyExA failed with error: 0x%x\n", kFn, rc);
    } else {
      rc = key_.SetDword(name, value);
      if (rc == plat::ERROR_SUCCESS) {
        DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s Wrote registry value: 0x%x\n", kFn,
                   value);
        result = true;
      } else {
        DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                   "%s RegSetValueExA failed with error: 0x%x\n", kFn, rc);
      }
    }
  }
  TraceExit(kFn, result ? 1u : 0u);
  return result;
}

uint32_t RegistryManager::WriteSubkeyValue(const char* function, const char* subkey,
                                           const char* name, const void* data, uint32_t length,
                                           uint32_t type) {
  if (subkey == nullptr || name == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", function);
    return plat::ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reg::Key key;
  uint32_t rc = CurrentStore()->CreateKey(reg::Root::LocalMachine, SubkeyPath(subkey),
                                          reg::KEY_ALL_ACCESS, &key);
  if (rc != plat::ERROR_SUCCESS) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s RegCreateKeyExA failed with error: 0x%x\n",
               function, rc);
    return rc;
  }
  if (data != nullptr && length != 0) {
    rc = key.SetValue(name, type, static_cast<const uint8_t*>(data), length);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                 "%s RegSetValueExA failed with error: 0x%x\n", function, rc);
      return rc;
    }
  }
  return key.Close();
}

#ifdef QEV_COMMON_CLIENT
uint32_t RegistryManager::WriteKey(const char* subkey, const char* name, const void* data,
                                   uint32_t length, uint32_t type) {
  static constexpr const char* kFn = "RegistryManager::WriteKey";
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+%s: ", kFn);
  uint32_t rc = WriteSubkeyValue(kFn, subkey, name, data, length, type);
  TraceExit(kFn, rc);
  return rc;
}
#else
uint32_t RegistryManager::WriteKey(const char* subkey, const char* name, const uint32_t* value) {
  static constexpr const char* kFn = "RegistryManager::WriteKey";
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+%s: ", kFn);
  uint8_t bytes[4] = {};
  if (value != nullptr) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(*value >> (8 * i));
  }
  uint32_t rc = WriteSubkeyValue(kFn, subkey, name, value != nullptr ? bytes : nullptr,
                                 sizeof bytes, reg::REG_DWORD);
  TraceExit(kFn, rc);
  return rc;
}
#endif

uint32_t RegistryManager::RemoveKey(const char* subkey, const char* name) {
  static constexpr const char* kFn = "RegistryManager::RemoveKey";
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+%s: ", kFn);
  uint32_t rc;
  if (subkey == nullptr || name == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
    rc = plat::ERROR_INVALID_PARAMETER;
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reg::Key key;
    rc = CurrentStore()->CreateKey(reg::Root::LocalMachine, SubkeyPath(subkey),
                                   reg::KEY_ALL_ACCESS, &key);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                 "%s RegCreateKeyExA failed with error: 0x%x\n", kFn, rc);
    } else {
      rc = key.DeleteValue(name);
      uint32_t close_rc = key.Close();
      if (rc == plat::ERROR_SUCCESS) rc = close_rc;
    }
  }
  TraceExit(kFn, rc);
  return rc;
}

#ifdef QEV_COMMON_CLIENT
uint32_t RegistryManager::OpenEnumerationKey(const std::string& path, reg::Key* key) {
  // Enumerating only reads: open with read rights, creating the key where the
  // store allows it, so a process that may not write the settings still lists them.
  std::shared_ptr<reg::Store> store = CurrentStore();
  uint32_t rc = store->CreateKey(reg::Root::LocalMachine, path, reg::KEY_READ, key);
  if (rc == plat::ERROR_ACCESS_DENIED) {
    rc = store->OpenKey(reg::Root::LocalMachine, path, reg::KEY_READ, key);
  }
  return rc;
}

uint32_t RegistryManager::EnumerateKeys(std::vector<std::string>* keys, const char* subkey) {
  static constexpr const char* kFn = "RegistryManager::EnumerateKeys";
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+%s: ", kFn);
  uint32_t rc;
  if (keys == nullptr || subkey == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
    rc = plat::ERROR_INVALID_PARAMETER;
  } else {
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
        std::vector<char> name(info.max_subkey_name_length + 1u);
        for (uint32_t index = 0;; ++index) {
          uint32_t chars = static_cast<uint32_t>(name.size());
          rc = key.EnumKey(index, name.data(), &chars);
          if (rc != plat::ERROR_SUCCESS) break;
          keys->emplace_back(name.data(), chars);
        }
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
  TraceExit(kFn, rc);
  return rc;
}

uint32_t RegistryManager::EnumerateKeyValues(std::vector<std::string>* values, const char* subkey,
                                             const char* subsubkey) {
  static constexpr const char* kFn = "RegistryManager::EnumerateKeyValues";
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "+%s: ", kFn);
  uint32_t rc;
  if (values == nullptr || subkey == nullptr || subsubkey == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
    rc = plat::ERROR_INVALID_PARAMETER;
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reg::Key key;
    std::string path = SubkeyPath(subkey);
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
  TraceExit(kFn, rc);
  return rc;
}
#endif
