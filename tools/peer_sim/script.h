// The line script of the peer simulator: what a remote device does on its
// RFCOMM links, one command a line (see README.md).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/bt_air.h"

namespace peer_sim {

struct Command {
  int line = 0;
  std::string verb;
  std::string argument;
};

// Splits a script into commands; blank lines and lines starting with '#'
// are skipped. False with *error for an unknown verb, a missing argument or
// an argument the verb does not take.
bool ParseScript(const std::string& text, std::vector<Command>* out, std::string* error);

// Turns the escapes \r \n \t \\ \xHH of a TEXT argument into bytes.
bool DecodeText(const std::string& text, std::string* bytes, std::string* error);

// An error number of the air (a WSA error or an errno value) in words:
// "10060 WSAETIMEDOUT: no answer in time".
std::string ErrorText(int error);

// Plays commands on a peer of the air.
class L2capChannels;
class VoiceRecorder;

class Runner {
 public:
  explicit Runner(plat::bt_air::Peer& peer);
  ~Runner();
  // What the verb "stay" waits for: it returns when the device is told to
  // leave (false with *error when it cannot wait). Without one, "stay" fails.
  void SetStay(std::function<bool(std::string* error)> stay) { stay_ = std::move(stay); }
  // Called after each command that succeeded (where the script is).
  void SetProgress(std::function<void(const Command&)> done) { done_ = std::move(done); }
  // Runs the commands in order; false with "line N: ..." in *error at the
  // first one that fails.
  bool Run(const std::vector<Command>& commands, std::string* error);

 private:
  struct LinkState {
    std::shared_ptr<plat::bt_air::Link> link;
    std::string received;  // bytes received but not yet expected
  };
  bool Step(const Command& c, std::string* error);
  bool OpenAudio(bool expect_refusal, bool set_up_fails, std::string* error);
  bool Voice(const Command& c, std::string* error);
  bool SendSideband(const std::string& path, std::string* error);
  LinkState* Current(std::string* error);

  plat::bt_air::Peer& peer_;
  std::function<bool(std::string*)> stay_;
  std::function<void(const Command&)> done_;
  std::map<std::string, LinkState> links_;
  std::string current_;
  uint32_t timeout_ms_ = 5000;
  std::unique_ptr<L2capChannels> l2cap_;     // the L2CAP verbs' channels
  std::unique_ptr<VoiceRecorder> recorder_;  // audio-record's
};

}  // namespace peer_sim
