/*
 * Runs a _SocketDevice between a test headset and a test driver, and checks what each end receives
 * and which status messages reach the driver. Tests join the headset before connecting the device,
 * and those that need a link go through ConnectAndLink, which leaves exactly four messages in the
 * driver's list, so later checks count from index 4. The device works in the background, so tests
 * wait on a trace text, a message count or the number of parked reads before comparing. The trace
 * texts are therefore part of what is tested, and rewording one in the device breaks the waits
 * here.
 */
#include "win_audio/bin/qev_audio_srv/headset/socket_device.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/interfaces/qevhfp.h"
#include "platform/os/bytes.h"
#include "win_audio/bin/qev_audio_srv/headset/qev_socket_manager.h"
#include "win_audio/bin/qev_audio_srv/headset/relay_test_fixture.h"

namespace {

using namespace relay_testing;
using plat::bt_air::Link;
using Types = std::vector<uint32_t>;
namespace bts = plat::bt_socket;

constexpr uint32_t kReady = HFP_RELAY_READER_STARTED;
constexpr uint32_t kUp = HFP_RELAY_LINK_UP;
constexpr uint32_t kDown = HFP_RELAY_LINK_DOWN;
constexpr uint32_t kGoing = HFP_RELAY_DEVICE_GOING;
const std::string kOk = "\r\nOK\r\n";

// Adds the manager and the device under test to the driver, headset and trace capture inherited
// from RelayTest. manager_ is declared before device_ so that it is destroyed after the device
// that was given its address.
class SocketDeviceTest : public RelayTest {
 protected:
  void TearDown() override {
    // The device goes first because it was connected with the base fixture's path_ and recipient_
    // and may still be running when a test ends.
    device_.reset();
    RelayTest::TearDown();
  }
  // Connects the relay device; the driver's reconnect timer then asks for
  // the headset link, which the headset accepts.
  std::shared_ptr<Link> ConnectAndLink() {
    // Connect has to return before a link exists, since the headset accepts only afterwards, on
    // this same thread.
    EXPECT_EQ(0u, device_->Connect(path_, &recipient_, &manager_));
    std::shared_ptr<Link> link;
    EXPECT_EQ(0, headset_->Accept(kHeadsetChannel, &link, 10000));
    EXPECT_TRUE(driver_->WaitForRelayMessages(4));
    // Reader started, then down in reply to the driver's request while there is no link, then up
    // twice once the link stands. These take indexes 0 to 3.
    EXPECT_EQ(Types(), (std::vector<uint32_t>{kReady, kDown, kUp, kUp}));
    // A failed EXPECT does not stop this helper, so the link may be null, and callers assert it
    // before use.
    return link;
  }
  // The driver's messages after the first `from`.
  std::vector<uint32_t> TypesFrom(size_t from) const {
    // One copy is taken so that both iterators below belong to the same vector. A start past the
    // end gives an empty list instead of an invalid range.
    const auto all = Types();
    return from >= all.size() ? std::vector<uint32_t>{}
                              : std::vector<uint32_t>(all.begin() + from, all.end());
  }

