// The comparison the voice tests and the voice benchmark score a call by: a
// block the path lost or made up costs the windows it touches, not the rest
// of the call, and audio that is not the speech does not match.
#include "tests/end_to_end/voice_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qev_testing::MatchedWindows;
using qev_testing::SpeechLike;

constexpr uint32_t kRate = 8000;
constexpr size_t kWindow = kRate / 20, kMaxDelay = kRate / 4;

struct PathCase {
  const char* name;
  size_t lead;      // silence before the speech arrives
  size_t at;        // where the block is lost or inserted (samples of the speech)
  long change;      // samples lost (< 0) or inserted (> 0) there
  double at_least;  // share of windows matched
  double at_most;
};

TEST(MatchedWindowsTest, ABlockLostOrMadeUpCostsOnlyTheWindowsItTouches) {
  const std::vector<int16_t> speech = SpeechLike(kRate, 1.5, 0);
  const PathCase cases[] = {
      {"unchanged", 0, 0, 0, 1.0, 1.0},
      {"late start", 700, 0, 0, 1.0, 1.0},
      {"the first 120-byte block lost", 0, 0, -60, 0.9, 0.99},
      {"a 120-byte block lost early", 0, 3100, -60, 0.9, 0.99},
      {"a 120-byte block lost late", 300, 9100, -60, 0.9, 0.99},
      {"a frame made up", 300, 5100, 30, 0.9, 0.99},
      {"100 ms compressed away", 0, 5100, -800, 0.8, 0.99},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> received(c.lead, 0);
    received.insert(received.end(), speech.begin(), speech.begin() + c.at);
    if (c.change > 0) received.insert(received.end(), static_cast<size_t>(c.change), 0);
    const size_t resume = c.at + (c.change < 0 ? static_cast<size_t>(-c.change) : 0);
    received.insert(received.end(), speech.begin() + resume, speech.end());
    const double matched = MatchedWindows(speech, received, kWindow, kMaxDelay, 0.99);
    EXPECT_GE(matched, c.at_least);
    EXPECT_LE(matched, c.at_most);
  }
}

TEST(MatchedWindowsTest, OtherSoundOrSilenceDoesNotMatch) {
  const std::vector<int16_t> speech = SpeechLike(kRate, 1.5, 0);
  const std::vector<int16_t> other = SpeechLike(kRate, 1.5, 35);
  EXPECT_LT(MatchedWindows(speech, other, kWindow, kMaxDelay, 0.9), 0.1);
  EXPECT_EQ(MatchedWindows(speech, std::vector<int16_t>(speech.size()), kWindow, kMaxDelay, 0.9),
            0.0);
  // Arriving later than the first window's search reaches.
  std::vector<int16_t> late(kMaxDelay + kWindow, 0);
  late.insert(late.end(), speech.begin(), speech.end());
  EXPECT_LT(MatchedWindows(speech, late, kWindow, kMaxDelay, 0.99), 0.1);
}

}  // namespace

// The losses the service's voice count lines report, as a busy machine's
// call printed them.
TEST(VoiceCountsTest, LossesAreReadFromTheServicesCountLines) {
  const std::string counts =
      "qevhfp: capture stream over the link: silence for 1920 bytes not yet arrived\n"
      "qevhfp: capture buffer over the link: concealed 2 frames, stretched 0 bytes, compressed "
      "2040 bytes, overwritten 368 bytes, 17 short reads\n"
      "qevhfp: render buffer over the link: concealed 6 frames, stretched 8 bytes, compressed "
      "1792 bytes, overwritten 960 bytes, 0 short reads\n"
      "qevhfp: channel pools over the link: capture dropped 864 bytes, render dropped 100 bytes, "
      "nothing ready to send 3 times\n";
  using qev_testing::SamplesLost;
  using qev_testing::VoiceWay;
  EXPECT_EQ(SamplesLost(counts, VoiceWay::kCapture, 16000),
            (1920u + 864u + 2040 + 368) / 2 + 2 * 120);
  EXPECT_EQ(SamplesLost(counts, VoiceWay::kRender, 16000), (100u + 8 + 1792 + 960) / 2 + 6 * 120);
  EXPECT_EQ(SamplesLost(counts, VoiceWay::kRender, 8000), (100u + 8 + 1792 + 960) / 2 + 6 * 30);
  EXPECT_EQ(SamplesLost("voice link: carried 10 packets\n", VoiceWay::kCapture, 8000), 0u);
  EXPECT_EQ(qev_testing::WindowsSpoiled(0, 800), 0.0);
  EXPECT_EQ(qev_testing::WindowsSpoiled(1700, 800), 4.0);
}
