/*
 * Decides by user id whether this process accepts a server. TrustsServer snapshots the process's
 * ids, looks up a directory owner only if they permit one, and hands both to IsTrusted, which
 * makes no system call. Nothing is cached between calls.
 */
#include "platform/os/server_trust.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os/paths.h"

namespace plat::server_trust {

ClientIdentity ThisProcess() {
  ClientIdentity self;
  self.real_uid = ::getuid();
  self.effective_uid = ::geteuid();
  self.real_gid = ::getgid();
  self.effective_gid = ::getegid();
  self.secure_execution = ::getauxval(AT_SECURE) != 0;
  return self;
}

bool MayServeNamedOwner(const ClientIdentity& client) {
  return client.real_uid == 0 && client.effective_uid == 0 &&
         client.real_gid == client.effective_gid && !client.secure_execution;
}

bool IsTrusted(uid_t server, const ClientIdentity& client, std::optional<uid_t> named_owner) {
  if (server == 0 || server == client.effective_uid) return true;
  // Checked here too, so an owner passed in directly widens nothing: client 1000 refuses server
  // 1001 even with owner 1001.
  return MayServeNamedOwner(client) && named_owner && *named_owner == server;
}

std::optional<uid_t> PrivateOwnerOf(const std::string& runtime_dir, const std::string& folder) {
  std::optional<uid_t> owner;
  for (const std::string& dir : {runtime_dir, runtime_dir + "/" + folder}) {
    struct stat st {};
    // lstat does not follow a final link, so a link fails S_ISDIR; mode 0770 & 022 leaves 020 and
    // is refused, 0755 passes.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0 ||
        (owner && *owner != st.st_uid)) {
      return std::nullopt;
    }
    owner = st.st_uid;
  }
  return owner;
}

std::optional<uid_t> NamedRuntimeDirOwner(const std::string& folder) {
  const char* named = ::secure_getenv("QEV_RUNTIME_DIR");
  if (named == nullptr) return std::nullopt;
  const std::string runtime = paths::RuntimeDir();
  // Compared as text, so another spelling of the same directory yields no owner.
  if (runtime != named) return std::nullopt;
  return PrivateOwnerOf(runtime, folder);
}

bool TrustsServer(const pipe::PeerCredentials& server, const std::string& folder) {
  const ClientIdentity self = ThisProcess();
  const std::optional<uid_t> named =
      MayServeNamedOwner(self) ? NamedRuntimeDirOwner(folder) : std::nullopt;
  return IsTrusted(server.uid, self, named);
}

}  // namespace plat::server_trust
