#include "win_audio/bin/qevhfp/codec/voice_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "win_audio/bin/qevhfp/codec/sbc_test_signals.h"

namespace qevhfp {
namespace {

// The codec each negotiated id picks, with what the voice path sizes by it.
TEST(VoiceCodecTest, IdPicksCodec) {
  struct Case {
    uint16_t id;
    uint16_t picked;
    bool wide;
    uint32_t frame_bytes;
    uint32_t samples;
    uint32_t pcm_bytes;
    uint32_t rate;
  };
  const Case cases[] = {
      {0, kVoiceCodecCvsd, false, 60, 30, 60, 8000},  // nothing negotiated yet: the mandatory codec
      {kVoiceCodecCvsd, kVoiceCodecCvsd, false, 60, 30, 60, 8000},
      {kVoiceCodecMsbc, kVoiceCodecMsbc, true, 57, 120, 240, 16000},
      {3, kVoiceCodecCvsd, false, 60, 30, 60, 8000},
  };
  for (const Case& c : cases) {
    const VoiceCodec* codec = VoiceCodecFor(c.id);
    ASSERT_NE(codec, nullptr) << c.id;
    EXPECT_EQ(codec->Id(), c.picked) << c.id;
    EXPECT_EQ(codec->WideBand(), c.wide) << c.id;
    EXPECT_EQ(codec->FrameBytes(), c.frame_bytes) << c.id;
    EXPECT_EQ(codec->SamplesPerFrame(), c.samples) << c.id;
    EXPECT_EQ(codec->PcmFrameBytes(), c.pcm_bytes) << c.id;
    EXPECT_EQ(codec->SampleRate(), c.rate) << c.id;
    // Only the wide-band codec is framed on the air.
    EXPECT_EQ(codec->Framed(), c.wide) << c.id;
    // The band's codec is the same object the id picks.
    EXPECT_EQ(VoiceCodecForBand(c.wide), codec) << c.id;
  }
}

// Frames through Encode and Decode: CVSD's frame is the PCM itself; mSBC
// makes SBC frames (syncword 0xAD) that decode to the speech closely.
TEST(VoiceCodecTest, EncodeDecodeRoundTrip) {
  for (uint16_t id : {kVoiceCodecCvsd, kVoiceCodecMsbc}) {
    const VoiceCodec& codec = *VoiceCodecFor(id);
    const uint32_t n = codec.SamplesPerFrame();
    const double rate = codec.SampleRate();
    const std::vector<int16_t> input = test_signals::SpeechLike(static_cast<int>(n * 40), 1, rate);
    VoiceCodecState state;
    codec.Reset(&state, 1, true);
    std::vector<int16_t> output(input.size());
    std::vector<uint8_t> frame(codec.FrameBytes());
    for (size_t at = 0; at < input.size(); at += n) {
      ASSERT_EQ(codec.Encode(&state, input.data() + at, frame.data()),
                static_cast<int32_t>(codec.FrameBytes()))
          << id;
      if (codec.WideBand()) {
        EXPECT_EQ(frame[0], kMsbcSyncword);
      }
      ASSERT_EQ(codec.Decode(&state, frame.data(), frame.size(), output.data() + at),
                static_cast<int32_t>(n))
          << id;
    }
    if (codec.WideBand()) {
      EXPECT_GT(test_signals::BestSnr(input, output, 1, 200), 20.0);
    } else {
      EXPECT_EQ(output, input);
    }
  }
}

// What a decoder must refuse: a CVSD frame of the wrong size, an mSBC frame
// whose header is damaged.
TEST(VoiceCodecTest, DecodeRefusesDamagedFrames) {
  int16_t pcm[120] = {};
  VoiceCodecState state;
  const VoiceCodec& cvsd = *VoiceCodecFor(kVoiceCodecCvsd);
  std::vector<uint8_t> bytes(64, 0x11);
  EXPECT_LE(cvsd.Decode(&state, bytes.data(), 59, pcm), 0);
  EXPECT_LE(cvsd.Decode(&state, bytes.data(), 64, pcm), 0);

  const VoiceCodec& msbc = *VoiceCodecFor(kVoiceCodecMsbc);
  msbc.Reset(&state, 1, true);
  const std::vector<int16_t> tone = test_signals::Tone(120, 1, 16000.0, 440.0, 8000.0);
  std::vector<uint8_t> frame(msbc.FrameBytes());
  ASSERT_EQ(msbc.Encode(&state, tone.data(), frame.data()), 57);
  frame[0] = 0x9C;  // not the mSBC syncword
  EXPECT_LE(msbc.Decode(&state, frame.data(), frame.size(), pcm), 0);
}

// Concealment: good frames pass and build history; a lost frame after them
// is filled with sound of the tone, not silence; with concealment off a
// lost frame leaves the buffer as it was.
TEST(VoiceCodecTest, ConcealFillsLostFrames) {
  for (uint16_t id : {kVoiceCodecCvsd, kVoiceCodecMsbc}) {
    const VoiceCodec& codec = *VoiceCodecFor(id);
    const uint32_t n = codec.SamplesPerFrame();
    const int32_t frame_bytes = static_cast<int32_t>(n * 2);
    const double rate = codec.SampleRate();
    const std::vector<int16_t> tone =
        test_signals::Tone(static_cast<int>(n * 8), 1, rate, 300.0, 8000.0);
    VoiceCodecState state;
    codec.Reset(&state, 1, true);
    std::vector<int16_t> pcm(n);
    std::vector<uint8_t> frame(codec.FrameBytes());
    for (size_t at = 0; at < tone.size(); at += n) {
      ASSERT_EQ(codec.Encode(&state, tone.data() + at, frame.data()),
                static_cast<int32_t>(codec.FrameBytes()));
      ASSERT_EQ(codec.Decode(&state, frame.data(), frame.size(), pcm.data()),
                static_cast<int32_t>(n));
      EXPECT_EQ(codec.Conceal(&state, pcm.data(), false), frame_bytes) << id;
    }
    std::fill(pcm.begin(), pcm.end(), 0);
    EXPECT_EQ(codec.Conceal(&state, pcm.data(), true), frame_bytes) << id;
    const int peak = std::abs(*std::max_element(
        pcm.begin(), pcm.end(), [](int16_t a, int16_t b) { return std::abs(a) < std::abs(b); }));
    EXPECT_GT(peak, 1000) << id;

    codec.Reset(&state, 0, true);
    std::fill(pcm.begin(), pcm.end(), 77);
    EXPECT_EQ(codec.Conceal(&state, pcm.data(), true), frame_bytes) << id;
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 77; })) << id;
  }
}

}  // namespace
}  // namespace qevhfp
