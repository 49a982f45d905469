#include "win_audio/bin/qevhfp/codec/sbc_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "win_audio/bin/qevhfp/codec/plc.h"
#include "win_audio/bin/qevhfp/codec/sbc_plain_paths.h"
#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"

#ifdef QEV_HAVE_LIBSBC
#include <sbc/sbc.h>
#endif

namespace qevhfp {
namespace {

using test_signals::BestSnr;
using test_signals::MusicLike;

struct EncodedStream {
  std::vector<std::vector<uint8_t>> frames;
};

EncodedStream EncodeOurs(SbcEncoder* enc, const std::vector<int16_t>& pcm, int samplesPerFrame) {
  EncodedStream s;
  for (size_t pos = 0; pos + static_cast<size_t>(samplesPerFrame) <= pcm.size();
       pos += static_cast<size_t>(samplesPerFrame)) {
    std::vector<uint8_t> frame(kSbcMaxFrameBytes);
    const int32_t len = SbcEncoderEncode(enc, pcm.data() + pos, frame.data(), frame.size());
    EXPECT_GT(len, 0);
    frame.resize(static_cast<size_t>(len));
    s.frames.push_back(frame);
  }
  return s;
}

std::vector<int16_t> DecodeOurs(SbcDecoder* dec, const EncodedStream& s) {
  std::vector<int16_t> out;
  int16_t pcm[kSbcMaxFrameSamples];
  for (const auto& f : s.frames) {
    const int32_t n = SbcDecoderDecode(dec, f.data(), f.size(), pcm, kSbcMaxFrameSamples);
    EXPECT_GT(n, 0);
    out.insert(out.end(), pcm, pcm + n);
  }
  return out;
}

TEST(SbcCodec, MsbcFrameShapeAndRoundTrip) {
  SbcEncoder enc;
  ASSERT_EQ(SbcEncoderConfigureMsbc(&enc), 0);
  EXPECT_EQ(SbcEncoderFrameLength(&enc), kMsbcFrameBytes);
  const auto pcm = MusicLike(120 * 50, 1, 16000.0);
  const EncodedStream s = EncodeOurs(&enc, pcm, 120);
  for (const auto& f : s.frames) {
    ASSERT_EQ(f.size(), 57u);
    EXPECT_EQ(f[0], 0xAD);
    EXPECT_EQ(f[1], 0x00);
    EXPECT_EQ(f[2], 0x00);
  }
  SbcDecoder dec;
  SbcDecoderReset(&dec, 1);
  EXPECT_EQ(SbcDecoderParseHeader(&dec, s.frames[0].data(), s.frames[0].size()), 0);
  const auto out = DecodeOurs(&dec, s);
  ASSERT_EQ(out.size(), pcm.size());
  const double snr = BestSnr(pcm, out, 1, 160);
  std::printf("mSBC own round trip SNR %.2f dB\n", snr);
  EXPECT_GT(snr, 15.0);
}

TEST(SbcCodec, SilenceEncodesToZeroScaleFactorsAndTheZeroSignalFrame) {
  SbcEncoder enc;
  SbcEncoderConfigureMsbc(&enc);
  const int16_t zeros[120] = {};
  uint8_t frame[57];
  ASSERT_EQ(SbcEncoderEncode(&enc, zeros, frame), 57);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(frame[i], 0) << i;
  EXPECT_EQ(0, std::memcmp(frame, kPlcZeroSignalFrame, sizeof(frame)));

  SbcDecoder dec;
  SbcDecoderReset(&dec, 1);
  int16_t pcm[120];
  ASSERT_EQ(SbcDecoderDecode(&dec, frame, sizeof(frame), pcm, 120), 120);
  for (int16_t v : pcm) EXPECT_LE(std::abs(v), 2);
}

TEST(SbcCodec, DamagedOrShortFramesAreRefused) {
  SbcEncoder enc;
  SbcEncoderConfigureMsbc(&enc);
  const auto pcm = MusicLike(120, 1, 16000.0);
  uint8_t frame[57];
  ASSERT_EQ(SbcEncoderEncode(&enc, pcm.data(), frame), 57);
  SbcDecoder dec;
  SbcDecoderReset(&dec, 1);
  int16_t out[120];

  struct Case {
    const char* what;
    int byte;
    uint8_t mask;
    size_t length;
    size_t capacity;
  } cases[] = {
      {"crc byte", 3, 0x01, 57, 120},       {"scale factor bit", 5, 0x10, 57, 120},
      {"syncword", 0, 0x01, 57, 120},       {"frame shorter than its length", -1, 0, 56, 120},
      {"output too small", -1, 0, 57, 119},
  };
  for (const Case& c : cases) {
    uint8_t copy[57];
    std::memcpy(copy, frame, sizeof(copy));
    if (c.byte >= 0) copy[c.byte] ^= c.mask;
    EXPECT_EQ(SbcDecoderDecode(&dec, copy, c.length, out, c.capacity), 0) << c.what;
  }
  EXPECT_EQ(SbcDecoderDecode(&dec, frame, 57, out, 120), 120);
  EXPECT_EQ(SbcDecoderDecode(&dec, nullptr, 57, out, 120), 0);
  EXPECT_EQ(SbcDecoderDecode(&dec, frame, 57, nullptr, 120), 0);
  EXPECT_EQ(SbcDecoderParseHeader(&dec, frame, 3), -1);
  EXPECT_EQ(SbcDecoderParseHeader(&dec, nullptr, 57), -1);
}

TEST(SbcCodec, SyncwordMustMatchTheDecoderFlag) {
  uint8_t msbc[57];
  std::memcpy(msbc, kPlcZeroSignalFrame, sizeof(msbc));
  uint8_t sbc[57];
  std::memcpy(sbc, msbc, sizeof(sbc));
  sbc[0] = 0x9C;
  SbcDecoder dec;
  SbcDecoderReset(&dec, 1);
  EXPECT_EQ(SbcDecoderParseHeader(&dec, sbc, sizeof(sbc)), -1);
  EXPECT_EQ(SbcDecoderParseHeader(&dec, msbc, sizeof(msbc)), 0);
  SbcDecoderReset(&dec, 0);
  EXPECT_EQ(SbcDecoderParseHeader(&dec, msbc, sizeof(msbc)), -1);
}

TEST(SbcCodec, HeaderWordOfStandardFrames) {
  struct Case {
    int mode, freq;
    int32_t word;
  } cases[] = {{kSbcModeMono, 0, 0x0000},
               {kSbcModeStereo, 2, 0xA000},
               {kSbcModeJointStereo, 3, 0xE000},
               {kSbcModeDualChannel, 1, 0x6000}};
  for (const Case& c : cases) {
    SbcEncoder enc;
    int32_t spf = 0;
    ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, 20, c.mode, 0, c.freq, 3, 1), 0);
    std::vector<int16_t> pcm(static_cast<size_t>(spf), 100);
    uint8_t frame[kSbcMaxFrameBytes];
    const int32_t len = SbcEncoderEncode(&enc, pcm.data(), frame, sizeof(frame));
    ASSERT_GT(len, 0);
    SbcDecoder dec;
    SbcDecoderReset(&dec, 0);
    EXPECT_EQ(SbcDecoderParseHeader(&dec, frame, static_cast<size_t>(len)), c.word);
    EXPECT_EQ(SbcDecoderFrameLength(&dec), len);
  }
}

