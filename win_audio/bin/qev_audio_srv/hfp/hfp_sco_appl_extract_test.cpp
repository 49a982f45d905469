/*
 * Checks the SCO message encoder, decoder and container factory against a hand-written list of
 * codes, byte offsets and trace texts. The fixture raises the debug level and captures the output,
 * so a case can check the result code together with the trace that explains it. Both directions
 * run over the same list: a code the encoder accepts must be refused by the decoder, and the other
 * way round. The remaining tests probe the size limits, null arguments and what a container holds
 * after success and after failure.
 */
#include "win_audio/bin/qev_audio_srv/hfp/hfp_sco_appl_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"

namespace {

// The low six bytes all differ, so a swapped byte order shows up in the address checks.
constexpr uint64_t kPhone = 0x00AABBCCDDEEull;

class HfpScoCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DebugLevel outlives the single test: it is raised so that the informational traces are put
    // out too, and TearDown gives the saved value back to the tests that follow.
    saved_level_ = DebugLevel;
    DebugLevel = 5;
  }
  void TearDown() override { DebugLevel = saved_level_; }

  static std::vector<uint8_t> Indication(uint32_t code, uint64_t address, uint16_t status,
                                         size_t length = HFP_SCO_INDICATION_SIZE) {
    // The vector is first made large enough for all three fields, which end at byte 14, and cut to
    // the wanted length only after they are stored. Starting shorter would let the stores run past
    // its end.
    std::vector<uint8_t> bytes(std::max<size_t>(length, HFP_SCO_INDICATION_SIZE), 0);
    plat::bytes::StoreLe32(bytes.data(), code);
    plat::bytes::StoreLe64(bytes.data() + 4, address);
    plat::bytes::StoreLe16(bytes.data() + 12, status);
    bytes.resize(length);
    return bytes;
  }

  // The loops that check traces clear this for each case, so text left by an earlier code cannot
  // satisfy a later check.
  plat::debug_output::Capture capture_;
  uint32_t saved_level_ = 0;
};

struct CodeCase {
  uint32_t code;
  const char* name;
  bool to_driver;
};

// The codes are written as numbers instead of the interface's constants, so a renumbered constant
// makes these tests fail. The list jumps from 111 to 113; 112 is tested as unknown.
constexpr CodeCase kAllCodes[] = {
    {96, "HFP_SCO_REMOTE_CONNECT_IND", false},
    {97, "HFP_SCO_ACCEPT_CONNECT_REQ", true},
    {98, "HFP_SCO_ACCEPT_CONNECT_CNF", false},
    {99, "HFP_SCO_REFUSE_CONNECT_REQ", true},
    {100, "HFP_SCO_REFUSE_CONNECT_CNF", false},
    {101, "HFP_SCO_CONNECT_REQ", true},
    {102, "HFP_SCO_CONNECT_CNF", false},
    {103, "HFP_SCO_REMOTE_DISCONNECT_IND", false},
    {104, "HFP_SCO_CLOSE_CHANNEL_REQ", true},
    {105, "HFP_SCO_CLOSE_CHANNEL_CNF", false},
    {106, "HFP_SCO_FLUSH_REQ", true},
    {107, "HFP_SCO_FLUSH_CNF", false},
    {108, "HFP_SCO_AUDIO_ESTABLISHED_IND", false},
    {109, "HFP_SCO_AUDIO_RELEASED_IND", false},
    {110, "HFP_SCO_AUDIO_FAILED_IND", false},
    {111, "HFP_SCO_EXIT_IND", false},
    {113, "HFP_SCO_QUERY_AUDIO_CNF", false},
    {114, "HFP_SCO_CODEC_IND", true},
    {115, "HFP_SCO_CODEC_CNF", false},
    {116, "HFP_SLC_CONNECT_IND", true},
    {117, "HFP_SLC_CONNECT_REQ", false},
    {118, "HFP_SLC_CONNECT_RSP", false},
    {119, "HFP_SLC_DISCONNECT_IND", true},
    {120, "HFP_SLC_DISCONNECT_REQ", false},
    {121, "HFP_SLC_DISCONNECT_RSP", false},
};
// Codes the channel does not have at all.
constexpr uint32_t kUnknownCodes[] = {0, 95, 112, 122, 0x161};

