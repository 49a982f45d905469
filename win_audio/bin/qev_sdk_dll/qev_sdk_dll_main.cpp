// The library's entry and exit: the trace level is taken from the settings
// when the library is loaded, and the singletons are cleaned up in a fixed
// order at process exit (or when the library is unloaded): the profile
// client first (it closes the connection through QevSdk), then QevSdk, then
// the pipe client.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/debug_trace.h"
#include "common/registry_manager_client.h"
#include "platform/os/paths.h"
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
  uint32_t level = 0;
  if (::access((plat::paths::StateRoot() + "/registry.dat").c_str(), F_OK) == 0 &&
      RegistryManagerClient::Instance()->ReadKey("DebugLevel", &level))
    DebugLevel = level;
}

}  // namespace

void QevSdkDllRegisterExitCleanUp() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(QevSdkDllExit); });
}
