/*
 * Checks the name tables behind NameOf: one test probes the edges of each table, the other ties
 * single enumerators to their texts. The first wraps every lookup in a lambda that takes a
 * uint64_t, so one loop serves all the tables.
 */
#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each table: its size, its last text, and the lookup of the first value
// past the end, of a large value and of the value 0.
TEST(A2dpNames, TablesNameEveryValueAndFallBackToTheirFirstEntry) {
  struct Case {
    const char* table;
    size_t size;
    const char* (*name)(uint64_t);
    const char* last;
    const char* fallback;
  };
  const Case cases[] = {
      {"A2dpState", 9, [](uint64_t v) { return NameOf(A2dpStateNames, v); }, "STARTED", "INVALID"},
      {"AvdtpState", 7, [](uint64_t v) { return NameOf(AvdtpStateNames, v); }, "ABORTING",
       "INVALID"},
      {"A2dpCodecType", 4, [](uint64_t v) { return NameOf(A2dpCodecTypeNames, v); }, "APTXLL",
       "INVALID"},
      {"AvdtpSignal", 14, [](uint64_t v) { return NameOf(AvdtpSignalNames, v); }, "DELAY_REPORT",
       "INVALID"},
      {"AvdtpServiceCategory", 9, [](uint64_t v) { return NameOf(AvdtpServiceCategoryNames, v); },
       "DELAY_REPORTING", "INVALID"},
      {"A2dpCodecSelection", 6, [](uint64_t v) { return NameOf(A2dpCodecSelectionNames, v); },
       "UNKNOWN", "DEFAULT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // For the table of size 9, value 8 must give STARTED and value 9 the fallback, so an appended
    // entry fails here until size and last are updated.
    EXPECT_STREQ(c.name(c.size - 1), c.last);
    EXPECT_STREQ(c.name(c.size), c.fallback);
    EXPECT_STREQ(c.name(0xFFFFFFFFull), c.fallback);
    // Adding one to this value wraps to 0, so a bounds check written as v + 1 <= size would let it
    // through.
    EXPECT_STREQ(c.name(~0ull), c.fallback);
    EXPECT_STREQ(c.name(0), c.fallback);
  }
}

TEST(A2dpNames, TextsAreTheFixedOnes) {
  EXPECT_EQ(std::string(NameOf(A2dpStateNames, A2DP_STATE_DISCONNECTING)), "DISCONNECTING");
  EXPECT_EQ(std::string(NameOf(AvdtpStateNames, AVDTP_STATE_STREAMING)), "STREAMING");
  EXPECT_EQ(std::string(NameOf(A2dpCodecTypeNames, AVDTP_SEP_CODEC_TYPE_SBC)), "SBC");
  EXPECT_EQ(std::string(NameOf(AvdtpSignalNames, AVDTP_COMMAND_TYPE_GET_ALL_CAPABILITIES)),
            "GET_ALL_CAPABILITIES");
  EXPECT_EQ(std::string(NameOf(AvdtpServiceCategoryNames, AVDTP_SERVICE_CATEGORY_MEDIA_CODEC)),
            "MEDIA_CODEC");
  // The codec choice counts differently from the codec type: SBC is 3 here.
  EXPECT_EQ(std::string(NameOf(A2dpCodecSelectionNames, A2DP_CODEC_SBC)), "SBC");
  // NONE has an entry of its own; an out-of-range choice reads DEFAULT instead.
  EXPECT_EQ(std::string(NameOf(A2dpCodecSelectionNames, A2DP_CODEC_NONE)), "NONE");
}

}  // namespace
