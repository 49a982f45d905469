// The comparison the voice tests and the voice benchmark score a call by: a
// block the path lost or made up costs the windows it touches, not the rest
// of the call, and audio that is not the speech does not match; and what the
// service's reported trouble forgives.
#include "tests/end_to_end/voice_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

// What a busy machine's trouble forgives: the windows missed where the
// audio shows a seam (found before and after at delays that differ), as
// many as the way's reported trouble may have spoiled. A path that reports
// nothing is held to every window; speech missing in place, missing at the
// end, at the wrong rate or not the speech at all is never forgiven.
struct TroubleCase {
  const char* name;
  std::vector<int16_t> received;
  qev_testing::VoiceTrouble trouble;
  bool all_found;  // every window found or forgiven
};

// `speech` with `silence` samples put in at each of `at`.
std::vector<int16_t> WithSilences(const std::vector<int16_t>& speech, std::vector<size_t> at,
                                  size_t silence) {
  std::vector<int16_t> out;
  size_t from = 0;
  for (size_t to : at) {
    out.insert(out.end(), speech.begin() + static_cast<std::ptrdiff_t>(from),
               speech.begin() + static_cast<std::ptrdiff_t>(to));
    out.insert(out.end(), silence, 0);
    from = to;
  }
  out.insert(out.end(), speech.begin() + static_cast<std::ptrdiff_t>(from), speech.end());
  return out;
}

TEST(MatchedWindowsTest, TroubleForgivesOnlyTheWindowsSpoiledAtASeam) {
  using qev_testing::VoiceTrouble;
  const std::vector<int16_t> speech = SpeechLike(kRate, 1.5, 0);
  const std::vector<int16_t> one_stall = WithSilences(speech, {5100}, 480);
  const std::vector<int16_t> two_stalls = WithSilences(speech, {3100, 9100}, 480);
  std::vector<int16_t> block_lost = speech;
  block_lost.erase(block_lost.begin() + 5100, block_lost.begin() + 5340);
  std::vector<int16_t> silenced = speech;
  std::fill(silenced.begin() + 5000, silenced.begin() + 5400, int16_t{0});
  const std::vector<int16_t> cut_short(speech.begin(), speech.begin() + 10000);
  const std::vector<int16_t> start_lost(speech.begin() + 480, speech.end());
  std::vector<int16_t> twice_as_slow;
  for (int16_t sample : speech) twice_as_slow.insert(twice_as_slow.end(), 2, sample);
  const VoiceTrouble plenty{20, 4000};
  const TroubleCase cases[] = {
      {"a stall the service did not report", one_stall, {}, false},
      {"a stall the service reported", one_stall, {1, 0}, true},
      {"two stalls, one reported", two_stalls, {1, 0}, false},
      {"two stalls, both reported", two_stalls, {2, 0}, true},
      {"a block lost, its samples reported", block_lost, {0, 240}, true},
      {"a block lost, nothing reported", block_lost, {}, false},
      {"speech silenced in place", silenced, plenty, false},
      {"speech missing at the end", cut_short, plenty, false},
      {"speech missing at the start", start_lost, plenty, false},
      {"speech at half its rate", twice_as_slow, plenty, false},
      {"other speech", SpeechLike(kRate, 1.5, 35), plenty, false},
  };
  for (const TroubleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qev_testing::WindowsFound found =
        qev_testing::FoundBesideTrouble(speech, c.received, kWindow, kMaxDelay, 0.99, c.trouble);
    if (c.all_found) {
      EXPECT_EQ(found.share, 1.0) << found.detail;
      // Something was spoiled, and forgiven.
      EXPECT_LT(MatchedWindows(speech, c.received, kWindow, kMaxDelay, 0.99), 1.0);
    } else {
      EXPECT_LT(found.share, 1.0) << found.detail;
    }
  }
  // Neither at the wrong rate nor another speech is anything near found.
  EXPECT_LT(qev_testing::FoundBesideTrouble(speech, twice_as_slow, kWindow, kMaxDelay, 0.99, plenty)
                .share,
            0.2);
}

// A path that carries PCM unchanged (CVSD's capture way): silence put in
// and samples the counts say were dropped are allowed, as far as they go;
// samples out of order, repeated, changed or from other audio never are.
struct OrderCase {
  const char* name;
  std::vector<int16_t> received;
  size_t may_skip;
  bool in_order;
};

