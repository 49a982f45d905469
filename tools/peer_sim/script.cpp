#include "tools/peer_sim/script.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/win_errors.h"
#include "tools/peer_sim/l2cap_script.h"
#include "tools/peer_sim/obex_script.h"
#include "tools/peer_sim/sdp_script.h"
#include "tools/peer_sim/sideband_script.h"
#include "tools/peer_sim/voice_script.h"

namespace peer_sim {
namespace {

const std::set<std::string>& VerbsWithArgument() {
  static const std::set<std::string> v = {
      "listen",       "accept",      "connect",      "use",        "send",         "expect",
      "timeout",      "obex-send",   "obex-expect",  "l2cap-open", "l2cap-accept", "l2cap-send",
      "l2cap-expect", "l2cap-close", "sideband-wav", "pause",      "wait-file",    "audio-send",
      "audio-record", "sdp-expect",  "sdp-absent"};
  return v;
}
const std::set<std::string>& VerbsWithout() {
  static const std::set<std::string> v = {"expect-closed", "expect-lost", "close",
                                          "vanish",        "sco-close",   "stay"};
  return v;
}
// Verbs whose argument may be left out, with the only arguments they take.
const std::map<std::string, std::set<std::string>>& VerbsWithOptional() {
  static const std::map<std::string, std::set<std::string>> v = {
      {"sco-open", {"refused", "fails"}}};
  return v;
}

bool ParseChannel(const std::string& text, uint8_t* channel) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v < 1 || v > 30) return false;
  *channel = static_cast<uint8_t>(v);
  return true;
}

// "CH" or "CH as NAME".
bool ParseLinkTarget(const std::string& arg, uint8_t* channel, std::string* name) {
  std::istringstream in(arg);
  std::string ch, as, label;
  in >> ch >> as >> label;
  if (!ParseChannel(ch, channel)) return false;
  if (as.empty()) {
    *name = "main";
    return true;
  }
  if (as != "as" || label.empty()) return false;
  *name = label;
  return true;
}

// What an audio connection's error means to the person who wrote the script.
std::string AudioFailure(int r) {
  switch (r) {
    case plat::WSAECONNREFUSED: return ": the set-up was refused";
    case plat::WSAENOTCONN: return ": no audio connection is open";
    case plat::WSAEHOSTUNREACH:
      return ": the service side has no hands-free audio driver for this device";
    default: return "";
  }
}

std::string ErrorName(int error);

// An audio connection's error: its number and name, and what it means here.
std::string AudioErrorText(int r) {
  const std::string meaning = AudioFailure(r);
  return meaning.empty() ? ErrorText(r) : ErrorName(r) + meaning;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

namespace {

struct ErrorWords {
  const char* name;
  const char* meaning;
};

const std::map<int, ErrorWords>& KnownErrors() {
  static const std::map<int, ErrorWords> known = {
      {plat::WSAEINVAL, {"WSAEINVAL", "invalid argument"}},
      {plat::WSAEADDRINUSE, {"WSAEADDRINUSE", "address in use"}},
      {plat::WSAENETDOWN, {"WSAENETDOWN", "no local radio"}},
      {plat::WSAECONNABORTED, {"WSAECONNABORTED", "the link was aborted"}},
      {plat::WSAECONNRESET, {"WSAECONNRESET", "the link was lost"}},
      {plat::WSAENOTCONN, {"WSAENOTCONN", "not connected"}},
      {plat::WSAESHUTDOWN, {"WSAESHUTDOWN", "the link is shut down"}},
      {plat::WSAETIMEDOUT, {"WSAETIMEDOUT", "no answer in time"}},
      {plat::WSAECONNREFUSED, {"WSAECONNREFUSED", "refused"}},
      {plat::WSAEHOSTDOWN, {"WSAEHOSTDOWN", "the device is not on the air"}},
      {plat::WSAEHOSTUNREACH, {"WSAEHOSTUNREACH", "the device cannot be reached"}},
  };
  return known;
}

// "10060 WSAETIMEDOUT", "98 EADDRINUSE"-like: the number and its name.
std::string ErrorName(int error) {
  const auto it = KnownErrors().find(error);
  if (it != KnownErrors().end()) return std::to_string(error) + " " + it->second.name;
  return std::to_string(error);
}

}  // namespace

std::string ErrorText(int error) {
  const auto it = KnownErrors().find(error);
  if (it != KnownErrors().end()) return ErrorName(error) + ": " + it->second.meaning;
  if (error > 0 && error < 10000) return std::to_string(error) + ": " + std::strerror(error);
  return std::to_string(error);
}

bool DecodeText(const std::string& text, std::string* bytes, std::string* error) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) {
      *error = "text ends in a lone backslash";
      return false;
    }
    switch (text[i]) {
      case 'r': bytes->push_back('\r'); break;
      case 'n': bytes->push_back('\n'); break;
      case 't': bytes->push_back('\t'); break;
      case '\\': bytes->push_back('\\'); break;
      case 'x': {
        if (i + 2 >= text.size()) {
          *error = "\\x needs two hex digits";
          return false;
        }
        const std::string hex = text.substr(i + 1, 2);
        char* end = nullptr;
        long v = std::strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || *end != '\0') {
          *error = "\\x needs two hex digits";
          return false;
        }
        bytes->push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default: *error = std::string("unknown escape \\") + text[i]; return false;
    }
  }
  return true;
}

