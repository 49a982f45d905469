// The remote-control controller on the simulated air: AVCTP in both
// directions, the buttons' bytes, play-status notifications and their
// re-registration, and following the A2DP sink of its own device only.
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_controller_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_test_fixture.h"

namespace avrcp_test {
namespace {

using ControllerTest = AvrcpFixture;

TEST_F(ControllerTest, ConnectsOutwardOnPsm17AndRegistersForPlaybackStatus) {
  EXPECT_TRUE(Peer().RegisteredPsms().count(QEV_PSM_AVCTP));
  const uint16_t channel = AcceptOutgoing();
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_CONNECTED));
  EXPECT_EQ(controller_->AvrcpGetConnState(), AVRCP_CONN_STATE_CONNECTED);
  EXPECT_TRUE(controller_->Initialized());
  const auto registration = Peer().WaitData();
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->channel, channel);
  EXPECT_EQ(registration->bytes, RegistrationPacket(0));
}

TEST_F(ControllerTest, AcceptsThePhonesConnectionAndRefusesASecondOne) {
  RefuseOutgoing();
  EXPECT_EQ(controller_->AvrcpGetConnState(), AVRCP_CONN_STATE_DISCONNECTED);
  const uint16_t channel = Peer().ConnectChannel(QEV_PSM_AVCTP);
  ASSERT_TRUE(Peer().WaitChannelOpen(channel));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_CONNECTED));
  const auto registration = Peer().WaitData();
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->channel, channel);

  // A second channel while the first is in use is refused at once.
  plat::debug_output::Capture capture;
  const uint16_t second = Peer().ConnectChannel(QEV_PSM_AVCTP);
  ASSERT_TRUE(capture.WaitFor("Rejecting incoming connection request, connection InUse"));
  ASSERT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE, 2));
  EXPECT_FALSE(Peer().IsChannelOpen(second));
  EXPECT_TRUE(controller_->AvctpIsConnected());
}

TEST_F(ControllerTest, ARefusedChannelLeavesTheControllerDisconnected) {
  RefuseOutgoing();
  EXPECT_FALSE(controller_->AvctpIsConnected());
  EXPECT_EQ(bus_.Events(), (std::vector<Published>{{EVENT_MINOR_AVRCP_DISCONNECTED, -1}}));
  // And a new request can be made.
  EXPECT_TRUE(controller_->AvrcpConnect());
  AcceptOutgoing();
  EXPECT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_CONNECTED));
}

// The accept of the phone's request cannot be sent: the controller is not
// left connecting, and the phone's next request and the application's
// connect are taken.
TEST_F(ControllerTest, AnAcceptThatCannotBeSentLeavesTheControllerDisconnected) {
  RefuseOutgoing();
  size_t disconnected = 0;
  for (const Published& e : bus_.Events())
    disconnected += e.minor == EVENT_MINOR_AVRCP_DISCONNECTED;
  driver_->FailNextControl(QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE);
  plat::debug_output::Capture capture;
  const uint16_t first = Peer().ConnectChannel(QEV_PSM_AVCTP);
  ASSERT_TRUE(capture.WaitFor("Failed call to L2capCreateChannelResponse"));
  // Back from CONNECTING.
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_DISCONNECTED, -1, disconnected + 1));
  EXPECT_EQ(controller_->AvrcpGetConnState(), AVRCP_CONN_STATE_DISCONNECTED);
  EXPECT_FALSE(controller_->AvctpIsConnected());

  // The phone asks again; the simulated radio still holds the request that
  // was never answered, and the accept answers that one first.
  (void)Peer().ConnectChannel(QEV_PSM_AVCTP);
  ASSERT_TRUE(Peer().WaitChannelOpen(first));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_CONNECTED));
  EXPECT_TRUE(controller_->AvctpIsConnected());
}

