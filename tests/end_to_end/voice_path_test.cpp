// A call's voice through the real programs: the service program with the
// hands-free audio driver and its endpoints on WAV files, a phone played by
// peer_sim in another process that sends speech and records what it hears,
// and an application that answers and hangs up through the client library.
// The phone selects the codec (+BCS); its speech must arrive in the capture
// endpoint's file and the render endpoint's file must arrive at the phone,
// compared by correlation window by window after finding each window's
// delay (mSBC is lossy), sample for sample where nothing transforms the audio
// (CVSD's capture). The endpoints are the wave filter's pins, so the call's
// voice passes the port, the miniport's streams and their copies.
#include <qev_client_sdk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "tests/end_to_end/answered_call.h"
#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/service_program.h"
#include "tests/end_to_end/voice_files.h"

namespace {

using qev_testing::Events;

using qev_testing::FoundBesideTrouble;
using qev_testing::InOrderWithSilence;
using qev_testing::ReadWavSamples;
using qev_testing::SampleOrder;
using qev_testing::SpeechLike;
using qev_testing::TroubleOf;
using qev_testing::VoiceWay;
using qev_testing::WindowsFound;
using qev_testing::WriteWav;

// A CVSD call's voice. Nothing transforms CVSD's PCM on its way in: every
// sample arrives as sent, in order, with silence only where the capture
// stream found nothing ready yet, and samples passed over only as many as
// the capture way's counts say were dropped. What the phone heard is found window by
// window (50 ms, within a quarter of a second); the windows that trouble the
// service reported on a busy machine spoiled at a seam count as found.
void ExpectCvsdVoiceBothWays(const std::vector<int16_t>& phone_speech,
                             const std::vector<int16_t>& render_speech,
                             const std::vector<int16_t>& captured,
                             const std::vector<int16_t>& heard, uint32_t rate,
                             const std::string& counts) {
  const SampleOrder order =
      InOrderWithSilence(phone_speech, captured, TroubleOf(counts, VoiceWay::kCapture).lost);
  EXPECT_EQ(order.out_of_order, captured.size())
      << "the first sample out of order, after " << order.matched << " found and " << order.skipped
      << " passed over\n"
      << counts;
  EXPECT_GE(order.matched, phone_speech.size() / 2) << counts;
  const WindowsFound found = FoundBesideTrouble(render_speech, heard, rate / 20, rate / 4, 0.99,
                                                TroubleOf(counts, VoiceWay::kRender));
  EXPECT_GT(found.share, 0.9) << found.detail << counts;
}

// ---- The test ----------------------------------------------------------------------

struct Call {
  const char* name;
  const char* codec;  // as the phone selects it: "2" mSBC, "1" CVSD
  const char* air;    // peer_sim's word for it
  uint32_t rate;
  uint32_t drop_every;  // the phone's packets the air loses: every Nth
};

void PrintTo(const Call& call, std::ostream* out) { *out << call.name; }

// A call whose phone closes the audio, then waits for the hang-up and the
// link's end, then Go().
class CallVoiceTest : public qev_testing::AnsweredCallTest {
 protected:
  // Once the phone has closed the audio `audio_closes` times, the
  // application hangs up and disconnects, the phone and the service end;
  // what the capture endpoint's file and the phone's recording hold.
  void FinishCall(size_t audio_closes, std::vector<int16_t>* captured,
                  std::vector<int16_t>* heard) {
    Events& events = Events::Instance();
    ASSERT_TRUE(events.WaitForCount(109, audio_closes, std::chrono::seconds(30)))
        << ServiceOutput();
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpHangup()) << ServiceOutput();
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
    Go();
    ASSERT_TRUE(phone_->Wait());
    EXPECT_EQ(0, phone_->ExitCode()) << ServiceOutput();
    StopService();
    *captured = ReadWavSamples(File("capture.wav"));
    *heard = ReadWavSamples(File("phone_heard.wav"));
  }
};

class VoicePathTest : public CallVoiceTest, public ::testing::WithParamInterface<Call> {
 protected:
  // A call the application answers and hangs up: the phone talks
  // `phone_speech` and records what it hears; the render endpoint plays
  // `render_speech`. The captured and the heard sound, read from the files.
  void RunCall(const std::vector<int16_t>& phone_speech, const std::vector<int16_t>& render_speech,
               std::vector<int16_t>* captured, std::vector<int16_t>* heard) {
    const Call& c = GetParam();
    // The phone goes on sending silence for a quarter of a second after its
    // speech: the capture stream keeps some of the phone's audio in hand, and
    // what it holds when the audio connection closes is never captured.
    std::vector<int16_t> sent = phone_speech;
    sent.resize(sent.size() + c.rate / 4, 0);
    WriteWav(File("phone_speech.wav"), c.rate, sent);
    WriteWav(File("render.wav"), c.rate, render_speech);

    const std::string drop =
        c.drop_every != 0 ? " drop " + std::to_string(c.drop_every) : std::string();
    const std::string after_audio = std::string("audio-record ") + c.air + " " +
                                    File("phone_heard.wav") +
                                    "\n"
                                    "audio-send " +
                                    c.air + " " + File("phone_speech.wav") + drop +
                                    "\n"
                                    "sco-close\n"
                                    "expect AT+CHUP\\r\n"
                                    "send \\r\\nOK\\r\\n\\r\\n+CIEV: 2,0\\r\\n\n"
                                    "expect-closed\n" +
                                    // The phone stays on the air until the application
                                    // has its disconnect's end: a phone that leaves at
                                    // once may overtake it (the request then ends as
                                    // unanswered, 20).
                                    WaitForGo();
    ASSERT_NO_FATAL_FAILURE(StartAnsweredCall(c.codec, after_audio,
                                              {"QEV_HFP_CAPTURE=wav:" + File("capture.wav"),
                                               "QEV_HFP_RENDER=wav:" + File("render.wav")}));
    ASSERT_NO_FATAL_FAILURE(FinishCall(1, captured, heard));
  }
};

