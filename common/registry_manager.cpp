/*
 * Reads and writes the settings kept as values under one registry key path, through one shared
 * object. SharedInstance makes that object on first use and CleanUp deletes it, at the latest at
 * process exit. Whole-number settings go through two cached keys, one for writing and one for
 * reading, which are opened when first needed and dropped when the store is switched or a key
 * turns out to be deleted. Subkey values use a key opened for that one call. Locks are taken in
 * the order instance mutex, object mutex, store mutex; taking them the other way round could
 * deadlock.
 */
#include "common/registry_manager.h"

#include <cstdio>
#include <cstdlib>

#include "common/debug_trace.h"
#include "common/scoped_trace.h"
#include "platform/os/win_errors.h"

namespace reg = plat::registry;

namespace {

// Rights of the cached settings key.
constexpr uint32_t kSettingsKeyAccess =
    reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE;  // 0x2001F

// Guards the singleton pointer; lives from load to exit.
std::mutex& InstanceMutex() {
  // Allocated and never deleted, so the mutex still exists when CleanUpAtExit locks it during
  // process exit.
  static std::mutex* m = new std::mutex();
  return *m;
}

RegistryManager* g_instance = nullptr;
// Stays true after CleanUp, so an object made later does not register the exit handler a second
// time.
bool g_cleanup_registered = false;

// The store the settings live in (null: the process's store). Taken last,
// after any other lock.
std::mutex& StoreMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// The caller must hold StoreMutex while using the returned reference, since UseStore replaces the
// pointer behind it.
std::shared_ptr<reg::Store>& SelectedStore() {
  static std::shared_ptr<reg::Store>* store = new std::shared_ptr<reg::Store>();
  return *store;
}

void CleanUpAtExit() { RegistryManager::CleanUp(); }

}  // namespace

RegistryManager::RegistryManager() {
  // Called with the instance mutex held.
  if (!g_cleanup_registered) {
    g_cleanup_registered = true;
    std::atexit(CleanUpAtExit);
  }
}

// Taking the lock waits for a read or write still running on another thread before the keys are
// closed.
RegistryManager::~RegistryManager() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DropKeys();
}

// The factory runs only when no object exists, and with the instance mutex held. It must not call
// SharedInstance, CleanUp or UseStore itself, because that mutex is not recursive. The object
// belongs to this class, so callers must not delete it.
RegistryManager* RegistryManager::SharedInstance(RegistryManager* (*make)()) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance == nullptr) g_instance = make();
  return g_instance;
}

// A null or empty subkey gives the settings key itself; "A" gives the settings path followed by a
// backslash and "A".
std::string RegistryManager::SubkeyPath(const char* subkey) {
  std::string path = kSettingsKeyPath;
  if (subkey != nullptr && *subkey != '\0') {
    path += '\\';
    path += subkey;
  }
  return path;
}

// Pointers handed out earlier by SharedInstance dangle after this. A later SharedInstance call
// makes a new object.
void RegistryManager::CleanUp() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  delete g_instance;
  g_instance = nullptr;
}

// Switches the store first and drops the cached keys second. In the other order, a thread could
// reopen a key on the old store in between and keep using it. The inner block releases the store
// mutex before the object mutex is taken, which keeps the store mutex last in the lock order. A
// null store goes back to the process's store.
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

// Callers hold mutex_. The next read or write opens its key again on whatever store is current
// then.
void RegistryManager::DropKeys() {
  key_.Close();
  read_key_.Close();
}

// Goes through the limited reporter with write_refusals_ as its state, which all write paths of
// this object share.
void RegistryManager::ReportFailedWrite(const char* function, const std::string& what,
                                        uint32_t rc) {
  char code[32];
  std::snprintf(code, sizeof code, "0x%x", rc);
  plat::state_file::ReportProblemLimited(
      write_refusals_,
      std::string(function) + ": the setting " + what + " was not written, error " + code);
}

uint32_t RegistryManager::OpenSettingsKeyLocked() {
  if (key_.IsOpen()) return plat::ERROR_SUCCESS;
  return CurrentStore()->CreateKey(reg::Root::LocalMachine, kSettingsKeyPath, kSettingsKeyAccess,
                                   &key_);
}

