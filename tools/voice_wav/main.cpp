// qev_voice_wav: makes a mono WAV file of speech-like sound for the voice
// walk-throughs, and tells whether a recording holds such a file's speech.
//
//   qev_voice_wav make FILE [RATE]        2 s of speech-like sound at RATE
//                                         (16000, the default, or 8000)
//   qev_voice_wav compare SENT HEARD      0 when HEARD holds SENT's speech
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/end_to_end/voice_files.h"

namespace {

constexpr double kSeconds = 2.0;
// A voiced window that correlates above this at its own delay is heard.
constexpr double kWindowMatch = 0.8;
// The share of voiced windows that must be heard: mSBC is lossy, the driver
// conceals a packet the radio lost, and a starved machine loses more; a path
// that carries nothing (or something else) finds next to none.
constexpr double kHeardShare = 0.5;

void Usage(FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s make FILE [RATE] | compare SENT HEARD\n"
               "  make FILE [RATE]     write %.0f s of speech-like sound, mono 16-bit, at RATE\n"
               "                       (16000, for mSBC, the default; 8000 for CVSD)\n"
               "  compare SENT HEARD   find SENT's speech in the recording HEARD; status 0\n"
               "                       when at least %.0f %% of its voiced windows are there\n",
               program, kSeconds, kHeardShare * 100);
}

// The rate of a WAV file (bytes 24..27 of its header); 0 when unreadable,
// with what is wrong with it in *why.
uint32_t RateOf(const std::string& path, std::string* why) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return 0;
  }
  unsigned char header[28] = {};
  const size_t n = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  if (n < sizeof header || std::memcmp(header, "RIFF", 4) != 0) {
    *why = "is not a WAV file";
    return 0;
  }
  return header[24] | (header[25] << 8) | (header[26] << 16) | (uint32_t(header[27]) << 24);
}

int Make(const char* program, const std::string& path, const char* rate_text) {
  const uint32_t rate = rate_text == nullptr ? 16000 : std::strtoul(rate_text, nullptr, 10);
  if (rate != 16000 && rate != 8000) {
    std::fprintf(stderr, "%s: RATE is 16000 or 8000, not %s\n", program, rate_text);
    Usage(stderr, program);
    return 2;
  }
  qev_testing::WriteWav(path, rate, qev_testing::SpeechLike(rate, kSeconds, 0));
  std::string why;
  if (RateOf(path, &why) != rate) {
    std::fprintf(stderr, "%s: cannot write %s\n", program, path.c_str());
    return 1;
  }
  std::printf("%s: %.0f s of speech-like sound at %u Hz\n", path.c_str(), kSeconds, rate);
  return 0;
}

int Compare(const char* program, const std::string& sent_path, const std::string& heard_path) {
  std::string why;
  const uint32_t rate = RateOf(sent_path, &why);
  if (rate == 0 || RateOf(heard_path, &why) == 0) {
    std::fprintf(stderr, "%s: %s %s\n", program, (rate == 0 ? sent_path : heard_path).c_str(),
                 why.c_str());
    return 1;
  }
  const std::vector<int16_t> sent = qev_testing::ReadWavSamples(sent_path);
  const std::vector<int16_t> heard = qev_testing::ReadWavSamples(heard_path);
  // Windows of 20 ms, each found at its own delay up to half a second.
  const double share = qev_testing::MatchedWindows(sent, heard, rate / 50, rate / 2, kWindowMatch);
  std::printf("%s: %.0f %% of the voiced windows of %s heard (%zu samples recorded)\n",
              heard_path.c_str(), share * 100, sent_path.c_str(), heard.size());
  return share >= kHeardShare ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = "qev_voice_wav";
  const std::string command = argc >= 2 ? argv[1] : "";
  if (argc == 2 && (command == "--help" || command == "-h")) {
    Usage(stdout, program);
    return 0;
  }
  if (command == "make" && (argc == 3 || argc == 4))
    return Make(program, argv[2], argc == 4 ? argv[3] : nullptr);
  if (command == "compare" && argc == 4) return Compare(program, argv[2], argv[3]);
  if (argc >= 2) std::fprintf(stderr, "%s: unknown command line at \"%s\"\n", program, argv[1]);
  Usage(stderr, program);
  return 2;
}
