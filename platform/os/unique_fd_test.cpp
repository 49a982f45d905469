#include "platform/os/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

using plat::UniqueFd;

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// True while fd names an open descriptor of this process.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, EmptyByDefaultAndClosesWhatItHoldsWhenItGoesAway) {
  UniqueFd empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_FALSE(static_cast<bool>(empty));
  EXPECT_EQ(empty.get(), -1);

  const int fd = OpenNull();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner.valid());
    EXPECT_TRUE(static_cast<bool>(owner));
    EXPECT_EQ(owner.get(), fd);
  }
  EXPECT_FALSE(IsOpen(fd));
}

// Ownership handed on by construction or assignment leaves exactly one owner:
// the moved-from object holds nothing, and going away closes nothing, not
// even a later descriptor that reuses the number.
TEST(UniqueFdTest, MovingHandsOnTheDescriptorAndTheOldOwnerNeverClosesIt) {
  for (bool by_assignment : {false, true}) {
    SCOPED_TRACE(by_assignment ? "move assignment" : "move construction");
    const int fd = OpenNull();
    ASSERT_GE(fd, 0);
    int reused = -1;
    {
      UniqueFd from(fd);
      UniqueFd to;
      if (by_assignment) {
        to = std::move(from);
      } else {
        UniqueFd moved(std::move(from));
        to = std::move(moved);
      }
      EXPECT_FALSE(from.valid());
      EXPECT_EQ(to.get(), fd);
      to.Reset();
      EXPECT_FALSE(IsOpen(fd));
      reused = OpenNull();  // the lowest free number: fd again
      ASSERT_EQ(reused, fd);
    }  // `from` and `to` go away holding nothing
    EXPECT_TRUE(IsOpen(reused));
    ::close(reused);
  }
}

TEST(UniqueFdTest, AssigningOverAnOwnerClosesItsOldDescriptorAndSelfMoveKeepsIt) {
  const int first = OpenNull();
  const int second = OpenNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd a(first);
  UniqueFd b(second);
  a = std::move(b);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(a.get(), second);

  UniqueFd& self = a;
  a = std::move(self);
  EXPECT_EQ(a.get(), second);
  EXPECT_TRUE(IsOpen(second));
}

TEST(UniqueFdTest, ResetClosesTheOldDescriptorAndHoldsTheNewOne) {
  const int first = OpenNull();
  const int second = OpenNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd owner(first);
  owner.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));
  EXPECT_EQ(owner.get(), second);
  owner.Reset();
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(owner.valid());
  owner.Reset();  // nothing held: nothing to close
}

TEST(UniqueFdTest, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
  const int fd = OpenNull();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.Release(), fd);
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(owner.Release(), -1);
  }
  EXPECT_TRUE(IsOpen(fd));
  ::close(fd);
}

// An error path may return, closing its descriptor, and its caller still
// reads the errno of the failed call.
TEST(UniqueFdTest, ClosingLeavesErrnoAsItWas) {
  const int fd = OpenNull();
  ASSERT_GE(fd, 0);
  UniqueFd owner(fd);
  errno = ENOSPC;
  owner.Reset();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(IsOpen(fd));
}

}  // namespace
