// The example application (qev_sdk_example) in a process of its own, as a
// person runs it: a call whose audio the phone keeps open, and calls that do
// not end the ordinary way: the example is interrupted, it is killed and
// another application takes over the phone, or the service stops under it.
#include <qev_client_sdk.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/audio_phone.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/service_program.h"

#ifndef QEV_SDK_EXAMPLE_PROGRAM
#error "QEV_SDK_EXAMPLE_PROGRAM names the example application"
#endif

namespace {

using qev_testing::ServiceLevelConnection;

constexpr const char* kPhoneAddress = "11:22:33:44:55:66";
constexpr uint64_t kPhone = 0x112233445566ull;

// The unit hangs up the call (the phone's answer),
const std::string kHangUpAnswered = R"(expect AT+CHUP\r
send \r\nOK\r\n\r\n+CIEV: 2,0\r\n
)";
// and the phone closes the call's audio.
const std::string kHangUp = kHangUpAnswered + "sco-close\n";
// A call that comes up and that the unit hangs up.
const std::string kCallHungUp = R"(expect ATD5551234;\r
send \r\nOK\r\n\r\n+CIEV: 3,2\r\n
send \r\n+CIEV: 3,3\r\n\r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n
expect AT+CHUP\r
send \r\nOK\r\n\r\n+CIEV: 2,0\r\n
)";
// The example's line as it begins to wait for the phone to close the audio.
constexpr const char* kWaitsForTheAudio =
    "waiting up to 10 s for the phone to close the call's audio";

class ExampleApplicationTest : public qev_testing::AudioPhoneTest {
 protected:
  void SetUp() override {
    AudioPhoneTest::SetUp();
    UseHandsFreeRole();
  }
  void TearDown() override {
    example_.reset();
    AudioPhoneTest::TearDown();
  }

  void StartServiceAndPhone(const std::string& script) {
    std::remove((state_root_ + "/go").c_str());
    StartService();
    phone_ = StartPeer("timeout 30000\n" + script, {"--address", kPhoneAddress, "--name", "Phone",
                                                    "--record", "111F=3", "--listen", "3"});
  }

  // The dialled call rings out and the phone opens its audio; once the
  // application has seen the audio up (Go), the call comes up and the audio
  // stays open.
  std::string CallWithOpenAudio() const {
    return R"(expect ATD5551234;\r
send \r\nOK\r\n\r\n+CIEV: 3,2\r\n
send \r\n+CIEV: 3,3\r\n
sco-open
)" + WaitForGo() +
           R"(send \r\n+CIEV: 2,1\r\n\r\n+CIEV: 3,0\r\n
)";
  }

  // `qev_sdk_example call 5551234`, waited for until its call rings out
  // with its audio open (the example's dial returns once the call is up).
  void StartCallRingingOut() {
    example_ = StartExample({"call", "5551234"});
    ASSERT_TRUE(example_->started());
    ASSERT_TRUE(example_->WaitForOutput("QEV_SDK_HFP_EVT_AUDIO_ESTABLISHED"))
        << example_->output() << ServiceOutput();
  }

  // The same, and then the call comes up with its audio open; the example
  // hangs up at once and waits for the phone to close the call's audio.
  void StartCallAndHangUpWithAudioUp() {
    StartCallRingingOut();
    Go();
    ASSERT_TRUE(example_->WaitForOutput(kWaitsForTheAudio))
        << example_->output() << ServiceOutput();
  }

  // Sends the example a stop signal and waits (bounded) until it has taken
  // it, as it says.
  void Interrupt(int signal) {
    ASSERT_TRUE(example_->Signal(signal));
    ASSERT_TRUE(example_->WaitForOutput("interrupted (signal " + std::to_string(signal) + ")"))
        << example_->output();
  }

  // qev_sdk_example with `args`, on this test's service.
  std::unique_ptr<qev_testing::ChildProcess> StartExample(const std::vector<std::string>& args) {
    return std::make_unique<qev_testing::ChildProcess>(
        QEV_SDK_EXAMPLE_PROGRAM, args,
        qev_testing::EnvironmentWith(
            {"QEV_ROOT=" + state_root_, "QEV_RUNTIME_DIR=" + runtime_dir_}));
  }

  std::unique_ptr<qev_testing::ChildProcess> example_;
};

// Ctrl-C (and SIGTERM) during the call: the example hangs up and disconnects
// before it ends; the phone's script, which expects both, ends with 0.
TEST_F(ExampleApplicationTest, AStopSignalMidCallHangsUpAndDisconnectsBeforeTheExampleEnds) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    StartServiceAndPhone(ServiceLevelConnection() + CallWithOpenAudio() + kHangUp +
                         "expect-closed\n");
    StartCallRingingOut();
    ASSERT_NO_FATAL_FAILURE(Interrupt(signal));
    Go();
    EXPECT_EQ(1, example_->Wait()) << example_->output();
    const std::string out = example_->output();
    EXPECT_NE(std::string::npos, out.find("interrupted (signal " + std::to_string(signal))) << out;
    EXPECT_NE(std::string::npos, out.find("hang up: 0 QEV_SDK_ERR_NONE")) << out;
    EXPECT_NE(std::string::npos, out.find("disconnect: 0 QEV_SDK_ERR_NONE")) << out;
    ASSERT_TRUE(phone_->Wait()) << ServiceOutput();
    EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
    phone_.reset();
    example_.reset();
    StopService();
  }
}

