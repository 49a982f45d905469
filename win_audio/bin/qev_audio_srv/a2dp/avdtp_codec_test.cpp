// Codec elements byte for byte, the capability layouts, the walk over a
// received capability list, and the compatibility test and configuration
// choice against sets of remote capabilities.
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_codec.h"

#include <gtest/gtest.h>

#include "platform/os/debug_output.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_test_fixture.h"

namespace avdtp_test {
namespace {

using plat::E_FAIL;
using plat::E_INVALIDARG;
using plat::S_OK;

// Runs each builder with the flag set and clear. Between the two rows of a codec only the sampling
// nibble differs, for example 0x32 against 0x22 for aptX, which pins every other byte as
// independent of the flag.
TEST(AvdtpCodec, ElementsByteForByte) {
  struct Case {
    uint32_t (*build)(uint8_t*, bool);
    bool dual_rate;
    Bytes element;
  } const cases[] = {
      {InitializeSbcConfiguration, true, {0x31, 0x15, 0x02, 0x35}},
      {InitializeSbcConfiguration, false, {0x21, 0x15, 0x02, 0x35}},
      {InitializeAptXConfiguration, true, {0x4F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x32}},
      {InitializeAptXConfiguration, false, {0x4F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x22}},
      {InitializeAptXLLConfiguration,
       true,
       {0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x32, 0x02, 0x00, 0x68, 0x01, 0xF4, 0x01, 0x32, 0x01,
        0x68, 0x01}},
      {InitializeAptXLLConfiguration,
       false,
       {0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x22, 0x02, 0x00, 0x68, 0x01, 0xF4, 0x01, 0x32, 0x01,
        0x68, 0x01}},
  };
  for (const Case& c : cases) {
    // One byte longer than the element and filled with 0xEE, so a builder that writes too far
    // changes the last byte, and one that writes too little leaves 0xEE inside the compared range.
    Bytes element(c.element.size() + 1, 0xEE);  // the byte after it stays
    EXPECT_EQ(c.build(element.data(), c.dual_rate), S_OK);
    EXPECT_EQ(Bytes(element.begin(), element.end() - 1), c.element);
    EXPECT_EQ(element.back(), 0xEE);
    plat::debug_output::Capture capture;
    // The null check has to come before any write, and it must both return the error and leave a
    // trace.
    EXPECT_EQ(c.build(nullptr, c.dual_rate), E_INVALIDARG);
    EXPECT_TRUE(capture.Contains("Invalid parameter"));
  }
}

TEST(AvdtpCodec, CapabilityAnswersOfTheLocalEndPoints) {
  struct Case {
    uint8_t seid;
    bool dual_rate;
    Bytes body;  // what follows the header
  } const cases[] = {
      {1, false, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35}},
      {1, true, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x31, 0x15, 0x02, 0x35}},
      {2, true, {0x01, 0x00, 0x07, 0x09, 0x00, 0xFF, 0x4F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x32}},
      {3, false, {0x01, 0x00, 0x07, 0x13, 0x00, 0xFF, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x00,
                  0x22, 0x02, 0x00, 0x68, 0x01, 0xF4, 0x01, 0x32, 0x01, 0x68, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.seid));
    Bytes body;
    // The sampling bits passed are the nibble of the same flag, so the overwrite inside
    // AppendLocalCapabilities leaves the builder's value as it was and the bodies can be compared
    // with the plain elements.
    ASSERT_TRUE(avdtp::AppendLocalCapabilities(&body, c.seid, c.dual_rate,
                                               avdtp::SamplingNibble(c.dual_rate)));
    EXPECT_EQ(body, c.body);
    // Adds a two-byte header to the body. For SBC that is 2 (transport) + 4 (codec header) + 4
    // (element) + 2 = 12; the 7-byte aptX and 17-byte aptX Low Latency elements give 15 and 25.
    EXPECT_EQ(body.size() + 2, c.seid == 1 ? 12u : c.seid == 2 ? 15u : 25u);
  }
  Bytes body;
  // 0 and 4 are the neighbours of the valid range 1 to 3. The vector has to stay empty, which
  // shows that a refused SEID does not leave a lone MEDIA_TRANSPORT behind.
  EXPECT_FALSE(avdtp::AppendLocalCapabilities(&body, 0, true, 3));
  EXPECT_FALSE(avdtp::AppendLocalCapabilities(&body, 4, true, 3));
  EXPECT_TRUE(body.empty());
}

