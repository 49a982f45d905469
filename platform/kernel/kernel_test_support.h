// For tests of the kernel stand-in and of the drivers on it: a fixture whose
// end checks the pool's leak account.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/kernel/work_item.h"

namespace plat::kernel::testing {

// Every block a test allocates from pool must be freed by the test's end.
// A driver's thread may still hold an object for a moment after the device
// went, and an object its thread let go of last ends on the system's worker:
// the account waits (bounded) for both before it is taken.
class PoolAccountTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      FlushSystemWork();
      if (OutstandingPool().empty() || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(OutstandingPool().empty()) << "pool left behind:\n" << DescribeOutstandingPool();
  }
};

}  // namespace plat::kernel::testing