TEST(SbcCodec, ConfigureResults) {
  struct Case {
    bool outPlace;
    int bitpool, mode, alloc, freq, blocks, subbands;
    int32_t result;
  } cases[] = {
      {true, 0, 0, 0, 0, 0, 0, 8},   {false, 20, 0, 0, 0, 0, 0, 8}, {true, 20, 4, 0, 0, 0, 0, 2},
      {true, 20, 0, 2, 0, 0, 0, 3},  {true, 20, 0, 0, 4, 0, 0, 4},  {true, 20, 0, 0, 0, 4, 0, 5},
      {true, 20, 0, 0, 0, 0, 2, 6},  {true, 65, 0, 0, 0, 0, 0, 8},  {true, 129, 2, 0, 0, 0, 0, 8},
      {true, 128, 2, 0, 0, 0, 0, 0}, {true, 256, 3, 0, 0, 3, 1, 8}, {true, 255, 3, 0, 0, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SbcEncoder enc;
    int32_t spf = -1;
    EXPECT_EQ(SbcEncoderConfigure(&enc, c.outPlace ? &spf : nullptr, c.bitpool, c.mode, c.alloc,
                                  c.freq, c.blocks, c.subbands),
              c.result)
        << c.bitpool << " " << c.mode << " " << c.subbands;
  }
  SbcEncoder enc;
  int32_t spf = 0;
  ASSERT_EQ(
      SbcEncoderConfigure(&enc, &spf, 32, kSbcModeStereo, kSbcAllocLoudness, kSbcFreq44100, 3, 1),
      0);
  EXPECT_EQ(spf, 256);
  EXPECT_EQ(enc.parameters->msbc, 0);
}

TEST(SbcCodec, LargestFrameOfEveryModeRoundTrips) {
  // 8 subbands, 16 blocks and the largest bitpool each mode allows; the
  // dual-channel frame is the longest any header can describe.
  struct Case {
    const char* name;
    int mode, bitpool;
    int32_t length;
  } cases[] = {
      {"mono", kSbcModeMono, 128, 4 + 4 + 256},
      {"dual channel", kSbcModeDualChannel, 128, kSbcMaxFrameBytes},
      {"stereo", kSbcModeStereo, 255, 4 + 8 + 510},
      {"joint stereo", kSbcModeJointStereo, 255, 4 + 8 + 511},
  };
  for (const Case& c : cases) {
    SbcEncoder enc;
    int32_t spf = 0;
    ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, c.bitpool, c.mode, kSbcAllocSnr, kSbcFreq48000, 3, 1),
              0)
        << c.name;
    EXPECT_EQ(SbcEncoderFrameLength(&enc), c.length) << c.name;
    const int channels = c.mode == kSbcModeMono ? 1 : 2;
    const auto pcm = MusicLike(spf / channels * 4, channels, 48000.0);
    const EncodedStream s = EncodeOurs(&enc, pcm, spf);
    ASSERT_EQ(s.frames[0].size(), static_cast<size_t>(c.length)) << c.name;
    SbcDecoder dec;
    SbcDecoderReset(&dec, 0);
    const auto out = DecodeOurs(&dec, s);
    ASSERT_EQ(out.size(), pcm.size()) << c.name;
    EXPECT_EQ(SbcDecoderFrameLength(&dec), c.length) << c.name;
    // One byte short of the frame is refused.
    uint8_t frame[kSbcMaxFrameBytes];
    std::memcpy(frame, s.frames[0].data(), s.frames[0].size());
    int16_t pcmOut[kSbcMaxFrameSamples];
    EXPECT_EQ(SbcDecoderDecode(&dec, frame, s.frames[0].size() - 1, pcmOut, kSbcMaxFrameSamples), 0)
        << c.name;
    EXPECT_EQ(SbcDecoderDecode(&dec, frame, s.frames[0].size(), pcmOut, kSbcMaxFrameSamples), spf)
        << c.name;
  }
  // A header found by fuzzing: 48 kHz, 16 blocks, dual channel, SNR, 8
  // subbands, bitpool 128.
  const uint8_t header[] = {0x9c, 0xf7, 0x80, 0x00, 0x9a, 0x9a, 0xd0,
                            0x9c, 0xf7, 0x80, 0x00, 0x9a, 0x9a, 0xd0};
  SbcDecoder dec;
  SbcDecoderReset(&dec, 0);
  EXPECT_EQ(SbcDecoderParseHeader(&dec, header, sizeof(header)), 0xE000);
  EXPECT_EQ(SbcDecoderFrameLength(&dec), kSbcMaxFrameBytes);
}

