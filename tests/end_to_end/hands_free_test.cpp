// A person's hands-free road with the programs alone: the service program in
// the hands-free role, a phone played by peer_sim in another process, and an
// application that uses only the client library's exported functions. The
// application lists the phone, reserves its hands-free profile, connects,
// dials, sends DTMF, holds, hangs up, answers an incoming call (the phone
// opens and closes the call's audio), sees the phone drop the link and
// connects again.
#include <qev_client_sdk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/audio_phone.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/service_program.h"

namespace {

using qev_testing::Events;
using qev_testing::PrfEvent;

constexpr const char* kPhoneAddress = "11:22:33:44:55:66";
constexpr uint64_t kPhone = 0x112233445566ull;

using qev_testing::ServiceLevelConnection;

// The phone's last step: it stays on the air (waiting for a link that never
// comes) until the test stops it, so its leaving never races with the
// service's handling of the application's last request.
constexpr const char* kStay = "listen 9\naccept 9\n";

class HandsFreeTest : public qev_testing::AudioPhoneTest {
 protected:
  void SetUp() override {
    AudioPhoneTest::SetUp();
    UseHandsFreeRole();
  }

  // Starts the service and the phone, initialises the library, waits for
  // the phone's hands-free profile and reserves it.
  void StartWithPhone(const std::string& script, uint32_t timeout_s = 5) {
    StartService();
    phone_ = StartPeer("timeout 30000\n" + script, {"--address", kPhoneAddress, "--name", "Phone",
                                                    "--record", "111F=3", "--listen", "3"});
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&Events::Callback, timeout_s))
        << ServiceOutput();
    // The phone is listed once its hands-free profile has been created.
    ASSERT_TRUE(qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE))
        << ServiceOutput();
  }
};

TEST_F(HandsFreeTest, ConnectDialHangUpAnswerLoseTheLinkAndReconnect) {
  const std::string script = ServiceLevelConnection() + R"(# An outgoing call.
expect ATD5551234;\r
send \r\nOK\r\n\r\n+CIEV: 3,2\r\n
send \r\n+CIEV: 3,3\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n
expect AT+VTS=1\r
send \r\nOK\r\n\r\n+VGS: 9\r\n
expect AT+CHLD=2\r
send \r\nOK\r\n
expect AT+CHUP\r
send \r\nOK\r\n\r\n+CIEV: 2,0\r\n
# An incoming call.
send \r\n+CIEV: 3,1\r\n\r\nRING\r\n\r\n+CLIP: "5550000",129\r\n
expect ATA\r
send \r\nOK\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n
# The application's audio-channel commands ask nothing of the phone; its
# DTMF after them says the call is still up.
expect AT+VTS=5\r
send \r\nOK\r\n
# The phone opens the call's audio and closes it again.
sco-open
sco-close
# The phone drops the link in the middle of the call, then takes a new one.
close
)" + ServiceLevelConnection() +
                             "expect-closed\n" + kStay;
  StartWithPhone(script);
  Events& events = Events::Instance();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  // A connect on the link that is up fails with 2, as every failed connect
  // does, and asks nothing of the phone.
  EXPECT_EQ(QEV_SDK_ERR_INIT_FAIL, QevProfileHfpConnect()) << ServiceOutput();

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDial("5551234", 7)) << ServiceOutput();
  EXPECT_TRUE(events.WaitFor(22));  // the call is active

  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpSendDTMF("1", 1)) << ServiceOutput();
  PrfEvent volume;
  ASSERT_TRUE(events.WaitFor(36, &volume));  // the phone's speaker gain
  EXPECT_EQ(std::string(1, '\x09'), volume.data);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHoldCall()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();

  PrfEvent clip;
  ASSERT_TRUE(events.WaitFor(18, &clip)) << ServiceOutput();
  EXPECT_EQ(4u, clip.data_type);  // the calling-line block
  ASSERT_EQ(64u, clip.data.size());
  EXPECT_EQ("5550000", std::string(clip.data.c_str()));
  EXPECT_TRUE(events.WaitFor(17));  // RING
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpAcceptCall()) << ServiceOutput();
  // In the active call the application's audio-channel commands complete.
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpCreateAudioChannel()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpRemoveAudioChannel()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpSendDTMF("5", 1)) << ServiceOutput();

  // The audio of the answered call comes up and goes down.
  PrfEvent established, released;
  ASSERT_TRUE(events.WaitFor(108, &established)) << ServiceOutput();
  EXPECT_EQ(kPhone, established.device);
  EXPECT_EQ(0u, established.data_type);
  ASSERT_TRUE(events.WaitFor(109, &released)) << ServiceOutput();
  EXPECT_EQ(0u, released.data_type);
  // The answered call's audio is the last to come up and go down (the
  // application's own channel before it may be removed before it is seen
  // established).
  const std::vector<uint32_t> seen = events.Indicators();
  const auto last = [&](uint32_t indicator) {
    return std::find(seen.rbegin(), seen.rend(), indicator);
  };
  EXPECT_GT(last(108), last(109)) << ServiceOutput();
  EXPECT_EQ(seen.rend(), last(96));  // a set-up that came up is not an error

  // The phone closes the link: the application hears of it, and connects
  // again.
  ASSERT_TRUE(events.WaitFor(4)) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode());
}

