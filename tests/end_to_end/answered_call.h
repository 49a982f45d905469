// A phone's call that the application answers, through the real programs:
// the service program in the wide-band hands-free role, a phone played by
// peer_sim and the client library.
#pragma once

#include <qev_client_sdk.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/service_program.h"

namespace qev_testing {

class AnsweredCallTest : public ServiceProgramTest {
 protected:
  static constexpr const char* kPhoneAddress = "11:22:33:44:55:66";
  static constexpr uint64_t kPhone = 0x112233445566ull;

  void SetUp() override {
    ServiceProgramTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseHandsFreeRole("HFP_HF_MSBC"));
    Events::Instance().Clear();
  }
  void TearDown() override {
    if (phone_) phone_->Terminate();
    phone_.reset();
    (void)QevProfileUninitialize();
    ServiceProgramTest::TearDown();
  }
  std::string File(const std::string& name) const { return state_root_ + "/" + name; }

  // Starts the service (with `environment`) and a phone that rings, is
  // answered through the client library, selects `codec` ("2" mSBC, "1"
  // CVSD) and opens the audio, then plays `after_audio`. Returns once the
  // application has seen the audio come up.
  void StartAnsweredCall(const std::string& codec, const std::string& after_audio,
                         const std::vector<std::string>& environment) {
    const std::string script =
        "timeout 30000\n" + ServiceLevelConnection() + AnsweredCallWithAudio(codec) + after_audio;
    StartService(environment);
    phone_ = StartPeer(script, {"--address", kPhoneAddress, "--name", "Phone", "--record", "111F=3",
                                "--listen", "3"});
    AnswerIncomingCall(kPhone, [this] { return ServiceOutput(); });
  }

  std::unique_ptr<peer_sim_testing::PeerProcess> phone_;
};

}  // namespace qev_testing