TEST(SbcCodec, EncoderWritesEveryByteOfItsFrame) {
  // Frames written over a buffer of ones equal those written over zeros:
  // nothing of the buffer's old contents is left in a frame, whatever its
  // shape, bitpool (blocks of up to 32, up to 64 and more bits) or input.
  struct Case {
    bool msbc;
    int mode, subbandsCode, blocksCode, bitpool;
  } cases[] = {
      {true, kSbcModeMono, 1, 0, 26},         {false, kSbcModeMono, 0, 0, 7},
      {false, kSbcModeMono, 1, 3, 128},       {false, kSbcModeDualChannel, 1, 1, 19},
      {false, kSbcModeStereo, 0, 3, 31},      {false, kSbcModeStereo, 1, 3, 53},
      {false, kSbcModeJointStereo, 0, 2, 29}, {false, kSbcModeJointStereo, 1, 3, 255},
      {false, kSbcModeJointStereo, 1, 0, 3},
  };
  for (const Case& c : cases) {
    const int channels = c.mode == kSbcModeMono ? 1 : 2;
    std::vector<int16_t> pcm = MusicLike(16 * 8 * 6, channels, 44100.0);
    pcm.resize(pcm.size() + 16 * 8 * 2 * static_cast<size_t>(channels), 0);  // silence
    std::vector<uint8_t> streams[2];
    for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
      SbcEncoder enc;
      int32_t spf = kMsbcFrameSamples;
      ASSERT_EQ(c.msbc ? SbcEncoderConfigureMsbc(&enc)
                       : SbcEncoderConfigure(&enc, &spf, c.bitpool, c.mode, kSbcAllocLoudness,
                                             kSbcFreq44100, c.blocksCode, c.subbandsCode),
                0);
      for (size_t pos = 0; pos + static_cast<size_t>(spf) <= pcm.size();
           pos += static_cast<size_t>(spf)) {
        std::vector<uint8_t> frame(kSbcMaxFrameBytes, fill);
        const int32_t length = SbcEncoderEncode(&enc, pcm.data() + pos, frame.data(), frame.size());
        ASSERT_GT(length, 0);
        streams[fill & 1].insert(streams[fill & 1].end(), frame.begin(), frame.begin() + length);
      }
    }
    EXPECT_EQ(streams[0], streams[1])
        << "mode " << c.mode << " subbands code " << c.subbandsCode << " bitpool " << c.bitpool;
  }
}

TEST(SbcCodec, DecoderUsesNoByteBeyondTheFrame) {
  // Blocks small enough to be taken in one wide load and blocks read code by
  // code: each frame decodes alike from an allocation of exactly its length
  // (an address sanitizer catches any read past it) and with bytes of all
  // ones or all zeros behind it.
  struct Case {
    const char* name;
    bool msbc;
    int mode, bitpool, subbandsCode;
  } cases[] = {
      {"mSBC", true, kSbcModeMono, 26, 1},
      {"stereo 4 subbands", false, kSbcModeStereo, 31, 0},
      {"joint stereo 8 subbands", false, kSbcModeJointStereo, 53, 1},
      {"dual channel, large blocks", false, kSbcModeDualChannel, 128, 1},
  };
  for (const Case& c : cases) {
    SbcEncoder enc;
    int32_t spf = kMsbcFrameSamples;
    if (c.msbc) {
      ASSERT_EQ(SbcEncoderConfigureMsbc(&enc), 0);
    } else {
      ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, c.bitpool, c.mode, kSbcAllocLoudness, kSbcFreq44100,
                                    3, c.subbandsCode),
                0)
          << c.name;
    }
    const int channels = c.mode == kSbcModeMono ? 1 : 2;
    const EncodedStream s = EncodeOurs(&enc, MusicLike(spf / channels * 3, channels, 44100.0), spf);
    SbcDecoder exact, ones, zeros;
    for (SbcDecoder* d : {&exact, &ones, &zeros}) SbcDecoderReset(d, c.msbc ? 1 : 0);
    for (const auto& f : s.frames) {
      const auto alone = std::make_unique<uint8_t[]>(f.size());
      std::memcpy(alone.get(), f.data(), f.size());
      std::vector<uint8_t> trailed(f.size() + 16, 0xFF);
      std::memcpy(trailed.data(), f.data(), f.size());
      int16_t fromExact[kSbcMaxFrameSamples];
      int16_t fromOnes[kSbcMaxFrameSamples];
      int16_t fromZeros[kSbcMaxFrameSamples];
      ASSERT_EQ(SbcDecoderDecode(&exact, alone.get(), f.size(), fromExact, kSbcMaxFrameSamples),
                spf)
          << c.name;
      ASSERT_EQ(SbcDecoderDecode(&ones, trailed.data(), f.size(), fromOnes, kSbcMaxFrameSamples),
                spf)
          << c.name;
      std::fill(trailed.begin() + static_cast<std::ptrdiff_t>(f.size()), trailed.end(), 0);
      ASSERT_EQ(SbcDecoderDecode(&zeros, trailed.data(), f.size(), fromZeros, kSbcMaxFrameSamples),
                spf)
          << c.name;
      EXPECT_EQ(0, std::memcmp(fromExact, fromOnes, sizeof(int16_t) * static_cast<size_t>(spf)))
          << c.name;
      EXPECT_EQ(0, std::memcmp(fromExact, fromZeros, sizeof(int16_t) * static_cast<size_t>(spf)))
          << c.name;
    }
  }
}

