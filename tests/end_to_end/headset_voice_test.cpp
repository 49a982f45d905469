// A headset's service-level connection with the hands-free audio driver's
// audio-gateway responder, with the programs alone: the service program in
// its default audio-gateway role, its relay linking a headset played by
// peer_sim in another process. The headset's script checks each answer
// byte for byte, the codec selection included.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/end_to_end/headset_fixture.h"

namespace {

// What a headset says and how it negotiates its codec.
struct Headset {
  const char* name;
  const char* features;        // AT+BRSF value (191 has codec negotiation)
  const char* codecs;          // AT+BAC list; null: no codec negotiation
  const char* selected_codec;  // the +BCS the gateway must choose
};

// The service-level connection of `headset` as its script: features,
// codecs, indicators, event reporting, then the gateway's codec selection
// (when the headset negotiates) confirmed by the headset.
std::string ServiceLevelScript(const Headset& headset) {
  std::string script = "accept 5\n";
  auto exchange = [&script](const std::string& command, const std::string& answer) {
    script += "send " + command + "\\r\nexpect " + answer + "\n";
  };
  exchange(std::string("AT+BRSF=") + headset.features, "\\r\\n+BRSF: 576\\r\\n\\r\\nOK\\r\\n");
  if (headset.codecs != nullptr)
    exchange(std::string("AT+BAC=") + headset.codecs, "\\r\\nOK\\r\\n");
  exchange("AT+CIND=?",
           "\\r\\n+CIND: (\"service\",(0-1)),(\"call\",(0-1)),(\"callsetup\",(0-3)),"
           "(\"callheld\",(0-2)),(\"signal\",(0-5)),(\"roam\",(0-1)),(\"battchg\",(0-5))"
           "\\r\\n\\r\\nOK\\r\\n");
  exchange("AT+CIND?", "\\r\\n+CIND: 0,0,0,0,5,0,3\\r\\n\\r\\nOK\\r\\n");
  exchange("AT+CMER=3,0,0,1", "\\r\\nOK\\r\\n");
  if (headset.codecs != nullptr) {
    script += std::string("expect \\r\\n+BCS: ") + headset.selected_codec + "\\r\\n\n";
    exchange(std::string("AT+BCS=") + headset.selected_codec, "\\r\\nOK\\r\\n");
  }
  return script;
}

using HeadsetVoiceTest = qev_testing::HeadsetProgramTest;

// Each headset completes its service-level connection; the gateway selects
// mSBC for a headset that offers it, CVSD for one that offers only CVSD,
// and one that never negotiates is connected after its event reporting.
// Commands after the connection are answered as usual.
TEST_F(HeadsetVoiceTest, TheServiceLevelConnectionSelectsTheCodecTheHeadsetOffers) {
  const Headset headsets[] = {
      {"mSBC offered", "191", "1,2", "2"},
      {"CVSD only", "191", "1", "1"},
      {"no codec negotiation", "63", nullptr, nullptr},
  };
  StartService();
  for (const Headset& headset : headsets) {
    SCOPED_TRACE(headset.name);
    EXPECT_TRUE(HeadsetRuns(ServiceLevelScript(headset) + R"(send AT+CLIP=1\r
expect \r\nOK\r\n
send AT+CKPD=200\r
expect \r\nERROR\r\n
close
)")) << ServiceOutput();
  }
}

// A headset that goes out of range after its connection leaves nothing of
// it running in the service (its relay device goes with its interface, both
// relay threads end); when it comes back it connects again, mSBC chosen
// again.
TEST_F(HeadsetVoiceTest, AHeadsetThatVanishesLeavesNothingRunningAndConnectsAgain) {
  const Headset msbc{"mSBC offered", "191", "1,2", "2"};
  StartService();
  ASSERT_TRUE(HeadsetRuns(ServiceLevelScript(msbc) + "vanish\n")) << ServiceOutput();
  for (const char* gone : {"Found the device, removing it", "RxFromDevice child thread has ended",
                           "RxFromSocket child thread has ended"}) {
    EXPECT_TRUE(service_->WaitForOutput(gone)) << gone << ServiceOutput();
  }
  EXPECT_TRUE(HeadsetRuns(ServiceLevelScript(msbc) + "close\n")) << ServiceOutput();
}

// The README's headset script, as shipped.
TEST_F(HeadsetVoiceTest, TheShippedHeadsetScriptCompletesItsConnection) {
  std::ifstream file(QEV_HEADSET_SCRIPT);
  ASSERT_TRUE(file) << QEV_HEADSET_SCRIPT;
  std::ostringstream script;
  script << file.rdbuf();
  StartService();
  headset_ = StartHeadset(script.str());
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
}

}  // namespace
