// A scripted audio gateway for tests of the HFP unit: it answers each AT
// command line of the hands-free unit the way a phone would, from a small
// configuration (features, indicators, call-hold list), and can be told to
// answer a command with ERROR or not at all. Header-only so that tests and
// the peer simulator share it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace hfp_test {

struct AgConfig {
  uint32_t features = 0;  // +BRSF value
  std::string indicator_list =
      "(\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"callheld\",(0-2)),"
      "(\"signal\",(0-5)),(\"roam\",(0,1)),(\"battchg\",(0-5))";
  // Values in the order of indicator_list.
  std::string indicator_values = "1,0,0,0,4,0,5";
  std::string chld_list = "(0,1,2,3,4)";
  std::set<std::string> error_on;              // command lines (without CR) answered ERROR
  std::set<std::string> silent_on;             // command lines left unanswered
  std::map<std::string, std::string> replies;  // command line -> full reply text
};

class ScriptedAg {
 public:
  explicit ScriptedAg(AgConfig config) : config_(std::move(config)) {}

  // Feeds bytes the unit sent; returns the gateway's reply to every command
  // line completed by them (possibly empty).
  std::string Receive(const std::string& bytes) {
    std::string reply;
    for (char c : bytes) {
      if (c == '\r') {
        commands_.push_back(line_);
        reply += Answer(line_);
        line_.clear();
      } else if (c != '\n') {
        line_ += c;
      }
    }
    return reply;
  }

  const std::vector<std::string>& commands() const { return commands_; }
  AgConfig& config() { return config_; }

  static std::string Line(const std::string& text) { return "\r\n" + text + "\r\n"; }

 private:
  std::string Answer(const std::string& cmd) {
    if (config_.silent_on.count(cmd) != 0) return "";
    if (config_.error_on.count(cmd) != 0) return Line("ERROR");
    auto it = config_.replies.find(cmd);
    if (it != config_.replies.end()) return it->second;
    const std::string ok = Line("OK");
    if (cmd.rfind("AT+BRSF=", 0) == 0)
      return Line("+BRSF: " + std::to_string(config_.features)) + ok;
    if (cmd == "AT+CIND=?") return Line("+CIND: " + config_.indicator_list) + ok;
    if (cmd == "AT+CIND?") return Line("+CIND: " + config_.indicator_values) + ok;
    if (cmd == "AT+CHLD=?") return Line("+CHLD: " + config_.chld_list) + ok;
    return ok;
  }

  AgConfig config_;
  std::string line_;
  std::vector<std::string> commands_;
};

}  // namespace hfp_test
