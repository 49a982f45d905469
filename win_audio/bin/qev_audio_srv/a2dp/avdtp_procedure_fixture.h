// The procedure tests of the AVDTP layer: the layer runs its acceptor and
// initiator procedures against a phone played on the in-memory air, with its
// own settings store (for the qualification switch) and traces captured.
//
// Exchanges are written as hex text: "52 01 04 08"; in what the layer is
// expected to write, "?2" matches any high nibble with the low nibble 2 (a
// transaction label this side chose) and "??" any byte.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_trace.h"
#include "common/registry_manager.h"
#include "common/registry_manager_service.h"
#include "platform/os/debug_output.h"
#include "platform/os/registry.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_test_fixture.h"

namespace avdtp_test {

inline Bytes HexBytes(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string out;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, out.empty() ? "%02X" : " %02X", b);
    out += byte;
  }
  return out;
}

inline bool Matches(std::string_view pattern, const Bytes& got) {
  std::istringstream in{std::string(pattern)};
  std::string token;
  size_t i = 0;
  for (; in >> token; ++i) {
    if (i >= got.size()) return false;
    if (token == "??") continue;
    const uint8_t want =
        static_cast<uint8_t>(std::stoul(token.substr(token[0] == '?'), nullptr, 16));
    if (token[0] == '?' ? (got[i] & 0x0F) != want : got[i] != want) return false;
  }
  return i == got.size();
}

// The packets the layer wrote, as hex, against the patterns expected.
inline void ExpectPackets(const std::vector<Bytes>& got, const std::vector<std::string>& want) {
  std::vector<std::string> seen;
  for (const Bytes& b : got) seen.push_back(ToHex(b));
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(seen);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(Matches(want[i], got[i])) << "packet " << i << ": " << seen[i] << " vs " << want[i];
  }
}

class ProcedureFixture : public AvdtpFixture {
 protected:
  void SetUp() override {
    saved_level_ = DebugLevel;
    DebugLevel = 5;
    store_ = plat::registry::Store::InMemory();
    RegistryManager::UseStore(store_);
    Restart(0x0103, false);
  }
  void TearDown() override {
    Stop();
    RegistryManager::CleanUp();
    RegistryManager::UseStore(nullptr);
    DebugLevel = saved_level_;
  }

  // A fresh layer for a remote of AVDTP `version`, single or dual rate,
  // running its procedures, with the phone's signalling channel open.
  void Restart(uint16_t version, bool dualRate) {
    if (layer_) Stop();
    Start(version);
    if (dualRate) {
      ASSERT_EQ(layer_->AvdtpInitialize(true), plat::S_OK);
    }
    layer_->run_procedures = true;
    control_ = OpenControlChannel();
    layer_->ClearCalls();
  }

  void SetTestCase(uint32_t value) {
    ASSERT_TRUE(RegistryManagerService::Instance()->WriteKey("A2dpTestCase", value));
  }

  // The phone sends one signalling packet; once the layer has handled it,
  // what the layer wrote meanwhile.
  // A first byte written "Ln" carries the label of the layer's last packet
  // and the low nibble n (an answer to this side's request).
  std::vector<Bytes> Send(std::string_view hex) {
    Bytes bytes = HexBytes(hex[0] == 'L' ? hex.substr(1) : hex);
    if (hex[0] == 'L') bytes[0] = static_cast<uint8_t>(last_label_ << 4 | (bytes[0] & 0x0F));
    const size_t before = Received();
    EXPECT_TRUE(Peer().SendData(control_, bytes));
    EXPECT_TRUE(layer_->WaitForCompletionCount(QEV_IOCTL_L2CAP_RECEIVE_EVENT, before + 1));
    return Written();
  }
  // What the layer wrote, remembering the label of the last packet.
  std::vector<Bytes> Written() {
    std::vector<Bytes> out = AvdtpFixture::Written();
    if (!out.empty() && !out.back().empty()) last_label_ = out.back()[0] >> 4;
    return out;
  }
  // Sends and checks the answer and the state after it.
  void Exchange(std::string_view hex, const std::vector<std::string>& want) {
    SCOPED_TRACE(std::string("phone sends ") + std::string(hex));
    ExpectPackets(Send(hex), want);
  }

  // This side opens the signalling channel: the DISCOVER that follows.
  std::vector<Bytes> ConnectFromThisSide() {
    Peer().CloseChannel(control_);
    EXPECT_TRUE(layer_->WaitFor([&] { return layer_->ControlChannelId() == kNoChannel(); }));
    EXPECT_EQ(layer_->AvdtpConnect(), plat::S_OK);
    EXPECT_TRUE(Peer().WaitChannelRequest());
    control_ = Peer().AcceptChannel();
    EXPECT_TRUE(layer_->WaitForCompletion(QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL, plat::S_OK));
    return Written();
  }

  // A remote end point with a MEDIA_CODEC capability, as capability
  // answers leave it.
  void AddRemoteSep(uint8_t seid, std::string_view codecElement) {
    AvdtpSep sep;
    sep.SetSessionId(seid);
    sep.SetDiscovered(true);
    Bytes element = HexBytes(codecElement);
    ASSERT_EQ(sep.SetServiceCategory(AVDTP_SERVICE_CATEGORY_MEDIA_CODEC, element), plat::S_OK);
    layer_->RemoteSeps().emplace(seid, sep);
  }

  static constexpr uint16_t kNoChannel() { return AvdtpProtocol::kNoChannel; }

  size_t Received() {
    size_t n = 0;
    for (const auto& c : layer_->Completions()) n += c.first == QEV_IOCTL_L2CAP_RECEIVE_EVENT;
    return n;
  }

  uint32_t saved_level_ = 0;
  std::shared_ptr<plat::registry::Store> store_;
  plat::debug_output::Capture capture_;
  uint16_t control_ = 0;
  uint8_t last_label_ = 0;
};

}  // namespace avdtp_test