TEST_F(ControllerTest, EachButtonSendsItsPressAndRelease) {
  const uint16_t channel = Connect();
  struct Button {
    const char* name;
    std::function<bool()> press;
    std::vector<uint8_t> operations;  // byte 3 of each PASS THROUGH sent
  };
  auto& c = *controller_;
  const Button buttons[] = {
      {"Play", [&] { return c.Play(); }, {0x44, 0xC4}},
      {"Pause", [&] { return c.Pause(); }, {0x46, 0xC6}},
      {"Stop", [&] { return c.Stop(); }, {0x45, 0xC5}},
      {"Forward", [&] { return c.Forward(); }, {0x4B, 0xCB}},
      {"Backward", [&] { return c.Backward(); }, {0x4C, 0xCC}},
      {"VolumeUp", [&] { return c.VolumeUp(); }, {0x41, 0xC1}},
      {"VolumeDown", [&] { return c.VolumeDown(); }, {0x42, 0xC2}},
      {"FastForward pressed", [&] { return c.FastForward(true); }, {0x49}},
      {"FastForward released", [&] { return c.FastForward(false); }, {0xC9}},
      {"Rewind pressed", [&] { return c.Rewind(true); }, {0x48}},
      {"Rewind released", [&] { return c.Rewind(false); }, {0xC8}},
  };
  uint8_t label = 1;  // 0 went with the registration
  for (const Button& b : buttons) {
    ASSERT_TRUE(b.press()) << b.name;
    std::vector<Bytes> want;
    for (uint8_t op : b.operations) {
      want.push_back(Single(label, {0x00, 0x48, 0x7C, op, 0x00}, true));
      label = (label + 1) % 16;
    }
    EXPECT_EQ(Written(), want) << b.name;
  }
  (void)channel;
}

TEST_F(ControllerTest, AButtonWhileDisconnectedSendsNothing) {
  RefuseOutgoing();
  plat::debug_output::Capture capture;
  EXPECT_FALSE(controller_->Play());
  EXPECT_FALSE(controller_->FastForward(true));
  // The released half of Play was not tried after the pressed half failed.
  EXPECT_EQ(capture.Count("AvctpSendMsg failed"), 2u);
  EXPECT_TRUE(Written().empty());
}

TEST_F(ControllerTest, LongMessagesGoOutInTheAnnouncedNumberOfFragments) {
  Connect();
  plat::debug_output::Capture capture;
  Bytes message(100);
  std::iota(message.begin(), message.end(), uint8_t{0});
  ASSERT_TRUE(controller_->AvctpSendMsg(0x6, 0, message.data(), 100));
  EXPECT_TRUE(capture.Contains("Fragmentation required, Length=100 Mtu=48 3 packets required"));
  const auto written = Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].size(), 48u);
  EXPECT_EQ((Bytes{written[0][0], written[0][1]}), (Bytes{0x64, 3}));
  EXPECT_EQ(written[1].size(), 48u);
  EXPECT_EQ(written[1][0], 0x68);
  EXPECT_EQ(written[2].size(), 10u);
  EXPECT_EQ(written[2][0], 0x6C);
  EXPECT_FALSE(controller_->AvctpSendMsg(0x6, 0, nullptr, 5));
}