bool ParseScript(const std::string& text, std::vector<Command>* out, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  out->clear();
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    const size_t space = line.find(' ');
    Command c;
    c.line = number;
    c.verb = line.substr(0, space);
    if (space != std::string::npos) c.argument = line.substr(space + 1);
    const bool needs = VerbsWithArgument().count(c.verb) != 0;
    const auto optional = VerbsWithOptional().find(c.verb);
    if (optional != VerbsWithOptional().end()) {
      if (!c.argument.empty() && optional->second.count(c.argument) == 0) {
        *error = "line " + std::to_string(number) + ": \"" + c.verb + "\" does not take \"" +
                 c.argument + "\"";
        return false;
      }
    } else if (!needs && VerbsWithout().count(c.verb) == 0) {
      *error = "line " + std::to_string(number) + ": unknown command \"" + c.verb + "\"";
      return false;
    }
    if (needs && c.argument.empty()) {
      *error = "line " + std::to_string(number) + ": \"" + c.verb + "\" needs an argument";
      return false;
    }
    out->push_back(c);
  }
  return true;
}

Runner::Runner(plat::bt_air::Peer& peer)
    : peer_(peer), l2cap_(std::make_unique<L2capChannels>(peer.address())) {}

Runner::~Runner() = default;

bool Runner::Run(const std::vector<Command>& commands, std::string* error) {
  for (const Command& c : commands) {
    std::string why;
    if (!Step(c, &why)) {
      *error = "line " + std::to_string(c.line) + ": " + c.verb + ": " + why;
      return false;
    }
    if (done_) done_(c);
  }
  return true;
}

// The phone opens the audio connection (`set_up_fails`: its side of the
// set-up fails); `expect_refusal` turns the outcomes around.
bool Runner::OpenAudio(bool expect_refusal, bool set_up_fails, std::string* error) {
  const int r = peer_.OpenAudio(set_up_fails);
  if (expect_refusal ? r == plat::WSAECONNREFUSED : r == 0) return true;
  if (r == 0) {
    *error = "the audio connection came up, a refusal was expected";
  } else {
    *error = "failed with " + AudioErrorText(r);
  }
  return false;
}

// audio-send CODEC FILE [drop N] and audio-record CODEC FILE.
bool Runner::Voice(const Command& c, std::string* error) {
  std::istringstream words(c.argument);
  std::string codec_word, path, drop_word;
  VoiceSend send;
  words >> codec_word >> path;
  if (!ParseVoiceCodec(codec_word, &send.codec) || path.empty()) {
    *error = "expected msbc|cvsd FILE";
    return false;
  }
  send.path = path;
  if (c.verb == "audio-record") {
    recorder_.reset();
    recorder_ = VoiceRecorder::Start(peer_, send.codec, path, error);
    return recorder_ != nullptr;
  }
  if (words >> drop_word) {
    if (drop_word != "drop" || !(words >> send.drop_every) || send.drop_every == 0) {
      *error = "expected msbc|cvsd FILE [drop N]";
      return false;
    }
  }
  return SendVoice(peer_, send, error);
}

Runner::LinkState* Runner::Current(std::string* error) {
  auto it = links_.find(current_);
  if (it == links_.end() || !it->second.link) {
    *error = "no link";
    return nullptr;
  }
  return &it->second;
}

// The sideband sound leaves at the pace it plays: each packet when the sound
// before it has had its time.
bool Runner::SendSideband(const std::string& path, std::string* error) {
  std::vector<std::vector<uint8_t>> packets;
  if (!SidebandPacketsFromWav(path, &packets, error)) return false;
  constexpr uint64_t kBytesPerSecond = 48000 * 4;
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  for (const auto& packet : packets) {
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(sent * 1000000 / kBytesPerSecond));
    if (!l2cap_->SendSideband(packet, timeout_ms_, error)) return false;
    sent += packet.size() - QEV_SIDEBAND_HEADER_SIZE;
  }
  return true;
}

