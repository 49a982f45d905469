#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "platform/os/debug_output.h"

namespace {

TEST(TraceModule, ServiceTracesCarryItsName) {
  const uint32_t saved = DebugLevel;
  DebugLevel = 4;
  plat::debug_output::Capture capture;
  DebugTrace(TRACE_LEVEL_INFO, TRACE_CAT_SDK, "+%s: ", "QevSdkQ");
  DebugLevel = saved;
  EXPECT_STREQ(DebugTraceModuleName(), "qev_audio_srv");
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"qev_audio_srv: +QevSdkQ: "});
}

}  // namespace