  _QevSocketManager manager_;
  std::unique_ptr<_SocketDevice> device_ = std::make_unique<_SocketDevice>();
};

TEST_F(SocketDeviceTest, CommandsReachTheDriverWholeAndItsAnswersReachTheHeadset) {
  JoinHeadset();
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  EXPECT_TRUE(driver_->RelayLinkUp());

  // A command split across reads, then two commands and half of a third in one.
  Send(*link, "AT+BRSF=");
  // Without this wait both pieces could arrive in a single read, and the split command would not
  // be tested.
  ASSERT_TRUE(capture_.WaitFor("Received data over socket: AT+BRSF="));
  Send(*link, "191\rAT+CIND=?\rAT+CI");
  Send(*link, "ND?\r");
  ASSERT_TRUE(WaitForCommands(3));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT+BRSF=191\r", "AT+CIND=?\r", "AT+CIND?\r"}));
  // The third command is 9 bytes and the second 10, so a buffer reused without clearing would show
  // an old byte behind the shorter one.
  for (const auto& m : driver_->RelayMessages()) {
    for (size_t i = m.length; i < m.data.size(); ++i) ASSERT_EQ(0, m.data[i]) << "beyond IndLen";
  }
  // The driver's answer to each, then an unsolicited one.
  EXPECT_EQ(Receive(*link, 3 * kOk.size()), kOk + kOk + kOk);
  ASSERT_TRUE(driver_->SendRelayMessage(HFP_RELAY_AT_FOR_HEADSET, "\r\n+CIEV: 1,1\r\n"));
  EXPECT_EQ(Receive(*link, 14), "\r\n+CIEV: 1,1\r\n");
}

// The driver fills its parked reads oldest first; answers that arrive in
// a burst, while the relay is still busy with the previous one, reach the
// headset in that order whichever slots hold them.
TEST_F(SocketDeviceTest, ABurstOfAnswersReachesTheHeadsetInTheDriversOrder) {
  JoinHeadset();
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  std::string expected;
  for (int burst = 0; burst < 8; ++burst) {
    // A burst starts only when every slot is parked again, so each of its messages has a read
    // waiting for it.
    ASSERT_TRUE(driver_->WaitForParkedReads(static_cast<size_t>(_SocketDevice::kReadSlots)));
    for (int i = 0; i < _SocketDevice::kReadSlots; ++i) {
      // Burst and position make each text unique, so two swapped answers show up in the final
      // comparison.
      const std::string text =
          "\r\n+CIEV: " + std::to_string(burst) + "," + std::to_string(i) + "\r\n";
      ASSERT_TRUE(driver_->SendRelayMessage(HFP_RELAY_AT_FOR_HEADSET, text));
      expected += text;
    }
  }
  EXPECT_EQ(Receive(*link, expected.size()), expected);
}

TEST_F(SocketDeviceTest, CommandsThatDoNotFitOneMessageAreDroppedWhole) {
  JoinHeadset();
  // This test never reads at the headset's end, so the driver is given an empty answer text.
  driver_->SetRelayAnswer("");
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  struct Case {
    std::string sent;
    std::vector<std::string> relayed;
  };
  const std::string fits = std::string(149, 'B') + "\r";  // 150 bytes, CR included
  // The cases share one link and run in order. The 149 D's stay pending until the next case adds
  // "D\r" and brings the command to 151 bytes. The short command behind each oversized one shows
  // that the relay finds the next start again.
  const Case cases[] = {
      {std::string(150, 'A') + "\rAT+A\r", {"AT+A\r"}},  // 151 with its CR
      {fits, {fits}},
      {std::string(400, 'C') + "\rAT+C\r", {"AT+C\r"}},  // across several reads
      {std::string(149, 'D'), {}},                       // waits for its end...
      {"D\rAT+D\r", {"AT+D\r"}},                         // ...which makes it 151
  };
  // Commands() keeps growing over the whole test, so the expectation grows with it.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Send(*link, c.sent);
    expected.insert(expected.end(), c.relayed.begin(), c.relayed.end());
    // A case that relays nothing has nothing to wait for, and the next send follows at once.
    if (!c.relayed.empty()) {
      ASSERT_TRUE(WaitForCommands(expected.size())) << c.sent.substr(0, 20);
    }
  }
  EXPECT_EQ(Commands(), expected);
  // Indexes 0 to 3 are the link messages and 4 is "AT+A\r", so 5 is the command of exactly 150
  // bytes.
  EXPECT_EQ(fits.size(), driver_->RelayMessages()[5].length);
}

