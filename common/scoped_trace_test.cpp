#include "common/scoped_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"

namespace {

std::string Line(const std::string& text) {
  return std::string(DebugTraceModuleName()) + ": " + text;
}

uint32_t Traced(ScopedTrace::Form form, uint32_t category, bool set_result) {
  ScopedTrace trace("QevThing::Do", category, form);
  EXPECT_STREQ(trace.name(), "QevThing::Do");
  if (!set_result) return 0;
  return trace.Return(0x1c);
}

TEST(ScopedTrace, EntryResultAndExitLinesOfEachForm) {
  struct Case {
    ScopedTrace::Form form;
    bool set_result;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {ScopedTrace::Form::kReturnValue,
       true,
       {"+QevThing::Do: ", "QevThing::Do Return Value: 0x1c", "-QevThing::Do: "}},
      {ScopedTrace::Form::kReturnValue,
       false,
       {"+QevThing::Do: ", "QevThing::Do Return Value: 0x0", "-QevThing::Do: "}},
      {ScopedTrace::Form::kResult,
       true,
       {"+QevThing::Do: \n", "QevThing::Do, Result: 0x1c\n", "-QevThing::Do: \n"}},
  };
  const uint32_t saved = DebugLevel;
  for (const Case& c : cases) {
    plat::debug_output::Capture capture;
    DebugLevel = 4;
    EXPECT_EQ(Traced(c.form, TRACE_CAT_SDK, c.set_result), c.set_result ? 0x1cu : 0u);
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back(Line(line));
    EXPECT_EQ(capture.Messages(), expected);

    // Info lines: below level 4, or outside the category mask, nothing.
    capture.Clear();
    DebugLevel = 3;
    Traced(c.form, TRACE_CAT_SDK, c.set_result);
    DebugLevel = 5;
    const uint32_t saved_mask = DebugCategoryMask;
    DebugCategoryMask = TRACE_CAT_SERVICE;
    Traced(c.form, TRACE_CAT_SDK, c.set_result);
    DebugCategoryMask = saved_mask;
    EXPECT_TRUE(capture.Messages().empty());
  }
  DebugLevel = saved;
}

}  // namespace
