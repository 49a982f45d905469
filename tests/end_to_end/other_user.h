// For end-to-end tests of whom a program trusts: a second user (nobody,
// 65534) with folders of its own in the test's state folder, programs run as
// that user (through setpriv), and set-user-id or set-group-id copies of a
// program. Switching users and making such copies take root: OtherUser says
// why it cannot be had elsewhere, for the test to skip.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "tools/testing/child_process.h"

namespace qev_testing {

// EnvironmentWith(extra), but without this process's own value of any
// variable that `extra` sets.
inline std::vector<std::string> EnvironmentReplacing(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const std::string& e : EnvironmentWith(extra)) {
    const std::string name = e.substr(0, e.find('=') + 1);
    bool first = true;
    for (const std::string& kept : env) {
      if (kept.rfind(name, 0) == 0) first = false;
    }
    if (first) env.push_back(e);
  }
  return env;
}

// One way to start a program beside a server of the other user whose
// runtime directory is HOME/qev (HOME the other user's XDG_RUNTIME_DIR), and
// whether the program should trust that server.
struct TrustCase {
  std::string name;
  bool as_other_user;
  std::string program;
  std::string place;  // how the program finds the runtime directory
  bool trusted;
};

class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr gid_t kGid = 65534;
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";

  // The other user's tree is `base`/other; `base` (the test's own state
  // folder) is made passable (not readable) for the other user.
  explicit OtherUser(const std::string& base) : base_(base), tree_(base + "/other") {
    unavailable_ = WhyUnavailable();
    if (!unavailable_.empty()) return;
    plat::paths::RemoveTree(tree_);
    if (::chmod(base_.c_str(), 0711) != 0 || ::mkdir(tree_.c_str(), 0711) != 0) {
      unavailable_ = tree_ + ": " + std::strerror(errno);
    }
  }
  ~OtherUser() {
    if (unavailable_.empty()) plat::paths::RemoveTree(tree_);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Empty when the other user can be had here; else why not.
  const std::string& Unavailable() const { return unavailable_; }

  // A new folder of the other user's (mode 0700) in its tree.
  std::string Folder(const std::string& name) const {
    const std::string path = tree_ + "/" + name;
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), kUid, kGid) != 0) return "";
    return path;
  }

  // `program` with `args`, run as the other user with `env`.
  std::unique_ptr<ChildProcess> Run(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) const {
    std::vector<std::string> setpriv_args = {"--reuid=" + std::to_string(kUid),
                                             "--regid=" + std::to_string(kGid), "--clear-groups",
                                             "--", program};
    setpriv_args.insert(setpriv_args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(kSetpriv, setpriv_args, env);
  }

  // The ways to start `program` beside the other user's server under
  // `home`: root naming the runtime directory in QEV_RUNTIME_DIR (trusted),
  // root finding it by default through XDG_RUNTIME_DIR (as after su without
  // -), a set-group-id copy started by root and a set-user-id root copy
  // started by the other user, each naming it (none of these three trusted),
  // and the other user (trusted). Empty when the copies cannot be made.
  std::vector<TrustCase> TrustCases(const std::string& program, const std::string& home) const {
    const std::string name = std::filesystem::path(program).filename().string();
    const std::string set_uid = SpecialCopy(program, name + "_set_uid", S_ISUID | 0755, 0);
    const std::string set_gid = SpecialCopy(program, name + "_set_gid", S_ISGID | 0755, kGid);
    if (set_uid.empty() || set_gid.empty()) return {};
    const std::string named = "QEV_RUNTIME_DIR=" + home + "/qev";
    return {
        {"root naming the directory", false, program, named, true},
        {"root finding it by default", false, program, "XDG_RUNTIME_DIR=" + home, false},
        {"a set-group-id copy started by root", false, set_gid, named, false},
        {"a set-user-id root copy started by the other user", true, set_uid, named, false},
        {"the other user", true, program, named, true},
    };
  }

  // A case's program with `args`, its place and `extra` in its environment.
  std::unique_ptr<ChildProcess> Start(const TrustCase& c, const std::vector<std::string>& args,
                                      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> set = {c.place};
    set.insert(set.end(), extra.begin(), extra.end());
    const std::vector<std::string> env = EnvironmentReplacing(set);
    return c.as_other_user ? Run(c.program, args, env)
                           : std::make_unique<ChildProcess>(c.program, args, env);
  }

  // A copy of `program` owned by root and `group` with `mode` (S_ISUID or
  // S_ISGID with 0755), in a folder anyone may enter; empty when it cannot
  // be made.
  std::string SpecialCopy(const std::string& program, const std::string& name, mode_t mode,
                          gid_t group) const {
    const std::string dir = tree_ + "/bin";
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "";
    const std::string copy = dir + "/" + name;
    std::error_code error;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    // The owner is set first: a change of owner clears the set-id bits.
    if (error || ::chown(copy.c_str(), 0, group) != 0 || ::chmod(copy.c_str(), mode) != 0) {
      return "";
    }
    return copy;
  }

 private:
  std::string WhyUnavailable() const {
    if (::geteuid() != 0) return "needs root, to run programs as another user";
    if (::access(kSetpriv, X_OK) != 0) return std::string(kSetpriv) + " is not installed";
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
      return "this process may gain no privileges: set-user-id programs run as their caller";
    }
    struct statvfs fs {};
    if (::statvfs(base_.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
      return base_ + " lies on a file system mounted nosuid";
    }
    // Every folder above the test's own must let the other user pass.
    for (std::filesystem::path dir = std::filesystem::path(base_).parent_path();
         dir != dir.root_path() && !dir.empty(); dir = dir.parent_path()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        return dir.string() + " does not let other users pass";
      }
    }
    return "";
  }

  std::string base_;
  std::string tree_;
  std::string unavailable_;
};

}  // namespace qev_testing