TEST_F(HfpScoCodecTest, EncodesExactlyTheRequestsOfTheService) {
  for (const CodeCase& c : kAllCodes) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    // Codec and status are set for every code, to show that the codec goes out with
    // HFP_SCO_CODEC_IND only and the status with none.
    HfpScoData request{c.code, kPhone, HFP_SCO_CODEC_MSBC, 0x55};
    uint8_t buffer[64];
    // A nonzero fill: on a cleared buffer the zero checks below would pass even for bytes the
    // encoder had not written.
    std::fill(std::begin(buffer), std::end(buffer), 0xCC);
    uint32_t length = sizeof(buffer);
    const uint32_t result = HfpScoApplEncodeData(&request, buffer, &length);
    if (!c.to_driver) {
      EXPECT_EQ(9u, result);
      EXPECT_TRUE(capture_.Contains("HfpScoApplEncodeData Unsupported encode indicator: 0x" +
                                    (std::ostringstream() << std::hex << c.code).str()));
      continue;
    }
    ASSERT_EQ(0u, result);
    EXPECT_TRUE(capture_.Contains(std::string("HfpScoApplEncodeData Encoding [") + c.name + "]"));
    const bool codec = c.code == HFP_SCO_CODEC_IND;
    EXPECT_EQ(codec ? 17u : 16u, length);
    EXPECT_EQ(c.code, plat::bytes::LoadLe32(buffer));
    EXPECT_EQ(kPhone, plat::bytes::LoadLe64(buffer + 4));
    // Bytes 12 to 15 hold the payload length: 1 for the codec byte, 0 for a request without
    // payload.
    EXPECT_EQ(codec ? 1u : 0u, plat::bytes::LoadLe32(buffer + 12));
    // For the 16-byte requests this byte lies past the message but inside the buffer, and must be
    // cleared as well.
    EXPECT_EQ(codec ? HFP_SCO_CODEC_MSBC : 0, buffer[16]);
    // The rest of the buffer is zero (the status is never sent).
    for (size_t i = 17; i < sizeof(buffer); ++i) ASSERT_EQ(0, buffer[i]) << i;
  }
  // 95 and 122 lie just outside the range and 112 in its gap. 0x161 has the low byte 0x61, which
  // is 97, a valid request, so a lookup that cut the code to eight bits would wrongly accept it.
  for (uint32_t code : kUnknownCodes) {
    HfpScoData request{code, kPhone, 0, 0};
    uint8_t buffer[64];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(9u, HfpScoApplEncodeData(&request, buffer, &length)) << code;
  }
}

TEST_F(HfpScoCodecTest, EncoderRefusesShortBuffersAndMissingArguments) {
  struct Case {
    uint32_t code;
    uint32_t size;
    uint32_t result;
    const char* trace;
  } cases[] = {
      {HFP_SLC_CONNECT_IND, 16, 0, "Encoding [HFP_SLC_CONNECT_IND]"},
      {HFP_SLC_CONNECT_IND, 15, 9, "HfpScoApplEncodeData Data is too small!"},
      {HFP_SCO_CODEC_IND, 17, 0, "Encoding [HFP_SCO_CODEC_IND]"},
      {HFP_SCO_CODEC_IND, 16, 9, "HfpScoApplEncodeData Data is too small!"},
      {HFP_SCO_CODEC_IND, 0, 9, "HfpScoApplEncodeData Invalid parameter!"},
  };
  // The sizes sit on both sides of each limit: 15 and 16 for a plain request, 16 and 17 for the
  // codec request. Size 0 has a trace of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << "/" << c.size);
    capture_.Clear();
    HfpScoData request{c.code, kPhone, HFP_SCO_CODEC_CVSD, 0};
    uint8_t buffer[64] = {};
    uint32_t length = c.size;
    EXPECT_EQ(c.result, HfpScoApplEncodeData(&request, buffer, &length));
    EXPECT_TRUE(capture_.Contains(c.trace));
    // A refused call must leave the caller's size alone, so it is not mistaken for a message
    // length.
    if (c.result != 0) {
      EXPECT_EQ(c.size, length);
    }
  }
  HfpScoData request{HFP_SLC_CONNECT_IND, kPhone, 0, 0};
  uint8_t buffer[64];
  uint32_t length = sizeof(buffer);
  EXPECT_EQ(9u, HfpScoApplEncodeData(nullptr, buffer, &length));
  EXPECT_EQ(9u, HfpScoApplEncodeData(&request, nullptr, &length));
  EXPECT_EQ(9u, HfpScoApplEncodeData(&request, buffer, nullptr));
}

