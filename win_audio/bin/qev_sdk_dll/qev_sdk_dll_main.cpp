// The library's entry and exit: the trace level is taken from the settings
// when the library is loaded, and the singletons are cleaned up in a fixed
// order at process exit (or when the library is unloaded): the profile
// client first (it closes the connection through QevSdk), then QevSdk, then
// the pipe client.
#include <cstdlib>
#include <mutex>

#include "common/debug_trace.h"
#include "common/registry_manager_client.h"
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
  uint32_t level = 0;
  if (RegistryManagerClient::Instance()->ReadKey("DebugLevel", &level)) DebugLevel = level;
}

}  // namespace

void QevSdkDllRegisterExitCleanUp() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(QevSdkDllExit); });
}
