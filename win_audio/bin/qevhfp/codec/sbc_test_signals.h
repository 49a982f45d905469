// Deterministic test signals for the codec's tests and benchmarks: a
// speech-like and a music-like signal, pure and steady tones, a sweep, and
// the SNR of a decoded signal against its input. Two channels are interleaved (left, right).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qevhfp::test_signals {

// Rounds and limits to 16 bits.
inline int16_t ToSample(double v) {
  const double r = std::nearbyint(v);
  return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// A few partials with a slow envelope plus a little noise; the right channel
// has its own pitch. Peak about `level`.
inline std::vector<int16_t> MusicLike(int samples, int channels, double rate,
                                      double level = 9000.0) {
  std::vector<int16_t> out(static_cast<size_t>(samples * channels));
  uint32_t seed = 12345;
  for (int n = 0; n < samples; ++n) {
    const double t = n / rate;
    const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t);
    for (int ch = 0; ch < channels; ++ch) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
      const double f0 = ch == 0 ? 220.0 : 330.0;
      double v = std::sin(2 * M_PI * f0 * t) + 0.5 * std::sin(2 * M_PI * 2.02 * f0 * t + 0.3) +
                 0.25 * std::sin(2 * M_PI * 4.7 * f0 * t + 1.1) + 0.03 * noise;
      out[static_cast<size_t>(n * channels + ch)] = static_cast<int16_t>(level * env * v / 1.8);
    }
  }
  return out;
}

// Voiced speech-like signal: a gliding pitch with formant-weighted
// harmonics, a syllable envelope and short unvoiced noise bursts. The right
// channel speaks a little higher. Peak about `level`.
inline std::vector<int16_t> SpeechLike(int samples, int channels = 1, double rate = 16000.0,
                                       double level = 9000.0) {
  std::vector<int16_t> out(static_cast<size_t>(samples * channels));
  for (int ch = 0; ch < channels; ++ch) {
    double phase = 0;
    uint32_t seed = 4242 + static_cast<uint32_t>(ch);
    for (int n = 0; n < samples; ++n) {
      const double t = n / rate;
      const double f0 = (140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t)) * (ch == 0 ? 1.0 : 1.3);
      phase += 2 * M_PI * f0 / rate;
      double v = 0;
      for (int h = 1; h <= 20; ++h) {
        const double f = h * f0;
        const double formant = std::exp(-std::pow((f - 700.0) / 300.0, 2)) +
                               0.6 * std::exp(-std::pow((f - 1800.0) / 400.0, 2)) + 0.15;
        v += formant * std::sin(h * phase) / h;
      }
      const double syllable = 0.5 - 0.5 * std::cos(2 * M_PI * 3.0 * t);
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
      const bool unvoiced = std::fmod(t, 0.33) < 0.04;
      const double sample = unvoiced ? 0.15 * noise : syllable * v * 0.9 + 0.01 * noise;
      out[static_cast<size_t>(n * channels + ch)] = static_cast<int16_t>(level * sample);
    }
  }
  return out;
}

// A sine of `frequency` Hz with peak `level` on every channel.
inline std::vector<int16_t> Tone(int samples, int channels, double rate, double frequency,
                                 double level) {
  std::vector<int16_t> out(static_cast<size_t>(samples * channels));
  for (int n = 0; n < samples; ++n) {
    const int16_t v = ToSample(level * std::sin(2 * M_PI * frequency * n / rate));
    for (int ch = 0; ch < channels; ++ch) out[static_cast<size_t>(n * channels + ch)] = v;
  }
  return out;
}

// A few steady tones together (low, middle and high in a wide-band voice
// band) with peak about `level` on every channel.
inline std::vector<int16_t> SteadyTones(int samples, int channels, double rate, double level) {
  std::vector<int16_t> out(static_cast<size_t>(samples * channels));
  for (int n = 0; n < samples; ++n) {
    const double t = n / rate;
    const double v = std::sin(2 * M_PI * 300.0 * t) + 0.6 * std::sin(2 * M_PI * 1100.0 * t + 0.4) +
                     0.3 * std::sin(2 * M_PI * 2700.0 * t + 1.3);
    const int16_t s = ToSample(level * v / 1.9);
    for (int ch = 0; ch < channels; ++ch) out[static_cast<size_t>(n * channels + ch)] = s;
  }
  return out;
}

// A sine whose frequency rises exponentially from 50 Hz to 0.45 x rate over
// the samples, peak `level` on every channel.
inline std::vector<int16_t> Sweep(int samples, int channels, double rate, double level) {
  std::vector<int16_t> out(static_cast<size_t>(samples * channels));
  const double f0 = 50.0;
  const double f1 = 0.45 * rate;
  const double duration = samples / rate;
  const double k = std::log(f1 / f0) / duration;
  for (int n = 0; n < samples; ++n) {
    const double t = n / rate;
    const double phase = 2 * M_PI * f0 * (std::exp(k * t) - 1) / k;
    const int16_t s = ToSample(level * std::sin(phase));
    for (int ch = 0; ch < channels; ++ch) out[static_cast<size_t>(n * channels + ch)] = s;
  }
  return out;
}

// The signal scaled so that its peak is `peak`.
inline std::vector<int16_t> ScaledToPeak(const std::vector<int16_t>& in, double peak) {
  int largest = 1;
  for (int16_t v : in) largest = std::max(largest, std::abs(int{v}));
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = ToSample(in[i] * peak / largest);
  return out;
}

// SNR in dB of y delayed by `delay` frames of `channels` samples against x.
inline double SnrAtDelay(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int channels,
                         int delay) {
  const size_t c = static_cast<size_t>(channels);
  const size_t n = std::min(x.size(), y.size()) / c;
  const size_t d = static_cast<size_t>(delay);
  double sig = 0;
  double err = 0;
  for (size_t i = 0; i + d < n; ++i) {
    for (size_t k = 0; k < c; ++k) {
      const double a = x[i * c + k];
      const double b = y[(i + d) * c + k];
      sig += a * a;
      err += (a - b) * (a - b);
    }
  }
  return err == 0 ? 200.0 : 10 * std::log10(sig / err);
}

// SNR in dB of y against x at the best delay in 0..maxDelay frames.
inline double BestSnr(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int channels,
                      int maxDelay) {
  double best = -1e9;
  for (int d = 0; d <= maxDelay; ++d) best = std::max(best, SnrAtDelay(x, y, channels, d));
  return best;
}

}  // namespace qevhfp::test_signals
