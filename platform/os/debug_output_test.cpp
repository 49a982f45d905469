#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

TEST(DebugOutput, CaptureKeepsWholeMessagesFromManyThreads) {
  plat::debug_output::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        plat::debug_output::Write("thread " + std::to_string(t) + " message");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 200u);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(capture.Count("thread " + std::to_string(t) + " message"), 50u);
  }
}

TEST(DebugOutput, NestedCaptureRestoresTheOuterOne) {
  plat::debug_output::Capture outer;
  {
    plat::debug_output::Capture inner;
    plat::debug_output::Write("inner only");
    EXPECT_TRUE(inner.Contains("inner only"));
  }
  plat::debug_output::Write("outer again");
  EXPECT_FALSE(outer.Contains("inner only"));
  EXPECT_TRUE(outer.Contains("outer again"));
}

TEST(DebugOutput, WaitForSeesAMessageFromAnotherThread) {
  plat::debug_output::Capture capture;
  std::thread writer([] { plat::debug_output::Write("late arrival"); });
  EXPECT_TRUE(capture.WaitFor("late arrival"));
  writer.join();
  EXPECT_FALSE(capture.WaitFor("never written", std::chrono::milliseconds(10)));
}

void WriteFormatted(std::string_view prefix, size_t capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  plat::debug_output::WriteFormatted(prefix, capacity, format, args);
  va_end(args);
}

// A line is written whole when prefix, text and terminator fit the capacity,
// and dropped whole otherwise; the capacity never exceeds the longest line.
TEST(DebugOutput, FormattedLinesFitTheirCapacityOrAreDroppedWhole) {
  using plat::debug_output::kMaxFormattedLine;
  const std::string fill(kMaxFormattedLine, 'x');
  struct Case {
    std::string_view prefix;
    size_t capacity;
    size_t text_length;
    bool written;
  };
  const Case cases[] = {
      {"mod: ", 10, 4, true},   // 5 + 4 + terminator = 10
      {"mod: ", 10, 5, false},  // one byte too many
      {"mod: ", 5, 0, false},   // the prefix alone leaves no room for the terminator
      {"", 1, 0, true},
      {"p: ", kMaxFormattedLine + 100, kMaxFormattedLine - 4, true},
      {"p: ", kMaxFormattedLine + 100, kMaxFormattedLine - 3, false},
  };
  for (const Case& c : cases) {
    plat::debug_output::Capture capture;
    WriteFormatted(c.prefix, c.capacity, "%.*s", static_cast<int>(c.text_length), fill.c_str());
    const auto messages = capture.Messages();
    if (c.written) {
      ASSERT_EQ(messages.size(), 1u) << c.capacity << " " << c.text_length;
      EXPECT_EQ(messages[0], std::string(c.prefix) + fill.substr(0, c.text_length));
    } else {
      EXPECT_TRUE(messages.empty()) << c.capacity << " " << c.text_length;
    }
  }
}

}  // namespace
