// QevAudioMon: tells the user when a Bluetooth audio device starts using
// aptX. Takes no command line (--help prints the usage); one runs per user; ends when its window is
// closed (or on SIGTERM / SIGINT, which close it).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: qev_audio_mon\n"
      "  tells the user when a Bluetooth audio device starts using aptX; takes no\n"
      "  arguments, runs once per user, ends on Ctrl-C (SIGINT) or SIGTERM\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "qev_audio_mon: unknown argument \"%s\"\n%s", argv[1], kUsage);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = RequestClose;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return qev_audio_mon::MonitorMain(
      {plat::registry::ProcessStore(), plat::shell::StateRootShell(), OwnFile(), &g_close_request});
}
