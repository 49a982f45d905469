/*
 * Exercises the socket manager over an in-memory radio, first with a fake table that records each
 * hand-over and then with the real relay-device table driven by a Plug and Play manager. The
 * fixtures stack: SocketManagerTest adds the manager to RelayTest, and PnPRelayTest adds the table
 * and the Plug and Play manager on top. The acceptor works on its own thread, so the tests wait
 * for captured trace texts or for a counted hand-over before they look at shared state. Besides
 * links and replies they check the leftovers: advertised records, open sockets and pending
 * requests.
 */
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/service.h"
#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/relay_devices.h"
#include "win_audio/bin/qev_audio_srv/headset/relay_test_fixture.h"
#include "win_audio/bin/qev_audio_srv/headset/socket_device.h"
#include "win_audio/bin/qev_audio_srv/testing/pnp_forwarding_recipient.h"

namespace {

using namespace relay_testing;
using plat::bt_air::Link;
namespace bts = plat::bt_socket;

// FakeDevices refuses this address, since it takes sockets for kHeadset alone; with the real table
// it belongs to a second headset.
constexpr plat::bt::Address kStranger = 0x0000778899AABBCCull;
const std::string kOk = "\r\nOK\r\n";

// Records the hand-overs; takes the sockets of `owned` addresses.
class FakeDevices : public _QevSocketManager::RelayDevices {
 public:
  // Returning true from HandOverSocket made the fake the owner of these sockets, so it has to
  // close them itself.
  ~FakeDevices() override {
    for (auto s : taken_) bts::Close(s);
  }
  // Runs on the acceptor thread. The address is noted before the decision, so refused headsets
  // count in WaitAsked and Asked too.
  bool HandOverSocket(uint64_t address, _QevSocketManager::Socket socket) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(address);
    changed_.notify_all();
    if (address != kHeadset) return false;
    taken_.push_back(socket);
    return true;
  }
  // Waits for n hand-overs since construction, not n further ones; false after ten seconds without
  // them.
  bool WaitAsked(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_.size() >= n; });
  }
  std::vector<uint64_t> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> asked_;
  std::vector<_QevSocketManager::Socket> taken_;
};

class SocketManagerTest : public RelayTest {
 protected:
  // The manager is shut down first, so its acceptor is joined before the base fixture takes its
  // own state apart.
  void TearDown() override {
    manager_.Shutdown();
    RelayTest::TearDown();
  }
  // Starts the listener; the bound channel once it listens.
  uint8_t Listen(_QevSocketManager::RelayDevices* devices) {
    EXPECT_EQ(0u, manager_.Initialize(devices));
    EXPECT_EQ(0u, manager_.ListenForConnections());
    // ListenForConnections returns before anything is bound, so this text is the sign that the
    // record may be read.
    EXPECT_TRUE(capture_.WaitFor("!Listening on channel"));
    const auto records = plat::bt_air::LocalRecords();
    EXPECT_EQ(1u, records.size());
    // 0 means no record was found; callers assert against it before they connect.
    return records.empty() ? 0 : records[0].bytes[_QevSocketManager::kChannelOffset];
  }

  _QevSocketManager manager_;
};

// With channel 0x0B the byte at index 37, the eighth in the third row of fifteen, must be 0x0B.
// Comparing all 88 bytes also catches a patch that lands in the wrong place.
TEST(VoiceGatewayRecord, BytesOnTheAir) {
  const std::array<uint8_t, 88> expected = {
      0x35, 0x56, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x04, 0x09, 0x00, 0x01, 0x35, 0x06,
      0x19, 0x11, 0x1F, 0x19, 0x12, 0x03, 0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01,
      0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x0B, 0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10,
      0x02, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x06, 0x09,
      0x01, 0x00, 0x25, 0x0D, 0x56, 0x6F, 0x69, 0x63, 0x65, 0x20, 0x47, 0x61, 0x74, 0x65, 0x77,
      0x61, 0x79, 0x09, 0x03, 0x01, 0x08, 0x01, 0x09, 0x03, 0x11, 0x09, 0x00, 0x20};
  EXPECT_EQ(expected, _QevSocketManager::VoiceGatewayRecord(0x0B));
}

TEST_F(SocketManagerTest, WhatRunsWithoutAStart) {
  EXPECT_EQ(0x80070057u, manager_.Initialize(nullptr));
  manager_.Shutdown();  // nothing to close
  // An acceptor without a start ends at once.
  EXPECT_EQ(0u, manager_.ListenForConnections());
  // The 0 from ListenForConnections says only that the thread was started; that it gave up shows
  // in the trace alone.
  ASSERT_TRUE(capture_.WaitFor("!Winsock not initialized"));
  manager_.Shutdown();
  EXPECT_TRUE(plat::bt_air::LocalRecords().empty());
}