TEST_F(ControllerTest, NotificationsMoveThePublishedPlayStatusAndReRegister) {
  const uint16_t channel = Connect();
  Send(channel, Single(0, PlaybackNotification(0x0F, 1)));  // INTERIM playing
  Send(channel, Single(0, PlaybackNotification(0x0F, 1)));  // the same again
  EXPECT_EQ(controller_->AvrcpGetPlayStatus(), 1u);
  EXPECT_TRUE(Written().empty());

  Send(channel, Single(0, PlaybackNotification(0x0D, 2)));  // CHANGED paused
  EXPECT_EQ(Written(), (std::vector<Bytes>{RegistrationPacket(1)}));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, 2));

  // A GetPlayStatus answer of type IMPLEMENTED sets it as well.
  Send(channel, Single(2, VendorFrame(0x0C, 0x30, {0, 0, 0x10, 0, 0, 0, 0x08, 0, 4})));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, 4));
  // One event for the two INTERIM answers: the bus keeps one device's events in order.
  EXPECT_EQ(Statuses(), (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(ControllerTest, ReassembledNotificationIsActedOnAndBadInputIsNot) {
  const uint16_t channel = Connect();
  const Bytes frame = PlaybackNotification(0x0F, 2);
  // Bad input first: an end without start, an invalid play status, a frame
  // whose type contradicts the C/R bit, another PID, a 20-byte frame.
  Send(channel, {0x0E, 0x01});
  Send(channel, Single(0, PlaybackNotification(0x0F, 5)));
  Send(channel, Single(0, frame, /*command=*/true));
  Bytes otherPid = Single(0, frame);
  otherPid[2] = 0x0F;
  Send(channel, otherPid);
  Bytes twenty = frame;
  twenty.resize(20);
  twenty[9] = 10;
  Send(channel, Single(0, twenty));
  EXPECT_TRUE(Statuses().empty());

  // The same frame in a start and an end packet.
  const Bytes start = Joined({0x06, 2, 0x11, 0x0E}, std::span(frame).first(6));
  const Bytes end = Joined({0x0E}, std::span(frame).subspan(6));
  Send(channel, start);
  Send(channel, end);
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, 2));
  // Nothing of the bad input before it was published (one device's events stay in order).
  EXPECT_EQ(Statuses(), (std::vector<int64_t>{2}));
}

// The phone's first messages can be read before the completion of the
// channel it accepted: they are held (at most four) and acted on in their
// order once the channel is known; those of another channel are not.
TEST_F(ControllerTest, MessagesReadBeforeTheChannelIsKnownAreHandledOnceItIs) {
  const auto early = [&](uint16_t channel, uint8_t status) {
    const int before = controller_->Handled(QEV_IOCTL_L2CAP_RECEIVE_EVENT);
    Peer().SendEvent(QEV_L2CAP_EVT_READ, channel, Single(0, PlaybackNotification(0x0F, status)));
    ASSERT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_RECEIVE_EVENT, before + 1));
  };
  constexpr uint16_t kFirst = 0x40;  // the device's first channel
  early(kFirst, 1);
  early(kFirst + 1, 3);  // another channel
  early(kFirst, 2);
  early(kFirst, 0);
  early(kFirst, 3);  // a fifth, beyond what is held
  EXPECT_TRUE(Statuses().empty());
  ASSERT_EQ(Connect(), kFirst);
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, 0));
  EXPECT_EQ(Statuses(), (std::vector<int64_t>{1, 2, 0}));
}

class RegistrationRefusedTest : public AvrcpFixture,
                                public ::testing::WithParamInterface<uint8_t> {};

TEST_P(RegistrationRefusedTest, IsNeverAskedAgainAlsoAfterAReconnection) {
  const uint16_t channel = Connect();
  Send(channel, Single(0, PlaybackNotification(GetParam(), 0)));
  // A later CHANGED still moves the status but registers nothing.
  Send(channel, Single(0, PlaybackNotification(0x0D, 1)));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, 1));
  EXPECT_EQ(Statuses(), (std::vector<int64_t>{1}));
  EXPECT_TRUE(Written().empty());

  // The phone closes the channel: status 0, then disconnected.
  Peer().CloseChannel(channel);
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_DISCONNECTED, -1, 2));
  const auto events = bus_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (Published{EVENT_MINOR_AVRCP_PLAY_STATUS_CHANGED, 0}));
  EXPECT_EQ(events.back(), (Published{EVENT_MINOR_AVRCP_DISCONNECTED, -1}));

  ASSERT_TRUE(controller_->AvrcpConnect());
  const uint16_t again = AcceptOutgoing();
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_CONNECTED, -1, 2));
  Send(again, Single(1, PlaybackNotification(0x0F, 2)));
  EXPECT_TRUE(Written().empty());
}

INSTANTIATE_TEST_SUITE_P(NotImplementedAndRejected, RegistrationRefusedTest,
                         ::testing::Values(uint8_t{0x08}, uint8_t{0x0A}));

