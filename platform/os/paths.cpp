/*
 * Works out where the state root and runtime directory are, and creates and checks those folders.
 * A lookup tries the override, then the dedicated environment variable, then the XDG variable,
 * then a built-in default. The two overrides are shared by the whole process under one mutex;
 * ScopedTempRoot saves, replaces and restores both. The functions that prepare a folder create
 * what is missing first and then check the type, owner and mode of what is really there.
 */
#include "platform/os/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace plat::paths {
namespace {

// Guards both override strings below; hold it for as long as a reference to either is in use.
// Function-local statics are built on first use, so static initialisers elsewhere may call in at
// any time.
std::mutex& OverrideMutex() {
  static std::mutex m;
  return m;
}
std::string& StateOverride() {
  static std::string s;
  return s;
}
std::string& RuntimeOverride() {
  static std::string s;
  return s;
}

// Unset and empty look the same to callers, so XDG_STATE_HOME="" falls through to the next choice.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    // pw_dir points into the local buf; the std::string return value copies it before buf goes
    // away.
    return result->pw_dir;
  }
  return "/tmp";
}

}  // namespace

std::string StateRoot() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (!StateOverride().empty()) return StateOverride();
  }
  std::string root = Env("QEV_ROOT");
  if (!root.empty()) return root;
  std::string xdg = Env("XDG_STATE_HOME");
  if (!xdg.empty()) return xdg + "/qev";
  return HomeDir() + "/.local/state/qev";
}

std::string RuntimeDir() {
  {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    if (!RuntimeOverride().empty()) return RuntimeOverride();
  }
  std::string dir = Env("QEV_RUNTIME_DIR");
  if (!dir.empty()) return dir;
  std::string xdg = Env("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return xdg + "/qev";
  return "/tmp/qev-" + std::to_string(static_cast<unsigned long>(getuid()));
}

void SetStateRootOverride(const std::string& path) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  StateOverride() = path;
}

void SetRuntimeDirOverride(const std::string& path) {
  std::lock_guard<std::mutex> lock(OverrideMutex());
  RuntimeOverride() = path;
}

// Works from the deepest folder upwards. For "/a/b/c" with only "/a" present, it recurses to
// "/a/b", which finds "/a" and is created, and then makes "c". A directory that already exists
// gives 0 and keeps its mode.
int MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return ENOENT;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // A run of slashes counts as one: for "/a//b" the position moves from 3 to 2, so the parent is
  // "/a".
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    int rc = MakeDirs(path.substr(0, slash), mode);
    if (rc != 0) return rc;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created the path since the stat above; that is success as long as it
    // is a directory.
    if (err == EEXIST && stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return err;
  }
  return 0;
}

int OpenPrivateDir(const std::string& path, UniqueFd* fd, std::string* reason) {
  // Cleared first, so the caller holds a descriptor only when the result is 0.
  fd->Reset();
  auto refuse = [&](int err, const char* why) {
    if (reason != nullptr) *reason = why;
    return err;
  };
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Only the parents go through MakeDirs, which follows links. The last component gets a plain
    // mkdir and is then opened with O_NOFOLLOW, so a link there is refused.
    const int rc = MakeDirs(path.substr(0, slash), 0700);
    if (rc != 0) return refuse(rc, std::strerror(rc));
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return refuse(errno, std::strerror(errno));
  // Checked through the descriptor that is then used: the folder cannot be
  // swapped between the check and the use.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    struct stat st;
    // This look only picks a clearer reason; the call is refused whatever it finds.
    if (lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return refuse(ELOOP, "a symbolic link");
      if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "not a folder");
    }
    return refuse(err, std::strerror(err));
  }
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return refuse(errno, std::strerror(errno));
  if (st.st_uid != geteuid()) return refuse(EPERM, "owned by another user");
  // The owner has been checked by now, so this tightens a folder of our own, for example 0755 to
  // 0700.
  if ((st.st_mode & 0777) != 0700 && fchmod(dir.get(), 0700) != 0) {
    return refuse(errno, std::strerror(errno));
  }
  *fd = std::move(dir);
  return 0;
}

int EnsurePrivateDir(const std::string& path, std::string* reason) {
  UniqueFd dir;
  return OpenPrivateDir(path, &dir, reason);
}

namespace {

int CheckStateRoot(const std::string& root, std::string* reason) {
  auto refuse = [&](int err, const char* why) {
    if (reason != nullptr) *reason = why;
    return err;
  };
  // The root may be reached through a link (a home on another disk); what
  // counts is the folder it leads to.
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return refuse(errno, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "not a folder");
  if (st.st_uid != geteuid()) return refuse(EPERM, "owned by another user");
  // Reading by others is allowed, writing is not: 0755 has neither write bit and passes, 0770 has
  // the group's and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse(EPERM, "writable by other users");
  return 0;
}

}  // namespace

int EnsureStateRoot(std::string* path, std::string* reason) {
  std::string root = StateRoot();
  if (path != nullptr) *path = root;
  const int rc = MakeDirs(root, 0700);
  if (rc != 0) {
    if (reason != nullptr) *reason = std::strerror(rc);
    return rc;
  }
  return CheckStateRoot(root, reason);
}

int EnsureRuntimeDir(std::string* path) {
  std::string dir = RuntimeDir();
  if (path != nullptr) *path = dir;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int rc = MakeDirs(dir.substr(0, slash), 0700);
    if (rc != 0) return rc;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st;
  // lstat sees a link itself and not its target, which is what lets the next line refuse it.
  if (lstat(dir.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return EPERM;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0) return errno;
  return 0;
}

ScopedTempRoot::ScopedTempRoot() {
  std::string base = Env("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string templ = base + "/qev-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  std::lock_guard<std::mutex> lock(OverrideMutex());
  saved_state_ = StateOverride();
  saved_runtime_ = RuntimeOverride();
  StateOverride() = path_ + "/state";
  RuntimeOverride() = path_ + "/run";
}

ScopedTempRoot::~ScopedTempRoot() {
  {
    // The overrides go back before the tree is deleted, so new lookups no longer point into it.
    // Nested roots must end in reverse order for the saved values to be right.
    std::lock_guard<std::mutex> lock(OverrideMutex());
    StateOverride() = saved_state_;
    RuntimeOverride() = saved_runtime_;
  }
  if (!path_.empty()) RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters because a destructor
  // calls this; the error is dropped.
  std::filesystem::remove_all(path, ec);
}

}  // namespace plat::paths
