// The QevAudioSrv program: converts its arguments to wide text, gives the
// simulated system its default radio, loads the SDP driver above the radio's
// Bluetooth stack node, the remote-control filter for phones' remote-control
// stacks and the hands-free audio driver for phones and headsets with the
// outside drivers beside it, opens the simulated air to peers in other
// processes (tools/peer_sim) and the devices to other processes of the user,
// and runs the entry.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/bt/bt.h"
#include "platform/interfaces/qevhfp.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/os/paths.h"
#include "platform/os/service.h"
#include "platform/os/state_file.h"
#include "platform/os/text.h"
#include "platform/os/win_errors.h"
#include "win_audio/bin/qev_audio_srv/program/entry.h"
#include "win_audio/bin/qev_audio_srv/service/qev_audio_service.h"
#include "win_audio/bin/qevavflt/avflt_host.h"
#include "win_audio/bin/qevsdp/sdp_host.h"

namespace {

// The Win32 error that stands for a failure to open the air.
uint32_t AirErrorToWin32(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case ELOOP: return plat::ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
    case EINVAL: return plat::ERROR_INVALID_PARAMETER;
    default: return plat::ERROR_GEN_FAILURE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, and before any thread: a stop, suspend or resume
  // signal waits until the dispatcher handles it (and stays handled to the
  // end), so that a signal at any moment neither kills the program nor
  // leaves its files behind.
  plat::service::HoldStopSignals();
  // The trace and the console lines go wherever the service was started
  // from, a pipe to a reader that may exit first among them: a write there
  // then fails (and is said once, in the event log) instead of ending the
  // service. The sockets' writes are not to end it either.
  std::signal(SIGPIPE, SIG_IGN);
  plat::debug_output::SetOutputLostHandler([](const std::string& line) {
    plat::state_file::ReportProblem(plat::text::ToUtf8(kQevServiceName) + ": " + line);
  });
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8ToWide(argv[i]));
  std::vector<wchar_t*> wargv;
  for (auto& a : args) wargv.push_back(a.data());
  wargv.push_back(nullptr);
  // Help, and arguments the program does not take, end it before anything
  // is loaded.
  const int usage_exit = AnswerHelpOrUnknownArgument(argc, wargv.data());
  if (usage_exit >= 0) {
    std::fflush(nullptr);
    std::_Exit(usage_exit);
  }

  // The drivers trace at the level asked for from their first line (the SDP
  // driver dumps its start-up record as it loads).
  QevHfpStartTraceSession();
  plat::bt::AddRadio(kEmbeddedDefaultRadio, L"Qev simulated radio");
  // The driver lives as long as the process (which ends with _Exit below).
  int32_t sdp_status = 0;
  const auto sdp_driver = qev::sdp::SdpHostedDriver::Load(plat::bt::LocalStackNode(), &sdp_status);
  if (sdp_driver == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Cannot load the SDP driver, error 0x%x",
               "main", plat::devio::Win32FromNtStatus(sdp_status));
  }
  // The remote-control filter goes on each phone's remote-control stack made
  // from now on; it lives as long as the process, like the SDP driver.
  int32_t avflt_status = 0;
  const auto avflt_driver = qev::avflt::AvfltHostedDriver::Load(&avflt_status);
  if (avflt_driver == nullptr) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
               "%s Cannot load the remote-control filter, error 0x%x", "main",
               plat::devio::Win32FromNtStatus(avflt_status));
  }
  const uint32_t hfp_error = QevHfpInstallDriver();
  if (hfp_error != 0) {
    DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
               "%s Cannot load the hands-free audio driver, error 0x%x", "main", hfp_error);
  }
  // The outside drivers beside it: the voice link of headsets' voice and the
  // other audio profile's driver.
  plat::bt::LoadHfpPeerDrivers();
  // A switch (install, remove, ...) ends the program without running the
  // service: it leaves the air alone. Without the air's sockets because
  // another instance holds them, or without the devices served to other
  // processes, the service does not start (wmain ends with the error, as a
  // second instance's dispatcher would); any other failure to open the air
  // (a refused directory, a link, a path too long for a socket) ends the
  // program at once.
  const bool switch_given = argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/');
  if (!switch_given) {
    // The settings, the event log and the role file come from the state
    // root: one that another user owns or may write in is not used, as a
    // runtime directory of that kind is not.
    std::string state_root;
    std::string refusal;
    if (plat::paths::EnsureStateRoot(&state_root, &refusal) != 0) {
      std::fprintf(stderr, "QevAudioSrv: the state root %s: refused, %s; the service stops\n",
                   state_root.c_str(), refusal.c_str());
      std::fflush(nullptr);
      std::_Exit(ExitStatusFor(plat::ERROR_ACCESS_DENIED));
    }
    const int air_error = plat::bt::OpenAirToOtherProcesses();
    if (air_error == EADDRINUSE) {
      std::fprintf(stderr,
                   "qev_audio_srv: another instance owns the runtime directory %s "
                   "(QEV_RUNTIME_DIR names another one)\n",
                   plat::paths::RuntimeDir().c_str());
    }
    if (air_error != 0) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE, "%s Cannot open the air under %s, error %d",
                 "main", plat::bt::AirDirectory().c_str(), air_error);
    }
    if (air_error == EADDRINUSE) RefuseServiceStart(plat::ERROR_SERVICE_ALREADY_RUNNING);
    if (air_error != 0 && air_error != EADDRINUSE) {
      plat::state_file::SetReportSource(plat::text::ToUtf8(kQevServiceName));
      plat::state_file::ReportProblem("QevAudioSrv: the simulated air cannot be opened under " +
                                      plat::bt::AirDirectory() + " (" + std::strerror(air_error) +
                                      "); the service stops");
      std::fflush(nullptr);
      std::_Exit(static_cast<int>(AirErrorToWin32(air_error)));
    }
  }
  // The drivers' devices are the system's: other processes of the user open
  // them by path and send them controls, as they would on the machine.
  if (!switch_given) {
    const uint32_t serve_error = plat::devio::ServeToOtherProcesses();
    if (serve_error != 0) {
      DebugTrace(TRACE_LEVEL_ERROR, TRACE_CAT_SERVICE,
                 "%s Cannot serve the devices to other processes, error 0x%x", "main", serve_error);
      RefuseServiceStart(serve_error == plat::ERROR_ALREADY_EXISTS
                             ? plat::ERROR_SERVICE_ALREADY_RUNNING
                             : serve_error);
    }
  }
  const int result = wmain(argc, wargv.data());
  if (result != 0)
    std::fprintf(stderr, "%s\n", ExitMessageFor(static_cast<uint32_t>(result)).c_str());
  // Peers in other processes leave the air, and other processes' handles
  // their devices, before the process ends.
  plat::devio::StopServingOtherProcesses();
  plat::bt::CloseAirToOtherProcesses();
  // The protocol stack's tasks are started once and never shut down; they
  // run until the process ends. Static objects are therefore not destroyed
  // underneath them: the process ends here, output flushed.
  std::fflush(nullptr);
  std::_Exit(ExitStatusFor(static_cast<uint32_t>(result)));
}
