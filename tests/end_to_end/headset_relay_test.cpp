// A headset through the relay, with the programs alone: the service program
// in its default audio-gateway role and a headset (a hands-free unit) played
// by peer_sim in another process. The hands-free audio driver in the service
// answers each AT command the relay hands it from its responder's table, so
// the headset's script sees by the answers what the driver received.
#include <csignal>
#include <regex>
#include <string>

#include "tests/end_to_end/headset_fixture.h"

namespace {

// The responder's answers (a headset waits for them before its next command).
constexpr const char* kBrsfAnswer = R"(\r\n+BRSF: 576\r\n\r\nOK\r\n)";

class HeadsetRelayTest : public qev_testing::HeadsetProgramTest {
 protected:
  // The listener's channel, once it listens.
  int ListenerChannel() {
    if (!service_->WaitForOutput("!Listening on channel ")) return 0;
    std::smatch match;
    const std::string output = ServiceOutput();
    if (!std::regex_search(output, match, std::regex("!Listening on channel ([0-9]+)"))) return 0;
    return std::stoi(match[1]);
  }
  // Once the headset's first command has been answered, the system's
  // suspend (SIGUSR1) and, when the service has gone through it, the resume
  // (SIGUSR2).
  void SuspendAndResumeOnceLinked() {
    // The driver's answer has gone to the headset once the relay reads again
    // after a second message (the first was the driver's request for the
    // link).
    ASSERT_TRUE(service_->WaitForOutputTimes("Replenishing device read for idx", 2))
        << ServiceOutput();
    ASSERT_TRUE(service_->Signal(SIGUSR1));
    ASSERT_TRUE(service_->WaitForOutput("PowerStateChangeExitS0 Result")) << ServiceOutput();
    ASSERT_TRUE(service_->Signal(SIGUSR2));
  }
};

// The driver asks for the link once the relay's reader runs; the service
// connects to the headset's hands-free service, and commands split and
// joined across sends reach the driver whole, each answered.
TEST_F(HeadsetRelayTest, TheServiceLinksTheHeadsetAndRelaysItsCommandsWhole) {
  StartService();
  EXPECT_TRUE(HeadsetRuns(std::string(R"(accept 5
send AT+BRSF=
send 191\r
expect )") + kBrsfAnswer + R"(
send AT+CIND=?\rAT+CI
expect \r\n+CIND: ("service",(0-1)),("call",(0-1)),("callsetup",(0-3)),("callheld",(0-2)),("signal",(0-5)),("roam",(0-1)),("battchg",(0-5))\r\n\r\nOK\r\n
send ND?\r
expect \r\n+CIND: 0,0,0,0,5,0,3\r\n\r\nOK\r\n
close
)")) << ServiceOutput();
}

// A headset that opens its own link to the listener is handed to its relay
// device; after its link is lost and it comes back, the relay links it
// again.
TEST_F(HeadsetRelayTest, AHeadsetThatConnectsToTheListenerAndOneThatComesBackAfterALoss) {
  StartService();
  const int channel = ListenerChannel();
  ASSERT_NE(0, channel) << ServiceOutput();
  // The relay's own link first (so its device exists), then the headset's.
  EXPECT_TRUE(HeadsetRuns("accept 5 as relay\nclose\nconnect " + std::to_string(channel) +
                          R"( as own
send AT+VGM=8\r
expect \r\nOK\r\n
vanish
)")) << ServiceOutput();
  EXPECT_TRUE(service_->WaitForOutput("!Accepted incoming socket. Remote address = 0x665544332211"))
      << ServiceOutput();
  EXPECT_TRUE(service_->WaitForOutput("Found the device, removing it")) << ServiceOutput();

  EXPECT_TRUE(HeadsetRuns(R"(accept 5
send AT+VGS=9\r
expect \r\nOK\r\n
)")) << ServiceOutput();
}

// Stopping the service with a headset linked: the link closes in order and
// the service ends at once, its relay threads joined.
TEST_F(HeadsetRelayTest, StoppingWithAHeadsetLinkedLeavesNothingRunning) {
  StartService();
  headset_ = StartHeadset(R"(timeout 30000
accept 5
send AT+VGS=9\r
expect \r\nOK\r\n
expect-closed
)");
  // The driver's answer has gone to the headset once the relay reads again
  // after a second message (the first was the driver's request for the link).
  ASSERT_TRUE(service_->WaitForOutputTimes("Replenishing device read for idx", 2))
      << ServiceOutput();
  EXPECT_EQ(0, service_->Terminate());
  const std::string output = service_->output();
  service_.reset();
  for (const char* ended :
       {"RxFromDevice child thread has ended", "RxFromSocket child thread has ended",
        "Socket listener thread ended."}) {
    EXPECT_NE(std::string::npos, output.find(ended)) << ended << output;
  }
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << "the headset saw its link close in order";
}

// The system's suspend (SIGUSR1 to the service) closes the headset's link;
// the resume (SIGUSR2) links it again and its commands reach the driver.
TEST_F(HeadsetRelayTest, ASuspendClosesTheHeadsetLinkAndTheResumeLinksItAgain) {
  StartService();
  headset_ = StartHeadset(R"(timeout 30000
accept 5
send AT+VGM=8\r
expect \r\nOK\r\n
expect-closed
accept 5
send AT+VGS=9\r
expect \r\nOK\r\n
close
)");
  SuspendAndResumeOnceLinked();
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
}

// After a suspend and resume the listener is back: a headset that opens its
// own link to it is handed to its relay device and its command reaches the
// driver.
TEST_F(HeadsetRelayTest, AfterAResumeAHeadsetConnectsToTheListenerAgain) {
  StartService();
  const int channel = ListenerChannel();
  ASSERT_NE(0, channel) << ServiceOutput();
  headset_ = StartHeadset("timeout 30000\n" + std::string(R"(accept 5
send AT+VGM=8\r
expect \r\nOK\r\n
expect-closed
accept 5 as relay
close
)") + WaitForGo() + "connect " +
                          std::to_string(channel) +
                          R"( as own
send AT+VGS=9\r
expect \r\nOK\r\n
close
)");
  SuspendAndResumeOnceLinked();
  ASSERT_TRUE(service_->WaitForOutputTimes("!Listening on channel ", 2)) << ServiceOutput();
  // The channel the headset was given is the one listened on again.
  const std::string output = ServiceOutput();
  const std::regex listening("!Listening on channel ([0-9]+)");
  int last = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), listening);
       it != std::sregex_iterator(); ++it) {
    last = std::stoi((*it)[1]);
  }
  ASSERT_EQ(channel, last) << ServiceOutput();
  Go();
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
  EXPECT_TRUE(service_->WaitForOutputTimes("!Accepted incoming socket. Remote address", 1))
      << ServiceOutput();
}

}  // namespace
