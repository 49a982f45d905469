// Where the system keeps its files.
//
// State root (QEV_ROOT): the settings store, the event log, the installed
// service record, the role file. Default $XDG_STATE_HOME/qev, else
// ~/.local/state/qev.
// Runtime directory (QEV_RUNTIME_DIR): sockets. Default $XDG_RUNTIME_DIR/qev,
// else /tmp/qev-UID; kept private to the user (0700).
//
// Tests point either elsewhere with the environment variable or with the
// setters below (a non-empty override wins over the environment).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/os/unique_fd.h"

namespace plat::paths {

std::string StateRoot();
std::string RuntimeDir();

// Overrides for tests; an empty string removes the override.
void SetStateRootOverride(const std::string& path);
void SetRuntimeDirOverride(const std::string& path);

// Creates `path` and its missing parents, each new directory with `mode`.
// Returns 0 or an errno value (ENOTDIR when a component is not a directory).
int MakeDirs(const std::string& path, mode_t mode);

// Creates `path` 0700 (and its missing parents) and makes sure it is a real
// directory of this user, tightening a looser mode of our own. 0, or an
// errno value with *reason (optional) saying what is there instead:
// ELOOP "a symbolic link", ENOTDIR "not a folder", EPERM "owned by another
// user".
int EnsurePrivateDir(const std::string& path, std::string* reason = nullptr);

// EnsurePrivateDir that hands back the folder's descriptor, through which
// it was checked: files opened relative to it are in that very folder.
int OpenPrivateDir(const std::string& path, UniqueFd* fd, std::string* reason = nullptr);

// Creates the state root (0700 for new directories) and makes sure the
// folder it leads to belongs to this user and no one else may write in it
// (the settings, the event log and the role file are read from there).
// 0, or an errno value with *reason (optional): EPERM "owned by another
// user" or "writable by other users", ENOTDIR "not a folder".
int EnsureStateRoot(std::string* path = nullptr, std::string* reason = nullptr);

// Creates the runtime directory 0700 and makes sure it is a directory of
// this user that no one else can enter (a looser mode of our own directory
// is tightened). Returns 0 or an errno value: EPERM when the path belongs to
// another user or is a symbolic link.
int EnsureRuntimeDir(std::string* path = nullptr);

// While alive, the state root and runtime directory point at a fresh
// directory under the system's temporary directory, removed at the end.
class ScopedTempRoot {
 public:
  ScopedTempRoot();
  ~ScopedTempRoot();
  ScopedTempRoot(const ScopedTempRoot&) = delete;
  ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string saved_state_;
  std::string saved_runtime_;
};

// Removes a directory tree (files, directories; symbolic links are removed,
// never followed). For tests and tools.
void RemoveTree(const std::string& path);

}  // namespace plat::paths