TEST_P(VoicePathTest, AnsweredCallCarriesSpeechBothWays) {
  const Call& c = GetParam();
  const std::vector<int16_t> phone_speech = SpeechLike(c.rate, 1.5, 0);
  const std::vector<int16_t> render_speech = SpeechLike(c.rate, 1.0, 35);
  std::vector<int16_t> captured, heard;
  ASSERT_NO_FATAL_FAILURE(RunCall(phone_speech, render_speech, &captured, &heard));

  ASSERT_GE(captured.size(), phone_speech.size() / 2) << ServiceOutput();
  ASSERT_GE(heard.size(), render_speech.size() / 2) << ServiceOutput();
  // The endpoints run on the wave streams' clocks: where the air or the
  // endpoint came later than the streams keep in hand, the stream plays
  // silence and the sound after it comes later. Each 50 ms window is found
  // near the delay of the last one.
  const std::string counts = qev_testing::VoiceCountLines(ServiceOutput());
  const size_t window = c.rate / 20, max_delay = c.rate / 4;
  if (std::string(c.air) == "cvsd") {
    ExpectCvsdVoiceBothWays(phone_speech, render_speech, captured, heard, c.rate, counts);
    return;
  }
  // Concealed gaps: still the speech, less faithfully. The gaps of the
  // phone's lost packets are what that case measures: none of its capture
  // way's trouble forgives a window.
  const double least = c.drop_every == 0 ? 0.9 : 0.6;
  const qev_testing::VoiceTrouble capture_trouble =
      c.drop_every == 0 ? TroubleOf(counts, VoiceWay::kCapture) : qev_testing::VoiceTrouble{};
  const WindowsFound up =
      FoundBesideTrouble(phone_speech, captured, window, max_delay, least, capture_trouble);
  EXPECT_GT(up.share, 0.9) << up.detail << counts;
  const WindowsFound down = FoundBesideTrouble(render_speech, heard, window, max_delay, 0.9,
                                               TroubleOf(counts, VoiceWay::kRender));
  EXPECT_GT(down.share, 0.9) << down.detail << counts;
}

// The render file ends long before the call does: the phone goes on
// receiving the call's packets, silence after the file's sound, until the
// audio connection closes.
TEST_P(VoicePathTest, ThePhoneHearsSilenceOnceTheRenderFileEnds) {
  const Call& c = GetParam();
  if (c.drop_every != 0) GTEST_SKIP() << "the phone's losses do not touch what it hears";
  const std::vector<int16_t> phone_speech = SpeechLike(c.rate, 1.5, 0);
  const std::vector<int16_t> render_speech = SpeechLike(c.rate, 0.4, 35);
  std::vector<int16_t> captured, heard;
  ASSERT_NO_FATAL_FAILURE(RunCall(phone_speech, render_speech, &captured, &heard));

  // The phone talks for 1.5 s between the audio connection's open and its
  // close, and hears the call all that time.
  ASSERT_GE(heard.size(), phone_speech.size() * 2 / 3) << ServiceOutput();
  const size_t window = c.rate / 20, max_delay = c.rate / 4;
  // The file's sound is eight windows, each heard; a window the way's
  // trouble on a busy machine spoiled at a seam (where the stream played
  // silence, or lost a block) counts as heard.
  const std::string counts = qev_testing::VoiceCountLines(ServiceOutput());
  const WindowsFound found = FoundBesideTrouble(render_speech, heard, window, max_delay, 0.9,
                                                TroubleOf(counts, VoiceWay::kRender));
  EXPECT_EQ(found.share, 1.0) << found.detail << counts;
  // Silence from where the file's sound ended: its last window heard at the
  // delay found for it (the stream's silences move it later), with a
  // window's room for the codec's filters.
  const size_t after = render_speech.size() +
                       static_cast<size_t>(std::max<std::ptrdiff_t>(found.last_delay, 0)) + window;
  ASSERT_LT(after, heard.size()) << found.detail << counts;
  double tail = 0;
  for (size_t i = after; i < heard.size(); ++i) tail += double(heard[i]) * heard[i];
  EXPECT_LT(tail / double(heard.size() - after), 100.0 * 100.0) << "not silence after the file\n"
                                                                << found.detail << counts;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VoicePathTest,
                         ::testing::Values(Call{"Msbc", "2", "msbc", 16000, 0},
                                           Call{"MsbcWithLoss", "2", "msbc", 16000, 10},
                                           Call{"Cvsd", "1", "cvsd", 8000, 0}),
                         [](const ::testing::TestParamInfo<Call>& info) {
                           return std::string(info.param.name);
                         });