TEST(SbcCodec, BitpoolForBitrate) {
  SbcEncoder enc;
  int32_t spf = 0;
  ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, 2, kSbcModeJointStereo, 0, kSbcFreq44100, 3, 1), 0);
  EXPECT_EQ(SbcEncoderBitpoolForBitrate(&enc, 328000), 53);
  EXPECT_EQ(enc.parameters->bitpoolOrChannels, 53);
  EXPECT_EQ(SbcEncoderFrameLength(&enc), 119);
  // The new bitpool reaches the header.
  std::vector<int16_t> pcm(256, 0);
  uint8_t frame[kSbcMaxFrameBytes];
  ASSERT_EQ(SbcEncoderEncode(&enc, pcm.data(), frame, sizeof(frame)), 119);
  EXPECT_EQ(frame[2], 53);
  EXPECT_EQ(SbcEncoderBitpoolForBitrate(&enc, 512001), 0);

  ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, 2, kSbcModeMono, 0, kSbcFreq48000, 3, 1), 0);
  EXPECT_EQ(SbcEncoderBitpoolForBitrate(&enc, 320001), 0);
  // (320000 x 128 / 384000 - 4 - 4) x 8 / 16 = 49
  EXPECT_EQ(SbcEncoderBitpoolForBitrate(&enc, 320000), 49);
  ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, 2, kSbcModeMono, 0, kSbcFreq16000, 3, 1), 0);
  // (320000 x 128 / 128000 - 4 - 4) x 8 / 16 = 156, limited to 16 x subbands
  EXPECT_EQ(SbcEncoderBitpoolForBitrate(&enc, 320000), 128);
  ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, 2, kSbcModeDualChannel, 0, kSbcFreq48000, 3, 1), 0);
  // (192000 x 128 / 384000 - 8 - 4) x 8 / 32 = 13
  EXPECT_EQ(SbcEncoderBitpoolForBitrate(&enc, 192000), 13);
}

