// The library's entry and exit: the trace level is taken from the settings
// when the library is loaded, and the singletons are cleaned up in a fixed
// order at process exit (or when the library is unloaded): the profile
// client first (it closes the connection through QevSdk), then QevSdk, then
// the pipe client.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/debug_trace.h"
#include "common/registry_manager.h"
#include "platform/os/bytes.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "win_audio/bin/qev_sdk_dll/qev_profile.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk.h"
#include "win_audio/bin/qev_sdk_dll/qev_sdk_pipes_client.h"

namespace {

void QevSdkDllExit() {
  QevProfile::DeleteInstance();
  QevSdk::CleanUp();
  QevSdkPipesClient::CleanUp();
}

__attribute__((constructor)) void QevSdkDllMain() {
  DebugLevel = 0;
  // Loading the library creates no files: the level is read only from a
  // settings store that is there already (the service's, in its state root).
  // An unusable store is left to the service, which may be starting on it
  // this moment: it keeps the file aside and names it in its event log.
  const std::string root = plat::paths::StateRoot();
  if (::access((root + "/registry.dat").c_str(), F_OK) != 0) return;
  namespace reg = plat::registry;
  reg::Key key;
  uint8_t bytes[4] = {};
  uint32_t length = sizeof bytes;
  if (reg::Store::OfAnotherProgramAt(root)->OpenKey(reg::Root::LocalMachine,
                                                    RegistryManager::kSettingsKeyPath,
                                                    reg::KEY_READ, &key) == plat::ERROR_SUCCESS &&
      key.QueryValue("DebugLevel", nullptr, bytes, &length) == plat::ERROR_SUCCESS &&
      length == sizeof bytes) {
    DebugLevel = plat::bytes::LoadLe32(bytes);
  }
}

}  // namespace

void QevSdkDllRegisterExitCleanUp() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(QevSdkDllExit); });
}
