// The comparison the voice tests and the voice benchmark score a call by: a
// block the path lost or made up costs the windows it touches, not the rest
// of the call, and audio that is not the speech does not match.
#include "tests/end_to_end/voice_files.h"

#include <gtest/gtest.h>

#include <cstdint>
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
