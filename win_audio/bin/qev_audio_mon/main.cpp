// QevAudioMon: tells the user when a Bluetooth audio device starts using
// aptX. Takes no command line; one runs per user; ends when its window is
// closed (or on SIGTERM / SIGINT, which close it).
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/os/registry.h"
#include "platform/shell/shell.h"
#include "win_audio/bin/qev_audio_mon/monitor.h"

namespace {

std::atomic<bool> g_close_request{false};

void RequestClose(int) { g_close_request.store(true); }

std::string OwnFile() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = RequestClose;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return qev_audio_mon::MonitorMain(
      {plat::registry::ProcessStore(), plat::shell::StateRootShell(), OwnFile(), &g_close_request});
}
