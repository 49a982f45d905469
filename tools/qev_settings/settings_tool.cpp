#include "tools/qev_settings/settings_tool.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/registry_manager.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kStoreError = 1;
constexpr const char* kUsage =
    "usage: qev_settings NAME=VALUE [NAME=VALUE ...]\n"
    "  writes DWORD values into the service's settings under QEV_ROOT\n";

bool ParseDword(const std::string& text, uint32_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int RunSettingsTool(int argc, const char* const argv[], plat::registry::Store& store,
                    std::ostream& out, std::ostream& err) {
  std::vector<std::pair<std::string, uint32_t>> values;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      out << kUsage;
      return 0;
    }
    const size_t eq = arg.find('=');
    uint32_t value = 0;
    if (eq == 0 || eq == std::string::npos || !ParseDword(arg.substr(eq + 1), &value)) {
      err << "qev_settings: not NAME=VALUE with a 32-bit VALUE: " << arg << "\n" << kUsage;
      return kUsageError;
    }
    values.emplace_back(arg.substr(0, eq), value);
  }
  if (values.empty()) {
    err << kUsage;
    return kUsageError;
  }
  plat::registry::Key key;
  uint32_t rc =
      store.CreateKey(plat::registry::Root::LocalMachine, RegistryManager::kSettingsKeyPath,
                      plat::registry::KEY_ALL_ACCESS, &key);
  for (size_t i = 0; rc == plat::ERROR_SUCCESS && i < values.size(); ++i) {
    rc = key.SetDword(values[i].first, values[i].second);
  }
  if (rc != plat::ERROR_SUCCESS) {
    err << "qev_settings: the settings store failed with " << rc << "\n";
    // An exit status keeps 8 bits: the Win32 code is the line above's.
    return kStoreError;
  }
  return 0;
}