// A phone that keeps the call's audio open once the call is up, and closes
// it a moment after the hang-up: the example hangs up once the call is up
// (after a stop signal too), says that it waits for the audio to close, and
// lets the link go only once it has; the service takes the audio down in
// the order its states expect and traces no refused change, and the phone's
// close is not refused.
TEST_F(ExampleApplicationTest, TheLinkGoesOnlyOnceThePhoneClosedTheAudioOfTheHungUpCall) {
  const std::string close_audio = state_root_ + "/close-audio";
  for (const int signal : {0, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::remove(close_audio.c_str());
    StartServiceAndPhone(ServiceLevelConnection() + CallWithOpenAudio() + kHangUpAnswered +
                         "wait-file " + close_audio + "\nsco-close\nexpect-closed\n");
    StartCallRingingOut();
    if (signal != 0) {
      ASSERT_NO_FATAL_FAILURE(Interrupt(signal));
    }
    Go();
    ASSERT_TRUE(example_->WaitForOutput(kWaitsForTheAudio))
        << example_->output() << ServiceOutput();
    // The phone holds the audio: the link is still up.
    EXPECT_EQ(std::string::npos, example_->output().find("disconnect:")) << example_->output();
    std::ofstream(close_audio).flush();
    EXPECT_EQ(signal == 0 ? 0 : 1, example_->Wait()) << example_->output();
    const std::string out = example_->output();
    EXPECT_LT(out.find("hang up: 0 QEV_SDK_ERR_NONE"), out.find(kWaitsForTheAudio)) << out;
    const size_t released = out.find("QEV_SDK_HFP_EVT_AUDIO_RELEASED");
    EXPECT_LT(out.find("hang up: 0 QEV_SDK_ERR_NONE"), released) << out;
    EXPECT_NE(std::string::npos, released) << out;
    EXPECT_LT(released, out.find("disconnect: 0 QEV_SDK_ERR_NONE")) << out;
    ASSERT_TRUE(phone_->Wait()) << ServiceOutput();
    EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
    // The phone has left (its script ended): the service has handled every
    // event of its link and audio.
    EXPECT_TRUE(service_->WaitForOutput("TraceProfiles Device 0x112233445566 {0x0}"))
        << ServiceOutput();
    EXPECT_EQ(std::string::npos, ServiceOutput().find("Failed to transition between states"))
        << ServiceOutput();
    phone_.reset();
    example_.reset();
    StopService();
  }
}

// An application killed mid-call leaves the link and the call up (the
// service drops only its reservation). The next application's connect is
// refused with 2, as any failed connect, and it and the service say why;
// `qev_sdk_example hangup` ends what was left, and an application connects
// and calls again.
TEST_F(ExampleApplicationTest, AKilledApplicationsCallIsEndedByTheNextOneWhichThenCallsAgain) {
  StartServiceAndPhone(ServiceLevelConnection() + CallWithOpenAudio() + kHangUp +
                       "expect-closed\n" + ServiceLevelConnection() + kCallHungUp +
                       "expect-closed\n");
  StartCallRingingOut();
  ASSERT_TRUE(example_->Signal(SIGKILL));
  EXPECT_EQ(1000 + SIGKILL, example_->Wait());
  // The call comes up all the same, its audio open.
  Go();

  // The next call is refused (once the first application's reservation has
  // gone), and both the example and the service say why.
  auto next = StartExample({"call", "5551234"});
  EXPECT_EQ(1, next->Wait()) << next->output();
  EXPECT_NE(std::string::npos, next->output().find("connect: 2 QEV_SDK_ERR_INIT_FAIL"))
      << next->output();
  EXPECT_NE(std::string::npos, next->output().find("qev_sdk_example hangup ends them"))
      << next->output();
  EXPECT_TRUE(service_->WaitForOutput("the link to the phone is up already")) << ServiceOutput();

  // `qev_sdk_example hangup` ends what was left.
  auto hang_up = StartExample({"hangup"});
  EXPECT_EQ(0, hang_up->Wait()) << hang_up->output() << ServiceOutput();
  EXPECT_NE(std::string::npos, hang_up->output().find("hang up: 0 QEV_SDK_ERR_NONE"))
      << hang_up->output();
  EXPECT_NE(std::string::npos, hang_up->output().find("disconnect: 0 QEV_SDK_ERR_NONE"))
      << hang_up->output();
  // It let the phone close the call's audio before the link went: the
  // service took the audio down in the order its states expect.
  EXPECT_LT(hang_up->output().find("QEV_SDK_HFP_EVT_AUDIO_RELEASED"),
            hang_up->output().find("disconnect: 0 QEV_SDK_ERR_NONE"))
      << hang_up->output();
  EXPECT_EQ(std::string::npos, ServiceOutput().find("Failed to transition between states"))
      << ServiceOutput();

  // An application calls again.
  qev_testing::Events& events = qev_testing::Events::Instance();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&qev_testing::Events::Callback, 10))
      << ServiceOutput();
  ASSERT_TRUE(qev_testing::ListAndReserve(kPhone, QEV_SDK_PROFILE_HFP_HANDS_FREE))
      << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDial("5551234", 7)) << ServiceOutput();
  ASSERT_TRUE(events.WaitFor(QEV_SDK_HFP_EVT_CALL_ACTIVE)) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  ASSERT_TRUE(phone_->Wait()) << ServiceOutput();
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
}