TEST_F(ControllerTest, LocalDisconnectionConfirmsAndThePhoneMayConnectAgain) {
  const uint16_t channel = Connect();
  Send(channel, Single(0, PlaybackNotification(0x0F, 1)));
  ASSERT_TRUE(controller_->AvrcpDisconnect());
  ASSERT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_CLOSE_CHANNEL, 1));
  EXPECT_FALSE(Peer().IsChannelOpen(channel));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_DISCONNECTED, -1, 2));
  EXPECT_EQ(Statuses(), (std::vector<int64_t>{1, 0}));
  // Already disconnected: nothing more to do.
  EXPECT_TRUE(controller_->AvrcpDisconnect());

  const uint16_t incoming = Peer().ConnectChannel(QEV_PSM_AVCTP);
  ASSERT_TRUE(Peer().WaitChannelOpen(incoming));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_CONNECTED, -1, 2));
}

TEST_F(ControllerTest, ADisconnectionForAnotherChannelChangesNothing) {
  const uint16_t channel = Connect();
  const int before = controller_->Handled(QEV_IOCTL_L2CAP_RECEIVE_EVENT);
  Peer().SendEvent(QEV_L2CAP_EVT_DISCONNECT, static_cast<uint16_t>(channel + 1), {});
  ASSERT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_RECEIVE_EVENT, before + 1));
  EXPECT_TRUE(controller_->AvctpIsConnected());
  EXPECT_EQ(controller_->AvrcpGetConnState(), AVRCP_CONN_STATE_CONNECTED);
}

TEST_F(ControllerTest, FollowsTheA2dpSinkOfItsOwnDeviceOnly) {
  RefuseOutgoing();
  plat::debug_output::Capture capture;
  auto publish = [](uint64_t address, uint64_t minor) {
    ASSERT_TRUE(EventManager::Instance()->SendEvent(
        std::make_unique<Event>(address, EVENT_MAJOR_A2DPPROFILE, minor, 16)));
  };
  // The bus hands the controller its own device's events only; one of
  // another device that reaches it anyway is ignored.
  Event foreign(address_ + 0x100, EVENT_MAJOR_A2DPPROFILE, EVENT_MINOR_A2DP_CONNECTED, 16);
  controller_->EventHandler(&foreign);
  EXPECT_TRUE(capture.Contains("BDADDR mismatch"));
  Event other(address_, EVENT_MAJOR_AVRCPPROFILE, EVENT_MINOR_AVRCP_CONNECTED, 0);
  controller_->EventHandler(&other);
  EXPECT_TRUE(capture.Contains("Event not handled"));
  EXPECT_FALSE(Peer().WaitChannelRequest(std::chrono::milliseconds(0)).has_value());

  publish(address_, EVENT_MINOR_A2DP_CONNECTED);
  const uint16_t channel = AcceptOutgoing();
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_CONNECTED));
  (void)channel;

  publish(address_, EVENT_MINOR_A2DP_STREAM_STARTED);
  publish(address_, EVENT_MINOR_A2DP_DISCONNECTED);
  ASSERT_TRUE(controller_->WaitHandled(QEV_IOCTL_L2CAP_CLOSE_CHANNEL, 1));
  ASSERT_TRUE(bus_.WaitFor(EVENT_MINOR_AVRCP_DISCONNECTED, -1, 2));
  EXPECT_FALSE(controller_->AvctpIsConnected());
}

TEST_F(ControllerTest, ShutdownClosesTheChannelAndGivesUpPsm17) {
  const uint16_t channel = Connect();
  controller_->Shutdown();
  EXPECT_FALSE(Peer().IsChannelOpen(channel));
  EXPECT_EQ(Peer().RegisteredPsms().count(QEV_PSM_AVCTP), 0u);
  EXPECT_FALSE(controller_->Initialized());
  controller_.reset();
}

}  // namespace
}  // namespace avrcp_test