TEST_F(SocketManagerTest, ShutdownDuringTheFirstBindWaitEndsTheAcceptorWithoutBinding) {
  plat::ScopedWaitScale production(100);
  FakeDevices devices;
  ASSERT_EQ(0u, manager_.Initialize(&devices));
  ASSERT_EQ(0u, manager_.ListenForConnections());
  const auto start = std::chrono::steady_clock::now();
  manager_.Shutdown();
  // Four seconds is less than the 5,000 ms wait before the first bind, so a Shutdown that sat the
  // wait out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(capture_.Contains("!Bind succeeded."));
  EXPECT_TRUE(plat::bt_air::LocalRecords().empty());
  EXPECT_EQ(0u, bts::OpenSockets());
}

TEST_F(SocketManagerTest, AcceptedHeadsetsGoToTheirDevicesAndTheRecordIsRenewed) {
  FakeDevices devices;
  JoinHeadset();
  const uint8_t channel = Listen(&devices);
  ASSERT_NE(0, channel);
  const uint64_t first = manager_.RecordHandle();
  ASSERT_NE(0u, first);

  std::shared_ptr<Link> link;
  ASSERT_EQ(0, headset_->Connect(channel, &link));
  // The records are read as soon as the hand-over is seen, so the test relies on the acceptor
  // renewing the record before it passes the socket on.
  ASSERT_TRUE(devices.WaitAsked(1));
  // Deleted and registered again, with the same channel.
  const auto records = plat::bt_air::LocalRecords();
  ASSERT_EQ(1u, records.size());
  EXPECT_NE(first, records[0].handle);
  EXPECT_EQ(channel, records[0].bytes[_QevSocketManager::kChannelOffset]);

  // A device without a relay device: its link is closed, the acceptor goes on.
  plat::bt_air::PeerConfig config;
  config.address = kStranger;
  auto stranger = plat::bt_air::JoinInMemory(config);
  std::shared_ptr<Link> refused;
  ASSERT_EQ(0, stranger->Connect(channel, &refused));
  EXPECT_EQ("", Receive(*refused, 1));
  std::shared_ptr<Link> again;
  // A third connection shows that the refused one did not end the accept loop. The wait asks for 3
  // because the count includes the first headset and the stranger.
  ASSERT_EQ(0, headset_->Connect(channel, &again));
  ASSERT_TRUE(devices.WaitAsked(3));
  EXPECT_EQ(devices.Asked(), (std::vector<uint64_t>{kHeadset, kStranger, kHeadset}));

  manager_.Shutdown();
  EXPECT_TRUE(plat::bt_air::LocalRecords().empty());
  EXPECT_EQ(0u, manager_.RecordHandle());
  // A relay device that closes its link meanwhile advertises nothing: no
  // one listens.
  EXPECT_EQ(0, manager_.AdvertiseSupportForService());
  EXPECT_TRUE(plat::bt_air::LocalRecords().empty());
  // Started and listening again (as at a resume): advertised with the new
  // listener's channel.
  capture_.Clear();
  // The capture has to be emptied before this call: the listening text of the first start would
  // otherwise satisfy the wait at once, before the new record exists.
  const uint8_t relistened = Listen(&devices);
  ASSERT_NE(0, relistened);
  const auto renewed = plat::bt_air::LocalRecords();
  ASSERT_EQ(1u, renewed.size());
  EXPECT_EQ(relistened, renewed[0].bytes[_QevSocketManager::kChannelOffset]);
}

// ---- With the Plug and Play manager -----------------------------------------------------

class RelayParent : public _QevPnPManager::Parent {
 public:
  explicit RelayParent(_QevRelayDevices* relay) : relay_(relay) {}
  uint32_t SetProfileMask() override { return 0; }
  uint16_t RoleMask() override { return 3; }
  std::atomic<bool>& AllowSinkProfileFlag() override { return allow_sink_; }
  // The Plug and Play manager gets its table through this call, so the table under test is the one
  // it drives.
  _QevPnPManager::HeadsetRelay* Relay() override { return relay_; }

 private:
  _QevRelayDevices* relay_;
  // A member, because AllowSinkProfileFlag hands out a reference that must stay valid as long as
  // the parent is used.
  std::atomic<bool> allow_sink_{true};
};

