// Speech-like test audio in WAV files and its comparison after the voice
// path: what end-to-end voice tests write, read back and match.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qev_testing {

// Voiced syllables: a gliding pitch with its harmonics under a syllable-rate
// envelope, with short pauses, so that every delay but the right one
// correlates poorly.
inline std::vector<int16_t> SpeechLike(uint32_t rate, double seconds, double pitch_offset) {
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> out(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double pitch = 120 + pitch_offset + 40 * std::sin(2 * M_PI * 1.3 * t);
    phase += 2 * M_PI * pitch / rate;
    const double syllable = std::sin(M_PI * std::fmod(t * 4.0, 1.0));
    const double envelope = std::fmod(t, 0.9) < 0.75 ? syllable * syllable : 0.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    out[i] = static_cast<int16_t>(std::lround(6000 * envelope * v));
  }
  return out;
}

inline void WriteWav(const std::string& path, uint32_t rate, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  u32(36 + data);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  u32(data);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The samples after the 44-byte header of a file written by plat::audio's
// WAV sink (whole or not yet finished).
inline std::vector<int16_t> ReadWavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                       (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

// The best normalised correlation of `sent` within `received`, over the
// delays up to max_delay samples.
inline double BestCorrelation(const std::vector<int16_t>& sent,
                              const std::vector<int16_t>& received, size_t max_delay) {
  double best = 0;
  for (size_t delay = 0; delay <= max_delay && delay < received.size(); ++delay) {
    const size_t n = std::min(sent.size(), received.size() - delay);
    if (n < sent.size() / 2) break;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = sent[i], y = received[delay + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// The energy (sum of squares) of the `window` samples of `sent` from `start`
// on.
inline double WindowEnergy(const std::vector<int16_t>& sent, size_t start, size_t window) {
  double xx = 0;
  for (size_t i = start; i < start + window; ++i) xx += double(sent[i]) * sent[i];
  return xx;
}

// Whether a window of `window` samples and that energy is voiced (not
// near-silent).
inline bool Voiced(double energy, size_t window) {
  constexpr double kSilentMeanSquare = 100.0 * 100.0;
  return energy >= kSilentMeanSquare * window;
}

// How many of `sent`'s windows MatchedWindows looks for.
inline size_t VoicedWindows(const std::vector<int16_t>& sent, size_t window) {
  size_t voiced = 0;
  for (size_t start = 0; start + window <= sent.size(); start += window) {
    voiced += Voiced(WindowEnergy(sent, start, window), window) ? 1 : 0;
  }
  return voiced;
}

// One voiced window of `sent` (near-silent ones are left out) as
// MatchEachWindow looked for it in `received`: where it starts, whether it
// was found, and at which delay (the last found window's when it was not).
struct WindowMatch {
  size_t start = 0;
  bool found = false;
  std::ptrdiff_t delay = 0;
};

// Each voiced window of `sent` (of `window` samples) looked for in
// `received` at its own delay, found where its correlation there is above
// `least`. A voice path whose buffers conceal, stretch or compress now and
// then moves the delay at each such step, either way: each window is looked
// for within max_delay either side of the delay the last found window had
// (of 0 until one was found), so that a lost or inserted block costs the
// windows it touches, not every window after it, also when the very first
// block was lost.
inline std::vector<WindowMatch> MatchEachWindow(const std::vector<int16_t>& sent,
                                                const std::vector<int16_t>& received, size_t window,
                                                size_t max_delay, double least) {
  const auto bound = static_cast<std::ptrdiff_t>(max_delay);
  const auto length = static_cast<std::ptrdiff_t>(received.size());
  const auto width = static_cast<std::ptrdiff_t>(window);
  std::vector<WindowMatch> windows;
  std::ptrdiff_t last = 0;  // the delay of the last found window
  for (size_t start = 0; start + window <= sent.size(); start += window) {
    const double xx = WindowEnergy(sent, start, window);
    if (!Voiced(xx, window)) continue;
    const auto at = static_cast<std::ptrdiff_t>(start);
    const std::ptrdiff_t low = std::max(last - bound, -at);
    const std::ptrdiff_t high = std::min(last + bound, length - width - at);
    double best = 0;
    std::ptrdiff_t best_delay = last;
    for (std::ptrdiff_t delay = low; delay <= high; ++delay) {
      double xy = 0, yy = 0;
      for (size_t i = 0; i < window; ++i) {
        const double x = sent[start + i], y = received[static_cast<size_t>(at + delay) + i];
        xy += x * y;
        yy += y * y;
      }
      const double r = yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
      if (r > best) {
        best = r;
        best_delay = delay;
      }
    }
    const bool found = best > least;
    if (found) last = best_delay;
    windows.push_back({start, found, last});
  }
  return windows;
}

// The share of `sent`'s voiced windows that MatchEachWindow finds in
// `received`.
inline double MatchedWindows(const std::vector<int16_t>& sent, const std::vector<int16_t>& received,
                             size_t window, size_t max_delay, double least) {
  const std::vector<WindowMatch> windows =
      MatchEachWindow(sent, received, window, max_delay, least);
  const auto found =
      std::count_if(windows.begin(), windows.end(), [](const WindowMatch& w) { return w.found; });
  return windows.empty() ? 0.0 : double(found) / double(windows.size());
}

// The windows not found that lie at a seam: in a run of such windows
// between two found windows whose delays differ, so that the audio was
// moved right there (a block lost, or silence or made-up audio put in). A
// run at either end, or between windows found at one delay (the audio
// changed in place), lies at none.
inline size_t WindowsAtSeams(const std::vector<WindowMatch>& windows) {
  size_t at_seams = 0;
  const WindowMatch* before = nullptr;  // the last found window
  size_t missed = 0;                    // not found since
  for (const WindowMatch& w : windows) {
    if (!w.found) {
      ++missed;
      continue;
    }
    if (before != nullptr && before->delay != w.delay) at_seams += missed;
    before = &w;
    missed = 0;
  }
  return at_seams;
}

// The lines of a service's trace that say what a call's audio met on its
// way (the streams', the endpoint pump's, the stream buffers', the channel
// pools' and the simulated link's counts), for TroubleOf and a failure's
// message.
inline std::string VoiceCountLines(const std::string& trace) {
  std::string out;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" over the link: ") != std::string::npos ||
        line.find(" carried ") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// Which way of a call the voice went: from the peer to the capture
// endpoint, or from the render endpoint to the peer.
enum class VoiceWay { kCapture, kRender };

// What a service's voice count lines say one way of a call met on a busy
// machine. Steps, each of which may have moved the audio at one place: the
// way's stream copies and the endpoint pump's rounds that came late (a late
// round or copy moves at once what waited), the simulated link's packets
// carried late (and on the capture way those that waited for the driver),
// the stream buffer's concealed frames and its reads that found too little.
// Samples lost or made up where the counts do not say in how many places:
// what the channel pool dropped because its reader came too late; what the
// stream buffer stretched, compressed or overwrote; on the capture way also
// the capture stream's silence where the peer's packets had not arrived yet.
struct VoiceTrouble {
  size_t steps = 0;
  size_t samples = 0;
  // Of those, the samples taken out of the way: what the channel pool
  // dropped and what the stream buffer compressed or overwrote.
  size_t lost = 0;

  // The windows of `window` samples this may have spoiled: one at each step,
  // and those the samples fill and the two ends of their run touch (none
  // without trouble).
  size_t WindowsItMaySpoil(size_t window) const {
    return steps + (samples == 0 ? 0 : samples / window + 2);
  }
};

// The trouble that `counts` (VoiceCountLines) report on `way`.
inline VoiceTrouble TroubleOf(const std::string& counts, VoiceWay way) {
  const bool capture = way == VoiceWay::kCapture;
  const std::string name = capture ? "capture" : "render";
  const auto each = [&counts](const std::string& text, auto add) {
    for (size_t at = counts.find(text); at != std::string::npos; at = counts.find(text, at + 1)) {
      add(counts.c_str() + at + text.size());
    }
  };
  VoiceTrouble trouble;
  size_t bytes = 0;
  const auto add_bytes = [&bytes](const char* from) { bytes += std::strtoul(from, nullptr, 10); };
  const auto add_steps = [&trouble](const char* format) {
    return [&trouble, format](const char* from) {
      unsigned n = 0;
      if (std::sscanf(from, format, &n) == 1) trouble.steps += n;
    };
  };
  each(name + " stream over the link: ", add_steps("%u copies more than"));
  each("endpoint pump over the link: ", add_steps("%u rounds more than"));
  each(" carried ", [&](const char* from) {
    unsigned up = 0, up_late = 0, down = 0, down_late = 0, waited = 0;
    long long up_us = 0, down_us = 0;
    if (std::sscanf(from,
                    "%u packets up (%u late, at most %lld us), %u down (%u late, at most %lld "
                    "us), %u waited for the driver",
                    &up, &up_late, &up_us, &down, &down_late, &down_us, &waited) == 7) {
      trouble.steps += capture ? up_late + waited : down_late;
    }
  });
  size_t lost_bytes = 0;
  each(name + " dropped ", [&](const char* from) {
    const size_t dropped = std::strtoul(from, nullptr, 10);
    bytes += dropped;
    lost_bytes += dropped;
  });
  if (capture) each("silence for ", add_bytes);
  each(name + " buffer over the link: ", [&](const char* from) {
    unsigned frames = 0, stretched = 0, compressed = 0, overwritten = 0, short_reads = 0;
    if (std::sscanf(from,
                    "concealed %u frames, stretched %u bytes, compressed %u bytes, "
                    "overwritten %u bytes, %u short reads",
                    &frames, &stretched, &compressed, &overwritten, &short_reads) == 5) {
      trouble.steps += frames + short_reads;
      bytes += stretched + compressed + overwritten;
      lost_bytes += compressed + overwritten;
    }
  });
  trouble.samples = bytes / 2;
  trouble.lost = lost_bytes / 2;
  return trouble;
}

// How a way's voiced windows were found: the share found, the delay of the
// last one found, and which were missed, for a failure's message.
struct WindowsFound {
  double share = 0;
  std::ptrdiff_t last_delay = 0;
  std::string detail;
};

// The share of `sent`'s voiced windows found in `received` (MatchEachWindow),
// where a window not found counts as found when it lies at a seam
// (WindowsAtSeams) and the way's trouble may have spoiled that many: a busy
// machine's stalls and losses are forgiven where the audio shows them and
// as far as the service reported them. Elsewhere, and on a way the service
// reports nothing late or lost on, a window not found counts as missed.
inline WindowsFound FoundBesideTrouble(const std::vector<int16_t>& sent,
                                       const std::vector<int16_t>& received, size_t window,
                                       size_t max_delay, double least,
                                       const VoiceTrouble& trouble) {
  const std::vector<WindowMatch> windows =
      MatchEachWindow(sent, received, window, max_delay, least);
  WindowsFound result;
  if (windows.empty()) {
    result.detail = "no voiced window sent";
    return result;
  }
  size_t found = 0;
  std::string missed, delays;  // windows by their number in `sent`
  for (const WindowMatch& w : windows) {
    const std::string number = std::to_string(w.start / window);
    if (!w.found) {
      missed += " " + number;
      continue;
    }
    if (found == 0 || w.delay != result.last_delay) {
      delays += " " + number + ":" + std::to_string(w.delay);
    }
    ++found;
    result.last_delay = w.delay;
  }
  const size_t forgiven = std::min(WindowsAtSeams(windows), trouble.WindowsItMaySpoil(window));
  result.share = double(found + forgiven) / double(windows.size());
  result.detail = "found " + std::to_string(found) + " of " + std::to_string(windows.size()) +
                  " voiced windows, missed:" + (missed.empty() ? " none" : missed) +
                  "; delays from window on:" + (delays.empty() ? " none" : delays) + "; " +
                  std::to_string(forgiven) + " forgiven at a seam, beside trouble of " +
                  std::to_string(trouble.steps) + " steps and " + std::to_string(trouble.samples) +
                  " samples\n";
  return result;
}

// How `received` holds `sent` where the path carries PCM unchanged: the
// samples of `sent` in order, with nothing but silence put in between them,
// and passed over (taken out on the way) no more than `may_skip` in all.
// Where a received sample is neither the next one nor silence, the fewest
// samples passed over after which the received ones go on as `sent` does
// (for kRun samples, or to either's end) are taken as lost there; of those,
// silent ones cost nothing, as silence put in does not.
struct SampleOrder {
  size_t next = 0;          // how far into `sent` the received samples reached
  size_t matched = 0;       // samples of `sent` found
  size_t skipped = 0;       // samples of `sent` with sound passed over
  size_t out_of_order = 0;  // the first received sample that is none of those (or the size)
};

inline SampleOrder InOrderWithSilence(const std::vector<int16_t>& sent,
                                      const std::vector<int16_t>& received, size_t may_skip) {
  constexpr size_t kRun = 8;
  SampleOrder order;
  const auto goes_on_from = [&](size_t k, size_t from) {
    const size_t n = std::min({kRun, received.size() - k, sent.size() - from});
    return std::equal(received.begin() + static_cast<std::ptrdiff_t>(k),
                      received.begin() + static_cast<std::ptrdiff_t>(k + n),
                      sent.begin() + static_cast<std::ptrdiff_t>(from));
  };
  for (size_t k = 0; k < received.size(); ++k) {
    if (order.next < sent.size() && received[k] == sent[order.next]) {
      ++order.matched;
      ++order.next;
      continue;
    }
    if (received[k] == 0) continue;
    // Passed over so far in the search, those with sound.
    size_t from = order.next, voiced = 0;
    while (from < sent.size() && order.skipped + voiced <= may_skip && !goes_on_from(k, from)) {
      voiced += sent[from] != 0 ? 1 : 0;
      ++from;
    }
    if (from == sent.size() || order.skipped + voiced > may_skip) {
      order.out_of_order = k;
      return order;
    }
    order.skipped += voiced;
    order.next = from + 1;
    ++order.matched;
  }
  order.out_of_order = received.size();
  return order;
}

}  // namespace qev_testing
