// The settings store: hierarchical keys under two roots (local machine and
// current user), each key holding typed values. Results are Win32 error
// numbers: 0 success, 2 absent, 5 access denied, 87 invalid parameter,
// 234 buffer too small, 259 end of an enumeration.
//
// A Store is either in memory (tests) or file-backed: one file under a state
// directory, rewritten atomically (a temp file of the process's own, fsync,
// rename) for every change, with a lock file (flock) that serialises
// processes (a lock file replaced meanwhile is opened again, so every process
// locks the one at the path); a store re-reads the file whenever another
// process or store instance has replaced it or removed it. A writer removes
// the temp files that writers which have died left behind. A change that is
// not written (refused or failed) is taken back in memory as well.
//
// Key and value names are looked up without regard to ASCII case but keep the
// spelling they were created with. Subkeys enumerate in name order, values in
// the order they were first set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/win_errors.h"

namespace plat::registry {

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t DELETE_ACCESS = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t WRITE_DAC = 0x00040000;
inline constexpr uint32_t WRITE_OWNER = 0x00080000;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_EXECUTE = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Rights that modify the store; a read-only root refuses them with 5.
inline constexpr uint32_t kModifyingRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE_ACCESS | WRITE_DAC | WRITE_OWNER;

// Results specific to the store.
inline constexpr uint32_t ERROR_BADDB = 1009;        // the store file cannot be read
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;  // the handle's key was deleted
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;    // the store file cannot be written
// A change that would make the store file larger than kMaxStoreFileBytes.
inline constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;

// Longest key-name component and value name, in characters.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
// Deepest key, in levels below its root: a create deeper than this gives 87,
// and a store file holding a deeper key is refused (kept aside, reported).
inline constexpr size_t kMaxKeyDepth = 512;
// Largest store file read or written: a file over it is refused (kept aside),
// and a change that would make the file larger fails with
// ERROR_NOT_ENOUGH_QUOTA, leaving the file and the settings as they were.
inline constexpr uint64_t kMaxStoreFileBytes = 4u << 20;
// Most keys a store holds (its roots not counted): a file with more is
// refused (kept aside), and a create that would pass it fails with
// ERROR_NOT_ENOUGH_QUOTA. Each key costs memory well beyond its bytes in the
// file, so the byte bound alone would let a small file take hundreds of
// megabytes.
inline constexpr size_t kMaxStoreKeys = 65536;

enum class Root { LocalMachine, CurrentUser };

struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t max_subkey_name_length = 0;  // characters, terminator excluded
  uint32_t values = 0;
  uint32_t max_value_name_length = 0;  // characters, terminator excluded
  uint32_t max_value_data_length = 0;  // bytes
};

class Store;
class Key;

// Stages of a file write, for fault injection in tests.
enum class WriteStage { TempWritten, BeforeRename };

class Store : public std::enable_shared_from_this<Store> {
 public:
  // An empty store that lives in memory only.
  static std::shared_ptr<Store> InMemory();
  // A store persisted in `directory` (created 0700 if absent) as
  // "registry.dat", locked through "registry.lock".
  static std::shared_ptr<Store> AtDirectory(const std::string& directory);
  // The same, for a store that is another program's (the service's, read by
  // an application): an unusable file there is its owner's to keep aside and
  // report, so it is left where it is; it is reported once, and every
  // operation fails with ERROR_BADDB until the file is replaced.
  static std::shared_ptr<Store> OfAnotherProgramAt(const std::string& directory);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens root\subkey, creating it (and missing parents) if absent. `created`
  // (optional) tells whether it was created. An empty subkey opens the root.
  uint32_t CreateKey(Root root, std::string_view subkey, uint32_t access, Key* out,
                     bool* created = nullptr);
  // Opens an existing root\subkey; 2 when absent.
  uint32_t OpenKey(Root root, std::string_view subkey, uint32_t access, Key* out);
  // Deletes root\subkey, which must have no subkeys (else 5).
  uint32_t DeleteKey(Root root, std::string_view subkey);

  // A read-only root (a process without administrator rights on the local
  // machine root) refuses every open or create that asks for modifying rights.
  void SetReadOnly(Root root, bool read_only);
  bool IsReadOnly(Root root) const;