// The link goes while the answered call's audio is up, the phone closes the
// audio after the service has taken the link's end, and the phone is back:
// the service is registered for the next link's audio, so the next call's
// audio opens and carries speech both ways. When the application's
// disconnect took the link down, the service gives back its registration
// once the audio has closed (before, the driver dropped it while the audio
// was up, the service refused SCO_STATE_ACTIVE -> SCO_STATE_UNREGISTERED,
// never registered again, and the next audio was refused); a phone that
// drops the link leaves it in place.
struct LinkEnd {
  const char* name;
  bool by_application;  // else the phone drops the link
};

void PrintTo(const LinkEnd& end, std::ostream* out) { *out << end.name; }

class VoiceAfterALostLinkTest : public CallVoiceTest,
                                public ::testing::WithParamInterface<LinkEnd> {
 protected:
  // A script line that holds the phone until Release(`name`).
  std::string Hold(const std::string& name) const { return "wait-file " + File(name) + "\n"; }
  void Release(const std::string& name) const { std::ofstream(File(name)).flush(); }
};

TEST_P(VoiceAfterALostLinkTest, TheNextCallAfterALinkLostWithTheAudioUpHasItsVoice) {
  const bool by_application = GetParam().by_application;
  constexpr uint32_t kRate = 8000;  // CVSD, which the phone selects for both calls
  const std::vector<int16_t> phone_speech = SpeechLike(kRate, 1.5, 0);
  const std::vector<int16_t> render_speech = SpeechLike(kRate, 1.0, 35);
  std::vector<int16_t> sent = phone_speech;
  sent.resize(sent.size() + kRate / 4, 0);  // see VoicePathTest::RunCall
  WriteWav(File("phone_speech.wav"), kRate, sent);
  WriteWav(File("render.wav"), kRate, render_speech);

  const std::string link_end = by_application ? "expect-closed\n" : Hold("drop") + "close\n";
  const std::string after_audio =
      link_end + Hold("close-audio") + "sco-close\n" + qev_testing::ServiceLevelConnection() +
      qev_testing::AnsweredCallWithAudio("1") + "audio-record cvsd " + File("phone_heard.wav") +
      "\naudio-send cvsd " + File("phone_speech.wav") +
      "\nsco-close\n"
      "expect AT+CHUP\\r\n"
      "send \\r\\nOK\\r\\n\\r\\n+CIEV: 2,0\\r\\n\n"
      "expect-closed\n" +
      WaitForGo();
  ASSERT_NO_FATAL_FAILURE(StartAnsweredCall(
      "1", after_audio,
      {"QEV_HFP_CAPTURE=wav:" + File("capture.wav"), "QEV_HFP_RENDER=wav:" + File("render.wav")}));
  Events& events = Events::Instance();
  // The audio is up: the link goes, and the phone closes the audio only
  // once the service has taken the link's end.
  if (by_application) {
    ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpDisconnect()) << ServiceOutput();
  } else {
    Release("drop");
    ASSERT_TRUE(events.WaitFor(4)) << ServiceOutput();
  }
  Release("close-audio");
  ASSERT_TRUE(events.WaitFor(109)) << ServiceOutput();
  // With the audio closed after the service's own disconnect, the service
  // is no longer registered for the audio link.
  if (by_application) {
    EXPECT_TRUE(
        service_->WaitForOutput("Successful state transition: SCO_STATE_DISCONNECTED "
                                "(0x1) -> SCO_STATE_UNREGISTERED (0x0)"))
        << ServiceOutput();
  }

  // The phone is back; its next call is answered and its audio opens.
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpConnect()) << ServiceOutput();
  ASSERT_TRUE(events.WaitForCount(17, 2)) << ServiceOutput();  // RING
  ASSERT_EQ(QEV_SDK_ERR_NONE, QevProfileHfpAcceptCall()) << ServiceOutput();
  ASSERT_TRUE(events.WaitForCount(108, 2)) << ServiceOutput();
  std::vector<int16_t> captured, heard;
  ASSERT_NO_FATAL_FAILURE(FinishCall(2, &captured, &heard));
  // The second call's voice: the endpoints' files hold the last audio
  // connection's streams.
  ASSERT_GE(captured.size(), phone_speech.size() / 2) << ServiceOutput();
  ASSERT_GE(heard.size(), render_speech.size() / 2) << ServiceOutput();
  ExpectCvsdVoiceBothWays(phone_speech, render_speech, captured, heard, kRate,
                          qev_testing::VoiceCountLines(ServiceOutput()));
}

INSTANTIATE_TEST_SUITE_P(LinkEnds, VoiceAfterALostLinkTest,
                         ::testing::Values(LinkEnd{"ByTheApplication", true},
                                           LinkEnd{"ByThePhone", false}),
                         [](const ::testing::TestParamInfo<LinkEnd>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
