// peer_sim: joins the simulated air over Unix-domain sockets as a remote
// device and plays a line script on its RFCOMM links (see README.md).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/sim/bt_air.h"
#include "tools/peer_sim/script.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: peer_sim --address AA:BB:CC:DD:EE:FF [--name NAME] [--unpaired]\n"
               "                [--listen CH]... [--record CLASS=CH]... [--script FILE]\n"
               "CLASS is a 16-bit service class (4 hex digits) or a full class id.\n"
               "The script is read from standard input without --script.\n");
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

}  // namespace

int main(int argc, char** argv) {
  plat::bt_air::PeerConfig config;
  config.name = "peer_sim";
  std::string script_path;
  bool have_address = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--address" && has_value) {
      have_address = plat::bt_air::ParseAddress(argv[++i], &config.address);
    } else if (arg == "--name" && has_value) {
      config.name = argv[++i];
    } else if (arg == "--unpaired") {
      config.paired = false;
    } else if (arg == "--listen" && has_value) {
      const int channel = std::atoi(argv[++i]);
      if (channel < 1 || channel > 30) {
        Usage();
        return 2;
      }
      config.listen.push_back(static_cast<uint8_t>(channel));
    } else if (arg == "--record" && has_value) {
      std::pair<plat::bt::Guid, uint8_t> record;
      if (!ParseRecord(argv[++i], &record)) {
        Usage();
        return 2;
      }
      config.records.push_back(record);
    } else if (arg == "--script" && has_value) {
      script_path = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }
  if (!have_address) {
    Usage();
    return 2;
  }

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
    std::fprintf(stderr, "peer_sim: cannot join the air under %s (error %d)\n",
                 plat::bt_air::AirDirectory().c_str(), join_error);
    return 1;
  }
  stop.Watch(peer.get());
  peer_sim::Runner runner(*peer);
  const bool ok = runner.Run(commands, &error);
  stop.Finish();
  if (!ok) {
    std::fprintf(stderr, "peer_sim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
