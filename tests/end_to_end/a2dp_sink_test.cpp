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

// A song whose frames are all distinct and none silent, so the output shows
// sample for sample what was played.
std::vector<uint8_t> Song(size_t frames, uint16_t first) {
  std::vector<uint8_t> song(frames * 4);
  for (size_t k = 0; k < frames; ++k) {
    const uint16_t left = static_cast<uint16_t>(first + k);
    song[k * 4] = static_cast<uint8_t>(left);
    song[k * 4 + 1] = static_cast<uint8_t>(left >> 8);
    song[k * 4 + 2] = 0x5A;
    song[k * 4 + 3] = static_cast<uint8_t>(0x80 | (k >> 12));
  }
  return song;
}

// The WAV file's sound frames in order, the silent (all-zero) ones left out.
std::vector<uint8_t> SoundHeard(const std::string& wav) {
  std::vector<uint8_t> heard;
  for (size_t at = 44; at + 4 <= wav.size(); at += 4) {
    if (wav[at] == 0 && wav[at + 1] == 0 && wav[at + 2] == 0 && wav[at + 3] == 0) continue;
    heard.insert(heard.end(), wav.begin() + static_cast<std::ptrdiff_t>(at),
                 wav.begin() + static_cast<std::ptrdiff_t>(at + 4));
  }
  return heard;
}

void WriteWav(const std::string& path, const std::vector<uint8_t>& sound) {
  plat::audio::WavFileSink file(path);
  ASSERT_EQ(0u, file.Open(plat::audio::Format{}));
  ASSERT_EQ(0u, file.Write(sound));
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
  // Half a second of song, a pause of the phone longer than the sink's
  // buffer lasts, then another half second.
  const std::vector<uint8_t> first = Song(24000, 1), second = Song(24000, 30001);
  const std::string first_file = state_root_ + "/first.wav";
  const std::string second_file = state_root_ + "/second.wav";
  ASSERT_NO_FATAL_FAILURE(WriteWav(first_file, first));
  ASSERT_NO_FATAL_FAILURE(WriteWav(second_file, second));
  // The sound follows the stream's start at once, and plays out before the
  // phone suspends.
  const std::string script = qev_testing::SetUpStream(0) + "sideband-wav " + first_file +
                             "\npause 600\nsideband-wav " + second_file + "\npause 700\n" +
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
  // Once the service has stopped the WAV file is whole: every frame the
  // phone sent is in it once and in order, with nothing but silence around
  // (the pause and the end are not the buffer's last lap again).
  (void)QevProfileUninitialize();
  StopService();
  const std::string written = ReadFile(wav);
  ASSERT_GT(written.size(), 44u);
  std::vector<uint8_t> sent = first;
  sent.insert(sent.end(), second.begin(), second.end());
  const std::vector<uint8_t> heard = SoundHeard(written);
  EXPECT_EQ(heard.size(), sent.size());
  EXPECT_TRUE(heard == sent) << "the sound is not in the output once and in order";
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
