// peer_sim: joins the simulated air over Unix-domain sockets as a remote
// device and plays a line script on its RFCOMM links (see README.md).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/win_errors.h"
#include "platform/sim/bt_air.h"
#include "tools/peer_sim/script.h"

namespace {

constexpr char kUsage[] =
    "usage: peer_sim --address AA:BB:CC:DD:EE:FF [--name NAME] [--unpaired]\n"
    "                [--listen CH]... [--record CLASS=CH]... [--sdp-answer TEXT]\n"
    "                [--script FILE] [--verbose]\n"
    "       peer_sim --help\n"
    "Joins the service's simulated air (under $QEV_RUNTIME_DIR/air) as a remote\n"
    "device and plays a line script on its links (see tools/peer_sim/README.md).\n"
    "CLASS is a 16-bit service class (4 hex digits) or a full class id; CH is\n"
    "an RFCOMM channel, 1 to 30. TEXT, written with the script's escapes (\\xHH),\n"
    "is what the device answers every SDP search with in place of its records.\n"
    "The script is read from standard input without --script. --verbose prints\n"
    "each command of the script as it is met (\"line N: VERB ... done\").\n"
    "Exit status: 0 the script succeeded (or SIGTERM/SIGINT), 1 a\n"
    "command failed, 2 a bad command line or script.\n";

// A bad command line: says which argument, then the usage; exit status 2.
int BadArgument(const std::string& why) {
  std::fprintf(stderr, "peer_sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool ParseRecord(const std::string& text, std::pair<plat::bt::Guid, uint8_t>* out) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  const std::string cls = text.substr(0, eq);
  const int channel = std::atoi(text.c_str() + eq + 1);
  if (channel < 1 || channel > 30) return false;
  if (cls.size() == 4) {
    char* end = nullptr;
    unsigned long v = std::strtoul(cls.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->first = plat::bt::Guid::FromShort(static_cast<uint16_t>(v));
  } else {
    auto g = plat::bt::Guid::Parse(cls);
    if (!g) return false;
    out->first = *g;
  }
  out->second = static_cast<uint8_t>(channel);
  return true;
}

void Say(const std::string& text) {
  std::printf("peer_sim: %s\n", text.c_str());
  std::fflush(stdout);
}

std::string Describe(const plat::bt_air::Peer& peer) {
  return plat::bt_air::FormatAddress(peer.address()) + " \"" + peer.name() + "\"";
}

// SIGTERM and SIGINT stop the device where its script is: it vanishes from
// the air (its links are lost, the local radio sees it leave) and the
// program ends with 0. The signals are taken by a thread of their own;
// Finish() ends that thread when the script has ended first.
class StopOnSignal {
 public:
  // Before any other thread starts, so that every thread blocks the signals.
  StopOnSignal() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGUSR2);  // Finish()
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void Watch(plat::bt_air::Peer* peer) {
    thread_ = std::thread([this, peer] {
      int signal = 0;
      if (sigwait(&signals_, &signal) != 0 || signal == SIGUSR2) return;
      peer->Vanish();
      Say(Describe(*peer) + " left the air (" + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
      std::fflush(nullptr);
      std::_Exit(0);
    });
  }
  void Finish() {
    if (!thread_.joinable()) return;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }

 private:
  sigset_t signals_;
  std::thread thread_;
};

// Keeps the device on the service's air: when the service stops (its air
// ends the device's join connection), the device says so and joins again as
// soon as a service's air answers, with its records and channels. Links of
// the old air stay lost.
class AirKeeper {
 public:
  explicit AirKeeper(plat::bt_air::Peer& peer) : peer_(peer), thread_([this] { Keep(); }) {}
  ~AirKeeper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  static constexpr uint32_t kCheckMs = 200;
  static constexpr auto kRetry = std::chrono::milliseconds(500);

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void Keep() {
    while (!Stopping()) {
      if (!plat::bt_air::WaitForAirLoss(peer_, kCheckMs) || Stopping()) continue;
      Say(Describe(peer_) +
          " left the air: the service's air closed; joining again when it is back");
      for (;;) {
        if (plat::bt_air::RejoinOverUnix(peer_) == 0) {
          Say(Describe(peer_) + " joined the air again at " + plat::bt_air::AirDirectory());
          break;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, kRetry, [this] { return stopping_; })) return;
      }
    }
  }

  plat::bt_air::Peer& peer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The verb "stay": the device stays on the air until SIGTERM or SIGINT (the
// signal thread ends the program) or, when the script came from a file, until
// standard input ends.
bool Stay(bool script_from_stdin, std::string* error) {
  if (!script_from_stdin) {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    }
    if (n == 0) return true;
    *error = std::string("cannot read standard input: ") + std::strerror(errno);
    return false;
  }
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  never.wait(lock, [] { return false; });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  plat::bt_air::PeerConfig config;
  config.name = "peer_sim";
  std::string script_path;
  bool have_address = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--unpaired") {
      config.paired = false;
      continue;
    }
    if (arg == "--verbose") {
      verbose = true;
      continue;
    }
    const bool takes_value = arg == "--address" || arg == "--name" || arg == "--listen" ||
                             arg == "--record" || arg == "--sdp-answer" || arg == "--script";
    if (!takes_value) return BadArgument("unknown argument \"" + arg + "\"");
    if (i + 1 >= argc) return BadArgument(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--address") {
      have_address = plat::bt_air::ParseAddress(value, &config.address);
      if (!have_address) {
        return BadArgument("bad --address \"" + value + "\" (want AA:BB:CC:DD:EE:FF)");
      }
    } else if (arg == "--name") {
      config.name = value;
    } else if (arg == "--listen") {
      char* end = nullptr;
      const long channel = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || channel < 1 || channel > 30) {
        return BadArgument("bad --listen \"" + value + "\" (want a channel, 1 to 30)");
      }
      config.listen.push_back(static_cast<uint8_t>(channel));
    } else if (arg == "--record") {
      std::pair<plat::bt::Guid, uint8_t> record;
      if (!ParseRecord(value, &record)) {
        return BadArgument("bad --record \"" + value + "\" (want CLASS=CH, e.g. 111F=3)");
      }
      config.records.push_back(record);
    } else if (arg == "--sdp-answer") {
      std::string bytes, why;
      if (!peer_sim::DecodeText(value, &bytes, &why) || bytes.empty() || bytes.size() > 2048) {
        return BadArgument("bad --sdp-answer \"" + value +
                           "\" (want 1 to 2048 bytes, e.g. \\x35\\x00)");
      }
      config.sdp_answer.assign(bytes.begin(), bytes.end());
    } else {
      script_path = value;
    }
  }
  if (!have_address) return BadArgument("--address is required");