// Covers the strict walk, without a skip list. Complete elements ahead of a fault must still be
// delivered: with "runs past the end" the transport element is returned, then the codec element at
// offset 2 claims 8 bytes where 3 are left.
TEST(AvdtpCodec, CapabilityWalkStopsAtTheFirstFaultyElement) {
  struct Case {
    const char* what;
    Bytes bytes;
    avdtp::ElementWalk result;
    std::vector<uint8_t> categories;  // of the complete elements before it
    // On success this is the length of the input, 2 + 8 = 10 for transport and codec; on a fault
    // it is the offset of the element at fault, not of the byte that gave it away.
    size_t stopped_at;
  } const cases[] = {
      {"empty", {}, avdtp::ElementWalk::kComplete, {}, 0},
      {"transport and codec",
       {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35},
       avdtp::ElementWalk::kComplete,
       {1, 7},
       10},
      {"delay reporting", {0x08, 0x00}, avdtp::ElementWalk::kComplete, {8}, 2},
      {"category 0", {0x01, 0x00, 0x00, 0x00}, avdtp::ElementWalk::kBadCategory, {1}, 2},
      {"category 9", {0x09, 0x00}, avdtp::ElementWalk::kBadCategory, {}, 0},
      {"runs past the end", {0x01, 0x00, 0x07, 0x06, 0x00}, avdtp::ElementWalk::kRunsPast, {1}, 2},
      {"lone trailing byte", {0x01, 0x00, 0x07}, avdtp::ElementWalk::kRunsPast, {1}, 2},
      {"length 255", {0x07, 0xFF, 0x00}, avdtp::ElementWalk::kRunsPast, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<avdtp::CapabilityElement> elements;
    // A value no case expects, so the check also proves that the walk sets it for an empty input,
    // where the loop body never runs.
    size_t stopped_at = 99;
    EXPECT_EQ(avdtp::WalkCapabilityElements(c.bytes, &elements, &stopped_at), c.result);
    EXPECT_EQ(stopped_at, c.stopped_at);
    std::vector<uint8_t> categories;
    for (const auto& e : elements) {
      categories.push_back(e.category);
      // Each span includes its header, so its size is the length byte plus 2.
      EXPECT_EQ(e.bytes.size(), e.bytes[1] + 2u);
    }
    EXPECT_EQ(categories, c.categories);
  }
}

TEST(AvdtpCodec, CapabilityWalkCanSkipUnknownCategories) {
  // The elements start at offsets 0, 2, 4, 8, 10 and 18. Categories 0x00, 0xEE and 0x09 are
  // unknown; the one at 4 carries two content bytes, so the walk must use its length to reach 8.
  const Bytes bytes = {0x00, 0x00, 0x01, 0x00, 0xEE, 0x02, 0x11, 0x11, 0x09, 0x00,
                       0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35, 0xEE, 0x05};
  std::vector<avdtp::CapabilityElement> elements;
  std::vector<uint8_t> skipped;
  size_t stopped_at = 0;
  // The last unknown element runs past the end: the walk still stops there.
  EXPECT_EQ(avdtp::WalkCapabilityElements(bytes, &elements, &stopped_at, &skipped),
            avdtp::ElementWalk::kRunsPast);
  // The element at 18 claims 5 + 2 = 7 bytes and only 2 remain. It is not added to the skipped
  // list, so 0xEE appears there once, for the complete element at offset 4.
  EXPECT_EQ(stopped_at, 18u);
  EXPECT_EQ(skipped, (std::vector<uint8_t>{0x00, 0xEE, 0x09}));
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].category, 1);
  EXPECT_EQ(elements[1].category, 7);
  EXPECT_EQ(elements[1].bytes.size(), 8u);
}

using AvdtpConfigurationTest = AvdtpFixture;

Bytes Sbc(uint8_t byte0, uint8_t byte1, uint8_t min_bitpool, uint8_t max_bitpool) {
  // A whole MEDIA_CODEC capability: length 6 covers media type, codec type and the four element
  // bytes. byte0 holds sampling rates in the high nibble and channel modes in the low one; byte1
  // holds block length, subbands and allocation method.
  return {0x07, 0x06, 0x00, 0x00, byte0, byte1, min_bitpool, max_bitpool};
}
Bytes AptX(uint8_t modes) {
  // Length 9 is the two type bytes plus the 7-byte element. `modes` is its last byte, with
  // sampling in the high nibble and channel mode in the low one, so 0x32 matches the local
  // dual-rate element exactly.
  return {0x07, 0x09, 0x00, 0xFF, 0x4F, 0x00, 0x00, 0x00, 0x01, 0x00, modes};
}
Bytes AptXLL(uint8_t modes) {
  // Length 0x13 is 19: the two type bytes plus the 17-byte element. Only `modes` varies; the
  // parameters after it equal the local ones.
  return {0x07, 0x13, 0x00, 0xFF, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x00, modes,
          0x02, 0x00, 0x68, 0x01, 0xF4, 0x01, 0x32, 0x01, 0x68, 0x01};
}

