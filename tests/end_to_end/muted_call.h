// A call whose peer speaks three times while this process sets the mutes of
// the hands-free driver's wave filter, as an audio client sets them: A
// unmuted, B with both paths muted, C after the unmute. What the checks
// expect: muted, the capture file gets silence from the mute on, although
// B's speech arrives meanwhile; unmuted, it gets the live audio at once, not
// what arrived during the mute. Muted, the peer goes on receiving the call's
// packets, of silence, and after the unmute the render file's sound again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/end_to_end/voice_files.h"

namespace qev_testing {

struct MutedCall {
  explicit MutedCall(uint32_t sample_rate)
      : rate(sample_rate),
        speech{SpeechLike(rate, 0.6, 0), SpeechLike(rate, 0.6, 35), SpeechLike(rate, 0.6, 70)} {}

  // What the peer says in `phase` (0 A, 1 B, 2 C): C starts with a third of
  // a second of silence, so nothing of it is captured within a fifth of a
  // second of the unmute; each ends with half a second of silence, longer
  // than the capture stream keeps in hand.
  std::vector<int16_t> Said(int phase) const {
    std::vector<int16_t> sent(phase == 2 ? rate / 3 : 0, 0);
    sent.insert(sent.end(), speech[phase].begin(), speech[phase].end());
    sent.resize(sent.size() + rate / 2, 0);
    return sent;
  }

  uint32_t rate;
  std::vector<int16_t> speech[3];
};

// The render file's speech of a call: longer than a call lasts on the
// slowest machine the tests run on (a headset's call under AddressSanitizer
// beside a loaded machine took 14 s; a render file that ended before it left
// nothing to hear after the unmute).
inline std::vector<int16_t> CallRenderSpeech(uint32_t rate) { return SpeechLike(rate, 60.0, 20); }

// The samples a WAV sink's file `path` holds so far.
inline size_t WavSamplesSoFar(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error || size < 44 ? size_t{0} : static_cast<size_t>((size - 44) / 2);
}

// `captured`: the capture file, with `muted_at` and `unmuted_at` its sample
// counts when the mutes were set and cleared; `heard`: what the peer heard;
// `counts`: the voice count lines of the service's trace, for failures.
inline void ExpectMutedPhaseSilentBothWays(const MutedCall& call,
                                           const std::vector<int16_t>& captured,
                                           const std::vector<int16_t>& heard, size_t muted_at,
                                           size_t unmuted_at, const std::string& counts) {
  SCOPED_TRACE("muted at sample " + std::to_string(muted_at) + ", unmuted at " +
               std::to_string(unmuted_at) + " of the capture file");
  const uint32_t rate = call.rate;
  const size_t window = rate / 20, max_delay = rate / 4;
  // Capture: A and C arrive; from the mute to a fifth of a second after the
  // unmute nothing but silence (B's speech never, neither during the mute nor
  // as a backlog after it).
  // Each speech is looked for from its onset on: where the first sample
  // louder than 300 after `from` lies, less where it lies in the speech.
  const auto onset = [](const std::vector<int16_t>& samples, size_t from) {
    size_t i = from;
    while (i < samples.size() && std::abs(int{samples[i]}) <= 300) ++i;
    return i;
  };
  const VoiceTrouble trouble = TroubleOf(counts, VoiceWay::kCapture);
  const auto found_from = [&](const std::vector<int16_t>& sent, size_t from) {
    const size_t at = onset(captured, from) - std::min(onset(captured, from), onset(sent, 0));
    const std::vector<int16_t> rest(captured.begin() + static_cast<std::ptrdiff_t>(at),
                                    captured.end());
    return FoundBesideTrouble(sent, rest, window, max_delay, 0.9, trouble);
  };
  // Most of a speech's windows are found: what is checked here is that A and
  // C arrive and B does not (B's speech, or its backlog, matches none of C's
  // windows), not how well the path carries a voice, which the voice path
  // tests hold to nine in ten. On a busy machine the capture path may also
  // have lost or made up audio (the counts say how much, not in how many
  // places): the windows spoiled where it did count as found. A narrow-band
  // call beside a loaded machine, four frames concealed and 480 samples
  // compressed, found five in six of a speech's windows, those its trouble
  // spoiled at a seam counted.
  for (const auto& [sent, from] :
       {std::pair{&call.speech[0], size_t{0}}, std::pair{&call.speech[2], unmuted_at}}) {
    const WindowsFound found = found_from(*sent, from);
    EXPECT_GT(found.share, 0.5) << found.detail << counts;
  }
  ASSERT_LT(muted_at, unmuted_at);
  ASSERT_GE(captured.size(), unmuted_at + rate / 5);
  const auto loudest = [](auto begin, auto end) {
    int most = 0;
    for (auto it = begin; it != end; ++it) most = std::max(most, std::abs(int{*it}));
    return most;
  };
  EXPECT_LT(loudest(captured.begin() + static_cast<std::ptrdiff_t>(muted_at),
                    captured.begin() + static_cast<std::ptrdiff_t>(unmuted_at + rate / 5)),
            100)
      << counts;

  // Render: the peer heard packets through the mute, as silence far longer
  // than any pause of the render file's speech (under a fifth of a second;
  // the mute lasted over a second), and the render file's speech before and
  // after it.
  size_t run = 0, longest = 0, longest_end = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    run = std::abs(int{heard[i]}) < 100 ? run + 1 : 0;
    if (run > longest) {
      longest = run;
      longest_end = i + 1;
    }
  }
  EXPECT_GE(longest, rate / 2) << counts;
  ASSERT_GE(longest_end, longest);
  EXPECT_GT(
      loudest(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(longest_end - longest)),
      1000)
      << counts;
  EXPECT_GT(loudest(heard.begin() + static_cast<std::ptrdiff_t>(longest_end), heard.end()), 1000)
      << counts;
}

}  // namespace qev_testing