TEST_F(SocketDeviceTest, DriverRequestsFollowTheLinkState) {
  JoinHeadset();
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  // One driver request and the status messages it must cause, in order. Each step starts from the
  // link state the previous one left.
  struct Step {
    uint32_t type;
    std::vector<uint32_t> reported;
  };
  // Up: a connect request reports up and connects nothing; text of length
  // 0 sends nothing; a disconnect reports up, closes the link, and both
  // readers report down. Down: a disconnect reports down only; a connect
  // links again.
  const Step steps[] = {
      {HFP_RELAY_CONNECT_HEADSET, {kUp}},
      {HFP_RELAY_AT_FOR_HEADSET, {}},
      {HFP_RELAY_DISCONNECT_HEADSET, {kUp, kDown, kDown}},
      {HFP_RELAY_DISCONNECT_HEADSET, {kDown}},
      {HFP_RELAY_CONNECT_HEADSET, {kDown, kUp, kUp}},
  };
  for (const Step& step : steps) {
    const size_t before = Types().size();
    // A request holds its read while it is carried out, so a full set of parked reads means the
    // previous step is finished.
    ASSERT_TRUE(driver_->WaitForParkedReads(static_cast<size_t>(_SocketDevice::kReadSlots)));
    ASSERT_TRUE(driver_->SendRelayMessage(step.type));
    // More than one report marks the connect that starts from a closed link. The connect made
    // while the link is up opens nothing, and an Accept there would only run into its timeout.
    if (step.type == HFP_RELAY_CONNECT_HEADSET && step.reported.size() > 1) {
      ASSERT_EQ(0, headset_->Accept(kHeadsetChannel, &link, 10000));
    }
    ASSERT_TRUE(driver_->WaitForRelayMessages(before + step.reported.size()));
    if (step.type == HFP_RELAY_DISCONNECT_HEADSET && step.reported.size() > 1) {
      EXPECT_EQ("", Receive(*link, 1)) << "the headset sees the link close";
    }
    EXPECT_EQ(TypesFrom(before), step.reported) << "type " << step.type;
  }
  // Nothing reached the headset from the empty text.
  Send(*link, "AT\r");
  EXPECT_EQ(Receive(*link, kOk.size()), kOk);
}

// With the manager listening, a closed link registers the record again.
TEST_F(SocketDeviceTest, HeadsetClosingTheLinkReportsDownAndAdvertisesAgain) {
  // The manager needs a receiver for incoming sockets, and this one declines each of them.
  struct NoDevices : _QevSocketManager::RelayDevices {
    bool HandOverSocket(uint64_t, _QevSocketManager::Socket) override { return false; }
  } none;
  ASSERT_EQ(0u, manager_.Initialize(&none));
  ASSERT_EQ(0u, manager_.ListenForConnections());
  ASSERT_TRUE(capture_.WaitFor("!Listening on channel"));
  const auto before = plat::bt_air::LocalRecords();
  ASSERT_EQ(1u, before.size());
  JoinHeadset();
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  link->Close();
  ASSERT_TRUE(capture_.WaitFor("_SocketDevice::XferFromSocketToDevice SetEvent succeeded."));
  EXPECT_EQ(TypesFrom(4), (std::vector<uint32_t>{kDown}));
  EXPECT_FALSE(driver_->RelayLinkUp());
  EXPECT_EQ(0u, device_->CurrentSocket());
  const auto after = plat::bt_air::LocalRecords();
  ASSERT_EQ(1u, after.size());
  // Still one record but with a new handle, so the old one was removed and not merely left in
  // place.
  EXPECT_NE(before[0].handle, after[0].handle);
  EXPECT_EQ(after[0].bytes.size(), _QevSocketManager::kRecordSize);
  // The device is dropped before the manager it uses, and the manager is shut down while the local
  // receiver is still in scope.
  device_.reset();
  manager_.Shutdown();
}

