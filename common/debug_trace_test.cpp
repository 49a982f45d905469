#include "common/debug_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/os/debug_output.h"

namespace {

class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DebugLevel; }
  void TearDown() override { DebugLevel = saved_; }
  uint32_t saved_ = 0;
  plat::debug_output::Capture capture_;
};

TEST_F(DebugTraceTest, LevelFilter) {
  DebugLevel = 4;
  DebugTrace(5, TRACE_CAT_SERVICE, "verbose %d", 1);
  DebugTrace(4, TRACE_CAT_SERVICE, "info %d", 2);
  DebugTrace(2, TRACE_CAT_SERVICE, "error %d", 3);
  EXPECT_FALSE(capture_.Contains("verbose 1"));
  EXPECT_TRUE(capture_.Contains("info 2"));
  EXPECT_TRUE(capture_.Contains("error 3"));
}

TEST_F(DebugTraceTest, LevelZeroIsSilent) {
  DebugLevel = 0;
  DebugTrace(2, TRACE_CAT_SERVICE, "failure");
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(DebugTraceTest, PrefixCarriesTheModuleName) {
  DebugLevel = 5;
  DebugTrace(4, TRACE_CAT_SERVICE, "+RegistryManager::ReadKey: ");
  auto messages = capture_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], std::string(DebugTraceModuleName()) + ": +RegistryManager::ReadKey: ");
}

TEST_F(DebugTraceTest, LengthBoundary) {
  DebugLevel = 5;
  const size_t prefix = std::string(DebugTraceModuleName()).size() + 2;
  // 994 bytes with the prefix, 995 with the terminator: prints whole.
  std::string fits(994 - prefix, 'a');
  DebugTrace(4, 0, "%s", fits.c_str());
  // 995 bytes with the prefix: with the terminator it exceeds the buffer.
  std::string over(995 - prefix, 'b');
  DebugTrace(4, 0, "%s", over.c_str());
  auto messages = capture_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 994u);
  EXPECT_EQ(messages[0].back(), 'a');
}

TEST_F(DebugTraceTest, NullFormatPrintsNothing) {
  DebugLevel = 5;
  DebugTrace(2, 0, nullptr);
  EXPECT_TRUE(capture_.Messages().empty());
}

TEST_F(DebugTraceTest, CategoryMaskFilter) {
  DebugLevel = 5;
  const uint32_t saved_mask = DebugCategoryMask;
  // By default every category prints.
  DebugTrace(4, 0xFFFFFFFFu, "any category");
  DebugCategoryMask = TRACE_CAT_SDK;
  DebugTrace(4, 0, "category zero");
  DebugTrace(4, TRACE_CAT_SDK, "sdk category");
  DebugTrace(4, TRACE_CAT_SERVICE, "service category");
  DebugTrace(4, TRACE_CAT_SDK | TRACE_CAT_SERVICE, "both categories");
  DebugCategoryMask = saved_mask;
  EXPECT_TRUE(capture_.Contains("any category"));
  EXPECT_TRUE(capture_.Contains("category zero"));
  EXPECT_TRUE(capture_.Contains("sdk category"));
  EXPECT_FALSE(capture_.Contains("service category"));
  EXPECT_FALSE(capture_.Contains("both categories"));
}

// A limit lets three lines through in a second, then holds the rest back
// until the second is over, and hands their count to the next line it lets
// through.
TEST(TraceRateLimit, AFewLinesASecondWithTheCountHeldBack) {
  TraceRateLimit limit;
  const struct {
    int64_t at_ms;
    bool allowed;
    uint32_t held_back;  // reported when allowed
  } steps[] = {
      {5000, true, 0}, {5001, true, 0}, {5002, true, 0},  {5003, false, 0}, {5999, false, 0},
      {6000, true, 2}, {6500, true, 0}, {6600, true, 0},  {6700, false, 0}, {9000, true, 1},
      {9000, true, 0}, {9000, true, 0}, {9000, false, 0}, {9000, false, 0}, {10000, true, 2},
  };
  for (const auto& step : steps) {
    uint32_t held_back = 77;
    EXPECT_EQ(limit.AllowAt(step.at_ms, &held_back), step.allowed) << step.at_ms;
    if (step.allowed) {
      EXPECT_EQ(held_back, step.held_back) << step.at_ms;
    }
  }
}

// A limited line is written when the limit lets it through, followed by
// the count of those held back before it; a line the level would not write
// counts for nothing.
TEST_F(DebugTraceTest, LimitedLineCarriesTheCountOfThoseLeftOut) {
  DebugLevel = 2;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  TraceRateLimit limit;
  // A second five seconds ago used up, and 3 lines held back after it.
  for (uint32_t i = 0; i < TraceRateLimit::kLinesPerInterval; ++i) {
    ASSERT_TRUE(limit.AllowAt(now - 5000, nullptr));
  }
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(limit.AllowAt(now - 4900, nullptr));
  for (int i = 0; i < 100; ++i) {
    DebugTraceLimited(limit, TRACE_LEVEL_INFO, TRACE_CAT_SDK, "not written %d\n", i);
  }
  for (int i = 0; i < 100; ++i) {
    DebugTraceLimited(limit, TRACE_LEVEL_ERROR, TRACE_CAT_SDK, "frame %d dropped\n", i);
  }
  const std::vector<std::string> lines = capture_.Messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("frame 0 dropped"), std::string::npos);
  EXPECT_NE(lines[1].find("(3 more like the line above left out)"), std::string::npos);
  EXPECT_NE(lines[2].find("frame 1 dropped"), std::string::npos);
  EXPECT_NE(lines[3].find("frame 2 dropped"), std::string::npos);
  // The 97 held back now wait for the next line let through.
  uint32_t held_back = 0;
  ASSERT_TRUE(limit.AllowAt(now + 60000, &held_back));
  EXPECT_EQ(held_back, 97u);
}

}  // namespace
