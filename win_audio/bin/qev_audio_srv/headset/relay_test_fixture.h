// A local radio and a headset in the in-memory air: the headset's hands-free
// interface has the simulated hands-free audio driver behind it in the
// audio-gateway role. Waits are scaled down, so the driver's reconnect
// timer and the relay's retries pass in milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/bt/bt.h"
#include "platform/bt/bt_socket.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "platform/sim/qevhfp_sim.h"

namespace relay_testing {

inline constexpr plat::bt::Address kRadio = 0x0000A1B2C3D4E5ull;
inline constexpr plat::bt::Address kHeadset = 0x0000665544332211ull;
// The headset's hands-free service channel.
inline constexpr uint8_t kHeadsetChannel = 5;

class NullRecipient : public plat::devio::NotificationRecipient {
 public:
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification&) override {}
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = DebugLevel;
    DebugLevel = 5;
    plat::bt::ResetWorld();
    plat::bt::AddRadio(kRadio, L"radio");
    ASSERT_EQ(0, plat::bt_socket::Startup(0x0202));
  }
  void TearDown() override {
    headset_.reset();
    plat::bt_socket::Cleanup();
    plat::bt::ResetWorld();
    DebugLevel = saved_level_;
  }

  // The headset joins; `listening`: it accepts links on its channel.
  void JoinHeadset(bool listening = true, plat::bt::Address address = kHeadset) {
    plat::bt_air::PeerConfig config;
    config.address = address;
    config.name = "headset";
    config.records = {{plat::bt::Guid::FromShort(0x111E), kHeadsetChannel}};
    if (listening) config.listen = {kHeadsetChannel};
    headset_ = plat::bt_air::JoinInMemory(config);
    ASSERT_NE(nullptr, headset_);
    driver_ = plat::bt_peer_interfaces::PeerInterfaces::HandsFreeOf(address);
    ASSERT_NE(nullptr, driver_);
    path_ = plat::bt_peer_interfaces::InterfacePath(address, 0x111E);
  }

  // The driver's messages of these types, in order.
  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> out;
    for (const auto& m : driver_->RelayMessages()) out.push_back(m.type);
    return out;
  }
  // The AT texts (type 5) the driver took, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& m : driver_->RelayMessages()) {
      if (m.type == HFP_RELAY_AT_FROM_HEADSET) {
        out.emplace_back(m.data.begin(), m.data.begin() + m.length);
      }
    }
    return out;
  }
  // Waits (bounded) until the driver took `count` AT texts.
  bool WaitForCommands(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Commands().size() < count && std::chrono::steady_clock::now() < deadline) {
      driver_->WaitForRelayMessages(driver_->RelayMessages().size() + 1, 100);
    }
    return Commands().size() >= count;
  }
  // Waits (bounded) until the relay device's reader has parked its reads on
  // the driver, which it tells with its first message. The driver hands its
  // answers to parked reads only (it drops one that finds none), so a headset
  // that links before then may lose the answer to its first command.
  bool WaitForRelayReader() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto messages = driver_->RelayMessages();
      for (const auto& m : messages) {
        if (m.type == HFP_RELAY_READER_STARTED) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      driver_->WaitForRelayMessages(messages.size() + 1, 100);
    }
  }
  // Reads from a headset link until `want` bytes came (bounded).
  static std::string Receive(plat::bt_air::Link& link, size_t want) {
    std::string got;
    while (got.size() < want) {
      uint8_t buffer[512];
      size_t n = 0;
      if (link.Receive(buffer, sizeof buffer, &n, 10000) != 0 || n == 0) break;
      got.append(reinterpret_cast<char*>(buffer), n);
    }
    return got;
  }
  static void Send(plat::bt_air::Link& link, const std::string& text) {
    size_t sent = 0;
    ASSERT_EQ(0, link.Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &sent));
  }

  // A link the headset opens to a local channel, accepted here: the
  // accepted socket (the headset's end goes to *link).
  plat::bt_socket::Socket AcceptFromHeadset(std::shared_ptr<plat::bt_air::Link>* link) {
    namespace bts = plat::bt_socket;
    const bts::Socket listening = bts::Open(bts::kAfBth, bts::kSockStream, bts::kBthProtoRfcomm);
    bts::SockAddrBth any;
    any.port = bts::kAnyPort;
    bts::SockAddrBth bound;
    if (bts::Bind(listening, any) != 0 || bts::Listen(listening, 1) != 0 ||
        bts::GetSockName(listening, &bound) != 0 ||
        headset_->Connect(static_cast<uint8_t>(bound.port), link) != 0) {
      bts::Close(listening);
      return bts::kInvalidSocket;
    }
    const bts::Socket accepted = bts::Accept(listening, nullptr);
    bts::Close(listening);
    return accepted;
  }

  plat::ScopedWaitScale scale_{1};
  plat::debug_output::Capture capture_;
  NullRecipient recipient_;
  std::shared_ptr<plat::bt_air::Peer> headset_;
  std::shared_ptr<plat::qevhfp_sim::HfpSimDevice> driver_;
  std::wstring path_;
  uint32_t saved_level_ = 0;
};

}  // namespace relay_testing
