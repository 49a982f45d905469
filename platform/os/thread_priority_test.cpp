#include "platform/os/thread_priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace plat {
namespace {

// Runs `body` on a thread of its own, so that the test's thread keeps its
// priority whatever the body does.
template <typename Body>
void OnItsOwnThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// Whether this process may raise a thread (the tests that need it are
// skipped where it may not).
bool MayRaise() {
  bool allowed = false;
  OnItsOwnThread([&] { allowed = SetCurrentThreadPriority(ThreadPriority::AboveNormal); });
  return allowed;
}

TEST(ThreadPriorityTest, EachPrioritySetsTheCallingThreadAloneBelowTheProcesssNiceValue) {
  if (!MayRaise()) GTEST_SKIP() << "this process may not raise a thread's priority";
  const int process = CurrentThreadNiceValue();
  struct Row {
    ThreadPriority priority;
    int below;
  };
  for (const Row& row : {Row{ThreadPriority::TimeCritical, 15}, Row{ThreadPriority::Highest, 10},
                         Row{ThreadPriority::AboveNormal, 5}, Row{ThreadPriority::Normal, 0}}) {
    int seen = 0;
    OnItsOwnThread([&] {
      ASSERT_TRUE(SetCurrentThreadPriority(row.priority));
      seen = CurrentThreadNiceValue();
    });
    EXPECT_EQ(seen, std::max(process - row.below, -20)) << row.below;
    EXPECT_EQ(NiceOffsetOf(row.priority), row.below);
  }
  EXPECT_EQ(CurrentThreadNiceValue(), process);  // the other threads' only
}

TEST(ThreadPriorityTest, AScopedPriorityGivesTheEarlierOneBack) {
  if (!MayRaise()) GTEST_SKIP() << "this process may not raise a thread's priority";
  OnItsOwnThread([] {
    ASSERT_TRUE(SetCurrentThreadPriority(ThreadPriority::AboveNormal));
    const int earlier = CurrentThreadNiceValue();
    {
      const ScopedThreadPriority raised(ThreadPriority::TimeCritical);
      EXPECT_LT(CurrentThreadNiceValue(), earlier);
    }
    EXPECT_EQ(CurrentThreadNiceValue(), earlier);
  });
}

}  // namespace
}  // namespace plat