// The service stops mid-call, while the example waits for the phone to close
// the audio of the call it hung up: the example hears its phone go and ends
// at once (not after its wait, which takes 10 s from its line), saying the
// service went away; the service ends with 0.
TEST_F(ExampleApplicationTest, TheExampleEndsAtOnceWhenTheServiceStopsMidCall) {
  // The phone keeps the audio open, then waits for a link that never comes.
  StartServiceAndPhone(ServiceLevelConnection() + CallWithOpenAudio() + kHangUpAnswered +
                       "listen 9\naccept 9\n");
  StartCallAndHangUpWithAudioUp();
  ASSERT_TRUE(service_->Signal(SIGTERM));
  EXPECT_EQ(1, example_->Wait(8000)) << example_->output() << ServiceOutput();
  EXPECT_NE(std::string::npos, example_->output().find("the service went away"))
      << example_->output();
  EXPECT_EQ(std::string::npos, example_->output().find("did not close within"))
      << example_->output();
  StopService();
}

// The system's suspend mid-call (SIGUSR1 to the service): the service closes
// the phone's link, and the example, waiting for the phone to close the
// audio of the call it hung up, ends at once (not after its wait, which takes
// 10 s), saying why. Nothing is left for it to disconnect; it releases the
// phone. The phone stays on the air (a phone that left would be the reason
// said instead).
TEST_F(ExampleApplicationTest, TheExampleEndsAtOnceWhenASuspendClosesTheLinkMidCall) {
  StartServiceAndPhone(ServiceLevelConnection() + CallWithOpenAudio() + kHangUpAnswered +
                       "expect-closed\nlisten 9\naccept 9\n");
  StartCallAndHangUpWithAudioUp();
  ASSERT_TRUE(service_->Signal(SIGUSR1));
  EXPECT_EQ(1, example_->Wait(5000)) << example_->output() << ServiceOutput();
  const std::string out = example_->output();
  EXPECT_NE(std::string::npos, out.find("QEV_SDK_HFP_EVT_DISCONNECTED (3)")) << out;
  EXPECT_NE(std::string::npos, out.find("the service closed the phone's link")) << out;
  EXPECT_EQ(std::string::npos, out.find("disconnect:")) << out;
  EXPECT_EQ(std::string::npos, out.find("did not close within")) << out;
  EXPECT_NE(std::string::npos, out.find("release hands-free: 0 QEV_SDK_ERR_NONE")) << out;
}

// With warnings traced (DebugLevel=3 in the store the library reads), an
// application that closes its connection itself (`list` ends with
// QevProfileUninitialize) traces no loss of it; one whose service goes away
// under it (killed while the application waits for a phone) still does,
// with the texts of a loss.
TEST_F(ExampleApplicationTest, ACloseIsTracedAsNoLossAndALossStillIs) {
  StartService();
  WriteSettings({"DebugLevel=3"});
  const char* const kLossLines[] = {"SDK dll ReadThread - pipe broken",
                                    "SDK dll ReadThread - read failed",
                                    "QevProfile: connection to the service lost"};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto list = StartExample({"list"});
    EXPECT_EQ(0, list->Wait()) << list->output();
    EXPECT_NE(std::string::npos, list->output().find("0 device(s)")) << list->output();
    for (const char* line : kLossLines) {
      EXPECT_EQ(std::string::npos, list->output().find(line)) << list->output();
    }
  }
  example_ = StartExample({"call", "5551234"});
  ASSERT_TRUE(example_->WaitForOutput("waiting up to 30 s for a phone"))
      << example_->output() << ServiceOutput();
  ASSERT_TRUE(service_->Signal(SIGKILL));
  EXPECT_EQ(1000 + SIGKILL, service_->Wait());
  service_.reset();
  EXPECT_TRUE(example_->WaitForOutput("SDK dll ReadThread - pipe broken")) << example_->output();
  EXPECT_TRUE(example_->WaitForOutput("QevProfile: connection to the service lost"))
      << example_->output();
}

}  // namespace
