#include "platform/os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace plat::process {
namespace {

// A child that waits for a byte on `go`, takes `name` as its name, tells
// the parent (a byte on `done`) and then waits to be killed.
class Child {
 public:
  explicit Child(const char* name) {
    int go[2], done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(20);  // never outlives a broken test
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(1);
      ::prctl(PR_SET_NAME, name);
      if (::write(done[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(go[0]);
    ::close(done[1]);
    go_ = go[1];
    done_ = done[0];
  }
  ~Child() {
    if (go_ >= 0) ::close(go_);
    if (done_ >= 0) ::close(done_);
    End();
    Reap();
  }
  // Lets it take its name; true once it has.
  bool Rename() {
    char byte = 1;
    return ::write(go_, &byte, 1) == 1 && ::read(done_, &byte, 1) == 1;
  }
  void End() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Waits (bounded) until it has ended, without reaping it: a zombie.
  bool WaitEnded() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < give_up) {
      info.si_pid = 0;
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void Reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int done_ = -1;
};

TEST(ProcessIdentity, ARunningProcessKeepsItsIdentityWhateverItsName) {
  const Identity self = IdentityOf(::getpid());
  EXPECT_NE(self.start, 0u);
  EXPECT_EQ(IdentityOf(::getpid()), self);
  EXPECT_TRUE(Running(self));

  // Names holding the characters that frame the name in /proc/PID/stat.
  for (const char* name : {"plain", "a) b (c) Z 1", "  ) ) )", ")"}) {
    SCOPED_TRACE(name);
    Child child(name);
    const Identity before = IdentityOf(child.pid());
    ASSERT_NE(before.start, 0u);
    EXPECT_GE(before.start, self.start);
    EXPECT_FALSE(before == self);
    ASSERT_TRUE(child.Rename());
    EXPECT_EQ(IdentityOf(child.pid()), before);
    EXPECT_TRUE(Running(before));
  }
}

// A process that has ended no longer runs, as soon as it ends (before it
// is reaped, while its id is not yet free) and after.
TEST(ProcessIdentity, AnEndedProcessRunsNoMoreReapedOrNot) {
  Child child("ending");
  const Identity who = IdentityOf(child.pid());
  ASSERT_TRUE(Running(who));
  child.End();
  ASSERT_TRUE(child.WaitEnded());
  EXPECT_FALSE(Running(who));
  EXPECT_EQ(IdentityOf(who.pid).start, 0u);
  child.Reap();
  EXPECT_FALSE(Running(who));
  EXPECT_FALSE(Running(Identity{}));
  EXPECT_FALSE(Running(Identity{::getpid(), 0}));
}

}  // namespace
}  // namespace plat::process
