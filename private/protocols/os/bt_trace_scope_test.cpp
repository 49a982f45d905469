/*
 * Checks that a trace scope prints its entry line when it is made and its exit line on either way
 * out of a function, and that both lines obey the flag and level of the texts record. The fixture
 * only registers the provider; each test enables it with the settings it needs. The capture is
 * cleared for each case, so a case sees only its own lines.
 */
#include "private/protocols/os/bt_trace_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/debug_output.h"

namespace {

// A scope keeps a reference to its record, so the record must outlive it, as a namespace constant
// does.
constexpr BT_TRACE_SCOPE_TEXTS kTexts = {BT_DEBUG_FLAG_TIMER, BT_DEBUG_LEVEL_VERBOSE, "[T] in ",
                                         "[T] out "};

class TraceScopeTest : public ::testing::Test {
 protected:
  void SetUp() override { BT_debug_register_provider(); }
  void TearDown() override { BT_debug_disable(); }
  plat::debug_output::Capture capture_;
};

// Returns early from inside the scope, as the stack's handlers do.
int TracedFunction(bool early) {
  BtTraceScope trace(kTexts, "TracedFunction");
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER, "body\n");
  if (early) return 1;
  BT_debug_print(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER, "late\n");
  return 2;
}

TEST_F(TraceScopeTest, EntryBeforeAndExitAfterEveryReturnPath) {
  BT_debug_enable(BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER);
  struct Case {
    bool early;
    std::vector<std::string> lines;
  };
  // (A literal joined to a temporary string trips a false overlap error of GCC 12 at -O3.)
  const std::string number = std::to_string(BT_debug_message_number(BT_DEBUG_FLAG_TIMER));
  const std::string p = "[" + number + "] Varnholt_LIB: ";
  const Case cases[] = {
      {true, {p + "[T] in TracedFunction\n", p + "body\n", p + "[T] out TracedFunction\n"}},
      {false,
       {p + "[T] in TracedFunction\n", p + "body\n", p + "late\n", p + "[T] out TracedFunction\n"}},
  };
  for (const Case& c : cases) {
    capture_.Clear();
    TracedFunction(c.early);
    // Comparing whole lists checks order and number too: three lines for the early return, four
    // for the late one.
    EXPECT_EQ(capture_.Messages(), c.lines) << c.early;
  }
}

TEST_F(TraceScopeTest, PrintsWithTheRecordsFlagAndLevel) {
  // Only the records' flag at a level not below theirs lets the lines through.
  struct Case {
    uint8_t enabled_level;
    uint32_t enabled_flags;
    size_t lines;
  };
  const Case cases[] = {
      {BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_TIMER, 2},
      {BT_DEBUG_LEVEL_INFO, BT_DEBUG_FLAG_TIMER, 0},
      {BT_DEBUG_LEVEL_VERBOSE, BT_DEBUG_FLAG_OBEX | BT_DEBUG_FLAG_MAP, 0},
  };
  for (const Case& c : cases) {
    BT_debug_enable(c.enabled_level, c.enabled_flags);
    capture_.Clear();
    { BtTraceScope trace(kTexts, "Scope"); }
    // The inner braces have already ended the scope, so the exit line is counted too: 2 lines or
    // none.
    EXPECT_EQ(capture_.Messages().size(), c.lines)
        << int{c.enabled_level} << " " << c.enabled_flags;
  }
}

}  // namespace