TEST_F(SocketDeviceTest, ConnectionAttemptsAreBoundedAndReportDown) {
  JoinHeadset(/*listening=*/false);
  ASSERT_EQ(0u, device_->Connect(path_, &recipient_, &manager_));
  ASSERT_TRUE(capture_.WaitFor("Unable to connect to remote bluetooth device, continuing."));
  EXPECT_EQ(10u, capture_.Count("Connection attempt "));
  EXPECT_EQ(10u, capture_.Count("connect timer expired"));
  ASSERT_TRUE(driver_->WaitForRelayMessages(3));
  // The first down answers the driver's request, and the second reports that the attempts have run
  // out.
  EXPECT_EQ(Types(), (std::vector<uint32_t>{kReady, kDown, kDown}));
  EXPECT_EQ(0u, bts::OpenSockets());
}

TEST_F(SocketDeviceTest, ShutdownEndsTheAttemptsAtOnce) {
  plat::ScopedWaitScale slow(100);  // 5,000 ms between attempts
  JoinHeadset(/*listening=*/false);
  ASSERT_EQ(0u, device_->Connect(path_, &recipient_, &manager_));
  // The first attempt has failed at this point, so Disconnect arrives during the long pause before
  // the second.
  ASSERT_TRUE(capture_.WaitFor("Could not connect to bluetooth remote"));
  const auto start = std::chrono::steady_clock::now();
  device_->Disconnect();
  // The limit lies below the 5-second pause, so a Disconnect that sat the pause out would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(capture_.Contains("Shutdown event received for device, stop trying to connect."));
  EXPECT_EQ(1u, capture_.Count("Connection attempt "));
  EXPECT_EQ(Types().back(), kGoing);
  EXPECT_EQ(0u, bts::OpenSockets());
}

TEST_F(SocketDeviceTest, AnIncomingLinkEndsTheAttemptsAndCarriesTheRelay) {
  // The longer pause leaves time to hand over the incoming socket before a second attempt starts.
  plat::ScopedWaitScale slower(20);  // 1,000 ms between attempts
  JoinHeadset(/*listening=*/false);
  ASSERT_EQ(0u, device_->Connect(path_, &recipient_, &manager_));
  ASSERT_TRUE(capture_.WaitFor("Could not connect to bluetooth remote"));
  std::shared_ptr<Link> link;
  const bts::Socket accepted = AcceptFromHeadset(&link);
  ASSERT_NE(bts::kInvalidSocket, accepted);
  EXPECT_EQ(0u, device_->SetSocket(accepted));
  ASSERT_TRUE(capture_.WaitFor("An incoming socket connection was accepted, exiting."));
  EXPECT_EQ(1u, capture_.Count("Connection attempt 1"));
  Send(*link, "AT+CKPD=200\r");
  EXPECT_EQ(Receive(*link, kOk.size()), kOk);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT+CKPD=200\r"}));
  // Neither 0 nor the invalid socket is accepted as a link, and both calls return 1.
  EXPECT_EQ(1u, device_->SetSocket(0));
  EXPECT_EQ(1u, device_->SetSocket(bts::kInvalidSocket));
}

TEST_F(SocketDeviceTest, AReplacingLinkEndsThePreviousOne) {
  JoinHeadset();
  auto first = ConnectAndLink();
  ASSERT_TRUE(first);
  std::shared_ptr<Link> second;
  const bts::Socket accepted = AcceptFromHeadset(&second);
  ASSERT_NE(bts::kInvalidSocket, accepted);
  EXPECT_EQ(0u, device_->SetSocket(accepted));
  EXPECT_EQ("", Receive(*first, 1)) << "the first link is closed";
  Send(*second, "AT+VGS=7\r");
  EXPECT_EQ(Receive(*second, kOk.size()), kOk);
  // Only the replacing socket remains, so the device has closed the one it held before.
  EXPECT_EQ(1u, bts::OpenSockets());
}

TEST_F(SocketDeviceTest, AFullDriverLosesTextAfterItsRetries) {
  JoinHeadset();
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  driver_->SetRelayAnswer("");
  driver_->HoldRelaySlots(true);
  // With its slots held the driver takes four commands, so AT5 is the one that is retried and
  // lost.
  Send(*link, "AT1\rAT2\rAT3\rAT4\rAT5\r");
  ASSERT_TRUE(capture_.WaitFor("DeviceIoControl failed, continuing. ErrCode = 0xea"));
  // The slots are released only after the failure is traced. Released earlier, they could let a
  // retry deliver AT5.
  driver_->HoldRelaySlots(false);
  Send(*link, "AT6\r");
  ASSERT_TRUE(WaitForCommands(5));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT1\r", "AT2\r", "AT3\r", "AT4\r", "AT6\r"}));
}