// The phone opens the audio before the unit's service-level connection is
// up: the unit has not registered for the audio link, the set-up is refused,
// and the application hears of the failure with its status, never of audio
// that came up.
TEST_F(HandsFreeTest, AFailedAudioSetUpReachesTheApplicationAsAnError) {
  // The phone opens once the service took the audio link, and its own side
  // of the set-up fails.
  const std::string script = ServiceLevelConnection() + "sco-open fails\nexpect-closed\n" + kStay;
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  PrfEvent failed;
  ASSERT_TRUE(Events::Instance().WaitFor(96, &failed)) << ServiceOutput();
  EXPECT_EQ(kPhone, failed.device);
  EXPECT_EQ(10u, failed.data_type);
  // The driver's status, little-endian: its accept failed (0xEF).
  EXPECT_EQ(std::string("\xEF\x00", 2), failed.data);
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  const std::vector<uint32_t> seen = Events::Instance().Indicators();
  EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), 108u));
  EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), 109u));
}

// The system's suspend and resume, raised on the running service as a person
// would (SIGUSR1, SIGUSR2): the link goes down and comes back, and a dial the
// phone had not answered ends instead of hanging across the suspend.
TEST_F(HandsFreeTest, ASuspendDropsTheLinkAndTheResumeBringsItBack) {
  const std::string script = ServiceLevelConnection() + "expect-closed\n" +
                             ServiceLevelConnection() + "expect ATD5551234;\\r\nexpect-closed\n" +
                             ServiceLevelConnection() + "expect-closed\n" + kStay;
  StartWithPhone(script);
  Events& events = Events::Instance();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();

  ASSERT_TRUE(service_->Signal(SIGUSR1));
  ASSERT_TRUE(events.WaitFor(3)) << ServiceOutput();  // the link is down
  events.Clear();
  ASSERT_TRUE(service_->Signal(SIGUSR2));
  // The service connects again by itself; the resume has ended when it
  // turns to the headset relay devices.
  constexpr const char* kResumed = "Attempting to reconnect socket manager devices";
  ASSERT_TRUE(service_->WaitForOutputTimes(kResumed, 1)) << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutputTimes("-> HFP_STATE_OPERATION (0x3)", 2)) << ServiceOutput();
  // The reconnection's completion reaches the library before this answer,
  // so it cannot be taken for the dial's.
  uint32_t version = 0;
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version));

  // Connected again: a dial reaches the phone, which does not answer it; the
  // suspend in the middle of it ends the request.
  std::atomic<uint32_t> dialled{0xFFFFFFFF};
  const auto start = std::chrono::steady_clock::now();
  std::thread dial([&] { dialled = QevProfileHfpDial("5551234", 7); });
  const bool asked = service_->WaitForOutput("HFP_HF_DIAL Response Status: 0x1");
  const bool suspended = asked && service_->Signal(SIGUSR1);
  dial.join();  // joined before any check ends the test: a dial not ended here ends at its time-out
  ASSERT_TRUE(asked) << ServiceOutput();
  ASSERT_TRUE(suspended);
  EXPECT_EQ(QEV_SDK_ERR_INVALID_PRF_COMMAND, dialled.load()) << ServiceOutput();
  // It ended with the link, not at the request time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  ASSERT_TRUE(service_->Signal(SIGUSR2));
  // The profile is usable again: its link comes back and goes when asked.
  ASSERT_TRUE(service_->WaitForOutputTimes(kResumed, 2)) << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutputTimes("-> HFP_STATE_OPERATION (0x3)", 3)) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version));
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode());
}