TEST(SbcCodec, ShiftLeftSaturated) {
  struct Case {
    int32_t value, count, result;
  } cases[] = {{1, 4, 16},
               {0x40000000, 1, INT32_MAX},
               {-0x40000001, 1, INT32_MIN},
               {-16, -2, -4},
               {-16, -31, -1},
               {16, -31, 0},
               {7, 0, 7},
               {1, 40, INT32_MAX},
               {0, 40, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(SbcShiftLeftSaturated(c.value, c.count), c.result) << c.value << " " << c.count;
}

TEST(SbcCodec, CrcOfHalfByteRegion) {
  // Joint stereo with 4 subbands: 4 join bits + 32 scale-factor bits.
  const uint8_t data[5] = {0xA5, 0x3C, 0x0F, 0xF0, 0x90};
  // Every length up to 40 bits (whole bytes and each partial last byte)
  // against the bit-by-bit register.
  uint8_t bitwise = 0x0F;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(SbcCrc8(0x0F, data, static_cast<size_t>(i)), bitwise) << i << " bits";
    const bool feedback = ((bitwise >> 7) ^ (data[i / 8] >> (7 - i % 8))) & 1;
    bitwise = static_cast<uint8_t>(bitwise << 1);
    if (feedback) bitwise ^= 0x1D;
  }
  EXPECT_EQ(SbcCrc8(0x0F, data, 40), bitwise);
  const uint8_t zeros[6] = {};
  EXPECT_EQ(SbcCrc8(0x0F, zeros, 48), 0xC5);
}

TEST(SbcCodec, DecoderSaturatesInsteadOfWrapping) {
  // A full-scale square wave overshoots after coding; the output must clip
  // at the 16-bit limits, never wrap to the opposite sign.
  SbcEncoder enc;
  int32_t spf = 0;
  ASSERT_EQ(SbcEncoderConfigure(&enc, &spf, 128, kSbcModeMono, kSbcAllocSnr, kSbcFreq16000, 3, 1),
            0);
  std::vector<int16_t> pcm(static_cast<size_t>(spf) * 20);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = ((i / 40) % 2) ? -32768 : 32767;
  const EncodedStream s = EncodeOurs(&enc, pcm, spf);
  SbcDecoder dec;
  SbcDecoderReset(&dec, 0);
  const auto out = DecodeOurs(&dec, s);
  int clippedHigh = 0;
  int clippedLow = 0;
  for (size_t i = 200; i + 73 < out.size(); ++i) {
    const int16_t in = pcm[i];
    const int16_t o = out[i + 73];
    if (o == 32767) ++clippedHigh;
    if (o == -32768) ++clippedLow;
    const size_t phase = i % 40;
    if (phase > 6 && phase < 34) {
      EXPECT_EQ((in > 0), (o > 0)) << "sample " << i << " in " << in << " out " << o;
    }
  }
  EXPECT_GT(clippedHigh, 0);
  EXPECT_GT(clippedLow, 0);
}

TEST(SbcCodec, EntriesByMode) {
  SbcEncoder enc;
  SbcEncoderConfigureMsbc(&enc);
  const auto pcm = MusicLike(120, 1, 16000.0);
  uint8_t frame[57];
  enc.pcmInput = pcm.data();
  enc.frameOutput = frame;
  enc.mode = kSbcModeCode;
  EXPECT_EQ(SbcEncode(&enc), 57);
  enc.mode = static_cast<int16_t>(0x8000);
  EXPECT_EQ(SbcEncode(&enc), 0);

  SbcDecoder dec;
  SbcDecoderReset(&dec, 1);
  int16_t out[120];
  dec.frameInput = frame;
  dec.frameLength = sizeof(frame);
  dec.pcmOutput = out;
  dec.pcmCapacity = 120;
  dec.mode = kSbcModeHeader;
  EXPECT_EQ(SbcDecode(&dec), 0);
  dec.mode = kSbcModeCode;
  EXPECT_EQ(SbcDecode(&dec), 120);
  dec.mode = static_cast<int16_t>(0x8000 | kSbcModeCode);
  EXPECT_EQ(SbcDecode(&dec), 0);
}

TEST(SbcCodec, BitAllocationSpendsTheBitpool) {
  // Every allocation spends exactly the bitpool when the subbands can hold
  // it, and never gives a subband more than 16 bits.
  SbcFrameParameters p;
  p.subbands = 8;
  uint32_t seed = 7;
  for (int iter = 0; iter < 500; ++iter) {
    int16_t sf[2][8];
    for (auto& row : sf) {
      for (auto& v : row) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<int16_t>((seed >> 16) % 16);
      }
    }
    p.allocation = static_cast<int16_t>(iter % 2);
    p.frequency = static_cast<int16_t>(iter % 4);
    const int channels = 1 + iter % 2;
    const int bitpool =
        2 + static_cast<int>((seed >> 8) % static_cast<uint32_t>(16 * 8 * channels - 2));
    int16_t bits[2][8] = {};
    SbcBitAllocation(p, channels, bitpool, sf, bits);
    int total = 0;
    for (int ch = 0; ch < channels; ++ch) {
      for (int sb = 0; sb < 8; ++sb) {
        EXPECT_GE(bits[ch][sb], 0);
        EXPECT_LE(bits[ch][sb], 16);
        total += bits[ch][sb];
      }
    }
    EXPECT_EQ(total, bitpool);
  }
}

// Our codec's stream for the configuration, as one byte run.
std::vector<uint8_t> EncodeStream(const sbc_plain::StreamConfig& c, const std::vector<int16_t>& pcm,
                                  int32_t* frameBytes) {
  SbcEncoder enc;
  int32_t spf = 120;
  const int32_t result =
      c.msbc ? SbcEncoderConfigureMsbc(&enc)
             : SbcEncoderConfigure(&enc, &spf, c.bitpool, c.channelMode, c.allocation, c.frequency,
                                   c.blocksCode, c.subbandsCode);
  EXPECT_EQ(result, 0);
  *frameBytes = SbcEncoderFrameLength(&enc);
  std::vector<uint8_t> stream;
  for (const auto& f : EncodeOurs(&enc, pcm, spf).frames)
    stream.insert(stream.end(), f.begin(), f.end());
  return stream;
}

