// For end-to-end tests of headsets: the service program in its default
// audio-gateway role and a headset played by peer_sim in another process,
// with its hands-free service on channel 5 where the service connects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/end_to_end/service_program.h"

namespace qev_testing {

inline constexpr const char* kHeadsetAddress = "66:55:44:33:22:11";

class HeadsetProgramTest : public ServiceProgramTest {
 protected:
  void TearDown() override {
    EndPeer(headset_);
    ServiceProgramTest::TearDown();
  }
  // Starts the headset with `script` (after a 20-second bound for its waits).
  std::unique_ptr<peer_sim_testing::PeerProcess> StartHeadset(const std::string& script) {
    return StartPeer(script, {"--address", kHeadsetAddress, "--name", "Headset", "--record",
                              "111E=5", "--listen", "5"});
  }
  // Runs a headset script to its end; true when it passed.
  bool HeadsetRuns(const std::string& script) {
    headset_ = StartHeadset("timeout 20000\n" + script);
    const bool ok = headset_->Wait() && headset_->ExitCode() == 0;
    headset_.reset();
    return ok;
  }

  std::unique_ptr<peer_sim_testing::PeerProcess> headset_;
};

}  // namespace qev_testing
