/*
 * Exercises the pipe layer with real sockets under a temporary directory, so names, file modes,
 * peers and blocking calls are checked against the system itself. PipeTest supplies the directory,
 * a listener and a connected pair. A connect completes while the client is still in the listener's
 * backlog, which lets many tests connect first and accept afterwards on one thread. Calls that
 * must block run in std::async: the test sees that they are still waiting, ends the wait from
 * outside and checks the status. The peer permission test at the end is a plain table and needs no
 * socket.
 */
#include "platform/os/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/paths.h"

namespace {

using namespace plat;
using namespace plat::pipe;

constexpr char kName[] = "\\\\.\\pipe\\QevTestPipe";

// Each test gets its own runtime directory.
class PipeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with paths built
  // on an empty root.
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  // A failed Create is recorded but does not stop the test, so a caller that depends on the
  // listener should check the pointer.
  std::unique_ptr<PipeListener> Listen(std::string_view name = kName) {
    std::unique_ptr<PipeListener> l;
    EXPECT_EQ(PipeListener::Create(name, {}, &l), ERROR_SUCCESS);
    return l;
  }

  // A connected pair: client end, server end.
  void Pair(PipeListener& l, std::unique_ptr<PipeEnd>* client, std::unique_ptr<PipeEnd>* server) {
    // Connects to kName whatever `l` is, so `l` must listen on that name. The ASSERTs leave only
    // this helper; the calling test goes on after a failure.
    ASSERT_EQ(Connect(kName, client), ERROR_SUCCESS);
    ASSERT_EQ(l.Accept(server, 5000), ERROR_SUCCESS);
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ reads
  // its path.
  paths::ScopedTempRoot temp_;
  const std::string root_ = temp_.path();
};

TEST_F(PipeTest, NamesMapIntoThePipeDirectory) {
  const std::string dir = root_ + "/run/pipe/";
  EXPECT_EQ(SocketPath("\\\\.\\pipe\\QevSdkServerIn"), dir + "QevSdkServerIn");
  EXPECT_EQ(SocketPath("QevSdkServerOut"), dir + "QevSdkServerOut");
  // An empty name, a bare prefix, dot names and anything still holding a separator after the
  // prefix map to no path, so a name cannot lead out of the directory.
  for (std::string_view bad :
       {"", "\\\\.\\pipe\\", "..", ".", "a/b", "\\\\.\\pipe\\a\\b", "../../etc/passwd"}) {
    EXPECT_EQ(SocketPath(bad), "") << bad;
  }
  // A Linux socket address holds 108 bytes of path, so 200 characters cannot fit even before the
  // directory is added.
  EXPECT_EQ(SocketPath(std::string(200, 'x')), "");
  std::unique_ptr<PipeListener> l;
  EXPECT_EQ(PipeListener::Create("a/b", {}, &l), ERROR_INVALID_PARAMETER);
}

// A good name under a runtime directory too deep for a socket's address is
// told apart from a bad name, on both sides.
TEST_F(PipeTest, ARuntimeDirectoryTooDeepForTheSocketSaysSo) {
  // The added directory takes 101 characters with its slash and "/pipe/QevTestPipe" another 17:
  // 118 in all, over the 108 bytes of a Linux socket address before root_ is counted.
  paths::SetRuntimeDirOverride(root_ + "/" + std::string(100, 'd'));
  ASSERT_EQ(SocketPath(kName), "");
  std::unique_ptr<PipeListener> l;
  EXPECT_EQ(PipeListener::CheckCanListen(kName, {}), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(PipeListener::Create(kName, {}, &l), ERROR_FILENAME_EXCED_RANGE);
  std::unique_ptr<PipeEnd> end;
  EXPECT_EQ(Connect(kName, &end), ERROR_FILENAME_EXCED_RANGE);
  // The name is judged apart from the directory's depth: a bad name keeps its own error even here.
  EXPECT_EQ(PipeListener::Create("a/b", {}, &l), ERROR_INVALID_PARAMETER);
  paths::SetRuntimeDirOverride(root_ + "/run");
}

TEST_F(PipeTest, ListenerMakesAPrivateDirectoryAndRemovesItsSocket) {
  // A pre-existing directory with a wide mode is narrowed.
  ASSERT_EQ(paths::MakeDirs(root_ + "/run/pipe", 0700), 0);
  // Set by chmod because the mode given to a directory on creation is cut by the umask, while
  // chmod sets exactly 0777.
  chmod((root_ + "/run/pipe").c_str(), 0777);
  auto l = Listen();
  ASSERT_TRUE(l);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/run/pipe").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(l->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Copied out because the listener that supplies it is destroyed on the next line.
  std::string path = l->Path();
  l.reset();
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(PipeTest, AnAllowedGroupOpensTheDirectoriesToItsMembers) {
  ListenOptions options;
  // The process's own group, since an unprivileged owner may give files only to groups it belongs
  // to.
  options.allowed_group = getegid();
  std::unique_ptr<PipeListener> l;
  ASSERT_EQ(PipeListener::Create(kName, options, &l), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/run").c_str(), &st), 0);
  // 0710 lets the group pass through the runtime directory without listing it; the pipe directory
  // below, at 0750, may be listed as well.
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  ASSERT_EQ(stat((root_ + "/run/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, getegid());
  ASSERT_EQ(lstat(l->Path().c_str(), &st), 0);
  // Connecting to a Unix socket on Linux needs write permission on its file, hence 0660 for the
  // group.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(PipeTest, ASecondServerIsRefusedButAStaleSocketIsReplaced) {
  auto first = Listen();
  std::unique_ptr<PipeListener> second;
  EXPECT_EQ(PipeListener::Create(kName, {}, &second), ERROR_ALREADY_EXISTS);
  // A socket file left by a server that is gone.
  std::string path = first->Path();
  // Destroying the listener removes its socket file, so the stale one has to be made by hand
  // below.
  first.reset();
  {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);  // bound, never listening: stale
  }
  // Closing a bound socket leaves its file behind. The name is taken in both cases; what differs
  // from the refusal above is that nobody listens on it now.
  EXPECT_EQ(PipeListener::Create(kName, {}, &second), ERROR_SUCCESS);
  std::unique_ptr<PipeEnd> c, s;
  Pair(*second, &c, &s);
}

TEST_F(PipeTest, ConnectWithoutServerIsFileNotFound) {
  std::unique_ptr<PipeEnd> end;
  EXPECT_EQ(Connect(kName, &end), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(end);
}

TEST_F(PipeTest, MessagesKeepTheirBoundariesAndOversizeIsMoreData) {
  auto l = Listen();
  std::unique_ptr<PipeEnd> c, s;
  Pair(*l, &c, &s);
  // One byte more than the 2060 the reader offers, the smallest message that overflows it.
  std::vector<uint8_t> big(2061);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  uint32_t n = 0;
  ASSERT_EQ(c->Write("abc", 3, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(c->Write("defgh", 5, &n), ERROR_SUCCESS);
  ASSERT_EQ(c->Write(big.data(), 2061, &n), ERROR_SUCCESS);
  // All four messages are queued before the first read, so the reads below show that they are
  // neither joined nor split.
  ASSERT_EQ(c->WriteNoWait("z", 1, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(c->Write("z", 0, &n), ERROR_INVALID_PARAMETER);

  std::vector<uint8_t> buf(2060);
  ASSERT_EQ(s->Read(buf.data(), 2060, &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "abc");
  ASSERT_EQ(s->Read(buf.data(), 2060, &n), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), "defgh");
  // The status reports the cut, yet the first 2060 of the 2061 bytes are delivered and counted in
  // n.
  EXPECT_EQ(s->Read(buf.data(), 2060, &n), ERROR_MORE_DATA);
  EXPECT_EQ(n, 2060u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
  // The rest of the oversized message is gone; the next one reads whole.
  ASSERT_EQ(s->Read(buf.data(), 2060, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 'z');
}

TEST_F(PipeTest, BothEndsSeeThisProcessAsPeer) {
  auto l = Listen();
  std::unique_ptr<PipeEnd> c, s;
  Pair(*l, &c, &s);
  for (const PipeEnd* e : {c.get(), s.get()}) {
    EXPECT_EQ(e->Peer().pid, getpid());
    EXPECT_EQ(e->Peer().uid, geteuid());
    EXPECT_EQ(e->Peer().gid, getegid());
    // IdentityOf reads the start time afresh; it matches what the end recorded because the process
    // is still the same one.
    EXPECT_EQ(e->Peer().Process(), process::IdentityOf(getpid()));
  }
}

TEST_F(PipeTest, PeerOfAnotherProcessCarriesItsPid) {
  auto l = Listen();
  // Forked once the listener exists, so the child can connect at once and wait in the backlog
  // until the parent accepts.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<PipeEnd> end;
    // _exit skips destructors and exit handlers, so the child does not clean up the fixture and
    // listener it shares with the parent. Code 1 reaches the parent through waitpid.
    if (Connect(kName, &end) != ERROR_SUCCESS) _exit(1);
    char b;
    uint32_t n;
    // Keeps the child running while the parent looks it up: for an ended process IdentityOf gives
    // start 0.
    end->Read(&b, 1, &n);  // until the server closes
    _exit(0);
  }
  std::unique_ptr<PipeEnd> s;
  ASSERT_EQ(l->Accept(&s, 5000), ERROR_SUCCESS);
  EXPECT_EQ(s->Peer().pid, child);
  EXPECT_NE(s->Peer().start, 0u);
  EXPECT_EQ(s->Peer().Process(), process::IdentityOf(child));
  // Must come before waitpid: the child's read ends only when this end closes, so waiting first
  // would hang both processes.
  s.reset();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PipeTest, AcceptTimesOutAndCancelEndsAWaitingAccept) {
  auto l = Listen();
  std::unique_ptr<PipeEnd> s;
  EXPECT_EQ(l->Accept(&s, 10), WAIT_TIMEOUT);
  // Accept gets no timeout here, so it is the Cancel below that has to end it.
  auto waiting = std::async(std::launch::async, [&] { return l->Accept(&s); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_FALSE(l->IsCancelled());
  l->Cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(l->IsCancelled());
  // Cancellation lasts: a later Accept is refused as well, instead of waiting its 1000 ms.
  EXPECT_EQ(l->Accept(&s, 1000), ERROR_OPERATION_ABORTED);
}

// AcceptNow takes the clients that wait, in turn, and answers at once when
// none does.
TEST_F(PipeTest, AcceptNowTakesWhatWaitsWithoutWaiting) {
  auto l = Listen();
  std::unique_ptr<PipeEnd> c1, c2, s1, s2, none;
  EXPECT_EQ(l->AcceptNow(&none), WAIT_TIMEOUT);
  ASSERT_EQ(Connect(kName, &c1), ERROR_SUCCESS);
  ASSERT_EQ(Connect(kName, &c2), ERROR_SUCCESS);
  ASSERT_EQ(l->AcceptNow(&s1), ERROR_SUCCESS);
  ASSERT_EQ(l->AcceptNow(&s2), ERROR_SUCCESS);
  EXPECT_EQ(l->AcceptNow(&none), WAIT_TIMEOUT);
  EXPECT_EQ(none, nullptr);
  uint32_t written = 0, read = 0;
  char byte = 0;
  // A byte sent by the second client must come out of the second accepted end, which proves the
  // clients are taken in the order they connected.
  ASSERT_EQ(c2->Write("2", 1, &written), ERROR_SUCCESS);
  ASSERT_EQ(s2->Read(&byte, 1, &read), ERROR_SUCCESS);
  EXPECT_EQ(byte, '2');
  EXPECT_EQ(s1->Peer().pid, getpid());
}

TEST_F(PipeTest, AcceptAnyServesTheLowestIndexFirst) {
  auto in = Listen("In");
  auto out = Listen("Out");
  std::unique_ptr<PipeEnd> c1, c2, s;
  // "Out" connects first on purpose, so index 0 for "In" below cannot come from order of arrival.
  ASSERT_EQ(Connect("Out", &c2), ERROR_SUCCESS);
  ASSERT_EQ(Connect("In", &c1), ERROR_SUCCESS);
  // 9 is no index of the list, so the check passes only if AcceptAny sets it.
  size_t index = 9;
  ASSERT_EQ(AcceptAny({in.get(), out.get()}, 5000, &index, &s), ERROR_SUCCESS);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(AcceptAny({in.get(), out.get()}, 5000, &index, &s), ERROR_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(AcceptAny({in.get(), out.get()}, 10, &index, &s), WAIT_TIMEOUT);
  out->Cancel();
  EXPECT_EQ(AcceptAny({in.get(), out.get()}, 5000, &index, &s), ERROR_OPERATION_ABORTED);
}

// A client waiting on a listener that is not accepting does not end the
// wait (it stays in the backlog, accepted later); one on an accepting
// listener, a readable end or a cancellation of either listener does.
TEST_F(PipeTest, WaitAnyOfWakesOnlyForAcceptingListeners) {
  auto in = Listen("In");
  auto out = Listen("Out");
  std::unique_ptr<PipeEnd> waiting, s;
  ASSERT_EQ(Connect("In", &waiting), ERROR_SUCCESS);
  EXPECT_EQ(WaitAnyOf({in.get(), out.get()}, {false, true}, {}, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitAnyOf({in.get(), out.get()}, {true, false}, {}, 5000), ERROR_SUCCESS);
  // Two flags for one listener: the lists must be of equal length.
  EXPECT_EQ(WaitAnyOf({in.get()}, {true, false}, {}, 0), ERROR_INVALID_PARAMETER);
  std::unique_ptr<PipeEnd> c2;
  ASSERT_EQ(Connect("Out", &c2), ERROR_SUCCESS);
  EXPECT_EQ(WaitAnyOf({in.get(), out.get()}, {false, true}, {}, 5000), ERROR_SUCCESS);
  ASSERT_EQ(out->Accept(&s, 5000), ERROR_SUCCESS);
  // Neither listener accepts and the end has nothing to read, so the client still waiting on "In"
  // must not end the wait.
  EXPECT_EQ(WaitAnyOf({in.get(), out.get()}, {false, false}, {s.get()}, 10), WAIT_TIMEOUT);
  uint32_t n = 0;
  ASSERT_EQ(c2->Write("x", 1, &n), ERROR_SUCCESS);
  EXPECT_EQ(WaitAnyOf({in.get(), out.get()}, {false, false}, {s.get()}, 5000), ERROR_SUCCESS);
  // The first client waited in the backlog all along.
  std::unique_ptr<PipeEnd> taken;
  // A timeout of 0 is enough because the connection was completed long before.
  EXPECT_EQ(in->Accept(&taken, 0), ERROR_SUCCESS);
  in->Cancel();
  // Cancellation ends the wait even though both listeners are flagged as not accepting.
  EXPECT_EQ(WaitAnyOf({in.get(), out.get()}, {false, false}, {}, 5000), ERROR_OPERATION_ABORTED);
}

TEST_F(PipeTest, ShutdownWakesABlockedReaderAndThePeerSeesABrokenPipe) {
  auto l = Listen();
  std::unique_ptr<PipeEnd> c, s;
  Pair(*l, &c, &s);
  auto reader = std::async(std::launch::async, [&] {
    char b[16];
    uint32_t n;
    return s->Read(b, sizeof(b), &n);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  s->Shutdown();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The end that was shut down reports an aborted operation, its peer a broken pipe; callers can
  // thus tell their own shutdown from a lost peer.
  EXPECT_EQ(reader.get(), ERROR_OPERATION_ABORTED);
  char b[16];
  uint32_t n;
  EXPECT_EQ(c->Read(b, sizeof(b), &n), ERROR_BROKEN_PIPE);
  EXPECT_EQ(c->Write("x", 1, &n), ERROR_BROKEN_PIPE);  // no SIGPIPE
  EXPECT_EQ(s->Write("x", 1, &n), ERROR_OPERATION_ABORTED);
}

TEST_F(PipeTest, ShutdownWakesAWriterBlockedOnAPeerThatNeverReads) {
  auto l = Listen();
  std::unique_ptr<PipeEnd> c, s;
  Pair(*l, &c, &s);
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> frame(2060, 1);
    uint32_t n, rc;
    // Nobody reads from `c`, so the writes succeed until the socket's buffer is full and then one
    // blocks; only a failure leaves the loop.
    while ((rc = s->Write(frame.data(), 2060, &n)) == ERROR_SUCCESS) {
    }
    return rc;
  });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Once the socket is full (the writer fills it, and on a busy machine
  // these small writes help), a write that may not wait writes nothing.
  uint32_t n = 99;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    // A full socket is no error for WriteNoWait: it returns success with n at 0, and that count is
    // what ends the loop.
    ASSERT_EQ(s->WriteNoWait("x", 1, &n), ERROR_SUCCESS);
  } while (n != 0 && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(n, 0u);
  s->Shutdown();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(writer.get(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(s->WriteNoWait("x", 1, &n), ERROR_OPERATION_ABORTED);
}

TEST_F(PipeTest, ClosingTheClientBreaksTheServersRead) {
  auto l = Listen();
  std::unique_ptr<PipeEnd> c, s;
  Pair(*l, &c, &s);
  EXPECT_EQ(s->WaitReadable(10), WAIT_TIMEOUT);
  EXPECT_FALSE(s->PeerGone());
  uint32_t written;
  ASSERT_EQ(c->Write("m", 1, &written), ERROR_SUCCESS);
  EXPECT_EQ(s->WaitReadable(5000), ERROR_SUCCESS);
  EXPECT_FALSE(s->PeerGone());
  c.reset();
  EXPECT_EQ(s->WaitReadable(5000), ERROR_SUCCESS);
  // PeerGone turns true while "m" is still unread, so it must not be taken to mean that there is
  // nothing left to read.
  EXPECT_TRUE(s->PeerGone());
  char m;
  ASSERT_EQ(s->Read(&m, 1, &written), ERROR_SUCCESS);  // what was sent stays readable
  EXPECT_EQ(m, 'm');
  char b[4];
  uint32_t n;
  // The broken pipe is reported only once the queued message has been taken.
  EXPECT_EQ(s->Read(b, sizeof(b), &n), ERROR_BROKEN_PIPE);
}

// Paired connections: the second end is accepted only with the token the
// first was given; tokens differ from one pair to the next.
TEST_F(PipeTest, APairIsAcceptedOnlyWithTheTokenOfItsFirstEnd) {
  constexpr char kSecond[] = "\\\\.\\pipe\\QevTestPipe2";
  auto first_listener = Listen();
  auto second_listener = Listen(kSecond);
  std::vector<PairingToken> seen;
  // Two honest rounds give the two tokens compared at the end; the third presents an altered one.
  for (bool honest : {true, true, false}) {
    SCOPED_TRACE(honest ? "own token" : "guessed token");
    std::unique_ptr<PipeEnd> server_first, server_second;
    // AcceptPair needs the client's moves to finish, so it runs on its own thread. The future is
    // declared after the two ends it fills: on an early return it is destroyed first, and its
    // destructor waits for the thread to be done with them.
    auto server = std::async(std::launch::async, [&] {
      return AcceptPair(*first_listener, *second_listener, 5000, &server_first, &server_second);
    });
    std::unique_ptr<PipeEnd> first, second;
    PairingToken token{};
    ASSERT_EQ(Connect(kName, &first), ERROR_SUCCESS);
    ASSERT_EQ(ReceivePairingToken(*first, 5000, &token), ERROR_SUCCESS);
    seen.push_back(token);
    ASSERT_EQ(Connect(kSecond, &second), ERROR_SUCCESS);
    // Flips a single bit, the smallest difference a comparison has to notice. The unaltered token
    // was already stored in `seen`.
    if (!honest) token[0] ^= 1;
    // Presenting succeeds for a wrong token too; the refusal shows in the server's result.
    ASSERT_EQ(PresentPairingToken(*second, token), ERROR_SUCCESS);
    ASSERT_EQ(server.get(), honest ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    EXPECT_EQ(server_second != nullptr, honest);
    if (!honest) {
      uint8_t byte = 0;
      uint32_t read = 0;
      EXPECT_EQ(first->Read(&byte, 1, &read), ERROR_BROKEN_PIPE);  // refused as a whole
    }
  }
  EXPECT_FALSE(SamePairingToken(seen[0], seen[1]));
  EXPECT_TRUE(SamePairingToken(seen[0], seen[0]));
}

TEST_F(PipeTest, ConnectPairAndTokenMessagesOfTheWrongSize) {
  constexpr char kSecond[] = "\\\\.\\pipe\\QevTestPipe2";
  auto first_listener = Listen();
  auto second_listener = Listen(kSecond);
  std::unique_ptr<PipeEnd> server_first, server_second;
  auto server = std::async(std::launch::async, [&] {
    return AcceptPair(*first_listener, *second_listener, 5000, &server_first, &server_second);
  });
  std::unique_ptr<PipeEnd> first, second;
  ASSERT_EQ(ConnectPair(kName, kSecond, 5000, &first, &second), ERROR_SUCCESS);
  // Waiting for the result also makes the two server ends ready to use on this thread.
  ASSERT_EQ(server.get(), ERROR_SUCCESS);
  // What follows the token is the pipes' own traffic.
  uint32_t written = 0, read = 0;
  ASSERT_EQ(first->Write("ab", 2, &written), ERROR_SUCCESS);
  char buf[4] = {};
  ASSERT_EQ(server_first->Read(buf, sizeof buf, &read), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf, read), "ab");

  // A message that is not exactly a token is refused as one.
  for (uint32_t size : {1u, static_cast<uint32_t>(kPairingTokenBytes + 1)}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size, 7);
    ASSERT_EQ(second->Write(bytes.data(), size, &written), ERROR_SUCCESS);
    // TakePresentedToken does not wait, so the message must have arrived before it is called.
    ASSERT_EQ(server_second->WaitReadable(5000), ERROR_SUCCESS);
    PairingToken token{};
    // The refused message is consumed all the same, which is why nothing is left waiting after the
    // loop.
    EXPECT_EQ(TakePresentedToken(*server_second, &token), ERROR_INVALID_DATA);
  }
  PairingToken token{};
  EXPECT_EQ(TakePresentedToken(*server_second, &token), WAIT_TIMEOUT);  // nothing waiting
  // The server sends nothing on the second connection, so there is no token to receive from it.
  EXPECT_EQ(ReceivePairingToken(*second, 0, &token), WAIT_TIMEOUT);
}

TEST(PipePeers, PermittedAreOwnUserRootAndTheAllowedGroup) {
  const uid_t me = geteuid();
  // Picks a user that is neither root nor this one: 65534 when running as 0 or 1000, 65533 when
  // running as 65534 itself.
  const uid_t other = me == 0 ? 65534 : (me == 65534 ? 65533 : 65534);
  struct Case {
    PeerCredentials peer;
    // With no group set, only the user counts: gid 4321 under another user is refused, is
    // permitted once the group is 4321, and is refused again for 4322.
    std::optional<gid_t> group;
    bool permitted;
  } cases[] = {
      {{1, me, 1234}, std::nullopt, true},     {{1, 0, 0}, std::nullopt, true},
      {{1, other, 4321}, std::nullopt, false}, {{1, other, 4321}, 4321, true},
      {{1, other, 4321}, 4322, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPermittedPeer(c.peer, c.group), c.permitted)
        << "uid " << c.peer.uid << " gid " << c.peer.gid;
  }
}

}  // namespace