TEST(SampleOrderTest, SamplesArePassedOverOnlyAsFarAsTheCountsSayTheyWereDropped) {
  const std::vector<int16_t> speech = SpeechLike(kRate, 1.5, 0);
  // Dropped within a syllable's sound, and across the pause after one.
  std::vector<int16_t> dropped = WithSilences(speech, {2000}, 240);
  dropped.erase(dropped.begin() + 4500, dropped.begin() + 5460);  // a full ring's worth
  dropped.erase(dropped.begin() + 5900, dropped.begin() + 6560);
  size_t voiced_dropped = 0;
  for (size_t i = 4260; i < 5220; ++i) voiced_dropped += speech[i] != 0 ? 1 : 0;
  for (size_t i = 6620; i < 7280; ++i) voiced_dropped += speech[i] != 0 ? 1 : 0;
  std::vector<int16_t> repeated = speech;
  repeated.insert(repeated.begin() + 5000, speech.begin() + 4940, speech.begin() + 5000);
  std::vector<int16_t> swapped = speech;
  std::swap_ranges(swapped.begin() + 5000, swapped.begin() + 5060, swapped.begin() + 5060);
  std::vector<int16_t> quieter = speech;
  for (size_t i = 5000; i < 5060; ++i) quieter[i] = static_cast<int16_t>(quieter[i] / 2);
  const OrderCase cases[] = {
      {"as sent", speech, 0, true},
      {"silence put in", WithSilences(speech, {0, 3100, 9100}, 480), 0, true},
      {"blocks dropped, as counted", dropped, voiced_dropped, true},
      {"blocks dropped, fewer counted", dropped, voiced_dropped - 1, false},
      {"blocks dropped, none counted", dropped, 0, false},
      {"a block repeated", repeated, 4000, false},
      {"blocks swapped", swapped, 4000, false},
      {"a block changed", quieter, 4000, false},
      {"other speech", SpeechLike(kRate, 1.5, 35), 4000, false},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qev_testing::SampleOrder order =
        qev_testing::InOrderWithSilence(speech, c.received, c.may_skip);
    EXPECT_EQ(order.out_of_order == c.received.size(), c.in_order) << order.out_of_order;
    if (c.in_order) {
      EXPECT_EQ(order.next, speech.size());
    }
  }
}

}  // namespace

// What the service's voice count lines report, as a busy machine's call
// printed them: steps that may each have moved a way's audio at one place,
// and samples lost or made up.
TEST(VoiceCountsTest, TroubleIsReadFromTheServicesCountLines) {
  const std::string counts =
      "qevhfp: capture stream over the link: silence for 1920 bytes not yet arrived\n"
      "qevhfp: capture stream over the link: 3 copies more than 5 ms late, at most 20 ms\n"
      "qevhfp: render stream over the link: 2 copies more than 5 ms late, at most 12 ms\n"
      "qevhfp: endpoint pump over the link: 19 rounds more than 5 ms late, at most 86 ms\n"
      "qevhfp: capture buffer over the link: concealed 2 frames, stretched 0 bytes, compressed "
      "2040 bytes, overwritten 368 bytes, 17 short reads\n"
      "qevhfp: render buffer over the link: concealed 6 frames, stretched 8 bytes, compressed "
      "1792 bytes, overwritten 960 bytes, 0 short reads\n"
      "qevhfp: channel pools over the link: capture dropped 864 bytes, render dropped 100 bytes, "
      "nothing ready to send 3 times\n"
      "voice link: 665544332211 carried 400 packets up (100 late, at most 277999 us), 390 down "
      "(7 late, at most 9000 us), 5 waited for the driver\n";
  using qev_testing::TroubleOf;
  using qev_testing::VoiceWay;
  const qev_testing::VoiceTrouble capture = TroubleOf(counts, VoiceWay::kCapture);
  EXPECT_EQ(capture.steps, 3u + 19 + 100 + 5 + 2 + 17);
  EXPECT_EQ(capture.samples, (1920u + 864 + 2040 + 368) / 2);
  EXPECT_EQ(capture.lost, (864u + 2040 + 368) / 2);
  const qev_testing::VoiceTrouble render = TroubleOf(counts, VoiceWay::kRender);
  EXPECT_EQ(render.steps, 2u + 19 + 7 + 6);
  EXPECT_EQ(render.samples, (100u + 8 + 1792 + 960) / 2);
  EXPECT_EQ(render.lost, (100u + 1792 + 960) / 2);
  // A link that met nothing.
  const qev_testing::VoiceTrouble none = TroubleOf(
      "qevhfp: render stream over the link: 0 copies more than 5 ms late, at most 0 ms\n"
      "voice link: 665544332211 carried 10 packets up (0 late, at most 0 us), 10 down (0 late, "
      "at most 0 us), 0 waited for the driver\n",
      VoiceWay::kRender);
  EXPECT_EQ(none.steps, 0u);
  EXPECT_EQ(none.samples, 0u);
  EXPECT_EQ(none.lost, 0u);
  EXPECT_EQ(none.WindowsItMaySpoil(800), 0u);
  // A window at each step, and those a run of the samples touches.
  EXPECT_EQ((qev_testing::VoiceTrouble{3, 1700}.WindowsItMaySpoil(800)), 3u + 4);
}
