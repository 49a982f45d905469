// The QevAudioSrv program: converts its arguments to wide text, gives the
// simulated system its default radio and its SDP driver, opens the simulated air to peers in
// other processes (tools/peer_sim), and runs the entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/bt/bt.h"
#include "win_audio/bin/qev_audio_srv/service/entry.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8ToWide(argv[i]));
  std::vector<wchar_t*> wargv;
  for (auto& a : args) wargv.push_back(a.data());
  wargv.push_back(nullptr);

  plat::bt::AddRadio(kEmbeddedDefaultRadio, L"Qev simulated radio");
  const uint32_t sdp_error = plat::bt::InstallSdpDevice();
  if (sdp_error != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Cannot load the SDP driver, error 0x%x",
               "main", sdp_error);
  }
  // A switch (install, remove, ...) ends the program without running the
  // service: it leaves the air alone. Without the air's sockets (another
  // instance holds them) the service still runs, with in-process peers only.
  const bool switch_given = argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/');
  if (!switch_given) {
    const int air_error = plat::bt::OpenAirToOtherProcesses();
    if (air_error != 0) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Cannot open the air under %s, error %d",
                 "main", plat::bt::AirDirectory().c_str(), air_error);
    }
  }
  const int result = wmain(argc, wargv.data());
  if (result != 0)
    std::fprintf(stderr, "%s\n", ExitMessageFor(static_cast<uint32_t>(result)).c_str());
  // Peers in other processes leave the air before the process ends.
  plat::bt::CloseAirToOtherProcesses();
  // The protocol stack's tasks are started once and never shut down; they
  // run until the process ends. Static objects are therefore not destroyed
  // underneath them: the process ends here, output flushed.
  std::fflush(nullptr);
  std::_Exit(ExitStatusFor(static_cast<uint32_t>(result)));
}
