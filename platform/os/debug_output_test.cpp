#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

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

}  // namespace
