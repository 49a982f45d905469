// The AVDTP layer with tools/peer_sim as the phone in another process: the
// phone opens PSM 0x19 over the air's Unix sockets and exchanges signalling
// packets with the layer, from inline scripts and from the a2dp_phone_*.txt
// scripts kept with the peer simulator.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/registry_manager.h"
#include "platform/bt/bt.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "platform/sim/bt_air.h"
#include "platform/sim/bt_peer_interfaces.h"
#include "tools/peer_sim/peer_process.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_test_fixture.h"

#if defined(QEV_PEER_SIM_PATH) && defined(QEV_PEER_SIM_SCRIPTS)

namespace avdtp_test {
namespace {

namespace pi = plat::bt_peer_interfaces;
constexpr uint64_t kPhone = 0x112233445577ull;

// Signals the arrival of one interface path.
class Arrivals : public plat::devio::NotificationRecipient {
 public:
  explicit Arrivals(std::wstring path) : path_(std::move(path)) {}
  void OnDeviceNotification(uint32_t, const plat::devio::DeviceNotification& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::wstring seen = data.path;
    for (auto& c : seen) c = static_cast<wchar_t>(towlower(c));
    arrived_ = arrived_ || seen == path_;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return arrived_; });
  }

 private:
  std::wstring path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
};

class AvdtpPeerSimTest : public ::testing::Test {
 protected:
  void SetUp() override { RegistryManager::UseStore(plat::registry::Store::InMemory()); }
  void TearDown() override {
    RegistryManager::CleanUp();
    RegistryManager::UseStore(nullptr);
  }

  // Runs the phone with `script` against a layer (running its procedures
  // when `procedures` is set) until the phone's script ends, keeping the
  // phone's exit code and the layer's channel, state and hook calls.
  void RunPhone(const std::string& script, bool procedures) {
    plat::bt::ResetWorld();
    plat::bt::AddRadio(0x0000AABBCCDDEEFFull, L"radio");
    ASSERT_EQ(plat::bt_air::StartUnixAir(), 0);

    std::wstring path = pi::InterfacePath(kPhone, pi::kAudioSource);
    for (auto& c : path) c = static_cast<wchar_t>(towlower(c));
    Arrivals arrivals(path);
    const auto notify = plat::devio::RegisterInterfaceNotification(
        &arrivals, pi::InterfaceClass(pi::kAudioSource), nullptr);

    // The phone waits on its channel 3 until the test connects there, which
    // the test does once the layer holds the signalling channel (the phone's
    // first packet could otherwise reach the layer before its own accept
    // completes).
    peer_sim_testing::PeerProcess phone(
        QEV_PEER_SIM_PATH, script,
        {"--address", "11:22:33:44:55:77", "--record", "110A=1", "--listen", "3"});
    ASSERT_TRUE(phone.started());
    ASSERT_TRUE(arrivals.Wait());

    NullRecipient recipient;
    auto layer =
        std::make_shared<TestLayer>(pi::InterfacePath(kPhone, pi::kAudioSource), &recipient);
    layer->run_procedures = procedures;
    ASSERT_TRUE(layer->Initialize());
    ASSERT_TRUE(layer->L2capStartContinuousReaders());
    ASSERT_TRUE(layer->WaitFor([&] { return layer->ControlChannelId() == 0; }));
    std::shared_ptr<plat::bt_air::Link> go;
    ASSERT_EQ(plat::bt_air::Connect(kPhone, 3, &go), 0);

    ASSERT_TRUE(phone.Wait());
    exit_code_ = phone.ExitCode();
    control_channel_ = layer->ControlChannelId();
    state_ = layer->AvdtpGetState();
    calls_ = layer->Calls();

    go->Close();
    layer->Shutdown();
    layer.reset();
    plat::devio::UnregisterDeviceNotification(notify);
    plat::bt_air::StopUnixAir();
  }

  plat::paths::ScopedTempRoot root_;
  int exit_code_ = -1;
  uint16_t control_channel_ = AvdtpProtocol::kNoChannel;
  AvdtpState state_ = AVDTP_STATE_INVALID;
  std::vector<Call> calls_;
};

// A command of the wrong length comes back rejected with its label, and a
// fragment start with a bad-header reject; neither reaches a procedure.
TEST_F(AvdtpPeerSimTest, PhoneInAnotherProcessOpensPsm19AndExchangesSignalling) {
  RunPhone(peer_sim_testing::WriteScript(root_.path(),
                                         "l2cap-open 19\n"
                                         "accept 3\n"
                                         "l2cap-send 19 40 02 04 00\n"
                                         "l2cap-expect 19 ?3 02 11\n"
                                         "l2cap-send 19 54 07 04\n"
                                         "l2cap-expect 19 53 07 00 01\n"),
           false);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(control_channel_, 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AvdtpPeerSimTest, PhoneInAnotherProcessStreamsSuspendsAndCloses) {
  RunPhone(std::string(QEV_PEER_SIM_SCRIPTS) + "/a2dp_phone_streams.txt", true);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(state_, AVDTP_STATE_IDLE);
}

TEST_F(AvdtpPeerSimTest, PhoneInAnotherProcessAbortsAndSendsCommandsOutOfOrder) {
  RunPhone(std::string(QEV_PEER_SIM_SCRIPTS) + "/a2dp_phone_aborts.txt", true);
  EXPECT_EQ(exit_code_, 0);
  EXPECT_EQ(state_, AVDTP_STATE_IDLE);
}

}  // namespace
}  // namespace avdtp_test

#endif  // QEV_PEER_SIM_PATH && QEV_PEER_SIM_SCRIPTS
