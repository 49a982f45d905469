#include "tools/qev_settings/settings_tool.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/registry_manager.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kNotSet = 1;
constexpr int kStoreError = 3;
constexpr const char* kUsage =
    "usage: qev_settings NAME=VALUE|NAME [NAME=VALUE|NAME ...]\n"
    "  NAME=VALUE writes a DWORD value into the service's settings under QEV_ROOT,\n"
    "  NAME prints the stored value (NAME=VALUE; status 1 when it is not set).\n"
    "  Each write, and each read on stderr, names the store's file: the service\n"
    "  reads the store of its own QEV_ROOT (scripts/run-service's is\n"
    "  build/run-service/state).\n"
    "  NAME is one the service reads: DebugLevel, StackDebugLevel, StackDebugFlags,\n"
    "  DefaultToSink, A2dpTestCase. VALUE is decimal, or hexadecimal with 0x.\n";

// The settings the service reads, as it spells them (the store compares
// names without regard to case).
constexpr const char* kKnownNames[] = {"DebugLevel", "StackDebugLevel", "StackDebugFlags",
                                       "DefaultToSink", "A2dpTestCase"};

std::optional<std::string> KnownName(const std::string& name) {
  for (const char* known : kKnownNames) {
    if (strcasecmp(known, name.c_str()) == 0) return std::string(known);
  }
  return std::nullopt;
}

bool ParseDword(const std::string& text, uint32_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The store as its lines name it: its file (a store of the default state
// root said as such, since the service a person runs has a state root of
// its own), or that it lives in memory.
std::string StoreName(const plat::registry::Store& store) {
  const std::string file = store.FilePath();
  if (file.empty()) return "a store in memory";
  const char* root = std::getenv("QEV_ROOT");
  if (root == nullptr || root[0] == '\0')
    return file + " (the default state root: QEV_ROOT is not set)";
  return file;
}

// Prints NAME=VALUE for each stored value, after naming the store on `err`
// (the values stay alone on `out`); 1 when one is not set, after saying so.
int ReadSettings(plat::registry::Store& store, const std::vector<std::string>& names,
                 std::ostream& out, std::ostream& err) {
  err << "qev_settings: reading " << StoreName(store) << "\n";
  plat::registry::Key key;
  const bool opened =
      store.OpenKey(plat::registry::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                    plat::registry::KEY_READ, &key) == plat::ERROR_SUCCESS;
  int rc = 0;
  for (const std::string& name : names) {
    uint32_t value = 0;
    if (opened && key.QueryDword(name, &value) == plat::ERROR_SUCCESS) {
      out << name << "=" << value << "\n";
    } else {
      err << "qev_settings: " << name << " is not set\n";
      rc = kNotSet;
    }
  }
  return rc;
}

}  // namespace

int RunSettingsTool(int argc, const char* const argv[], plat::registry::Store& store,
                    std::ostream& out, std::ostream& err) {
  std::vector<std::pair<std::string, uint32_t>> values;
  std::vector<std::string> reads;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      out << kUsage;
      return 0;
    }
    const size_t eq = arg.find('=');
    const std::optional<std::string> name = KnownName(arg.substr(0, eq));
    if (!name) {
      err << "qev_settings: the service has no setting \"" << arg.substr(0, eq) << "\"\n" << kUsage;
      return kUsageError;
    }
    if (eq == std::string::npos) {
      reads.push_back(*name);
      continue;
    }
    uint32_t value = 0;
    if (!ParseDword(arg.substr(eq + 1), &value)) {
      err << "qev_settings: not NAME=VALUE with a 32-bit VALUE: " << arg << "\n" << kUsage;
      return kUsageError;
    }
    values.emplace_back(*name, value);
  }
  if (values.empty() && reads.empty()) {
    err << kUsage;
    return kUsageError;
  }
  if (values.empty()) return ReadSettings(store, reads, out, err);
  plat::registry::Key key;
  uint32_t rc =
      store.CreateKey(plat::registry::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                      plat::registry::KEY_ALL_ACCESS, &key);
  for (size_t i = 0; rc == plat::ERROR_SUCCESS && i < values.size(); ++i) {
    rc = key.SetDword(values[i].first, values[i].second);
  }
  if (rc != plat::ERROR_SUCCESS) {
    err << "qev_settings: writing " << StoreName(store) << " failed with " << rc << "\n";
    // An exit status keeps 8 bits: the Win32 code is the line above's.
    return kStoreError;
  }
  const std::string store_name = StoreName(store);
  for (const auto& [name, value] : values)
    out << "qev_settings: wrote " << name << "=" << value << " into " << store_name << "\n";
  return reads.empty() ? 0 : ReadSettings(store, reads, out, err);
}
