// Whom a client trusts to serve it: the process at the other end of a socket
// it connected under the runtime directory (the SDK pipes in pipe/, the
// device server in dev/). A server answers what the client asks, so a server
// of another user could steer the client; the server's credentials (taken
// when the connection was made) decide:
//   - a server of root, or of the client's own (effective) user, is served;
//   - a client whose real and effective users are both root, and that was
//     not started set-user-id or set-group-id, also serves the user who owns
//     the runtime directory it named itself in QEV_RUNTIME_DIR, when that
//     directory and the server's folder in it are private to that user (so
//     that user alone, or root, placed the sockets there): such a service
//     serves root's applications too;
//   - nothing else widens this. A set-user-id or set-group-id client never
//     takes the runtime directory from its environment as a reason to serve
//     another user: the environment is its caller's, who may not be root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/os/pipe.h"

namespace plat::server_trust {

// What the trust depends on in the client's own process.
struct ClientIdentity {
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  gid_t real_gid = 0;
  gid_t effective_gid = 0;
  // Started with more rights than its caller (set-user-id, set-group-id or
  // file capabilities): the system's secure-execution mode, in which
  // secure_getenv reads no variable.
  bool secure_execution = false;
};

// This process's identity.
ClientIdentity ThisProcess();

// True when `client` may serve the owner of a runtime directory it named:
// really root (real and effective user, real and effective group alike),
// and not in secure execution.
bool MayServeNamedOwner(const ClientIdentity& client);

// The rule above: true for a server of root or of the client's effective
// user, and for the owner of the runtime directory the client named
// (`named_owner`, when there is one) if the client may serve that owner.
bool IsTrusted(uid_t server, const ClientIdentity& client, std::optional<uid_t> named_owner);

// The owner of `runtime_dir` and of its `folder` ("pipe", "dev") when both
// are real directories (not links) of one user that neither group nor
// others may write; none otherwise.
std::optional<uid_t> PrivateOwnerOf(const std::string& runtime_dir, const std::string& folder);

// The private owner (PrivateOwnerOf) of the runtime directory in use when
// this process named it itself, in QEV_RUNTIME_DIR read with secure_getenv;
// none when the variable is unset, not read (secure execution) or names
// another directory than the one in use.
std::optional<uid_t> NamedRuntimeDirOwner(const std::string& folder);

// Everything together, for this process and a server whose socket lies in
// `folder` of the runtime directory in use.
bool TrustsServer(const pipe::PeerCredentials& server, const std::string& folder);

}  // namespace plat::server_trust