  // File-backed stores: called at each stage of a write; returning false
  // abandons the write there as if the process died (the file stays as it
  // was, the write reports ERROR_WRITE_FAULT).
  void SetWriteFaultHook(std::function<bool(WriteStage)> hook);

  // Path of the store file; empty for an in-memory store.
  std::string FilePath() const;

 private:
  friend class Key;
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An open key. Closes itself when destroyed; movable, not copyable.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool IsOpen() const { return store_ != nullptr; }
  uint32_t Access() const { return access_; }
  // 0, or ERROR_INVALID_HANDLE when not open.
  uint32_t Close();

  // Subkeys relative to this key.
  uint32_t CreateKey(std::string_view subkey, uint32_t access, Key* out,
                     bool* created = nullptr) const;
  uint32_t OpenKey(std::string_view subkey, uint32_t access, Key* out) const;
  uint32_t DeleteKey(std::string_view subkey) const;

  // Reads a value ("" is the key's default value). `type`, `data` and
  // `length` are optional. With data null and length given, the value's size
  // is stored in *length and the result is 0. With data given, *length is
  // the buffer size in bytes on input; a value longer than it gives 234 with
  // *length set to the size needed and nothing copied; otherwise the bytes are
  // copied and *length set to their count. Data without length gives 87.
  uint32_t QueryValue(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* length) const;
  // Sets (creates or replaces) a value; `data` may be null only with length 0.
  uint32_t SetValue(std::string_view name, uint32_t type, const uint8_t* data,
                    uint32_t length) const;
  uint32_t DeleteValue(std::string_view name) const;

  // Name of the subkey at `index`. *name_chars is the buffer size in chars
  // (terminator included) on input, the name's length (terminator excluded)
  // on output; a short buffer gives 234, an index past the end 259.
  uint32_t EnumKey(uint32_t index, char* name, uint32_t* name_chars) const;
  uint32_t EnumKey(uint32_t index, std::string* name) const;
  // Name (and optionally type and data, as QueryValue) of the value at `index`.
  uint32_t EnumValue(uint32_t index, char* name, uint32_t* name_chars, uint32_t* type,
                     uint8_t* data, uint32_t* length) const;
  uint32_t EnumValue(uint32_t index, std::string* name) const;

  uint32_t QueryInfo(KeyInfo* info) const;

  // Conveniences over the calls above.
  uint32_t SetDword(std::string_view name, uint32_t value) const;
  uint32_t SetQword(std::string_view name, uint64_t value) const;
  uint32_t SetString(std::string_view name, std::string_view value) const;  // REG_SZ
  uint32_t SetMultiString(std::string_view name, const std::vector<std::string>& values) const;
  // Reads a REG_DWORD of exactly 4 bytes; another type gives ERROR_INVALID_DATA.
  uint32_t QueryDword(std::string_view name, uint32_t* value) const;
  uint32_t QueryQword(std::string_view name, uint64_t* value) const;
  // Reads REG_SZ or REG_EXPAND_SZ text (one terminator removed).
  uint32_t QueryString(std::string_view name, std::string* value) const;
  uint32_t QueryMultiString(std::string_view name, std::vector<std::string>* values) const;

 private:
  friend class Store;
  std::shared_ptr<Store> store_;
  Root root_ = Root::LocalMachine;
  std::vector<std::string> path_;  // folded components from the root
  uint32_t access_ = 0;
};

// The process's store, used by code that does not get one handed in. Unless
// set, it is file-backed in the state root (QEV_ROOT) on first use.
std::shared_ptr<Store> ProcessStore();
// Points the process at another store (an in-memory one in tests); null
// returns to the default on the next ProcessStore().
void SetProcessStore(std::shared_ptr<Store> store);

// Installs a store as the process store while alive; restores the previous one.
class ScopedProcessStore {
 public:
  explicit ScopedProcessStore(std::shared_ptr<Store> store);
  ~ScopedProcessStore();
  ScopedProcessStore(const ScopedProcessStore&) = delete;
  ScopedProcessStore& operator=(const ScopedProcessStore&) = delete;

 private:
  std::shared_ptr<Store> previous_;
};

}  // namespace plat::registry