TEST(SbcCodec, PlainLoopsAndVectorPathsAgreeBitForBit) {
  // Every configuration (and mSBC), at a small and the largest bitpool, on
  // loud music, silence, quiet and full-scale tones, quiet speech and a
  // full-scale square wave.
  std::vector<sbc_plain::StreamConfig> configs;
  configs.push_back({true, 26, kSbcModeMono, kSbcAllocLoudness, kSbcFreq16000, 0, 1});
  for (int mode = 0; mode < 4; ++mode) {
    for (int subbandsCode = 0; subbandsCode < 2; ++subbandsCode) {
      const int subbands = subbandsCode ? 8 : 4;
      const int largest = std::min(255, (mode <= kSbcModeDualChannel ? 16 : 32) * subbands);
      for (int bitpool : {5, largest}) {
        for (int freq = 0; freq < 4; ++freq) {
          for (int blocksCode = 0; blocksCode < 4; ++blocksCode) {
            for (int alloc = 0; alloc < 2; ++alloc) {
              configs.push_back({false, bitpool, mode, alloc, freq, blocksCode, subbandsCode});
            }
          }
        }
      }
    }
  }
  for (const auto& c : configs) {
    const int channels = c.channelMode == kSbcModeMono ? 1 : 2;
    std::vector<int16_t> pcm = MusicLike(256 * 4, channels, 44100.0, 32000.0);
    // Silence and a quiet low tone between the others: the decoder leaves
    // out the zero subbands and blocks there, the plain build does not.
    pcm.resize(pcm.size() + static_cast<size_t>(256 * 3 * channels), 0);
    const auto low = test_signals::Tone(256 * 2, channels, 44100.0, 300.0, 20.0);
    pcm.insert(pcm.end(), low.begin(), low.end());
    pcm.resize(pcm.size() + static_cast<size_t>(256 * 2 * channels), 0);
    const auto tone = test_signals::Tone(256 * 2, channels, 44100.0, 1000.0, 32767.0);
    pcm.insert(pcm.end(), tone.begin(), tone.end());
    const auto quiet = test_signals::SpeechLike(256 * 4, channels, 16000.0, 40.0);
    pcm.insert(pcm.end(), quiet.begin(), quiet.end());
    for (int i = 0; i < 256 * 4 * channels; ++i) pcm.push_back((i / 37) % 2 ? 32767 : -32768);
    int32_t frameBytes = 0;
    const auto vector = EncodeStream(c, pcm, &frameBytes);
    const auto plain = sbc_plain::Encode(c, pcm);
    const std::string name =
        "msbc " + std::to_string(c.msbc) + " bitpool " + std::to_string(c.bitpool) + " mode " +
        std::to_string(c.channelMode) + " alloc " + std::to_string(c.allocation) + " freq " +
        std::to_string(c.frequency) + " blocks " + std::to_string(c.blocksCode) + " subbands " +
        std::to_string(c.subbandsCode);
    ASSERT_FALSE(vector.empty()) << name;
    ASSERT_EQ(vector, plain) << name;
    SbcDecoder dec;
    SbcDecoderReset(&dec, c.msbc ? 1 : 0);
    std::vector<int16_t> decoded;
    int16_t out[kSbcMaxFrameSamples];
    for (size_t pos = 0; pos < vector.size(); pos += static_cast<size_t>(frameBytes)) {
      const int32_t n = SbcDecoderDecode(&dec, vector.data() + pos, static_cast<size_t>(frameBytes),
                                         out, kSbcMaxFrameSamples);
      ASSERT_GT(n, 0) << name;
      decoded.insert(decoded.end(), out, out + n);
    }
    ASSERT_EQ(decoded, sbc_plain::Decode(c.msbc, vector, frameBytes)) << name;
  }
}

#ifdef QEV_HAVE_LIBSBC

struct LibSbc {
  sbc_t sbc{};
  LibSbc() = default;
  ~LibSbc() { sbc_finish(&sbc); }
  LibSbc(const LibSbc&) = delete;
  LibSbc& operator=(const LibSbc&) = delete;
};

struct Config {
  const char* name;
  bool msbc;
  int freq, blocksCode, subbandsCode, mode, alloc, bitpool;
};

void InitLib(LibSbc& lib, const Config& c) {
  if (c.msbc) {
    ASSERT_EQ(sbc_init_msbc(&lib.sbc, 0), 0);
  } else {
    ASSERT_EQ(sbc_init(&lib.sbc, 0), 0);
    lib.sbc.frequency = static_cast<uint8_t>(c.freq);
    lib.sbc.blocks = static_cast<uint8_t>(c.blocksCode);
    lib.sbc.subbands = static_cast<uint8_t>(c.subbandsCode);
    lib.sbc.mode = static_cast<uint8_t>(c.mode);
    lib.sbc.allocation = static_cast<uint8_t>(c.alloc);
    lib.sbc.bitpool = static_cast<uint8_t>(c.bitpool);
  }
  lib.sbc.endian = SBC_LE;
}

EncodedStream EncodeLib(const Config& c, const std::vector<int16_t>& pcm, int samplesPerFrame) {
  LibSbc lib;
  InitLib(lib, c);
  EncodedStream s;
  const size_t codesize = sbc_get_codesize(&lib.sbc);
  EXPECT_EQ(codesize, static_cast<size_t>(samplesPerFrame) * 2);
  for (size_t pos = 0; pos + static_cast<size_t>(samplesPerFrame) <= pcm.size();
       pos += static_cast<size_t>(samplesPerFrame)) {
    std::vector<uint8_t> frame(kSbcMaxFrameBytes);
    ssize_t written = 0;
    const ssize_t used =
        sbc_encode(&lib.sbc, pcm.data() + pos, codesize, frame.data(), frame.size(), &written);
    EXPECT_EQ(used, static_cast<ssize_t>(codesize));
    frame.resize(static_cast<size_t>(written));
    s.frames.push_back(frame);
  }
  return s;
}

std::vector<int16_t> DecodeLib(const Config& c, const EncodedStream& s, int* failures) {
  LibSbc lib;
  InitLib(lib, c);
  std::vector<int16_t> out;
  int16_t pcm[kSbcMaxFrameSamples];
  *failures = 0;
  for (const auto& f : s.frames) {
    size_t written = 0;
    const ssize_t used = sbc_decode(&lib.sbc, f.data(), f.size(), pcm, sizeof(pcm), &written);
    if (used <= 0 || written == 0) {
      ++*failures;
      continue;
    }
    out.insert(out.end(), pcm, pcm + written / 2);
  }
  return out;
}