// Remote end points (SEID, MEDIA_CODEC element) and what the layer makes of
// them: the codec each was found to offer, the configuration result, the
// remote SEID chosen and the SBC element it narrowed.
TEST_F(AvdtpConfigurationTest, CompatibilityAndChoiceOverRemoteCapabilitySets) {
  struct Case {
    const char* what;
    bool dual_rate;
    // Each pair becomes one remote end point. For the aptX rows a match needs a common bit in both
    // nibbles of the modes byte: 0x12 against the local single-rate 0x22 shares no rate, and 0x31
    // against 0x32 shares no channel mode.
    std::vector<std::pair<uint8_t, Bytes>> seps;
    // Being recognised and being chosen are separate results. "aptX only" records A2DP_CODEC_APTX
    // for its end point, yet the configuration fails because no SBC end point is there to pick.
    std::vector<uint32_t> codecs;  // per end point, in SEID order
    uint32_t result;
    // With SEIDs 2, 5 and 7, the last is out because its bitpool 60 to 80 misses the local 2 to
    // 53, and 5 replaces 2 as the later match. Its 0x2F offers no 48 kHz, so the element starts
    // with 0x21.
    uint8_t remote_seid;
    // The element after narrowing to one value per field. A remote 0x3F under dual rate gives
    // 0x11, so 48 kHz is preferred to 44.1 kHz; under single rate it gives 0x21. The bitpool is
    // the overlap of both ranges: 10 to 35 stays 0x0A to 0x23, while 2 to 250 is cut to 2 to 53.
    Bytes sbc;
    // Null where the case expects no particular text.
    const char* trace;
  } const cases[] = {
      {"SBC offering everything, dual rate",
       true,
       {{1, Sbc(0x3F, 0xFF, 2, 250)}},
       {A2DP_CODEC_SBC},
       S_OK,
       1,
       {0x11, 0x15, 0x02, 0x35},
       "SBC_SAMPLING_FREQ_48000"},
      {"SBC offering everything, single rate",
       false,
       {{1, Sbc(0x3F, 0xFF, 2, 250)}},
       {A2DP_CODEC_SBC},
       S_OK,
       1,
       {0x21, 0x15, 0x02, 0x35},
       "SBC_CHANNEL_MODE_JOINT_STEREO"},
      {"SBC at 32 kHz only",
       true,
       {{1, Sbc(0x4F, 0xFF, 2, 53)}},
       {A2DP_CODEC_SBC},
       S_OK,
       1,
       {0x21, 0x15, 0x02, 0x35},
       "Unknown sample frequency. Setting to default"},
      {"SBC mono only",
       true,
       {{1, Sbc(0x38, 0xFF, 2, 53)}},
       {A2DP_CODEC_SBC},
       S_OK,
       1,
       {0x11, 0x15, 0x02, 0x35},
       "Unknown channel mode. Setting to default"},
      {"SBC block length 8 only",
       true,
       {{1, Sbc(0x3F, 0x4F, 2, 53)}},
       {A2DP_CODEC_SBC},
       S_OK,
       1,
       {0x11, 0x85, 0x02, 0x35},
       "SBC_BLOCK_LENGTH_4"},
      {"SBC SNR and 4 subbands only",
       true,
       {{1, Sbc(0x3F, 0xFA, 2, 53)}},
       {A2DP_CODEC_SBC},
       S_OK,
       1,
       {0x11, 0x15, 0x02, 0x35},
       "Unknown allocation method. Setting to default"},
      {"SBC narrow bitpool",
       true,
       {{1, Sbc(0x3F, 0xFF, 10, 35)}},
       {A2DP_CODEC_SBC},
       S_OK,
       1,
       {0x11, 0x15, 0x0A, 0x23},
       nullptr},
      {"SBC bitpool beyond ours",
       true,
       {{1, Sbc(0x3F, 0xFF, 60, 80)}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "No codec SEPs were found"},
      {"the last compatible SBC end point wins",
       true,
       {{2, Sbc(0x3F, 0xFF, 2, 53)}, {5, Sbc(0x2F, 0xFF, 2, 53)}, {7, Sbc(0x3F, 0xFF, 60, 80)}},
       {A2DP_CODEC_SBC, A2DP_CODEC_SBC, A2DP_CODEC_NONE},
       S_OK,
       5,
       {0x21, 0x15, 0x02, 0x35},
       nullptr},
      {"vendor codecs beside SBC",
       true,
       {{1, AptX(0x32)}, {2, AptXLL(0x22)}, {3, Sbc(0x3F, 0xFF, 2, 53)}},
       {A2DP_CODEC_APTX, A2DP_CODEC_APTXLL, A2DP_CODEC_SBC},
       S_OK,
       3,
       {0x11, 0x15, 0x02, 0x35},
       "Configuring SBC codec:"},
      {"aptX only",
       true,
       {{1, AptX(0x32)}},
       {A2DP_CODEC_APTX},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "No codec SEPs were found"},
      {"aptX at 48 kHz only, single rate",
       false,
       {{1, AptX(0x12)}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "Incompatible aptX configuration"},
      {"aptX without a shared channel mode",
       true,
       {{1, AptX(0x31)}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "Incompatible aptX configuration"},
      {"vendor element of another vendor",
       true,
       {{1, {0x07, 0x09, 0x00, 0xFF, 0x4E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x32}}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "Invalid aptX configuration"},
      {"short vendor element",
       true,
       {{1, {0x07, 0x08, 0x00, 0xFF, 0x4F, 0, 0, 0, 0x01, 0x00}}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "Invalid AptX codec configuration"},
      {"short SBC element",
       true,
       {{1, {0x07, 0x05, 0x00, 0x00, 0x3F, 0xFF, 0x02}}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "Invalid SBC codec configuration"},
      {"video codec",
       true,
       {{1, {0x07, 0x06, 0x10, 0x00, 0x3F, 0xFF, 0x02, 0x35}}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "No audio media codec service category present"},
      {"codec element without a codec type",
       true,
       {{1, {0x07, 0x01, 0x00}}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "No audio media codec service category present"},
      {"MPEG audio",
       true,
       {{1, {0x07, 0x06, 0x00, 0x01, 0x3F, 0xFF, 0x02, 0x35}}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "Unsupported media codec type"},
      {"no codec element",
       true,
       {{1, {}}},
       {A2DP_CODEC_NONE},
       E_FAIL,
       AvdtpProtocol::kNoSeid,
       {},
       "No audio media codec service category present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share the fixture's one layer and reuse the same SEIDs. Since emplace below does
    // not replace an existing key, each case relies on this call leaving no remote end points from
    // the case before.
    ASSERT_EQ(layer_->AvdtpInitialize(c.dual_rate), S_OK);
    for (const auto& [seid, element] : c.seps) {
      AvdtpSep sep;
      sep.SetSessionId(seid);
      Bytes codec = element;
      // An empty element stands for an end point that announced no MEDIA_CODEC at all; it is still
      // added, so that the configuration step has to cope with it.
      if (!codec.empty()) {
        ASSERT_EQ(sep.SetServiceCategory(AVDTP_SERVICE_CATEGORY_MEDIA_CODEC, codec), S_OK);
      }
      layer_->RemoteSeps().emplace(seid, sep);
    }
    plat::debug_output::Capture capture;
    EXPECT_EQ(layer_->AvdtpInitializeConfiguration(), c.result);
    std::vector<uint32_t> codecs;
    // Read after the configuration call, because the codec found for each end point is one of its
    // results.
    for (auto& [seid, sep] : layer_->RemoteSeps()) codecs.push_back(sep.GetCodecType());
    EXPECT_EQ(codecs, c.codecs);
    EXPECT_EQ(layer_->RemoteSeid(), c.remote_seid);
    if (c.result == S_OK) {
      // Each successful case ends on the local SBC end point, SEID 1, even when aptX end points
      // are offered beside it.
      EXPECT_EQ(layer_->LocalSeid(), 1);
      EXPECT_EQ(layer_->ConfiguredCodec(), A2DP_CODEC_SBC);
      EXPECT_EQ(layer_->CodecElement(A2DP_CODEC_SBC), c.sbc);
    } else {
      // A failed choice must leave no half-made selection: both SEIDs and the codec have to read
      // as unset.
      EXPECT_EQ(layer_->LocalSeid(), AvdtpProtocol::kNoSeid);
      EXPECT_EQ(layer_->ConfiguredCodec(), A2DP_CODEC_NONE);
    }
    if (c.trace != nullptr) {
      EXPECT_TRUE(capture.Contains(c.trace));
    }
  }
}

}  // namespace
}  // namespace avdtp_test