  std::stringstream text;
  if (script_path.empty()) {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(script_path);
    if (!in) {
      std::fprintf(stderr, "peer_sim: cannot read %s\n", script_path.c_str());
      return 2;
    }
    text << in.rdbuf();
  }
  std::vector<peer_sim::Command> commands;
  std::string error;
  if (!peer_sim::ParseScript(text.str(), &commands, &error)) {
    std::fprintf(stderr, "peer_sim: %s\n", error.c_str());
    return 2;
  }

  StopOnSignal stop;
  int join_error = 0;
  auto peer = plat::bt_air::JoinOverUnix(config, &join_error);
  if (!peer) {
    std::string why = peer_sim::ErrorText(join_error);
    if (join_error == EADDRINUSE) why += " (another peer_sim with this address is running)";
    if (join_error == plat::WSAETIMEDOUT) why += " (is the service running?)";
    std::fprintf(stderr, "peer_sim: cannot join the air under %s: %s\n",
                 plat::bt_air::AirDirectory().c_str(), why.c_str());
    return 1;
  }
  Say(Describe(*peer) + " joined the air at " + plat::bt_air::AirDirectory());
  stop.Watch(peer.get());
  bool ok = false;
  {
    AirKeeper keeper(*peer);
    peer_sim::Runner runner(*peer);
    const bool script_from_stdin = script_path.empty();
    runner.SetStay([script_from_stdin](std::string* why) { return Stay(script_from_stdin, why); });
    if (verbose) {
      runner.SetProgress([](const peer_sim::Command& c) {
        // A long argument (a packet's bytes) is cut: the line number finds it.
        std::string what = c.argument.size() > 60 ? c.argument.substr(0, 57) + "..." : c.argument;
        Say("line " + std::to_string(c.line) + ": " + c.verb + (what.empty() ? "" : " " + what) +
            " done");
      });
    }
    ok = runner.Run(commands, &error);
  }
  stop.Finish();
  peer.reset();
  Say(plat::bt_air::FormatAddress(config.address) + " \"" + config.name + "\" left the air");
  if (!ok) {
    std::fprintf(stderr, "peer_sim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