TEST_F(HfpScoCodecTest, DecodesExactlyTheIndicationsOfTheDriver) {
  for (const CodeCase& c : kAllCodes) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    const std::vector<uint8_t> bytes = Indication(c.code, kPhone, 0x1F, 64);
    // Starts with nonzero fields, so the codec check below proves that the decoder resets the
    // structure; an indication carries no codec to overwrite it.
    HfpScoData data{1, 2, 3, 4};
    const uint32_t result = HfpScoApplDecodeData(bytes.data(), 64, &data);
    if (c.to_driver) {
      EXPECT_EQ(9u, result);
      EXPECT_TRUE(capture_.Contains("HfpScoApplDecodeData Unsupported decode indicator: 0x"));
      continue;
    }
    ASSERT_EQ(0u, result);
    EXPECT_TRUE(capture_.Contains(std::string("HfpScoApplDecodeData Decoding [") + c.name +
                                  "] Status: 0x1f"));
    EXPECT_EQ(c.code, data.code);
    EXPECT_EQ(kPhone, data.address);
    EXPECT_EQ(0x1F, data.status);
    EXPECT_EQ(0u, data.codec);  // zeroed first
  }
  for (uint32_t code : kUnknownCodes) {
    const std::vector<uint8_t> bytes = Indication(code, kPhone, 0);
    HfpScoData data;
    EXPECT_EQ(9u, HfpScoApplDecodeData(bytes.data(), 14, &data)) << code;
  }
}

TEST_F(HfpScoCodecTest, DecoderNeedsFourteenBytes) {
  // The vector holds a complete message for both calls below. Only the length passed differs, 13
  // or 14, so it is that argument which decides.
  const std::vector<uint8_t> bytes = Indication(HFP_SLC_CONNECT_REQ, kPhone, 0);
  HfpScoData data;
  EXPECT_EQ(9u, HfpScoApplDecodeData(bytes.data(), 13, &data));
  EXPECT_TRUE(capture_.Contains("HfpScoApplDecodeData Invalid parameter!"));
  EXPECT_EQ(0u, HfpScoApplDecodeData(bytes.data(), 14, &data));
  EXPECT_EQ(9u, HfpScoApplDecodeData(nullptr, 14, &data));
  EXPECT_EQ(9u, HfpScoApplDecodeData(bytes.data(), 14, nullptr));
}

// The least a concrete channel needs; the test uses it only for its identity.
class NullChannel : public QevScoManagerChannel {
 public:
  uint32_t Status() const override { return 0; }
};

TEST_F(HfpScoCodecTest, MessageObjectCarriesTheIndicationAndItsChannel) {
  auto channel = std::make_shared<NullChannel>();
  // The two status bytes differ, so reading them in the wrong order would give 0x0201.
  const std::vector<uint8_t> bytes = Indication(HFP_SLC_CONNECT_REQ, kPhone, 0x0102);
  std::unique_ptr<HfpScoApplExtractContainer> container;
  ASSERT_EQ(0u, HfpScoApplEncodeMessage(bytes.data(), 14, &container, channel));
  ASSERT_NE(nullptr, container);
  EXPECT_EQ(117, container->Indicator());
  EXPECT_EQ(kHfpExtractDriverMessage, container->Kind());
  EXPECT_EQ(14u, container->SubKind());
  EXPECT_EQ(0u, container->DataStatus());
  EXPECT_EQ(kPhone, container->Data().address);
  EXPECT_EQ(0x0102, container->Data().status);
  // The container holds a weak reference, so this works only because the local channel is still
  // alive.
  EXPECT_EQ(channel, container->Manager());

  // Failures leave no object behind.
  struct Case {
    std::vector<uint8_t> bytes;
    // Passed to the call in place of the vector's own size, which lets a complete message be
    // presented as 13 or 0 bytes long.
    uint32_t length;
    const char* trace;
  } failures[] = {
      {Indication(HFP_SLC_CONNECT_REQ, kPhone, 0), 13, "HfpScoApplDecodeData failed, Result: 0x9"},
      {Indication(HFP_SLC_CONNECT_IND, kPhone, 0), 14, "HfpScoApplDecodeData failed, Result: 0x9"},
      {Indication(HFP_SLC_CONNECT_REQ, kPhone, 0), 0, "HfpScoApplEncodeMessage Invalid parameter!"},
  };
  // On the first pass the container still holds the object made above, so this also shows that a
  // failing call drops an earlier result.
  for (const Case& c : failures) {
    capture_.Clear();
    EXPECT_EQ(9u, HfpScoApplEncodeMessage(c.bytes.data(), c.length, &container));
    EXPECT_EQ(nullptr, container);
    EXPECT_TRUE(capture_.Contains(c.trace)) << c.trace;
  }
  // Must be refused before the factory resets the container, since that would go through the null
  // pointer.
  EXPECT_EQ(9u, HfpScoApplEncodeMessage(bytes.data(), 14, nullptr));
}

}  // namespace