// The system wakes right after it started to sleep (SIGUSR2 straight after
// SIGUSR1), possibly before the link has gone down: the service brings the
// link back once the old one is gone, and it is really up again, so a dial
// reaches the phone.
TEST_F(HandsFreeTest, AResumeRightAfterTheSuspendBringsTheLinkBackOnceItIsDown) {
  const std::string script =
      ServiceLevelConnection() + "expect-closed\n" + ServiceLevelConnection() +
      "expect ATD5551234;\\r\nsend \\r\\nOK\\r\\n\\r\\n+CIEV: 3,2\\r\\n\n"
      "send \\r\\n+CIEV: 3,3\\r\\n\\r\\n+CIEV: 2,1\\r\\n\\r\\n+CIEV: 3,0\\r\\n\n"
      "expect-closed\n" +
      kStay;
  StartWithPhone(script);
  Events& events = Events::Instance();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  events.Clear();

  // The resume is signalled as soon as the suspend has begun (two signals
  // sent at once may be taken in either order), while the unit may still
  // be closing the link.
  ASSERT_TRUE(service_->Signal(SIGUSR1));
  ASSERT_TRUE(service_->WaitForOutput("OnPowerEvent type = 0x4")) << ServiceOutput();
  ASSERT_TRUE(service_->Signal(SIGUSR2));
  constexpr const char* kResumed = "Attempting to reconnect socket manager devices";
  ASSERT_TRUE(service_->WaitForOutputTimes(kResumed, 1)) << ServiceOutput();
  // The application hears of the link's end, and the service connects again
  // by itself.
  ASSERT_TRUE(events.WaitFor(3)) << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutputTimes("-> HFP_STATE_OPERATION (0x3)", 2)) << ServiceOutput();
  // The reconnection's completion reaches the library before this answer,
  // so it cannot be taken for the dial's.
  uint32_t version = 0;
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileVersion(1, &version));
  EXPECT_EQ(std::string::npos, ServiceOutput().find("HfConnect failed to connect"))
      << ServiceOutput();

  // The link is really up: a dial reaches the phone and is answered.
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDial("5551234", 7)) << ServiceOutput();
  EXPECT_TRUE(events.WaitFor(22)) << ServiceOutput();  // the call is active
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
}

// A phone that goes out of range while connected takes its hands-free
// profile with it; when it comes back at once, its new profile connects.
// Its link's loss and its departure may reach the service in either order
// (the service's own test covers a departure that comes first).
TEST_F(HandsFreeTest, APhoneThatLeavesWhileConnectedConnectsAgainWhenItComesBack) {
  StartWithPhone(ServiceLevelConnection() + "vanish\n");
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutput("Found the profile, removing it")) << ServiceOutput();

  phone_ = StartPeer(
      "timeout 30000\n" + ServiceLevelConnection() + "expect-closed\n" + kStay,
      {"--address", kPhoneAddress, "--name", "Phone", "--record", "111F=3", "--listen", "3"});
  ASSERT_TRUE(service_->WaitForOutputTimes("Encountered HFP HF device", 2)) << ServiceOutput();
  ASSERT_TRUE(qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE))
      << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
}