TEST_F(SocketDeviceTest, ADriverMessageOutOfBoundsEndsTheDeviceReader) {
  JoinHeadset();
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  // Type in the first four bytes, length in the next four, both little-endian. The length is one
  // more than the maximum.
  std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> bad{};
  plat::bytes::StoreLe32(bad.data(), HFP_RELAY_AT_FOR_HEADSET);
  plat::bytes::StoreLe32(bad.data() + 4, HFP_RELAY_MAX_DATA + 1);
  ASSERT_TRUE(driver_->SendRelayBytes(bad));
  ASSERT_TRUE(capture_.WaitFor("Received invalid data from device."));
  EXPECT_EQ("", Receive(*link, 1)) << "the link is closed";
  ASSERT_TRUE(driver_->WaitForParkedReads(0));
  ASSERT_TRUE(capture_.WaitFor("_SocketDevice::XferFromDeviceToSocket SetEvent succeeded."));
  EXPECT_EQ(TypesFrom(4)[0], kDown);
}

TEST_F(SocketDeviceTest, AHandsFreeDriverGetsNoRelayThreads) {
  JoinHeadset();
  // The role is set before Connect, which has the device's role settled by the time it returns.
  driver_->SetRole(HFP_DRIVER_ROLE_HANDS_FREE);
  ASSERT_EQ(0u, device_->Connect(path_, &recipient_, &manager_));
  EXPECT_EQ(HFP_DRIVER_ROLE_HANDS_FREE, device_->Role());
  EXPECT_TRUE(capture_.Contains("Device configured to HF role"));
  EXPECT_EQ(0u, driver_->ParkedReads());
  device_->Disconnect();
  EXPECT_EQ(Types(), (std::vector<uint32_t>{kGoing}));
}

TEST_F(SocketDeviceTest, DisconnectWithTheLinkUpLeavesNothingBehind) {
  JoinHeadset();
  auto link = ConnectAndLink();
  ASSERT_TRUE(link);
  device_->Disconnect();
  // Nothing from here on waits, so Disconnect must have finished its cleanup by the time it
  // returns.
  EXPECT_EQ(Types().back(), kGoing);
  EXPECT_FALSE(driver_->RelayLinkUp());
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_EQ(0u, bts::OpenSockets());
  EXPECT_EQ(0u, plat::devio::PendingRequestCount());
  EXPECT_EQ(0u, driver_->ParkedReads());
  EXPECT_EQ("", Receive(*link, 1));
}

TEST_F(SocketDeviceTest, ConnectRefusesWhatItCannotUse) {
  JoinHeadset();
  EXPECT_EQ(0x80070057u, device_->Connect(path_, nullptr, &manager_));
  EXPECT_EQ(0x80070057u, device_->Connect(path_, &recipient_, nullptr));
  // A path that cannot be opened gives a different code from a missing argument.
  EXPECT_EQ(0x80070002u, device_->Connect(L"\\\\?\\nothing", &recipient_, &manager_));
  EXPECT_FALSE(device_->IsConnected());
  // A device that runs already is left as it is. (Linked first: the
  // driver's request for the link holds one of the reads while it is
  // carried out.)
  ASSERT_TRUE(ConnectAndLink());
  ASSERT_TRUE(driver_->WaitForParkedReads(4));
  EXPECT_EQ(0u, device_->Connect(path_, &recipient_, &manager_));
  // A second start would have parked further reads, so an unchanged count shows that the running
  // device was kept.
  EXPECT_EQ(4u, driver_->ParkedReads());
}

}  // namespace
