/*
 * Checks the lookup order of the two directories and the creation, tightening and refusal of
 * folders. Environment variables and overrides belong to the whole process, so the tests put them
 * back through EnvGuard, ScopedTempRoot or an empty override. The folder tests work on a real tree
 * under a temporary root, change it with chmod and symlink, and compare error codes, modes and
 * reasons.
 */
#include "platform/os/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace plat::paths {
namespace {

// Restores one environment variable at scope end. The value is copied because a later setenv may
// invalidate getenv's pointer, and had_ tells an unset variable from an empty one. The name is
// kept as a pointer, so it must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) saved_ = v;
    had_ = v != nullptr;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// Uses lstat, so a link is not followed. A missing path gives 0, which fails a comparison with
// 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PathsTest, DefaultsFollowTheEnvironment) {
  EnvGuard g1("QEV_ROOT"), g2("XDG_STATE_HOME"), g3("HOME"), g4("QEV_RUNTIME_DIR"),
      g5("XDG_RUNTIME_DIR");
  setenv("HOME", "/home/someone", 1);
  // The sources are switched on from weakest to strongest, and each must win over those already
  // set.
  unsetenv("QEV_ROOT");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(StateRoot(), "/home/someone/.local/state/qev");
  setenv("XDG_STATE_HOME", "/xdg/state", 1);
  EXPECT_EQ(StateRoot(), "/xdg/state/qev");
  setenv("QEV_ROOT", "/explicit/root", 1);
  EXPECT_EQ(StateRoot(), "/explicit/root");
  SetStateRootOverride("/override");
  EXPECT_EQ(StateRoot(), "/override");
  SetStateRootOverride("");
  EXPECT_EQ(StateRoot(), "/explicit/root");

  unsetenv("QEV_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(RuntimeDir(), "/tmp/qev-" + std::to_string(getuid()));
  setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(RuntimeDir(), "/run/user/77/qev");
  setenv("QEV_RUNTIME_DIR", "/explicit/run", 1);
  EXPECT_EQ(RuntimeDir(), "/explicit/run");
  SetRuntimeDirOverride("/o/run");
  EXPECT_EQ(RuntimeDir(), "/o/run");
  SetRuntimeDirOverride("");
}

TEST(PathsTest, MakeDirsCreatesATreeWithTheMode) {
  ScopedTempRoot root;
  const std::string deep = root.path() + "/a/b/c";
  ASSERT_EQ(MakeDirs(deep, 0750), 0);
  EXPECT_EQ(ModeOf(root.path() + "/a") & 0700, 0700u);
  // A umask of 022 leaves 0750 and one of 077 leaves 0700; both pass, while a bit outside 0750
  // fails.
  EXPECT_EQ(ModeOf(deep) & ~0750u & 0777u, 0u);  // umask may only take bits away
  EXPECT_EQ(MakeDirs(deep, 0700), 0);            // existing is fine
  std::ofstream(root.path() + "/file") << "x";
  EXPECT_EQ(MakeDirs(root.path() + "/file", 0700), ENOTDIR);
  // The path itself cannot be found, so MakeDirs recurses to its parent, meets the regular file
  // and passes ENOTDIR up.
  EXPECT_EQ(MakeDirs(root.path() + "/file/below", 0700), ENOTDIR);
}

TEST(PathsTest, RuntimeDirIsPrivateAndNeverASymlink) {
  ScopedTempRoot root;
  std::string dir;
  ASSERT_EQ(EnsureRuntimeDir(&dir), 0);
  EXPECT_EQ(dir, root.path() + "/run");
  EXPECT_EQ(ModeOf(dir), 0700u);
  // A loose mode on our own directory is repaired, not refused.
  chmod(dir.c_str(), 0777);
  ASSERT_EQ(EnsureRuntimeDir(), 0);
  EXPECT_EQ(ModeOf(dir), 0700u);

  rmdir(dir.c_str());
  ASSERT_EQ(MakeDirs(root.path() + "/elsewhere", 0700), 0);
  // The link leads to a folder of the same user, so the EPERM below comes from the link and not
  // from the owner.
  ASSERT_EQ(symlink((root.path() + "/elsewhere").c_str(), dir.c_str()), 0);
  EXPECT_EQ(EnsureRuntimeDir(), EPERM);

  std::string state;
  ASSERT_EQ(EnsureStateRoot(&state), 0);
  EXPECT_EQ(state, root.path() + "/state");
}

// The state root holds the settings, the event log and the role file: one
// that another user owns, or that others may write in, is refused with the
// reason (followed through a link, which a home on another disk may be).
TEST(PathsTest, StateRootOfAnotherUserOrWritableByOthersIsRefused) {
  ScopedTempRoot root;
  std::string state;
  std::string why;
  ASSERT_EQ(EnsureStateRoot(&state, &why), 0);
  // Group write, other write, and both together.
  for (const mode_t mode : {0770, 0702, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(state.c_str(), mode), 0);
    EXPECT_EQ(EnsureStateRoot(nullptr, &why), EPERM);
    EXPECT_EQ(why, "writable by other users");
  }
  for (const mode_t mode : {0700, 0750, 0755}) {
    ASSERT_EQ(chmod(state.c_str(), mode), 0);
    EXPECT_EQ(EnsureStateRoot(), 0) << mode;
  }
  ASSERT_EQ(MakeDirs(root.path() + "/real", 0700), 0);
  ASSERT_EQ(symlink((root.path() + "/real").c_str(), (root.path() + "/linked").c_str()), 0);
  SetStateRootOverride(root.path() + "/linked");
  EXPECT_EQ(EnsureStateRoot(), 0);
  // Root owns "/", so the owner check could not fail when the tests run as root.
  if (geteuid() != 0) {
    SetStateRootOverride("/");  // root's
    EXPECT_EQ(EnsureStateRoot(nullptr, &why), EPERM);
    EXPECT_EQ(why, "owned by another user");
  }
  SetStateRootOverride(root.path() + "/state");
}

TEST(PathsTest, TempRootIsRemovedAndOverridesRestored) {
  std::string path;
  SetStateRootOverride("/before");
  {
    ScopedTempRoot root;
    path = root.path();
    ASSERT_EQ(EnsureStateRoot(), 0);
    // A file inside makes the tree non-empty, so the clean-up has to remove contents too.
    std::ofstream(StateRoot() + "/f") << "x";
  }
  EXPECT_EQ(StateRoot(), "/before");
  SetStateRootOverride("");
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace plat::paths