// Configures our encoder as c says; samples per frame, 0 when refused.
int32_t ConfigureOurs(SbcEncoder* enc, const Config& c) {
  if (c.msbc) return SbcEncoderConfigureMsbc(enc) == 0 ? 120 : 0;
  int32_t spf = 0;
  return SbcEncoderConfigure(enc, &spf, c.bitpool, c.mode, c.alloc, c.freq, c.blocksCode,
                             c.subbandsCode) == 0
             ? spf
             : 0;
}

double RateOf(const Config& c) {
  const double rates[] = {16000.0, 32000.0, 44100.0, 48000.0};
  return rates[c.freq & 3];
}

// The cases' names: c0, c1, ... (the number is a named string: a literal
// joined to a temporary string trips a false overlap error of GCC 12 at -O3).
std::string CaseName(const ::testing::TestParamInfo<Config>& info) {
  const std::string number = std::to_string(info.index);
  return "c" + number;
}

class SbcInterop : public ::testing::TestWithParam<Config> {};

TEST_P(SbcInterop, AgainstLibsbc) {
  const Config& c = GetParam();
  SbcEncoder enc;
  const int32_t spf = ConfigureOurs(&enc, c);
  ASSERT_GT(spf, 0) << c.name;
  const int channels = c.mode == kSbcModeMono ? 1 : 2;
  const auto pcm = MusicLike(spf / channels * 60, channels, RateOf(c));

  const EncodedStream ours = EncodeOurs(&enc, pcm, spf);
  const EncodedStream theirs = EncodeLib(c, pcm, spf);
  ASSERT_EQ(ours.frames.size(), theirs.frames.size());

  // Headers agree byte for byte, lengths agree, and each side's CRC is the
  // one the other computes.
  for (size_t i = 0; i < ours.frames.size(); ++i) {
    const auto& a = ours.frames[i];
    const auto& b = theirs.frames[i];
    ASSERT_EQ(a.size(), b.size()) << c.name;
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 3)) << c.name << " frame " << i;
    const int side = (c.mode == kSbcModeJointStereo ? (c.subbandsCode ? 8 : 4) : 0) +
                     4 * (c.subbandsCode ? 8 : 4) * channels;
    const uint8_t crc =
        SbcCrc8(SbcCrc8(0x0F, b.data() + 1, 16), b.data() + 4, static_cast<size_t>(side));
    EXPECT_EQ(crc, b[3]) << c.name << " frame " << i;
  }
  if (c.msbc) {
    // Identical scale factors give identical CRC bytes.
    EXPECT_EQ(ours.frames[0][3], theirs.frames[0][3]);
  }

  // Our frames through libsbc, against libsbc's own round trip.
  int failures = 0;
  const auto oursByLib = DecodeLib(c, ours, &failures);
  EXPECT_EQ(failures, 0) << c.name;
  const auto theirsByLib = DecodeLib(c, theirs, &failures);
  EXPECT_EQ(failures, 0) << c.name;
  const double snrOurs = BestSnr(pcm, oursByLib, channels, 200);
  const double snrLib = BestSnr(pcm, theirsByLib, channels, 200);

  // libsbc's frames through our decoder, against libsbc's decoding of them.
  SbcDecoder dec;
  SbcDecoderReset(&dec, c.msbc ? 1 : 0);
  const auto theirsByOurs = DecodeOurs(&dec, theirs);
  ASSERT_EQ(theirsByOurs.size(), theirsByLib.size());
  const double agreement = BestSnr(theirsByLib, theirsByOurs, channels, 0);
  std::printf("%-28s encode SNR ours %.2f dB, libsbc %.2f dB; decode agreement %.1f dB\n", c.name,
              snrOurs, snrLib, agreement);
  EXPECT_GE(snrOurs, snrLib - 1.0) << c.name;
  EXPECT_GE(agreement, 50.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Configs, SbcInterop,
    ::testing::Values(
        Config{"mSBC", true, 0, 0, 1, 0, 0, 26},
        Config{"mono 16k 8sb 16blk loud", false, 0, 3, 1, kSbcModeMono, 0, 32},
        Config{"mono 32k 4sb 4blk snr", false, 1, 0, 0, kSbcModeMono, 1, 20},
        Config{"dual 44.1k 8sb 8blk loud", false, 2, 1, 1, kSbcModeDualChannel, 0, 28},
        Config{"stereo 48k 8sb 12blk snr", false, 3, 2, 1, kSbcModeStereo, 1, 40},
        Config{"joint 44.1k 8sb 16blk loud", false, 2, 3, 1, kSbcModeJointStereo, 0, 53},
        Config{"joint 48k 4sb 8blk loud", false, 3, 1, 0, kSbcModeJointStereo, 0, 30},
        // The largest frame of every mode.
        Config{"mono 48k largest", false, 3, 3, 1, kSbcModeMono, 1, 128},
        Config{"dual 48k largest", false, 3, 3, 1, kSbcModeDualChannel, 1, 128},
        Config{"stereo 48k largest", false, 3, 3, 1, kSbcModeStereo, 1, 255},
        Config{"joint 48k largest", false, 3, 3, 1, kSbcModeJointStereo, 1, 255}),
    CaseName);

