// The A2DP sink's road with the programs alone: the service program playing
// its sideband sound into a WAV file, a phone played by peer_sim in another
// process that streams to the sink, and an application that uses only the
// client library. The phone discovers the sink, configures SBC at 48 kHz,
// opens and starts; it sends sideband sound through its profile driver,
// suspends and starts again, drops the signalling channel in the middle of
// the stream and then sets the stream up anew.
#include <qev_client_sdk.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "tests/end_to_end/app_events.h"
#include "tests/end_to_end/audio_phone.h"
#include "tests/end_to_end/service_program.h"

namespace {

using qev_testing::Events;

constexpr const char* kPhoneAddress = "11:22:33:44:55:77";
constexpr uint64_t kPhone = 0x112233445577ull;

// Sound that cannot turn up by chance: 8 packets' worth of a pseudo-random
// sequence.
std::vector<uint8_t> DistinctSound() {
  std::vector<uint8_t> sound(8 * 4096);
  uint32_t x = 0x12345678;
  for (auto& b : sound) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return sound;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last profile-instance events with one of these indicators, in order.
std::vector<uint32_t> A2dpIndicators() {
  std::vector<uint32_t> out;
  for (uint32_t i : Events::Instance().Indicators()) {
    if (i >= QEV_SDK_A2DP_EVT_DISCONNECTED && i <= QEV_SDK_A2DP_EVT_STREAM_STARTED) {
      out.push_back(i);
    }
  }
  return out;
}

class AudioSinkTest : public qev_testing::AudioPhoneTest {
 protected:
  // Starts the service with `output` as its sound output, then the phone;
  // initialises the library and reserves the phone's audio sink.
  void StartWithPhone(const std::string& output, const std::string& script) {
    StartService({"QEV_AUDIO_OUTPUT=" + output});
    StartPhoneAndReserve(kPhone, script,
                         {"--address", kPhoneAddress, "--name", "Phone", "--record", "110A=1"},
                         QEV_SDK_PROFILE_A2DP_SINK);
  }

  // A phone's last step: it stays on the air until the test stops it.
  static constexpr const char* kStay = "listen 9\naccept 9\n";
};

TEST_F(AudioSinkTest, StreamPlaySidebandSuspendLoseTheChannelAndStreamAgain) {
  const std::string wav = state_root_ + "/sink.wav";
  const std::string sound_file = state_root_ + "/phone-sound.wav";
  const std::vector<uint8_t> sound = DistinctSound();
  {
    plat::audio::WavFileSink file(sound_file);
    ASSERT_EQ(0u, file.Open(plat::audio::Format{}));
    ASSERT_EQ(0u, file.Write(sound));
  }
  // The phone lets the sink's player run for half its buffer before the
  // sound starts, and lets the sound play out before it suspends.
  const std::string script = qev_testing::SetUpStream(0) + "pause 170\nsideband-wav " + sound_file +
                             "\npause 700\n" +
                             "l2cap-send 19 80 09 04\nl2cap-expect 19 82 09\n"
                             "l2cap-send 19 90 07 04\nl2cap-expect 19 92 07\n"
                             "l2cap-close 19\n" +
                             qev_testing::SetUpStream(10) + kStay;
  ASSERT_NO_FATAL_FAILURE(StartWithPhone("wav:" + wav, script));
  Events& events = Events::Instance();

  ASSERT_TRUE(events.WaitFor(QEV_SDK_A2DP_EVT_STREAM_STARTED)) << ServiceOutput();
  EXPECT_EQ(2u, qev_testing::QueryProfileState(kPhone, QEV_SDK_PROFILE_A2DP_SINK))
      << ServiceOutput();

  // Suspended, started again, then the signalling channel goes while the
  // stream runs; the phone's new set-up starts a third stream.
  ASSERT_TRUE(events.WaitForCount(QEV_SDK_A2DP_EVT_STREAM_STARTED, 3)) << ServiceOutput();
  EXPECT_EQ(2u, qev_testing::QueryProfileState(kPhone, QEV_SDK_PROFILE_A2DP_SINK))
      << ServiceOutput();
  const std::vector<uint32_t> expected = {
      QEV_SDK_A2DP_EVT_CONNECTED,      QEV_SDK_A2DP_EVT_STREAM_STARTED,
      QEV_SDK_A2DP_EVT_STREAM_STOPPED, QEV_SDK_A2DP_EVT_STREAM_STARTED,
      QEV_SDK_A2DP_EVT_DISCONNECTED,   QEV_SDK_A2DP_EVT_STREAM_STOPPED,
      QEV_SDK_A2DP_EVT_CONNECTED,      QEV_SDK_A2DP_EVT_STREAM_STARTED};
  EXPECT_EQ(expected, A2dpIndicators()) << ServiceOutput();
  for (const auto& e : events.All(QEV_SDK_A2DP_EVT_STREAM_STARTED)) EXPECT_EQ(kPhone, e.device);

  phone_->Terminate();
  ASSERT_TRUE(phone_->Wait());
  EXPECT_EQ(0, phone_->ExitCode());
  // Once the service has stopped the WAV file is whole: the phone's sound
  // is in it as one run, sample for sample.
  (void)QevProfileUninitialize();
  StopService();
  const std::string written = ReadFile(wav);
  const std::string wanted(sound.begin(), sound.end());
  ASSERT_GT(written.size(), 44u);
  EXPECT_NE(std::string::npos, written.find(wanted, 44)) << "the sound is not in the output whole";
}

// A sound output that cannot be opened leaves the sink without its sideband
// player: the stream still starts, suspends and starts again, with exactly
// one stream-stopped event for each stream-started one.
TEST_F(AudioSinkTest, AMissingSoundOutputNeverWedgesTheStream) {
  const std::string script = qev_testing::SetUpStream(0) +
                             "l2cap-send 19 50 09 04\nl2cap-expect 19 52 09\n"
                             "l2cap-send 19 60 07 04\nl2cap-expect 19 62 07\n"
                             "l2cap-send 19 70 09 04\nl2cap-expect 19 72 09\n" +
                             kStay;
  ASSERT_NO_FATAL_FAILURE(StartWithPhone("alsa:hw:97,0", script));
  Events& events = Events::Instance();
  ASSERT_TRUE(events.WaitForCount(QEV_SDK_A2DP_EVT_STREAM_STOPPED, 2)) << ServiceOutput();
  EXPECT_EQ(2u, qev_testing::QueryProfileState(kPhone, QEV_SDK_PROFILE_A2DP_SINK))
      << ServiceOutput();
  const std::vector<uint32_t> expected = {
      QEV_SDK_A2DP_EVT_CONNECTED, QEV_SDK_A2DP_EVT_STREAM_STARTED, QEV_SDK_A2DP_EVT_STREAM_STOPPED,
      QEV_SDK_A2DP_EVT_STREAM_STARTED, QEV_SDK_A2DP_EVT_STREAM_STOPPED};
  EXPECT_EQ(expected, A2dpIndicators()) << ServiceOutput();
  EXPECT_NE(std::string::npos, ServiceOutput().find("No active render endpoints were found"));
}

}  // namespace