// Prefers the write key when it is open, since its rights include reading; otherwise it opens a
// separate key with read rights only, so that reading does not ask for write access. The pointer
// refers to a member, so it may be used only while mutex_ is held. On failure it is left unset.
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
  ScopedTrace trace(kFn, TRACE_CAT_SERVICE);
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
      // Holds the buffer size on entry and the value's size afterwards. Only a value of exactly
      // four bytes is accepted, lowest byte first: 78 56 34 12 (hex) reads as 0x12345678. A
      // shorter value makes the function return false and leaves the caller's variable alone.
      uint32_t length = sizeof bytes;
      rc = key->QueryValue(name, nullptr, bytes, &length);
      if (rc == reg::ERROR_KEY_DELETED) {
        // The store was removed or set aside meanwhile: the key is opened
        // again on the store as it is now.
        DropKeys();
        rc = OpenReadKeyLocked(&key);
        // The failed query may have changed the length, so it is set again before the second try.
        length = sizeof bytes;
        if (rc == plat::ERROR_SUCCESS) rc = key->QueryValue(name, nullptr, bytes, &length);
      }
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
  trace.Return(result ? 1u : 0u);
  return result;
}

// Returns true only once the value has been set. The write key stays open for later calls, and
// ReadKey then uses it too.
bool RegistryManager::WriteKey(const char* name, uint32_t value) {
  static constexpr const char* kFn = "RegistryManager::WriteKey";
  ScopedTrace trace(kFn, TRACE_CAT_SERVICE);
  bool result = false;
  if (name == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint32_t rc = OpenSettingsKeyLocked();
    if (rc != plat::ERROR_SUCCESS) {
      DebugTraceLimited(create_failed_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                        "%s RegCreateKeyExA failed with error: 0x%x\n", kFn, rc);
      ReportFailedWrite(kFn, name, rc);
    } else {
      rc = key_.SetDword(name, value);
      if (rc == reg::ERROR_KEY_DELETED) {
        // The store was removed or set aside meanwhile: the key is opened
        // again (made anew) and the write tried once more.
        DropKeys();
        rc = OpenSettingsKeyLocked();
        // There is no third try: if this write fails as well, its error is the one traced and
        // reported below.
        if (rc == plat::ERROR_SUCCESS) rc = key_.SetDword(name, value);
      }
      if (rc == plat::ERROR_SUCCESS) {
        DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SERVICE, "%s Wrote registry value: 0x%x\n", kFn,
                   value);
        result = true;
      } else {
        DebugTraceLimited(set_failed_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                          "%s RegSetValueExA failed with error: 0x%x\n", kFn, rc);
        ReportFailedWrite(kFn, name, rc);
      }
    }
  }
  trace.Return(result ? 1u : 0u);
  return result;
}

// The function name passed in labels the traces and reports, so they show the caller. The key is
// opened anew on each call, so unlike the cached keys it needs no retry for a deleted one.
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
    DebugTraceLimited(create_failed_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                      "%s RegCreateKeyExA failed with error: 0x%x\n", function, rc);
    ReportFailedWrite(function, std::string(subkey) + "\\" + name, rc);
    return rc;
  }
  // With null data or a zero length no value is written, but the subkey has been created by now
  // and the call can still succeed.
  if (data != nullptr && length != 0) {
    rc = key.SetValue(name, type, static_cast<const uint8_t*>(data), length);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTraceLimited(set_failed_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                        "%s RegSetValueExA failed with error: 0x%x\n", function, rc);
      ReportFailedWrite(function, std::string(subkey) + "\\" + name, rc);
      return rc;
    }
  }
  // An error from closing the key counts as the result of the whole write.
  return key.Close();
}

// Deletes one value and leaves its key in place. Failures are traced but, unlike failed writes, do
// not go to ReportFailedWrite.
uint32_t RegistryManager::RemoveKey(const char* subkey, const char* name) {
  static constexpr const char* kFn = "RegistryManager::RemoveKey";
  ScopedTrace trace(kFn, TRACE_CAT_SERVICE);
  uint32_t rc;
  if (subkey == nullptr || name == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Invalid parameters\n", kFn);
    rc = plat::ERROR_INVALID_PARAMETER;
  } else {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reg::Key key;
    rc = CurrentStore()->CreateKey(reg::Root::LocalMachine, SubkeyPath(subkey), reg::KEY_ALL_ACCESS,
                                   &key);
    if (rc != plat::ERROR_SUCCESS) {
      DebugTraceLimited(create_failed_traces_, TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                        "%s RegCreateKeyExA failed with error: 0x%x\n", kFn, rc);
    } else {
      rc = key.DeleteValue(name);
      uint32_t close_rc = key.Close();
      // The first error wins: a failed delete keeps its own code, and the close result counts only
      // after a successful delete.
      if (rc == plat::ERROR_SUCCESS) rc = close_rc;
    }
  }
  return trace.Return(rc);
}