// Where libsbc's round trip of a standard SBC tone is still ahead of ours by
// more than half a dB. In all five our scale factors, joins and bits are
// libsbc's, and our codes are those of an encoder computing the filter bank,
// scale factors and quantisation in double precision, or a step or two from
// them. The standard filter bank itself (double precision, 16 bits a subband)
// reconstructs a 3 kHz tone with 4 subbands at 59.9 dB and a 1 kHz tone with 8
// at about 62 dB through libsbc's decoder; ours are within 0.8 dB of that
// ceiling in the 4-subband cases and at 1 kHz -20 dB. libsbc's frames pass it
// by the rounding of its own analysis in the weak subbands (0.1-0.3 of a
// sample unit), which for these tones happens to cancel part of the filter
// bank's aliasing and for others (440 Hz with 4 subbands, 7 and 10 kHz with 8)
// makes it worse; a gain change of 1e-4 in an exact analysis moves these
// figures by about a dB either way. At 1 kHz -60 dB and 3 kHz -30 dB ours
// are ahead through a decoder that follows the standard (by 3 and 0.3 dB):
// there libsbc's decoder favours its own encoder's frames. These may not get
// worse.
struct KnownGap {
  const char* config;
  const char* signal;
  int db;
  double allowed;
};
constexpr KnownGap kKnownGaps[] = {
    {"stereo 48k 8sb 16blk loud", "1 kHz", -20, 0.8},
    {"stereo 48k 8sb 16blk loud", "1 kHz", -60, 1.4},
    {"stereo 48k 8sb 16blk loud", "3 kHz", -30, 1.0},
    {"joint 48k 4sb 16blk loud", "3 kHz", -10, 1.2},
    {"joint 48k 4sb 16blk loud", "3 kHz", -20, 1.2},
};

double AllowedGap(const char* config, const char* signal, int db) {
  for (const KnownGap& gap : kKnownGaps) {
    if (std::strcmp(gap.config, config) == 0 && std::strcmp(gap.signal, signal) == 0 &&
        gap.db == db) {
      return gap.allowed;
    }
  }
  return 0.5;
}

// Our encoder into libsbc's decoder against libsbc's own round trip, for
// speech-like and music-like input and steady full-scale tones from low to
// high in the band, at peaks from full scale down to -70 dB.
class SbcInteropLevels : public ::testing::TestWithParam<Config> {};

TEST_P(SbcInteropLevels, EncoderKeepsUpWithLibsbcAtEveryLevel) {
  const Config& c = GetParam();
  SbcEncoder enc;
  const int32_t spf = ConfigureOurs(&enc, c);
  ASSERT_GT(spf, 0) << c.name;
  const int channels = c.mode == kSbcModeMono ? 1 : 2;
  const double rate = RateOf(c);
  const int samples = spf / channels * static_cast<int>(rate / 2 / (spf / channels));
  struct Signal {
    const char* name;
    std::vector<int16_t> pcm;
  } signals[] = {
      {"speech", test_signals::SpeechLike(samples, channels, rate, 30000.0)},
      {"music", MusicLike(samples, channels, rate, 30000.0)},
      {"100 Hz", test_signals::Tone(samples, channels, rate, 100.0, 32767.0)},
      {"440 Hz", test_signals::Tone(samples, channels, rate, 440.0, 32767.0)},
      {"1 kHz", test_signals::Tone(samples, channels, rate, 1000.0, 32767.0)},
      {"3 kHz", test_signals::Tone(samples, channels, rate, 3000.0, 32767.0)},
  };
  // The delay of encoder and decoder together: 10M - M + 1 samples.
  const int delay = c.subbandsCode ? 73 : 37;
  for (const Signal& sig : signals) {
    std::printf("%-28s %-7s ours - libsbc:", c.name, sig.name);
    for (int db = 0; db >= -70; db -= 10) {
      const auto pcm = test_signals::ScaledToPeak(sig.pcm, 32767.0 * std::pow(10.0, db / 20.0));
      enc.mode = kSbcModeReset;
      SbcEncode(&enc);
      int failures = 0;
      const auto ours = DecodeLib(c, EncodeOurs(&enc, pcm, spf), &failures);
      ASSERT_EQ(failures, 0);
      const auto theirs = DecodeLib(c, EncodeLib(c, pcm, spf), &failures);
      ASSERT_EQ(failures, 0);
      const double snrOurs = test_signals::SnrAtDelay(pcm, ours, channels, delay);
      const double snrLib = test_signals::SnrAtDelay(pcm, theirs, channels, delay);
      std::printf(" %+.2f", snrOurs - snrLib);
      EXPECT_GE(snrOurs, snrLib - AllowedGap(c.name, sig.name, db))
          << c.name << " " << sig.name << " at " << db << " dB: ours " << snrOurs << ", libsbc "
          << snrLib;
    }
    std::printf("\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, SbcInteropLevels,
                         ::testing::Values(Config{"mSBC", true, 0, 0, 1, 0, 0, 26},
                                           Config{"joint 44.1k 8sb 16blk loud", false, 2, 3, 1,
                                                  kSbcModeJointStereo, 0, 53},
                                           Config{"stereo 48k 8sb 16blk loud", false, 3, 3, 1,
                                                  kSbcModeStereo, 0, 51},
                                           Config{"joint 48k 4sb 16blk loud", false, 3, 3, 0,
                                                  kSbcModeJointStereo, 0, 35}),
                         CaseName);

#endif  // QEV_HAVE_LIBSBC

}  // namespace
}  // namespace qevhfp
