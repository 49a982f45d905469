// For tests of the kernel stand-in and of the drivers on it: a fixture whose
// end checks the pool's leak account.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"

namespace plat::kernel::testing {

// Every block a test allocates from pool must be freed by the test's end.
class PoolAccountTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(OutstandingPool().empty()) << "pool left behind:\n" << DescribeOutstandingPool();
  }
};

}  // namespace plat::kernel::testing
