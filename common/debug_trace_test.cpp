#include "common/debug_trace.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
