// For the end-to-end tests of the audio sink and the remote control: the
// phone's side of an audio stream as peer_sim script lines, and the state
// query an application makes of a profile.
#pragma once

#include <qev_client_sdk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/service_program.h"

namespace qev_testing {

// The phone opens the signalling channel, discovers the sink's end point,
// reads its capabilities, configures SBC at 48 kHz (joint stereo, bitpool 2
// to 53), opens and starts; labels from `label` on. It gives the sink a
// moment to take the new channel before its first command: the sink hands
// over the driver's completions in the order it asked for them, so a packet
// that arrives together with the channel's acceptance would be read first,
// on a channel it does not know yet.
inline std::string SetUpStream(int label) {
  std::string script = "l2cap-open 19\npause 100\n";
  const auto step = [&](const std::string& command, const std::string& answer) {
    char l[2];
    std::snprintf(l, sizeof l, "%X", label++ & 0xF);
    script += "l2cap-send 19 " + std::string(l) + "0 " + command + "\n";
    script += "l2cap-expect 19 " + std::string(l) + "2 " + answer + "\n";
  };
  step("01", "01 04 08");
  step("02 04", "02 01 00 07 06 00 00 31 15 02 35");
  step("03 04 04 01 00 07 06 00 00 11 15 02 35", "03");
  step("06 04", "06");
  step("07 04", "07");
  return script;
}

// A profile's answer to the state query (command 0): 2 connected, 1 not; 0
// when the query failed.
inline uint32_t QueryProfileState(uint64_t device, uint32_t profile_type) {
  const QevCommandBlock command{0, QEV_SDK_DATA_NONE};
  const QevDataBlock none{0, 0, nullptr};
  QevStatusBlock status{};
  QevDataBlock out{};
  uint32_t state = 0;
  if (QevProfileSendCommand(device, profile_type, &command, &none, &status, &out) ==
          QEV_SDK_ERR_NONE &&
      status.status == 0 && status.data_type == QEV_SDK_DATA_U32 && out.size == 4 &&
      out.data != nullptr) {
    std::memcpy(&state, out.data, 4);
  }
  return state;
}

// A service program with one phone in another process and the application's
// events; the phone is stopped and the library closed after each test.
class AudioPhoneTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    Events::Instance().Clear();
  }
  void TearDown() override {
    EndPeer(phone_);
    (void)QevProfileUninitialize();
    ServiceProgramTest::TearDown();
  }

  // Starts the phone with `script`, held until the application (initialised
  // here) has reserved the phone's profile of `profile_type`.
  void StartPhoneAndReserve(uint64_t phone, const std::string& script,
                            const std::vector<std::string>& options, uint32_t profile_type) {
    phone_ = StartPeer("timeout 30000\n" + WaitForGo() + script, options);
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileInitialize(&Events::Callback, 5)) << ServiceOutput();
    ASSERT_TRUE(ListAndReserve(phone, profile_type)) << ServiceOutput();
    Go();
  }

  std::unique_ptr<peer_sim_testing::PeerProcess> phone_;
};

}  // namespace qev_testing