class PnPRelayTest : public SocketManagerTest {
 protected:
  void TearDown() override {
    // The Plug and Play manager goes first because it drives the table. The table's destructor
    // then disconnects what is still connected, and the base class shuts the socket manager down
    // last.
    pnp_.reset();
    relay_.reset();
    SocketManagerTest::TearDown();
  }
  void StartPnP() {
    // The socket library must be started first: the Plug and Play manager's start runs the table's
    // Start, which starts the listener.
    ASSERT_EQ(0u, manager_.Initialize(relay_.get()));
    ASSERT_EQ(0u, pnp_->Initialize(&recipient_, &parent_));
  }
  // Declaration order matters: relay_ and recipient_ take pnp_.get() and parent_ takes
  // relay_.get(), so each must be declared after what it points to.
  std::unique_ptr<_QevPnPManager> pnp_ = std::make_unique<_QevPnPManager>();
  std::unique_ptr<_QevRelayDevices> relay_ =
      std::make_unique<_QevRelayDevices>(&manager_, pnp_.get());
  ForwardingRecipient recipient_{pnp_.get()};
  RelayParent parent_{relay_.get()};
};

TEST_F(PnPRelayTest, AHeadsetPresentAtStartIsConnectedByItsRelayDevice) {
  JoinHeadset();
  StartPnP();
  EXPECT_EQ(1u, relay_->Count());
  std::shared_ptr<Link> link;
  // Here the headset is the accepting side: the link comes from the relay device's own connect,
  // not from the listener.
  ASSERT_EQ(0, headset_->Accept(kHeadsetChannel, &link, 10000));
  Send(*link, "AT+BRSF=191\r");
  EXPECT_EQ(Receive(*link, kOk.size()), kOk);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT+BRSF=191\r"}));
  // This reference lasts to the end of the test, so the device outlives its table entry. The zero
  // counts after the stop must therefore come from Disconnect, not from the destructor.
  auto device = relay_->GetDevice(kHeadset);
  ASSERT_NE(nullptr, device);
  EXPECT_EQ(nullptr, relay_->GetDevice(kStranger));
  EXPECT_EQ(nullptr, relay_->GetDevice(0));

  // Stop with the headset linked: nothing is left behind.
  pnp_->Shutdown();
  manager_.Shutdown();
  EXPECT_EQ(0u, relay_->Count());
  EXPECT_EQ("", Receive(*link, 1));
  EXPECT_EQ(0u, bts::OpenSockets());
  EXPECT_EQ(0u, plat::devio::PendingRequestCount());
  EXPECT_TRUE(plat::bt_air::LocalRecords().empty());
  EXPECT_EQ(HFP_RELAY_DEVICE_GOING, driver_->RelayMessages().back().type);
}

TEST_F(PnPRelayTest, AHeadsetThatConnectsToTheListenerReachesItsOwnDevice) {
  StartPnP();
  // Two headsets arrive while the service runs; only the second will link.
  JoinHeadset(/*listening=*/false, kStranger);
  // JoinHeadset sets headset_ and driver_ anew, so the first pair is kept here for the check at
  // the end.
  auto other = headset_;
  auto other_driver = driver_;
  JoinHeadset(/*listening=*/false);
  ASSERT_TRUE(capture_.WaitFor("!Listening on channel"));
  EXPECT_EQ(2u, relay_->Count());
  ASSERT_TRUE(WaitForRelayReader());
  const uint8_t channel = plat::bt_air::LocalRecords()[0].bytes[_QevSocketManager::kChannelOffset];
  std::shared_ptr<Link> link;
  ASSERT_EQ(0, headset_->Connect(channel, &link));
  Send(*link, "AT+CKPD=200\r");
  EXPECT_EQ(Receive(*link, kOk.size()), kOk);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT+CKPD=200\r"}));
  // Both devices are in the table, so this shows that the accepted socket was matched by address
  // and not given to whichever device came first.
  for (const auto& m : other_driver->RelayMessages()) {
    EXPECT_NE(HFP_RELAY_AT_FROM_HEADSET, m.type) << "the other headset's driver got text";
  }
}

TEST_F(PnPRelayTest, AHeadsetLeavingRemovesItsDeviceAndAdvertisesAgain) {
  JoinHeadset();
  StartPnP();
  std::shared_ptr<Link> link;
  ASSERT_EQ(0, headset_->Accept(kHeadsetChannel, &link, 10000));
  ASSERT_TRUE(capture_.WaitFor("!Listening on channel"));
  const uint64_t before = manager_.RecordHandle();
  headset_->Vanish();
  ASSERT_TRUE(capture_.WaitFor("Found the device, removing it"));
  // Remove traces the awaited text with the table's mutex held and erases the entry before letting
  // go. Count takes the same mutex, so it cannot still see the device.
  EXPECT_EQ(0u, relay_->Count());
  EXPECT_NE(before, manager_.RecordHandle());
  // A handle of 0 would also differ from the earlier one, so this check is needed to show that a
  // record was registered again.
  EXPECT_NE(0u, manager_.RecordHandle());
  EXPECT_EQ(0u, bts::OpenSockets() - 1) << "only the listening socket stays";
}

}  // namespace