bool Runner::Step(const Command& c, std::string* error) {
  using plat::bt_air::Link;
  if (c.verb == "timeout" || c.verb == "pause") {
    char* end = nullptr;
    long v = std::strtol(c.argument.c_str(), &end, 10);
    if (*end != '\0' || v <= 0) {
      *error = "bad milliseconds";
      return false;
    }
    if (c.verb == "pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(v));
    } else {
      timeout_ms_ = static_cast<uint32_t>(v);
    }
    return true;
  }
  if (IsSidebandVerb(c.verb)) return SendSideband(c.argument, error);
  if (c.verb == "wait-file") {
    // Whoever drives the device says "go" by creating the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    while (::access(c.argument.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        *error = c.argument + " did not appear in time";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  if (c.verb == "listen") {
    uint8_t channel;
    if (!ParseChannel(c.argument, &channel)) {
      *error = "bad channel";
      return false;
    }
    peer_.Listen(channel);
    return true;
  }
  if (c.verb == "accept" || c.verb == "connect") {
    uint8_t channel;
    std::string name;
    if (!ParseLinkTarget(c.argument, &channel, &name)) {
      *error = "expected CHANNEL [as NAME]";
      return false;
    }
    std::shared_ptr<Link> link;
    // A connect is tried once: the script connects only once the service
    // listens, and the air never refuses a paired device's link to a
    // listening channel.
    const int r = c.verb == "accept" ? peer_.Accept(channel, &link, timeout_ms_)
                                     : peer_.Connect(channel, &link);
    if (r == plat::WSAECONNREFUSED) {
      *error = "refused (" + ErrorName(r) +
               "): nothing listens on the channel, the device is not paired, or the "
               "channel's backlog is full";
      return false;
    }
    if (r != 0) {
      *error = "failed with " + ErrorText(r);
      return false;
    }
    links_[name] = LinkState{link, {}};
    current_ = name;
    return true;
  }
  if (c.verb == "use") {
    if (links_.count(c.argument) == 0) {
      *error = "no link named " + c.argument;
      return false;
    }
    current_ = c.argument;
    return true;
  }
  if (c.verb == "vanish") {
    peer_.Vanish();
    return true;
  }
  if (c.verb == "stay") {
    if (stay_) return stay_(error);
    *error = "nothing can tell this device to leave";
    return false;
  }
  if (c.verb == "audio-send" || c.verb == "audio-record") return Voice(c, error);
  if (c.verb == "sco-open") {
    const bool fails = c.argument == "fails";
    return OpenAudio(fails || c.argument == "refused", fails, error);
  }
  if (c.verb == "sco-close") {
    const int r = peer_.CloseAudio();
    if (r != 0) *error = "failed with " + AudioErrorText(r);
    return r == 0;
  }
  if (IsL2capVerb(c.verb)) return l2cap_->Step(c, timeout_ms_, error);
  if (IsSdpVerb(c.verb)) return RunSdpStep(c, peer_, error);
  LinkState* state = Current(error);
  if (state == nullptr) return false;
  if (IsObexVerb(c.verb)) return RunObexStep(c, *state->link, &state->received, timeout_ms_, error);
  if (c.verb == "send") {
    std::string bytes;
    if (!DecodeText(c.argument, &bytes, error)) return false;
    size_t sent = 0;
    int r = state->link->Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &sent);
    if (r != 0) {
      *error = "failed with " + ErrorText(r);
      return false;
    }
    return true;
  }
  if (c.verb == "close") {
    state->link->Close();
    return true;
  }
  if (c.verb == "expect") {
    std::string want;
    if (!DecodeText(c.argument, &want, error)) return false;
    while (state->received.size() < want.size() &&
           state->received == want.substr(0, state->received.size())) {
      uint8_t buffer[2048];
      size_t got = 0;
      int r = state->link->Receive(buffer, sizeof buffer, &got, timeout_ms_);
      if (r != 0 || got == 0) {
        *error = "wanted \"" + Printable(want) + "\", got \"" + Printable(state->received) +
                 "\" and then " +
                 (r == 0 ? std::string("the link closed") : "error " + ErrorText(r));
        return false;
      }
      state->received.append(reinterpret_cast<char*>(buffer), got);
    }
    if (state->received.compare(0, want.size(), want) != 0) {
      *error = "wanted \"" + Printable(want) + "\", got \"" +
               Printable(state->received.substr(0, want.size())) + "\"";
      return false;
    }
    state->received.erase(0, want.size());
    return true;
  }
  // expect-closed / expect-lost: nothing more arrives, then the link ends.
  uint8_t buffer[2048];
  size_t got = 0;
  int r = state->link->Receive(buffer, sizeof buffer, &got, timeout_ms_);
  const bool closed = r == 0 && got == 0 && state->received.empty();
  const bool lost = r == plat::WSAECONNRESET && state->received.empty();
  if (c.verb == "expect-closed" ? closed : lost) return true;
  if (got != 0 || !state->received.empty()) {
    *error = "unexpected bytes \"" + Printable(state->received) +
             Printable(std::string(reinterpret_cast<char*>(buffer), got)) + "\"";
  } else {
    *error = r == 0 ? "the link closed in order" : "error " + ErrorText(r);
  }
  return false;
}

}  // namespace peer_sim
