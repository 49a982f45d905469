// The remote-control filter on a phone's remote-control stack, with the
// programs alone: the service program (which loads the filter for each
// phone's remote-control stack and runs the controller on it) and a phone
// played by peer_sim in another process. The phone's registration for
// playback-status events is answered by the filter and never reaches the
// controller; the controller's own registration and the phone's answers to
// it pass through unchanged.
#include <memory>
#include <string>

#include "tests/end_to_end/service_program.h"

namespace {

constexpr const char* kPhoneAddress = "11:22:33:44:55:77";

// The controller's trace of each AV/C message it receives, by label.
std::string Received(int label) {
  return "AvrcpHandleAvctpMessageRcvInd Label=0x" + std::to_string(label) + " Opcode=0x0";
}

// The phone: it accepts the controller's channel and takes its registration
// (label 0), answers INTERIM playing, registers on its own side (label 5)
// and gets the filter's INTERIM (no play state known: stopped), then tells
// the controller its status CHANGED to paused (label 1) and stays on the
// air until the test stops it.
constexpr const char* kPhoneScript = R"(timeout 20000
l2cap-accept 17
l2cap-expect 17 00 11 0e 03 48 00 00 19 58 31 00 00 05 01 00 00 00 00
l2cap-send 17 02 11 0e 0f 48 00 00 19 58 31 00 00 02 01 01
l2cap-send 17 50 11 0e 03 48 00 00 19 58 31 00 00 05 01 00 00 00 00
l2cap-expect 17 52 11 0e 0f 48 00 00 19 58 31 00 00 02 01 00
l2cap-send 17 12 11 0e 0d 48 00 00 19 58 31 00 00 02 01 02
listen 9
accept 9
)";

class AvrcpFilterTest : public qev_testing::ServiceProgramTest {
 protected:
  void TearDown() override {
    if (phone_) {
      phone_->Terminate();
      EXPECT_TRUE(phone_->Wait());
    }
    ServiceProgramTest::TearDown();
  }
  std::unique_ptr<peer_sim_testing::PeerProcess> phone_;
};

TEST_F(AvrcpFilterTest, ThePhonesRegistrationIsAnsweredByTheFilterAndTheControllersStillWorks) {
  StartService();
  phone_ = StartPeer(kPhoneScript,
                     {"--address", kPhoneAddress, "--name", "Phone", "--record", "110C=1"});
  ASSERT_TRUE(phone_->started());
  // The phone's CHANGED comes after its registration on the one channel: once
  // the controller has it, the registration would have come first.
  ASSERT_TRUE(service_->WaitForOutput(Received(1))) << ServiceOutput();
  const std::string output = ServiceOutput();
  EXPECT_NE(std::string::npos, output.find(Received(0))) << "the phone's INTERIM\n" << output;
  EXPECT_EQ(std::string::npos, output.find(Received(5))) << "the phone's registration\n" << output;
  EXPECT_EQ(std::string::npos, output.find("Command type mismatch")) << output;
  // The phone met every expectation of its script up to its last step.
  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
  phone_.reset();
}

}  // namespace
