// Whom a client trusts to serve it: the rule as a table of identities, the
// private owner of a runtime directory's folder, and the credentials a
// server's socket really carries.
#include "platform/os/server_trust.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "platform/os/unique_fd.h"

namespace plat::server_trust {
namespace {

constexpr uid_t kUser = 1000, kOther = 1001, kNobody = 65534;
constexpr gid_t kGroup = 1000;

ClientIdentity Identity(uid_t real, uid_t effective, gid_t real_gid, gid_t effective_gid,
                        bool secure) {
  ClientIdentity identity;
  identity.real_uid = real;
  identity.effective_uid = effective;
  identity.real_gid = real_gid;
  identity.effective_gid = effective_gid;
  identity.secure_execution = secure;
  return identity;
}

// The clients the rule tells apart.
const ClientIdentity kRoot = Identity(0, 0, 0, 0, false);
const ClientIdentity kUserClient = Identity(kUser, kUser, kGroup, kGroup, false);
// A set-user-id root program that the user nobody started.
const ClientIdentity kSetUidRootOfNobody = Identity(kNobody, 0, kNobody, kNobody, true);
// A set-group-id program that root started.
const ClientIdentity kSetGidOfRoot = Identity(0, 0, 0, kNobody, true);
// Root's own program, started with file capabilities or in a secure
// execution for another reason.
const ClientIdentity kSecureRoot = Identity(0, 0, 0, 0, true);
// A set-user-id program of the user started by another user.
const ClientIdentity kSetUidUserOfOther = Identity(kOther, kUser, kGroup, kGroup, true);
// Root that changed its effective user (but not its real one) by itself.
const ClientIdentity kRootActingAsUser = Identity(0, kUser, 0, 0, false);

// The services a client serves: root's and its own (effective) user's; and
// for a client that really is root, also the one of the user who alone may
// place the sockets of the runtime directory it named (that service serves
// root's applications). Nothing else widens this.
TEST(ServerTrust, ServesRootItsOwnUserAndForRealRootTheOwnerOfTheNamedDirectory) {
  struct Case {
    const char* client_name;
    ClientIdentity client;
    uid_t server;
    std::optional<uid_t> named_owner;
    bool trusted;
  } cases[] = {
      {"user", kUserClient, 0, std::nullopt, true},
      {"user", kUserClient, kUser, std::nullopt, true},
      {"user", kUserClient, kOther, std::nullopt, false},
      {"user", kUserClient, kNobody, std::nullopt, false},
      // A user's client does not widen its trust to a directory's owner.
      {"user", kUserClient, kOther, kOther, false},
      // Root's client: the owner of the directory it named, and no other user.
      {"root", kRoot, kUser, kUser, true},
      {"root", kRoot, kOther, kUser, false},
      {"root", kRoot, kUser, std::nullopt, false},
      {"root", kRoot, 0, std::nullopt, true},
      // Set-user-id and set-group-id clients: root and their own user only,
      // whatever directory their caller named.
      {"set-user-id root of nobody", kSetUidRootOfNobody, kNobody, kNobody, false},
      {"set-user-id root of nobody", kSetUidRootOfNobody, 0, std::nullopt, true},
      {"set-group-id of root", kSetGidOfRoot, kNobody, kNobody, false},
      {"set-group-id of root", kSetGidOfRoot, 0, std::nullopt, true},
      {"secure root", kSecureRoot, kUser, kUser, false},
      {"set-user-id user of another", kSetUidUserOfOther, kUser, std::nullopt, true},
      {"set-user-id user of another", kSetUidUserOfOther, kOther, kOther, false},
      {"root acting as a user", kRootActingAsUser, kUser, std::nullopt, true},
      {"root acting as a user", kRootActingAsUser, kOther, kOther, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTrusted(c.server, c.client, c.named_owner), c.trusted)
        << c.client_name << ", server " << c.server;
  }
  EXPECT_TRUE(MayServeNamedOwner(kRoot));
  for (const ClientIdentity& other : {kUserClient, kSetUidRootOfNobody, kSetGidOfRoot, kSecureRoot,
                                      kSetUidUserOfOther, kRootActingAsUser}) {
    EXPECT_FALSE(MayServeNamedOwner(other)) << other.real_uid << "/" << other.effective_uid;
  }
}

// This process as the rule sees it: the test runs as it was started, with no
// set-id bit.
TEST(ServerTrust, ThisProcessIsItsOwnIdentity) {
  const ClientIdentity self = ThisProcess();
  EXPECT_EQ(self.real_uid, ::getuid());
  EXPECT_EQ(self.effective_uid, ::geteuid());
  EXPECT_EQ(self.real_gid, ::getgid());
  EXPECT_EQ(self.effective_gid, ::getegid());
  EXPECT_FALSE(self.secure_execution);
  pipe::PeerCredentials own;
  own.uid = ::geteuid();
  EXPECT_TRUE(TrustsServer(own, "pipe"));
}

// The owner counts only when no one else may place sockets there: a runtime
// directory and folder of one owner, written by no one else, neither of
// them a link.
TEST(ServerTrust, TheOwnerIsTheOwnerOfPrivateDirectoriesOnly) {
  paths::ScopedTempRoot root;
  const std::string run = root.path() + "/named";
  ASSERT_EQ(0, ::mkdir(run.c_str(), 0700));
  EXPECT_EQ(PrivateOwnerOf(run, "pipe"), std::nullopt);  // no folder
  ASSERT_EQ(0, ::mkdir((run + "/pipe").c_str(), 0700));
  EXPECT_EQ(PrivateOwnerOf(run, "pipe"), geteuid());
  EXPECT_EQ(PrivateOwnerOf(run, "dev"), std::nullopt);  // another folder
  ASSERT_EQ(0, ::chmod((run + "/pipe").c_str(), 0770));
  EXPECT_EQ(PrivateOwnerOf(run, "pipe"), std::nullopt);
  ASSERT_EQ(0, ::chmod((run + "/pipe").c_str(), 0700));
  ASSERT_EQ(0, ::chmod(run.c_str(), 0703));
  EXPECT_EQ(PrivateOwnerOf(run, "pipe"), std::nullopt);
  ASSERT_EQ(0, ::chmod(run.c_str(), 0700));
  const std::string link = root.path() + "/link";
  ASSERT_EQ(0, ::symlink(run.c_str(), link.c_str()));
  EXPECT_EQ(PrivateOwnerOf(link, "pipe"), std::nullopt);
  if (geteuid() == 0) {
    // A folder of another user in root's directory.
    ASSERT_EQ(0, ::chown((run + "/pipe").c_str(), kNobody, kNobody));
    EXPECT_EQ(PrivateOwnerOf(run, "pipe"), std::nullopt);
    ASSERT_EQ(0, ::chown(run.c_str(), kNobody, kNobody));
    EXPECT_EQ(PrivateOwnerOf(run, "pipe"), kNobody);
  }
}

// Root's client and the server of another user in that user's runtime
// directory: the socket's peer credentials name the user, who owns the
// folders, so root's client serves it; a client of a third user, or a
// set-user-id one, would not.
TEST(ServerTrust, RootsClientServesTheServerOfTheUserWhoseDirectoryItNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be a server of another user";
  paths::ScopedTempRoot root;
  const std::string run = root.path() + "/user-run";
  const std::string socket_path = run + "/pipe/QevSdkServerIn";
  ASSERT_EQ(0, ::mkdir(run.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((run + "/pipe").c_str(), 0700));
  ASSERT_EQ(0, ::chown(run.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, ::chown((run + "/pipe").c_str(), kNobody, kNobody));
  sockaddr_un addr;
  ASSERT_TRUE(pipe::FillAddress(socket_path, &addr));
  UniqueFd server(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server);
  ASSERT_EQ(0, ::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // The listening socket carries the credentials it listened with: this
  // thread's alone (the raw call leaves the other threads as they are).
  ASSERT_EQ(0, ::syscall(SYS_setresuid, -1, kNobody, -1));
  const int listened = ::listen(server.get(), 1);
  ASSERT_EQ(0, ::syscall(SYS_setresuid, -1, 0, -1));
  ASSERT_EQ(0, listened);

  UniqueFd client(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  ASSERT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  pipe::PeerCredentials peer;
  ASSERT_TRUE(pipe::PeerCredentialsOf(client.get(), &peer));
  EXPECT_EQ(peer.uid, kNobody);
  const std::optional<uid_t> owner = PrivateOwnerOf(run, "pipe");
  EXPECT_EQ(owner, kNobody);
  EXPECT_TRUE(IsTrusted(peer.uid, kRoot, owner));
  EXPECT_FALSE(IsTrusted(peer.uid, kRoot, std::nullopt));
  EXPECT_FALSE(IsTrusted(peer.uid, kUserClient, owner));
  EXPECT_FALSE(IsTrusted(peer.uid, kSetGidOfRoot, owner));
  // This process named no such directory (its runtime directory is the
  // test's own): it does not serve that user.
  EXPECT_FALSE(TrustsServer(peer, "pipe"));
}

}  // namespace
}  // namespace plat::server_trust
