// The AVRCP controller's road with the programs alone: a phone played by
// peer_sim in another process streams to the A2DP sink and offers its
// remote-control target; the service's controller connects AVCTP, registers
// for play-status changes and follows the phone's answers (which start and
// stop the sink's sideband player), and an application that uses only the
// client library presses the phone's buttons.
#include <qev_client_sdk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/audio_phone.h"
#include "tests/end_to_end/service_program.h"

namespace {

using qev_testing::Events;

constexpr const char* kPhoneAddress = "11:22:33:44:55:88";
constexpr uint64_t kPhone = 0x112233445588ull;

// The controller's registration for playback-status changes, any label.
constexpr const char* kRegistration =
    "l2cap-expect 17 ?0 11 0e 03 48 00 00 19 58 31 00 00 05 01 00 00 00 00\n";

// One SDK remote-control command and the PASS THROUGH operations (state bit
// and operation id) it must put on the air, in order.
struct Button {
  uint32_t command;
  std::vector<const char*> operations;
};
const std::vector<Button>& Buttons() {
  static const std::vector<Button> buttons = {
      {4, {"44", "c4"}}, {5, {"46", "c6"}},  {6, {"45", "c5"}}, {7, {"4b", "cb"}},
      {8, {"4c", "cc"}}, {9, {"49"}},        {11, {"c9"}},      {10, {"48"}},
      {12, {"c8"}},      {15, {"41", "c1"}}, {16, {"42", "c2"}}};
  return buttons;
}

std::string ExpectPassThrough(const Button& button) {
  std::string script;
  for (const char* op : button.operations) {
    script += "l2cap-expect 17 ?0 11 0e 00 48 7c " + std::string(op) + " 00\n";
  }
  return script;
}

class RemoteControlTest : public qev_testing::AudioPhoneTest {
 protected:
  // One remote-control command of the SDK: the service's result and status.
  static uint32_t Command(uint32_t command, uint32_t* status) {
    const QevCommandBlock block{command, QEV_SDK_DATA_NONE};
    const QevDataBlock none{0, 0, nullptr};
    QevStatusBlock out_status{};
    QevDataBlock out{};
    const uint32_t result = QevProfileSendCommand(kPhone, QEV_SDK_PROFILE_AVRCP_CONTROLLER, &block,
                                                  &none, &out_status, &out);
    *status = out_status.status;
    return result;
  }
};

TEST_F(RemoteControlTest, PlayStatusButtonsAndTheLinkFollowTheAudioStream) {
  std::string script = qev_testing::SetUpStream(0) +
                       // The controller's channel, then its registration:
                       // INTERIM playing.
                       "l2cap-accept 17\n" + kRegistration +
                       "l2cap-send 17 02 11 0e 0f 48 00 00 19 58 31 00 00 02 01 01\n"
                       // CHANGED paused, in a start and an end packet; the
                       // controller registers again and the phone answers
                       // NOT_IMPLEMENTED.
                       "l2cap-send 17 16 02 11 0e 0d 48 00 00 19 58\n"
                       "l2cap-send 17 1e 31 00 00 02 01 02\n" +
                       kRegistration +
                       "l2cap-send 17 22 11 0e 08 48 00 00 19 58 31 00 00 01 01\n"
                       // CHANGED playing: followed, never registered again.
                       "l2cap-send 17 32 11 0e 0d 48 00 00 19 58 31 00 00 02 01 01\n";
  for (const Button& button : Buttons()) script += ExpectPassThrough(button);
  // The phone drops the audio stream's signalling channel, then streams
  // again: the controller's channel goes and comes back.
  script += "l2cap-close 19\n" + qev_testing::SetUpStream(8) + "l2cap-accept 17\n" +
            ExpectPassThrough(Buttons()[0]);

  StartService();
  ASSERT_NO_FATAL_FAILURE(StartPhoneAndReserve(
      kPhone, script,
      {"--address", kPhoneAddress, "--name", "Phone", "--record", "110A=1", "--record", "110C=2"},
      QEV_SDK_PROFILE_AVRCP_CONTROLLER));
  Events& events = Events::Instance();

  ASSERT_TRUE(events.WaitFor(QEV_SDK_AVRCP_EVT_CONNECTED)) << ServiceOutput();
  // The phone's play status drives the sink's sideband player: playing while
  // it plays already changes nothing, paused stops it, playing starts it.
  ASSERT_TRUE(service_->WaitForOutput("Audio stream state started")) << ServiceOutput();
  const std::string output = ServiceOutput();
  const size_t unchanged = output.find("No change in audio stream state");
  const size_t stopped = output.find("Audio stream state stopped");
  const size_t started = output.find("Audio stream state started");
  ASSERT_NE(std::string::npos, unchanged) << output;
  EXPECT_LT(unchanged, stopped);
  EXPECT_LT(stopped, started);
  EXPECT_EQ(2u, qev_testing::QueryProfileState(kPhone, QEV_SDK_PROFILE_AVRCP_CONTROLLER));

  for (const Button& button : Buttons()) {
    uint32_t status = 0xFF;
    EXPECT_EQ(QEV_SDK_ERR_NONE, Command(button.command, &status)) << button.command;
    EXPECT_EQ(0u, status) << button.command;
  }
  // Commands the controller does not have.
  for (uint32_t command : {3u, 13u, 14u, 17u}) {
    uint32_t status = 0;
    EXPECT_EQ(20u, Command(command, &status)) << command;
  }

  ASSERT_TRUE(events.WaitFor(QEV_SDK_AVRCP_EVT_DISCONNECTED)) << ServiceOutput();
  ASSERT_TRUE(events.WaitForCount(QEV_SDK_AVRCP_EVT_CONNECTED, 2)) << ServiceOutput();
  EXPECT_EQ(2u, qev_testing::QueryProfileState(kPhone, QEV_SDK_PROFILE_AVRCP_CONTROLLER));
  const std::vector<uint32_t> expected = {
      QEV_SDK_AVRCP_EVT_CONNECTED, QEV_SDK_AVRCP_EVT_DISCONNECTED, QEV_SDK_AVRCP_EVT_CONNECTED};
  EXPECT_EQ(expected, events.Indicators()) << ServiceOutput();
  uint32_t status = 0xFF;
  EXPECT_EQ(QEV_SDK_ERR_NONE, Command(Buttons()[0].command, &status));
  EXPECT_EQ(0u, status);

  // The phone's script ends by itself after its last packet: every packet
  // it expected came, in order, and no other (a registration after the
  // NOT_IMPLEMENTED answer would have taken a button's place).
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
}

// A phone that cannot tell the song's length or position answers play
// status with 0 and 0xFFFFFFFF: its play state (paused) is taken all the
// same, and the sink's sideband player stops.
TEST_F(RemoteControlTest, APlayStatusWithoutLengthOrPositionStillGivesItsState) {
  const std::string script = qev_testing::SetUpStream(0) + "l2cap-accept 17\n" + kRegistration +
                             "l2cap-send 17 02 11 0e 0f 48 00 00 19 58 31 00 00 02 01 01\n"
                             "l2cap-send 17 12 11 0e 0c 48 00 00 19 58 30 00 00 09 00 00 00 00 ff "
                             "ff ff ff 02\n"
                             "listen 9\naccept 9\n";
  StartService();
  ASSERT_NO_FATAL_FAILURE(StartPhoneAndReserve(
      kPhone, script,
      {"--address", kPhoneAddress, "--name", "Phone", "--record", "110A=1", "--record", "110C=2"},
      QEV_SDK_PROFILE_AVRCP_CONTROLLER));
  ASSERT_TRUE(Events::Instance().WaitFor(QEV_SDK_AVRCP_EVT_CONNECTED)) << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutput("Audio stream state stopped")) << ServiceOutput();
  EXPECT_FALSE(service_->WaitForOutput("AvrcpPlayStatusIsValid failed", 0));
}

}  // namespace