TEST_F(HandsFreeTest, APhoneThatNeverAnswersEndsTheRequestAfterTheTimeOut) {
  const std::string script = ServiceLevelConnection() + R"(expect ATD5551234;\r
expect-lost
)";
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  const auto start = std::chrono::steady_clock::now();
  // The request time-out is the 5 seconds the library set at initialisation.
  EXPECT_EQ(QEV_SDK_ERR_INVALID_PRF_COMMAND, QevProfileHfpDial("5551234", 7)) << ServiceOutput();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

// A phone that leaves one dial unanswered: the dial ends after the request
// time-out, and the profile takes the next one, which the phone answers on
// the same link.
TEST_F(HandsFreeTest, AfterAnUnansweredDialTheNextDialReachesThePhone) {
  const std::string script = ServiceLevelConnection() + R"(expect ATD5551234;\r
expect ATD5550000;\r
send \r\nOK\r\n\r\n+CIEV: 3,2\r\n
send \r\n+CIEV: 3,3\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n
expect AT+CHUP\r
send \r\nOK\r\n\r\n+CIEV: 2,0\r\n
)" + kStay;
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_INVALID_PRF_COMMAND, QevProfileHfpDial("5551234", 7)) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDial("5550000", 7)) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
}

// The service is stopped while the phone holds the link without finishing
// its answer to the profile's first follow-up query (the indicators' values
// come, their OK never does), and the application has set the largest
// request time-out: the stop ends at once (the fixture's stop fails past its
// bound) and the waiting connect returns. The stop comes once the values
// have reached the query, so the phone has seen the query by then.
TEST_F(HandsFreeTest, AStopDuringTheSetUpEndsTheWaitingConnect) {
  std::string script = ServiceLevelConnection();
  script = script.substr(0, script.rfind("expect AT+CIND?"));
  script += "expect AT+CIND?\\r\nsend \\r\\n+CIND: 1,0,0,0,4,0,5\\r\\n\nexpect-closed\n";
  StartWithPhone(script, 4294967);
  std::atomic<uint32_t> connected{0xFFFFFFFF};
  std::thread connect([&] { connected = QevProfileHfpConnect(); });
  ASSERT_TRUE(service_->WaitForOutput("HFP_UNIT_PEER_IND_STATUS_IND received.")) << ServiceOutput();
  StopService();
  connect.join();
  EXPECT_NE(QEV_SDK_ERR_NONE, connected.load());
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode());
}

// The service stops (or its radio goes) in the middle of a call: the
// profile closes the phone's link and the unit stops, from the call's state
// through HFP_STATE_DISCONNECT, with no refused step. A unit left started in
// the call's state would refuse the next phone's profile.
TEST_F(HandsFreeTest, AStopMidCallClosesTheLinkAndStopsTheUnit) {
  StartWithPhone(ServiceLevelConnection() + R"(expect ATD5551234;\r
send \r\nOK\r\n\r\n+CIEV: 3,2\r\n
send \r\n+CIEV: 3,3\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n
expect-closed
)" + kStay);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDial("5551234", 7)) << ServiceOutput();
  ASSERT_TRUE(Events::Instance().WaitFor(QEV_SDK_HFP_EVT_CALL_ACTIVE)) << ServiceOutput();
  StopService();
  const std::string out = ServiceOutput();
  EXPECT_NE(std::string::npos,
            out.find("HFP_STATE_CALL_ACTIVE (0x6) -> HFP_STATE_DISCONNECT (0x4)"))
      << out;
  EXPECT_NE(std::string::npos, out.find("HFP_STATE_DISCONNECT (0x4) -> HFP_STATE_NOT_INIT (0x0)"))
      << out;
  for (const char* refused :
       {"Invalid HFP global state", "HfStop failed", "HfpHfUninitialize failed",
        "HfDisconnect failed", "HfDisconnect, Invalid profile object"}) {
    EXPECT_EQ(std::string::npos, out.find(refused)) << refused << "\n" << out;
  }
}

