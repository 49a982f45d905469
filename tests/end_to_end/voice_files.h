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

// The share of `sent`'s voiced windows (of `window` samples; near-silent
// ones are left out) that are found in `received` with a correlation above
// `least`, each at its own delay. A voice path whose buffers conceal,
// stretch or compress now and then moves the delay at each such step, either
// way: each window is looked for within max_delay either side of the delay
// the last matched window had (of 0 until one matched), so that a lost or
// inserted block costs the windows it touches, not every window after it,
// also when the very first block was lost.
inline double MatchedWindows(const std::vector<int16_t>& sent, const std::vector<int16_t>& received,
                             size_t window, size_t max_delay, double least) {
  const auto bound = static_cast<std::ptrdiff_t>(max_delay);
  const auto length = static_cast<std::ptrdiff_t>(received.size());
  const auto width = static_cast<std::ptrdiff_t>(window);
  size_t voiced = 0, matched = 0;
  std::ptrdiff_t last = 0;  // the delay of the last matched window
  for (size_t start = 0; start + window <= sent.size(); start += window) {
    const double xx = WindowEnergy(sent, start, window);
    if (!Voiced(xx, window)) continue;
    ++voiced;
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
    if (best > least) {
      ++matched;
      last = best_delay;
    }
  }
  return voiced == 0 ? 0.0 : double(matched) / double(voiced);
}

// The lines of a service's trace that say what a call's audio met on its
// way (the stream buffers', the channel pools' and the simulated link's
// counts), for a failure's message.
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

// The samples of a codec frame of a call at `rate`: mSBC's 7.5 ms at 16 kHz,
// CVSD's 3.75 ms at 8 kHz.
inline size_t VoiceFrameSamples(uint32_t rate) { return rate >= 16000 ? 120 : 30; }

// The samples (16-bit mono) of one way of a call at `rate` that a service's
// voice count lines say were lost or made up on a busy machine: what the
// channel pool dropped because its reader came too late; what the stream
// buffer stretched, compressed, overwrote or concealed (a frame each); on
// the capture way also the capture stream's silence where the peer's packets
// had not arrived yet.
inline size_t SamplesLost(const std::string& counts, VoiceWay way, uint32_t rate) {
  const bool capture = way == VoiceWay::kCapture;
  const auto each = [&counts](const char* text, auto add) {
    for (size_t at = counts.find(text); at != std::string::npos; at = counts.find(text, at + 1)) {
      add(counts.c_str() + at + std::char_traits<char>::length(text));
    }
  };
  size_t bytes = 0;
  const auto add_number = [&bytes](const char* from) { bytes += std::strtoul(from, nullptr, 10); };
  each(capture ? "capture dropped " : "render dropped ", add_number);
  if (capture) each("silence for ", add_number);
  each(capture ? "capture buffer over the link: " : "render buffer over the link: ",
       [&bytes, rate](const char* from) {
         unsigned frames = 0, stretched = 0, compressed = 0, overwritten = 0;
         if (std::sscanf(from,
                         "concealed %u frames, stretched %u bytes, compressed %u bytes, "
                         "overwritten %u",
                         &frames, &stretched, &compressed, &overwritten) == 4) {
           bytes += stretched + compressed + overwritten + frames * VoiceFrameSamples(rate) * 2;
         }
       });
  return bytes / 2;
}

// The windows of `window` samples that `lost` samples, counted as lost on a
// busy machine, may have spoiled: those they fill and the two a run's ends
// touch (none without a loss).
inline double WindowsSpoiled(size_t lost, size_t window) {
  return lost == 0 ? 0.0 : double(lost / window + 2);
}

// MatchedWindows, where the windows that `lost` samples may have spoiled
// count as found: a voice path on a busy machine is held to the share of
// what it did not lose.
inline double MatchedBesideLosses(const std::vector<int16_t>& sent,
                                  const std::vector<int16_t>& received, size_t window,
                                  size_t max_delay, double least, size_t lost) {
  const double matched = MatchedWindows(sent, received, window, max_delay, least);
  const double voiced = double(VoicedWindows(sent, window));
  return voiced == 0 ? matched : matched + WindowsSpoiled(lost, window) / voiced;
}

}  // namespace qev_testing
