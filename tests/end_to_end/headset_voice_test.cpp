// A headset's service-level connection with the hands-free audio driver's
// audio-gateway responder, and its voice, with the programs alone: the
// service program in its default audio-gateway role, its relay linking a
// headset played by peer_sim in another process. The headset's script checks
// each answer byte for byte, the codec selection included. Its voice goes
// both ways between the headset and the endpoint's WAV files, through the
// outside voice-link driver and the air's audio connection, compared by
// correlation after finding the delay.
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/end_to_end/headset_fixture.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/voice_files.h"

namespace {

// What a headset says and how it negotiates its codec.
struct Headset {
  const char* name;
  const char* features;        // AT+BRSF value (191 has codec negotiation)
  const char* codecs;          // AT+BAC list; null: no codec negotiation
  const char* selected_codec;  // the +BCS the gateway must choose
};

// The service-level connection of `headset` as its script.
std::string ServiceLevelScript(const Headset& headset) {
  return qev_testing::HeadsetServiceLevelScript(headset.features, headset.codecs,
                                                headset.selected_codec);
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

// ---- Voice -----------------------------------------------------------------------

using qev_testing::MatchedBesideLosses;
using qev_testing::ReadWavSamples;
using qev_testing::SamplesLost;
using qev_testing::SpeechLike;
using qev_testing::WriteWav;

// How the service's output names the headset's voice link.
constexpr const char* kHeadsetHex = "665544332211";

struct Voice {
  const char* name;
  Headset headset;
  const char* air;  // peer_sim's word for the codec
  uint32_t rate;
  double match;  // the least correlation of a window of what arrives with what was sent
};

void PrintTo(const Voice& voice, std::ostream* out) { *out << voice.name; }

class HeadsetVoicePathTest : public qev_testing::HeadsetProgramTest,
                             public ::testing::WithParamInterface<Voice> {
 protected:
  std::string File(const std::string& name) const { return state_root_ + "/" + name; }
  std::string Link(const char* what) const { return std::string("voice link: ") + what; }

  // The endpoints on WAV files: the render file holds `render_seconds` of
  // speech, sent to the headset.
  void StartServiceWithEndpoints(double render_seconds) {
    const Voice& v = GetParam();
    render_speech_ = SpeechLike(v.rate, render_seconds, 35);
    WriteWav(File("render.wav"), v.rate, render_speech_);
    StartService(
        {"QEV_HFP_CAPTURE=wav:" + File("capture.wav"), "QEV_HFP_RENDER=wav:" + File("render.wav")});
  }
  // The headset's talk after its service-level connection: once the file
  // `go` appears (the gateway has asked for the audio link), it records what
  // it hears, opens its audio connection and speaks `seconds` of speech.
  std::string Talk(const std::string& go, double seconds) {
    const Voice& v = GetParam();
    headset_speech_ = SpeechLike(v.rate, seconds, 0);
    WriteWav(File("headset_speech.wav"), v.rate, headset_speech_);
    return ServiceLevelScript(v.headset) + "wait-file " + File(go) + "\naudio-record " + v.air +
           " " + File("heard.wav") + "\nsco-open\naudio-send " + v.air + " " +
           File("headset_speech.wav") + "\n";
  }
  // Lets the headset talk once the gateway has asked for the link the
  // `times`-th time. Its side comes up only after the request, which
  // therefore always waits for it: the voice-link peer says "open asked
  // for" in every order.
  void GoWhenAsked(const std::string& go, size_t times) {
    ASSERT_TRUE(service_->WaitForOutputTimes(Link("open asked for ") + kHeadsetHex, times))
        << ServiceOutput();
    std::ofstream(File(go)).flush();
  }
  // Both ways: the headset's speech in the capture file, the first second
  // of the render file in what the headset heard, window by window (50 ms)
  // after finding each window's delay: the stream buffers may conceal or
  // compress a packet now and then when the air's pace and the endpoint's
  // drift apart, and each such step moves the delay.
  void ExpectVoiceBothWays() {
    const Voice& v = GetParam();
    const std::vector<int16_t> captured = ReadWavSamples(File("capture.wav"));
    const std::vector<int16_t> heard = ReadWavSamples(File("heard.wav"));
    ASSERT_GE(captured.size(), headset_speech_.size() / 2);
    ASSERT_GE(heard.size(), v.rate / 2);
    const std::vector<int16_t> rendered(render_speech_.begin(), render_speech_.begin() + v.rate);
    const size_t window = v.rate / 20, max_delay = v.rate / 4;
    const std::string counts = qev_testing::VoiceCountLines(ServiceOutput());
    RecordProperty("voice_counts", counts);
    // Windows that losses the service counted on a busy machine may have
    // spoiled count as found.
    using qev_testing::VoiceWay;
    EXPECT_GT(MatchedBesideLosses(headset_speech_, captured, window, max_delay, v.match,
                                  SamplesLost(counts, VoiceWay::kCapture, v.rate)),
              0.8)
        << counts;
    EXPECT_GT(MatchedBesideLosses(rendered, heard, window, max_delay, v.match,
                                  SamplesLost(counts, VoiceWay::kRender, v.rate)),
              0.8)
        << counts;
  }
  // The link's opens and ends in the service's output so far, a letter
  // each: O opened, L reported off (the headset's side went), C closed by
  // the driver.
  std::string LinkEvents() const {
    static constexpr std::pair<const char*, char> kMarks[] = {
        {"open to ", 'O'}, {"lost with ", 'L'}, {"closed to ", 'C'}};
    std::string events;
    std::istringstream lines(ServiceOutput());
    for (std::string line; std::getline(lines, line);) {
      for (const auto& [what, letter] : kMarks) {
        if (line.find(Link(what) + kHeadsetHex) != std::string::npos) events.push_back(letter);
      }
    }
    return events;
  }
  size_t Count(const std::string& text) const {
    const std::string output = ServiceOutput();
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  std::vector<int16_t> render_speech_;
  std::vector<int16_t> headset_speech_;
};

// After its service-level connection the gateway asks for the audio link in
// the band of the selected codec; the headset's speech arrives in the
// capture endpoint's file and the render endpoint's file at the headset.
TEST_P(HeadsetVoicePathTest, VoiceFlowsBothWaysInTheSelectedBand) {
  StartServiceWithEndpoints(1.0);
  headset_ = StartHeadset("timeout 30000\n" + Talk("go", 1.5) + "sco-close\nclose\n");
  GoWhenAsked("go", 1);
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
  EXPECT_TRUE(service_->WaitForOutput(Link("lost with ") + kHeadsetHex)) << ServiceOutput();
  StopService();
  ExpectVoiceBothWays();
}

// A headset that goes out of range while its voice flows leaves nothing of
// it running: its link is reported off, the engine's channel to the voice
// link closes (the engine's threads have ended before it), both relay
// threads end. It comes back, connects again and talks both ways.
TEST_P(HeadsetVoicePathTest, AHeadsetLostMidStreamLeavesNothingRunningAndTalksAgain) {
  StartServiceWithEndpoints(3.0);
  headset_ = StartHeadset("timeout 30000\n" + Talk("go1", 0.5) + "vanish\n");
  GoWhenAsked("go1", 1);
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
  for (const char* gone :
       {"Found the device, removing it", "RxFromDevice child thread has ended",
        "RxFromSocket child thread has ended", "voice link: a driver's channel closed"}) {
    EXPECT_TRUE(service_->WaitForOutput(gone)) << gone << ServiceOutput();
  }
  // Every link opened was reported off or closed. The headset's side may go
  // just before the device does: the driver's teardown then closes a link
  // whose report it has not taken yet, and that link is reported off, then
  // closed.
  const std::string links = LinkEvents();
  EXPECT_TRUE(std::regex_match(links, std::regex("(O(LC?|C))*")))
      << "the link's events: " << links << "\n"
      << ServiceOutput();

  const size_t lost = Count(Link("lost with "));
  const size_t asked = Count(Link("open asked for "));
  headset_ = StartHeadset("timeout 30000\n" + Talk("go2", 1.5) + "sco-close\nclose\n");
  GoWhenAsked("go2", asked + 1);
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
  EXPECT_TRUE(service_->WaitForOutputTimes(Link("lost with ") + kHeadsetHex, lost + 1))
      << ServiceOutput();
  StopService();
  ExpectVoiceBothWays();
}

// The headset closes its voice link and opens it again at once, taking the
// gateway's immediate new request (the link may go and come within one
// round of the endpoints), talks, then drops its connection before its
// link: each link keeps the rate it was opened with, and the headset's
// speech reaches the capture file, the render file the headset.
TEST_P(HeadsetVoicePathTest, ALinkReopenedAtOnceKeepsTheVoiceWhenTheConnectionGoesFirst) {
  StartServiceWithEndpoints(1.0);
  std::string script = Talk("go", 1.5);
  // Once the second link is open it records again: a recorder ends with the
  // connection it heard.
  const size_t at = script.find("audio-record");
  const std::string record = script.substr(at, script.find('\n', at) + 1 - at);
  script.insert(script.find("audio-send"), "sco-close\npause 1\nsco-open\n" + record);
  headset_ = StartHeadset("timeout 30000\n" + script + "close\npause 200\nsco-close\n");
  GoWhenAsked("go", 1);
  ASSERT_TRUE(headset_->Wait());
  EXPECT_EQ(0, headset_->ExitCode()) << ServiceOutput();
  EXPECT_TRUE(service_->WaitForOutputTimes(Link("lost with ") + kHeadsetHex, 2)) << ServiceOutput();
  StopService();
  ExpectVoiceBothWays();
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, HeadsetVoicePathTest,
    ::testing::Values(Voice{"Msbc", {"mSBC offered", "191", "1,2", "2"}, "msbc", 16000, 0.9},
                      Voice{"Cvsd", {"CVSD only", "191", "1", "1"}, "cvsd", 8000, 0.99}),
    [](const ::testing::TestParamInfo<Voice>& info) { return std::string(info.param.name); });

}  // namespace