// A phone that reports the end of a call's set-up before its OK to AT+CHUP.
// With a call up, that report is no hang-up's end: the application's hang-up
// returns only once the phone has answered and the call has ended. A ringing
// call the application rejects ends with the set-up's end at once, done.
TEST_F(HandsFreeTest, AHangUpEndsWithTheSetUpsEndOnlyWhenNoCallIsUp) {
  const std::string script = ServiceLevelConnection() + R"(# An outgoing call the far end answers.
expect ATD5551234;\r
send \r\nOK\r\n\r\n+CIEV: 3,2\r\n
send \r\n+CIEV: 3,3\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n
# The application hangs up: an end of a set-up comes before the answer.
expect AT+CHUP\r
send \r\n+CIEV: 3,0\r\n
)" + WaitForGo() + R"(send \r\nOK\r\n\r\n+CIEV: 2,0\r\n
# A ringing call the application rejects: the set-up's end, then OK.
send \r\n+CIEV: 3,1\r\n\r\nRING\r\n
expect AT+CHUP\r
send \r\n+CIEV: 3,0\r\n\r\nOK\r\n
)" + kStay;
  StartWithPhone(script);
  Events& events = Events::Instance();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDial("5551234", 7)) << ServiceOutput();
  ASSERT_TRUE(events.WaitFor(22)) << ServiceOutput();  // the call is active

  // The set-up's end reaches the hang-up before the phone is let answer;
  // the hang-up is still waiting then, and returns after the answer.
  constexpr const char* kSetUpEvent = "Event indicator: 0x14";
  // The dialled call's three set-up reports have been traced by the time
  // the dial returns (the last one ends it), but this test reads the
  // service's output on a thread of its own, which may not have read the
  // last one yet: they are waited for, so that none passes for the
  // hang-up's.
  ASSERT_TRUE(service_->WaitForOutputTimes(kSetUpEvent, 3)) << ServiceOutput();
  const std::string before = ServiceOutput();
  size_t set_up_events = 0;
  for (size_t at = before.find(kSetUpEvent); at != std::string::npos;
       at = before.find(kSetUpEvent, at + 1)) {
    ++set_up_events;
  }
  std::atomic<uint32_t> hung_up{0xFFFFFFFF};
  std::atomic<bool> answered_first{false};
  const std::string go = state_root_ + "/go";
  std::thread hang_up([&] {
    const uint32_t result = QevProfileHfpHangup();
    answered_first = std::filesystem::exists(go);
    hung_up = result;
  });
  const bool seen = service_->WaitForOutputTimes(kSetUpEvent, set_up_events + 1);
  Go();
  hang_up.join();  // joined before any check ends the test
  ASSERT_TRUE(seen) << ServiceOutput();
  EXPECT_EQ(QEV_SDK_ERR_NONE, hung_up.load()) << ServiceOutput();
  EXPECT_TRUE(answered_first.load()) << "the hang-up ended before the phone's answer";
  ASSERT_TRUE(service_->WaitForOutputTimes("-> HFP_STATE_OPERATION (0x3)", 2)) << ServiceOutput();

  // The ringing call, rejected: done at once, not unanswered at the time-out.
  ASSERT_TRUE(events.WaitFor(17)) << ServiceOutput();  // RING
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();
  ASSERT_TRUE(service_->WaitForOutputTimes("-> HFP_STATE_OPERATION (0x3)", 3)) << ServiceOutput();
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
}

TEST_F(HandsFreeTest, BadNumbersAndDigitsNeverReachThePhone) {
  // The phone fails its script on any line other than the hang-up.
  const std::string script = ServiceLevelConnection() + R"(expect AT+CHUP\r
send \r\nOK\r\n\r\n+CIEV: 3,0\r\n
)" + kStay;
  StartWithPhone(script);
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  const char* bad_numbers[] = {"555;1234", "12\r\nAT+CHUP", "55x5"};
  for (const char* number : bad_numbers) {
    EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, QevProfileHfpDial(number, std::strlen(number))) << number;
  }
  EXPECT_EQ(QEV_SDK_ERR_BAD_PARM, QevProfileHfpSendDTMF("1;2", 3));
  EXPECT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();
  // The hang-up was the first line the phone saw after the set-up.
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode());
}

}  // namespace
