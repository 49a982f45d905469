#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/sdk_server_test_fixture.h"

namespace {

class PipesServerTest : public SdkServerTest {
 protected:
  // Connects `stalled`, which never reads (not even its hello), then
  // `other`; the stalled client's id.
  uint32_t ConnectStalledAndOther(SdkPipeTestClient* stalled, SdkPipeTestClient* other) {
    EXPECT_EQ(stalled->Connect(), plat::ERROR_SUCCESS);
    Connect(other);
    const std::vector<uint32_t> ids = server_->ClientIds();
    return ids.empty() ? 0 : ids.front();
  }
};

// An echo command of 1,900 bytes, whose answer is as long.
struct Echo {
  Echo() = default;
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  const std::vector<uint8_t> data = std::vector<uint8_t>(1900, 0x42);
  const SdkCmdDebugBody body{1, 1, static_cast<uint32_t>(data.size()), data.data()};
};

// Echoes of 1,900 bytes that a client's socket does not all hold (it holds
// some fifty) and that stay well within the client's bound when queued.
constexpr int kEchoesBeyondTheSocket = 100;
static_assert(kEchoesBeyondTheSocket * 1944 < kQevSdkClientOutputBytes);

SdkRspGetVersionBody VersionOf(const SdkMessage& m) { return SdkRspGetVersionBody::Load(m.Body()); }

// The numeric entries of a /proc directory (threads, descriptors), and the
// highest of them.
std::vector<int> ProcEntries(const char* dir) {
  std::vector<int> entries;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') entries.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return entries;
}

size_t ThreadCount() { return ProcEntries("/proc/self/task").size(); }

// The threads of the process once those that were joined have left it: a
// joined thread is past its last instruction but the kernel may still list
// it for a moment (longer on a busy machine), so the count is read until it
// comes down to `expected` (bounded).
size_t CountOnceSettled(size_t (*count)(), size_t expected);
size_t ThreadCountOnceSettled(size_t expected) { return CountOnceSettled(ThreadCount, expected); }

size_t DescriptorCount() {
  return ProcEntries("/proc/self/fd").size() - 1;  // the one reading the directory
}

int HighestDescriptor() {
  const std::vector<int> fds = ProcEntries("/proc/self/fd");
  return fds.empty() ? 0 : *std::max_element(fds.begin(), fds.end());
}

// Whether every thread of the process but the caller is asleep (blocked in
// a wait), none running or waiting for a processor. A thread that ends
// while it is looked at counts as asleep.
bool OtherThreadsAsleep() {
  const int self = static_cast<int>(gettid());
  for (int tid : ProcEntries("/proc/self/task")) {
    if (tid == self) continue;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the name, which is in parentheses and may hold any.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;
    if (line[name_end + 2] != 'S') return false;
  }
  return true;
}

// Reads `count` until it comes down to `expected` (bounded: a departed
// client's threads end, and its ends close, a moment after it is removed).
size_t CountOnceSettled(size_t (*count)(), size_t expected) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t n = count();
  while (n > expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = count();
  }
  return n;
}

// Waits (bounded) until `done` holds.
template <typename Done>
bool WaitUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A process that connects one pipe by a raw socket, sends `present` (when
// given) as its first message, and reports on its exit status: 0 when the
// server closed the connection without sending an SDK frame (a pairing
// token does not count), 2 when it received a frame, 3 when it could not
// connect. It lets the parent know (through `ready`) once it is connected.
// Only system calls run in the child.
// The socket address of a pipe name.
sockaddr_un PipeAddress(const char* pipe_name) {
  sockaddr_un addr{};
  plat::pipe::FillAddress(plat::pipe::SocketPath(pipe_name), &addr);
  return addr;
}

// A forked child of a test: killed (if still running) and reaped when the
// object goes; `ready_fd_` is the read end of its report pipe.
class ForkedChild {
 public:
  ForkedChild() = default;
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (ready_fd_ >= 0) close(ready_fd_);
  }
  // The child's exit status (-1 when it did not exit normally).
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 protected:
  // The byte the child reported (-1 when none came within the bound).
  int Report() {
    pollfd p{ready_fd_, POLLIN, 0};
    char report = 0;
    return poll(&p, 1, 10000) == 1 && read(ready_fd_, &report, 1) == 1 ? report : -1;
  }

  pid_t pid_ = -1;
  int ready_fd_ = -1;

 private:
  bool reaped_ = false;
};

// With `unpaired_first`, the process first has an Out end refused for a
// made-up token (it waits until that is closed): one of its half-connections
// has ended unpaired.
class PeerProcess : public ForkedChild {
 public:
  explicit PeerProcess(const char* pipe_name, std::optional<std::vector<uint8_t>> present = {},
                       bool unpaired_first = false) {
    sockaddr_un addr = PipeAddress(pipe_name);
    sockaddr_un out_addr = PipeAddress(kQevSdkPipeOut);
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(20);  // never outlives a broken test
      close(ready[0]);
      if (unpaired_first) {
        const uint8_t made_up[plat::pipe::kPairingTokenBytes] = {7};
        char byte = 0;
        int out = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (out < 0 ||
            connect(out, reinterpret_cast<sockaddr*>(&out_addr), sizeof(out_addr)) != 0 ||
            write(out, made_up, sizeof(made_up)) != static_cast<ssize_t>(sizeof(made_up)) ||
            read(out, &byte, 1) != 0) {
          _exit(3);
        }
        close(out);
      }
      int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
      if (present && write(fd, present->data(), present->size()) < 0) _exit(3);
      char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(3);
      char buf[64];
      for (;;) {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r == 0) _exit(0);
        if (r != static_cast<ssize_t>(plat::pipe::kPairingTokenBytes)) _exit(2);
      }
    }
    close(ready[1]);
    ready_fd_ = ready[0];
  }
  bool WaitConnected() { return Report() == 1; }
};

// Records the reservations released by the server.
class ReleaseRecorder : public QevSdkDeviceDispatcher {
 public:
  uint32_t ReleaseClientReservations(uint32_t client_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(client_id);
    changed_.notify_all();
    return 0;
  }
  bool WaitReleased(uint32_t client_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return released_.count(client_id) != 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint32_t> released_;
};

TEST_F(PipesServerTest, HelloComesFirstAndVersionIsAnswered) {
  SdkPipeTestClient client;
  ASSERT_EQ(client.Connect(), plat::ERROR_SUCCESS);
  // A command sent before anything was read is still answered after the hello.
  ASSERT_TRUE(client.SendCommand(QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1},
                                 0x1122334455667788ull));
  SdkMessage m;
  ASSERT_TRUE(client.Receive(&m));
  ASSERT_EQ(m.Id(), QEV_SDK_EVT_DEBUG);
  const SdkEvtDebugBody hello = SdkEvtDebugBody::Load(m.Body());
  EXPECT_EQ(hello.EventType, 2u);
  EXPECT_EQ(hello.DataType, 0u);
  EXPECT_EQ(hello.DataSize, 0u);
  EXPECT_EQ(m.Context(), 0u);
  EXPECT_EQ(m.Header().Flag, 1u);

  ASSERT_TRUE(client.Receive(&m));
  ASSERT_EQ(m.Id(), QEV_SDK_RSP_GET_VERSION);
  EXPECT_EQ(m.Context(), 0x1122334455667788ull);
  EXPECT_EQ(VersionOf(m).Result, QEV_SDK_ERR_NONE);
  EXPECT_EQ(VersionOf(m).ClientVer, 1u);
  EXPECT_EQ(VersionOf(m).ServerVer, 1u);

  for (uint32_t version : {2u, 0u, 0xFFFFFFFFu}) {
    Exchange(client, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{version},
             QEV_SDK_RSP_GET_VERSION, &m, version);
    EXPECT_EQ(VersionOf(m).Result, QEV_SDK_VER_MISMATCH) << version;
    EXPECT_EQ(VersionOf(m).ClientVer, version);
    EXPECT_EQ(VersionOf(m).ServerVer, 1u);
  }
}

TEST_F(PipesServerTest, HelloComesFirstWhileBroadcastsAreFlowing) {
  SdkMessage event;
  proxyMessageType frame;
  ASSERT_EQ(QevSdkMsgEncodeBody(&event, QEV_SDK_EVT_DEV_EVT, SdkEvtDevEvtBody{1, 0xABCD}, 0), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&event, &frame), 0u);

  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    while (!stop.load()) server_->SendFrame(frame.bytes, frame.Length(), 0);
  });
  for (int i = 0; i < 20; ++i) {
    SdkPipeTestClient client;
    ASSERT_EQ(client.Connect(), plat::ERROR_SUCCESS);
    SdkMessage first;
    ASSERT_TRUE(client.Receive(&first));
    EXPECT_EQ(first.Id(), QEV_SDK_EVT_DEBUG) << "connection " << i;
    client.Close();
  }
  stop = true;
  broadcaster.join();
}

TEST_F(PipesServerTest, ClientsGetDistinctIdsAndFramesReachOnlyTheirTargets) {
  // No client: a broadcast succeeds and queues nothing.
  SdkMessage event;
  proxyMessageType frame;
  ASSERT_EQ(QevSdkMsgEncodeBody(&event, QEV_SDK_EVT_DEV_EVT, SdkEvtDevEvtBody{1, 0xABCD}, 0), 0u);
  ASSERT_EQ(QevSdkProxyEncodeMessage(&event, &frame), 0u);
  EXPECT_TRUE(server_->SendFrame(frame.bytes, frame.Length(), 0));
  EXPECT_FALSE(server_->SendFrame(nullptr, frame.Length(), 0));
  EXPECT_FALSE(server_->SendFrame(frame.bytes, 0, 0));

  SdkPipeTestClient c1, c2;
  uint32_t id1 = 0, id2 = 0;
  Connect(&c1, &id1);
  Connect(&c2, &id2);
  EXPECT_EQ(id1, 1u);
  EXPECT_EQ(id2, 2u);
  EXPECT_EQ(server_->ClientIds(), (std::vector<uint32_t>{1, 2}));

  // Broadcast reaches both.
  ASSERT_TRUE(server_->SendFrame(frame.bytes, frame.Length(), 0));
  SdkMessage m;
  for (SdkPipeTestClient* c : {&c1, &c2}) {
    ASSERT_TRUE(c->Receive(&m));
    EXPECT_EQ(m.Id(), QEV_SDK_EVT_DEV_EVT);
  }
  // A unicast reaches only its client, an unknown id nobody.
  ASSERT_TRUE(server_->SendFrame(frame.bytes, frame.Length(), id2));
  EXPECT_TRUE(server_->SendFrame(frame.bytes, frame.Length(), 99));
  EXPECT_EQ(server_->OutputCount(99), 0u);
  ASSERT_TRUE(c2.Receive(&m));
  EXPECT_EQ(m.Id(), QEV_SDK_EVT_DEV_EVT);
  Exchange(c1, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION, &m,
           11);
  Exchange(c2, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION, &m,
           22);

  // Ids are not reused; the map empties when both have gone. A departed
  // client's output queue goes with it, and frames sent for it afterwards
  // do not bring one back.
  EXPECT_EQ(server_->OutputQueueCount(), 2u);
  c1.Close();
  ASSERT_TRUE(server_->WaitClientGone(id1, 10000));
  EXPECT_EQ(server_->OutputQueueCount(), 1u);
  EXPECT_TRUE(server_->SendFrame(frame.bytes, frame.Length(), id1));
  EXPECT_EQ(server_->OutputQueueCount(), 1u);
  SdkPipeTestClient c3;
  uint32_t id3 = 0;
  Connect(&c3, &id3);
  EXPECT_EQ(id3, 3u);
  ASSERT_TRUE(server_->SendFrame(frame.bytes, frame.Length(), 0));
  ASSERT_TRUE(c3.Receive(&m));
  EXPECT_EQ(m.Id(), QEV_SDK_EVT_DEV_EVT);
  c2.Close();
  c3.Close();
  EXPECT_TRUE(server_->WaitNoClients(10000));
  EXPECT_TRUE(server_->ClientIds().empty());
  EXPECT_TRUE(server_->SendFrame(frame.bytes, frame.Length(), 0));
  EXPECT_EQ(server_->OutputQueueCount(), 0u);
}

TEST_F(PipesServerTest, OversizedFrameDropsOnlyItsClient) {
  SdkPipeTestClient bad, good;
  uint32_t bad_id = 0;
  Connect(&bad, &bad_id);
  Connect(&good);
  std::vector<uint8_t> big(2061, 0);
  ASSERT_TRUE(bad.SendRaw(big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_TRUE(bad.WaitBroken());
  EXPECT_TRUE(server_->WaitClientGone(bad_id, 10000));
  EXPECT_TRUE(capture_.Contains("sent a message longer than 2060 bytes"));
  SdkMessage m;
  Exchange(good, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION,
           &m);
  EXPECT_EQ(VersionOf(m).Result, 0u);
}

TEST_F(PipesServerTest, MalformedFramesAreDroppedAndTheClientStays) {
  SdkPipeTestClient client;
  Connect(&client);
  SdkMessage version;
  ASSERT_EQ(
      QevSdkMsgEncodeBody(&version, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, 7),
      0u);
  proxyMessageType good;
  ASSERT_EQ(QevSdkProxyEncodeMessage(&version, &good), 0u);
  struct Case {
    const char* what;
    uint32_t length_field;  // written into the frame's length field
    uint32_t bytes_sent;
  } cases[] = {
      {"shorter than a frame header and a message header", 20, 20},
      {"length field below 36", 35, 40},
      {"length field beyond the bytes sent", 2000, 48},
      {"length field zero", 0, 48},
  };
  for (const Case& c : cases) {
    proxyMessageType frame = good;
    frame.SetLength(c.length_field);
    ASSERT_TRUE(client.SendRaw(frame.bytes, c.bytes_sent)) << c.what;
  }
  // A frame whose message does not decode (identifier unknown).
  proxyMessageType unknown = good;
  unknown.Payload()[0] = 0x0C;  // command number 12
  ASSERT_TRUE(client.SendRaw(unknown.bytes, unknown.Length()));
  // Nothing answered the junk: the next frame is the version response.
  SdkMessage m;
  Exchange(client, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION,
           &m, 99);
  EXPECT_TRUE(capture_.Contains("Message Handler - SDK error 7"));
}

// Answers QEV_SDK_CMD_QEV_CONTROL and lets the test know it ran.
class ControlProbe : public QevSdkControlTarget {
 public:
  bool HasServiceObject() override { return true; }
  bool AllowSinkProfile(bool) override { return true; }
  bool IsSinkProfileAllowed() override {
    seen_.Set();
    return true;
  }
  plat::Event seen_;
};

TEST_F(PipesServerTest, AClientThatNeverReadsDelaysNobodyElse) {
  auto probe = std::make_shared<ControlProbe>();
  QevSdkSetControlTarget(probe);
  SdkPipeTestClient stalled, other;
  const uint32_t stalled_id = ConnectStalledAndOther(&stalled, &other);

  // More echo responses than its socket holds (and fewer than its bound).
  Echo echo;
  for (int i = 0; i < kEchoesBeyondTheSocket; ++i) {
    ASSERT_TRUE(stalled.SendCommand(QEV_SDK_CMD_DEBUG, echo.body, i));
  }
  // Its last command: once handled, every echo before it has been queued.
  SdkCmdQevControlBody control{2, 0, nullptr};
  ASSERT_TRUE(stalled.SendCommand(QEV_SDK_CMD_QEV_CONTROL, control, 1000));
  ASSERT_EQ(probe->seen_.Wait(10000), plat::WAIT_OBJECT_0);
  EXPECT_GT(server_->OutputCount(stalled_id), 1u);

  SdkMessage m;
  const auto start = std::chrono::steady_clock::now();
  Exchange(other, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION,
           &m);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The stalled client is still stalled, with its frames waiting (its write
  // thread holds one of them, blocked in its write).
  EXPECT_GT(server_->OutputCount(stalled_id), 0u);
}

TEST_F(PipesServerTest, AClientsFramesArriveInOrderAfterItsSocketFilledUp) {
  auto probe = std::make_shared<ControlProbe>();
  QevSdkSetControlTarget(probe);
  SdkPipeTestClient client;
  uint32_t id = 0;
  ASSERT_EQ(client.Connect(), plat::ERROR_SUCCESS);
  Echo echo;
  constexpr uint64_t kEchoes = kEchoesBeyondTheSocket;
  for (uint64_t i = 0; i < kEchoes; ++i) {
    ASSERT_TRUE(client.SendCommand(QEV_SDK_CMD_DEBUG, echo.body, i));
  }
  ASSERT_TRUE(
      client.SendCommand(QEV_SDK_CMD_QEV_CONTROL, SdkCmdQevControlBody{2, 0, nullptr}, kEchoes));
  ASSERT_EQ(probe->seen_.Wait(10000), plat::WAIT_OBJECT_0);
  id = server_->ClientIds().front();
  EXPECT_GT(server_->OutputCount(id), 0u);  // part of them waits in the queue

  SdkMessage m;
  ASSERT_TRUE(client.Receive(&m));
  EXPECT_EQ(m.Id(), QEV_SDK_EVT_DEBUG);
  for (uint64_t i = 0; i <= kEchoes; ++i) {
    ASSERT_TRUE(client.Receive(&m)) << i;
    ASSERT_EQ(m.Context(), i);
    ASSERT_EQ(m.Id(), i < kEchoes ? QEV_SDK_RSP_DEBUG : QEV_SDK_RSP_QEV_CONTROL);
  }
}

// A client that reads none of its answers is dropped once they would take
// more than its bound (they went with it), traced once; another client is
// served as before.
TEST_F(PipesServerTest, AClientThatReadsNoneOfItsAnswersIsDroppedAtItsBound) {
  SdkPipeTestClient stalled, other;
  const uint32_t stalled_id = ConnectStalledAndOther(&stalled, &other);
  // Twice its bound in echoes: its pipe fails once it is dropped.
  Echo echo;
  const uint64_t echoes = 2 * kQevSdkClientOutputBytes / echo.data.size();
  uint64_t sent = 0;
  while (sent < echoes && stalled.SendCommand(QEV_SDK_CMD_DEBUG, echo.body, sent)) ++sent;
  ASSERT_TRUE(server_->WaitClientGone(stalled_id, 10000)) << sent;
  EXPECT_LT(sent, echoes);
  EXPECT_EQ(server_->OutputQueueCount(), 1u);  // the other's
  EXPECT_EQ(capture_.Count("client " + std::to_string(stalled_id) + " reads none of its answers"),
            1u);
  EXPECT_TRUE(stalled.WaitBroken());
  SdkMessage m;
  Exchange(other, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION,
           &m);
}

// Records the reservations asked for, in the order the handlers run them,
// and how many ran at once; the one for kGatedDevice waits for Open().
class GatedDispatcher : public QevSdkDeviceDispatcher {
 public:
  static constexpr uint64_t kGatedDevice = 1;
  // A second gate, opened on its own (Open(kSecondGatedDevice)).
  static constexpr uint64_t kSecondGatedDevice = 1001;

  uint32_t ReserveDeviceProfileInst(uint64_t dev_uid, uint32_t, uint32_t client_id) override {
    const int running = ++running_;
    std::unique_lock<std::mutex> lock(mutex_);
    most_at_once_ = std::max(most_at_once_, running);
    asked_.emplace_back(client_id, dev_uid);
    changed_.notify_all();
    if (dev_uid == kGatedDevice || dev_uid == kSecondGatedDevice) {
      changed_.wait(lock, [&] { return open_.count(dev_uid) != 0; });
    }
    --running_;
    return 0;
  }
  bool WaitAsked(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return asked_.size() >= count; });
  }
  void Open(uint64_t gate = kGatedDevice) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.insert(gate);
    changed_.notify_all();
  }
  std::vector<std::pair<uint32_t, uint64_t>> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  int MostAtOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_at_once_;
  }

 private:
  std::atomic<int> running_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint64_t> open_;
  int most_at_once_ = 0;
  std::vector<std::pair<uint32_t, uint64_t>> asked_;
};

// A command is handled by whichever server thread finds nothing else queued
// or being handled; either way one command runs at a time, in the order the
// commands were taken in.
TEST_F(PipesServerTest, CommandsAreHandledOneAtATimeInTheOrderTheyCame) {
  auto dispatcher = std::make_shared<GatedDispatcher>();
  QevSdkSetDeviceDispatcher(dispatcher);
  SdkPipeTestClient a, b;
  uint32_t a_id = 0, b_id = 0;
  Connect(&a, &a_id);
  Connect(&b, &b_id);
  auto reserve = [](SdkPipeTestClient& client, uint64_t device) {
    return client.SendCommand(QEV_SDK_CMD_PRF_INST_GET, SdkCmdPrfInstBody{device, 0x111E}, device);
  };

  // A's first command holds the handling; B's waits queued, and A's next
  // comes after it.
  ASSERT_TRUE(reserve(a, GatedDispatcher::kGatedDevice));
  ASSERT_TRUE(dispatcher->WaitAsked(1));
  ASSERT_TRUE(reserve(b, 2));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->InputCount() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server_->InputCount(), 1u);
  ASSERT_TRUE(reserve(a, 3));
  dispatcher->Open();

  SdkMessage m;
  for (uint64_t device : {uint64_t{1}, uint64_t{3}}) {
    ASSERT_TRUE(a.Receive(&m));
    EXPECT_EQ(m.Id(), QEV_SDK_RSP_PRF_INST_GET);
    EXPECT_EQ(m.Context(), device);
  }
  ASSERT_TRUE(b.Receive(&m));
  EXPECT_EQ(m.Context(), 2u);
  EXPECT_EQ(dispatcher->Asked(),
            (std::vector<std::pair<uint32_t, uint64_t>>{{a_id, 1}, {b_id, 2}, {a_id, 3}}));
  EXPECT_EQ(dispatcher->MostAtOnce(), 1);
}

// Several clients sending without waiting: every command is handled once,
// never two at a time, and each client's in the order it sent them.
TEST_F(PipesServerTest, BusyClientsCommandsNeverOverlapAndKeepTheirOrder) {
  auto dispatcher = std::make_shared<GatedDispatcher>();
  dispatcher->Open();
  QevSdkSetDeviceDispatcher(dispatcher);
  constexpr int kClients = 3;
  constexpr uint64_t kCommands = 200;
  SdkPipeTestClient clients[kClients];
  uint32_t ids[kClients] = {};
  for (int c = 0; c < kClients; ++c) Connect(&clients[c], &ids[c]);
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; ++c) {
    senders.emplace_back([&client = clients[c]] {
      for (uint64_t i = 0; i < kCommands; ++i) {
        if (!client.SendCommand(QEV_SDK_CMD_PRF_INST_GET, SdkCmdPrfInstBody{10 + i, 0x111E}, i)) {
          return;
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (int c = 0; c < kClients; ++c) {
    for (uint64_t i = 0; i < kCommands; ++i) {
      SdkMessage m;
      ASSERT_TRUE(clients[c].Receive(&m)) << c << " " << i;
      ASSERT_EQ(m.Context(), i);
    }
  }
  std::map<uint32_t, uint64_t> next;
  const auto asked = dispatcher->Asked();
  ASSERT_EQ(asked.size(), kClients * kCommands);
  for (const auto& [client, device] : asked) EXPECT_EQ(device, 10 + next[client]++);
  EXPECT_EQ(dispatcher->MostAtOnce(), 1);
}

TEST_F(PipesServerTest, AnInOnlyClientDoesNotBlockTheNextAndIsClosedLater) {
  SdkPipeTestClient first;
  Connect(&first);                  // the message handler runs
  plat::ScopedWaitScale quick(10);  // the 5 s half-connection bound becomes 500 ms

  PeerProcess half(kQevSdkPipeIn);
  ASSERT_GT(half.pid(), 0);
  ASSERT_TRUE(half.WaitConnected());
  SdkPipeTestClient next;
  Connect(&next);
  SdkMessage m;
  Exchange(next, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION,
           &m);
  // The server closes the half-connection on its own (the child then exits 0).
  EXPECT_EQ(half.Wait(), 0);
  EXPECT_TRUE(capture_.Contains("connected \\\\.\\pipe\\QevSdkServerIn only - closed"));
  EXPECT_EQ(server_->ClientIds().size(), 2u);
}

// An Out end pairs only with the In end whose token it presents. Another
// program that guesses, sends something else or nothing is refused (closed
// without a frame), and the client whose In end waits still pairs.
TEST_F(PipesServerTest, AnOutEndWithoutTheTokenOfAWaitingInIsRefused) {
  SdkPipeTestClient first;
  Connect(&first);  // the message handler runs
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> present;
    const char* trace;
  } cases[] = {
      {"guessed token", std::vector<uint8_t>(plat::pipe::kPairingTokenBytes, 0x5A),
       "without \\\\.\\pipe\\QevSdkServerIn - refused"},
      {"not a token", std::vector<uint8_t>{1, 2, 3}, "without a pairing token - refused"},
      {"a token and more", std::vector<uint8_t>(plat::pipe::kPairingTokenBytes + 1, 0),
       "without a pairing token - refused"},
      {"nothing", std::nullopt, "without a pairing token - refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    // An intruder that sends nothing is refused when the wait for its token
    // ends (5 s, here 500 ms); the client's In end then comes after it, so
    // that its own wait is not the shortened one.
    std::optional<plat::ScopedWaitScale> quick;
    if (!c.present) quick.emplace(10);
    SdkPipeTestClient client;
    if (c.present) {
      ASSERT_EQ(client.ConnectIn(), plat::ERROR_SUCCESS);
    }
    PeerProcess intruder(kQevSdkPipeOut, c.present);
    ASSERT_GT(intruder.pid(), 0);
    EXPECT_EQ(intruder.Wait(), 0);
    EXPECT_TRUE(capture_.WaitFor(c.trace));
    quick.reset();
    if (!c.present) {
      ASSERT_EQ(client.ConnectIn(), plat::ERROR_SUCCESS);
    }
    ASSERT_EQ(client.ConnectOut(), plat::ERROR_SUCCESS);
    SdkMessage m;
    ASSERT_TRUE(client.Receive(&m));
    EXPECT_EQ(m.Id(), QEV_SDK_EVT_DEBUG);
    Exchange(client, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1},
             QEV_SDK_RSP_GET_VERSION, &m);
  }
}

// A token pairs once: presenting a paired client's token again is refused
// and leaves that client as it was.
TEST_F(PipesServerTest, AUsedTokenIsRefused) {
  SdkPipeTestClient client;
  uint32_t id = 0;
  Connect(&client, &id);
  SdkPipeTestClient copycat;
  ASSERT_EQ(copycat.ConnectOut(client.token()), plat::ERROR_SUCCESS);
  EXPECT_TRUE(copycat.WaitBroken());
  EXPECT_TRUE(capture_.WaitFor("without \\\\.\\pipe\\QevSdkServerIn - refused"));
  EXPECT_EQ(server_->ClientIds(), std::vector<uint32_t>{id});
  SdkMessage m;
  Exchange(client, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, QEV_SDK_RSP_GET_VERSION,
           &m);
}

// Two connections of one process whose connects interleave (A.In, B.In,
// B.Out, A.Out) each get their own hello and their own answers.
TEST_F(PipesServerTest, InterleavedConnectionsOfOneProcessGetTheirOwnAnswers) {
  SdkPipeTestClient a, b;
  ASSERT_EQ(a.ConnectIn(), plat::ERROR_SUCCESS);
  ASSERT_EQ(b.ConnectIn(), plat::ERROR_SUCCESS);
  ASSERT_EQ(b.ConnectOut(), plat::ERROR_SUCCESS);
  ASSERT_EQ(a.ConnectOut(), plat::ERROR_SUCCESS);
  SdkMessage m;
  for (SdkPipeTestClient* client : {&a, &b}) {
    ASSERT_TRUE(client->Receive(&m));
    EXPECT_EQ(m.Id(), QEV_SDK_EVT_DEBUG);
  }
  // Both commands are in flight before either answer is read.
  ASSERT_TRUE(a.SendCommand(QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, 0xA));
  ASSERT_TRUE(b.SendCommand(QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, 0xB));
  for (auto [client, context] : {std::pair{&a, 0xAull}, std::pair{&b, 0xBull}}) {
    ASSERT_TRUE(client->Receive(&m));
    EXPECT_EQ(m.Id(), QEV_SDK_RSP_GET_VERSION);
    EXPECT_EQ(m.Context(), context);
  }
  EXPECT_EQ(server_->ClientIds().size(), 2u);
}

TEST_F(PipesServerTest, DepartingClientsReleaseTheirReservations) {
  auto recorder = std::make_shared<ReleaseRecorder>();
  QevSdkSetDeviceDispatcher(recorder);
  SdkPipeTestClient leaving, removed;
  uint32_t leaving_id = 0, removed_id = 0;
  Connect(&leaving, &leaving_id);
  Connect(&removed, &removed_id);
  leaving.Close();
  EXPECT_TRUE(recorder->WaitReleased(leaving_id));
  EXPECT_TRUE(server_->WaitClientGone(leaving_id, 10000));

  server_->RemoveClient(removed_id);
  EXPECT_TRUE(recorder->WaitReleased(removed_id));
  EXPECT_FALSE(server_->ClientExists(removed_id));
  EXPECT_TRUE(removed.WaitBroken());
  EXPECT_TRUE(server_->WaitNoClients(10000));
}

TEST_F(PipesServerTest, StopWithClientsConnectedEndsEveryThread) {
  QevSdkPipesServer::CloseDownServer();
  const size_t baseline = ThreadCount();
  QevSdkInstallCommandHandlers();
  server_ = QevSdkPipesServer::GetGlobal();
  ASSERT_NE(server_, nullptr);

  SdkPipeTestClient reading, stalled, half;
  Connect(&reading);
  ASSERT_EQ(stalled.Connect(), plat::ERROR_SUCCESS);
  Echo echo;
  for (int i = 0; i < kEchoesBeyondTheSocket; ++i) {
    ASSERT_TRUE(stalled.SendCommand(QEV_SDK_CMD_DEBUG, echo.body, i));
  }
  ASSERT_EQ(half.ConnectIn(), plat::ERROR_SUCCESS);
  EXPECT_GT(ThreadCount(), baseline);

  const auto start = std::chrono::steady_clock::now();
  QevSdkPipesServer::CloseDownServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ThreadCountOnceSettled(baseline), baseline);
  EXPECT_EQ(QevSdkPipesServer::Acquire(), nullptr);
  EXPECT_TRUE(reading.WaitBroken());
  // The sockets are gone with the server.
  SdkPipeTestClient late;
  EXPECT_EQ(late.ConnectIn(), plat::ERROR_FILE_NOT_FOUND);
}

// A command handler that does not return does not hold the stop: the stop
// ends within its bound, and the handler's thread ends by itself later.
TEST_F(PipesServerTest, StopEndsInBoundedTimeBesideAHandlerThatDoesNotReturn) {
  auto dispatcher = std::make_shared<GatedDispatcher>();
  QevSdkSetDeviceDispatcher(dispatcher);
  SdkPipeTestClient stuck, other;
  Connect(&stuck);
  Connect(&other);
  ASSERT_TRUE(stuck.SendCommand(QEV_SDK_CMD_PRF_INST_GET,
                                SdkCmdPrfInstBody{GatedDispatcher::kGatedDevice, 0x111E}, 1));
  ASSERT_TRUE(dispatcher->WaitAsked(1));

  const auto start = std::chrono::steady_clock::now();
  QevSdkPipesServer::CloseDownServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(plat::ScaledWaitMs(kQevSdkStopWaitMs) + 2000));
  EXPECT_EQ(QevSdkPipesServer::Acquire(), nullptr);
  EXPECT_TRUE(other.WaitBroken());
  // Let go, the handler returns into a server that is still there.
  dispatcher->Open();
  EXPECT_TRUE(stuck.WaitBroken());
}

TEST_F(PipesServerTest, PipesHeldByAnotherListenerAreRetriedUntilFree) {
  QevSdkPipesServer::CloseDownServer();
  capture_.Clear();
  {
    plat::ScopedWaitScale quick(5);  // the 1 s retry becomes 50 ms
    std::unique_ptr<plat::pipe::PipeListener> squatter;
    ASSERT_EQ(plat::pipe::PipeListener::Create(kQevSdkPipeIn, {}, &squatter), plat::ERROR_SUCCESS);
    QevSdkInstallCommandHandlers();
    server_ = QevSdkPipesServer::GetGlobal();
    ASSERT_NE(server_, nullptr);
    EXPECT_TRUE(capture_.WaitFor("cannot create the SDK pipes"));
    EXPECT_FALSE(capture_.Contains("QevSdkPipesServer: listening on"));
  }
  EXPECT_TRUE(capture_.WaitFor("QevSdkPipesServer: listening on"));
  SdkPipeTestClient client;
  Connect(&client);
}

// A process that connects as a client does (In, its token, Out presenting
// it) by raw sockets and waits for its hello: exit status 0 when the hello
// came, 2 when the server closed first, 3 when it could not connect. With
// `hold` it stays connected until killed, telling the parent (`ready`) the
// outcome first. Only system calls run in the child.
class PairingProcess : public ForkedChild {
 public:
  explicit PairingProcess(bool hold = false) {
    sockaddr_un in_addr = PipeAddress(kQevSdkPipeIn);
    sockaddr_un out_addr = PipeAddress(kQevSdkPipeOut);
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(30);  // never outlives a broken test
      close(ready[0]);
      auto finish = [&](char status) {
        if (hold) {
          if (write(ready[1], &status, 1) != 1) _exit(3);
          for (;;) pause();
        }
        _exit(status);
      };
      int in = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (in < 0 || connect(in, reinterpret_cast<sockaddr*>(&in_addr), sizeof(in_addr)) != 0) {
        finish(3);
      }
      uint8_t token[plat::pipe::kPairingTokenBytes];
      if (read(in, token, sizeof(token)) != static_cast<ssize_t>(sizeof(token))) finish(2);
      int out = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&out_addr), sizeof(out_addr)) != 0 ||
          write(out, token, sizeof(token)) != static_cast<ssize_t>(sizeof(token))) {
        finish(3);
      }
      uint8_t hello[kSdkFrameSize];
      finish(read(out, hello, sizeof(hello)) > 0 ? 0 : 2);
    }
    close(ready[1]);
    ready_fd_ = ready[0];
  }
  // A holding child's outcome (-1 when none came within the bound).
  int Outcome() { return Report(); }
};

auto ReserveCommand(SdkPipeTestClient& client, uint64_t device) {
  return client.SendCommand(QEV_SDK_CMD_PRF_INST_GET, SdkCmdPrfInstBody{device, 0x111E}, device);
}

// More clients than the input queue holds at 32 frames each keep their
// shares full while the handling is held up: the queue never overflows (each
// share shrinks to fit), nothing is dropped, and every command is answered,
// each client's in its order.
TEST_F(PipesServerTest, ClientsFillingTheirSharesBeyondTheQueueLoseNoCommand) {
  auto dispatcher = std::make_shared<GatedDispatcher>();
  QevSdkSetDeviceDispatcher(dispatcher);
  SdkPipeTestClient holder;
  Connect(&holder);
  ASSERT_TRUE(ReserveCommand(holder, GatedDispatcher::kGatedDevice));
  ASSERT_TRUE(dispatcher->WaitAsked(1));

  // As many as this process may connect: with the holder, 32 x 32 > 1,000.
  constexpr size_t kClients = kQevSdkClientsPerPeer - 1;
  constexpr uint64_t kCommands = 40;
  std::vector<SdkPipeTestClient> clients(kClients);
  std::vector<uint32_t> ids(kClients);
  for (size_t c = 0; c < kClients; ++c) Connect(&clients[c], &ids[c]);
  const size_t share = server_->InputShare();
  EXPECT_EQ(share, kSdkQueueMaxEntries / (kClients + 1));
  std::vector<std::thread> senders;
  for (SdkPipeTestClient& client : clients) {
    senders.emplace_back([&client] {
      for (uint64_t i = 0; i < kCommands; ++i) {
        if (!ReserveCommand(client, 100 + i)) return;
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->InputCount() >= kClients * share; }))
      << server_->InputCount();
  EXPECT_LE(server_->InputCount(), kSdkQueueMaxEntries);
  for (uint32_t id : ids) EXPECT_LE(server_->InputCountOf(id), share) << id;
  dispatcher->Open();
  for (std::thread& sender : senders) sender.join();

  for (size_t c = 0; c < kClients; ++c) {
    for (uint64_t i = 0; i < kCommands; ++i) {
      SdkMessage m;
      ASSERT_TRUE(clients[c].Receive(&m)) << c << " " << i;
      ASSERT_EQ(m.Context(), 100 + i) << c;
    }
  }
  std::map<uint32_t, uint64_t> next;
  const auto asked = dispatcher->Asked();
  EXPECT_EQ(asked.size(), 1 + kClients * kCommands);
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].second, 100 + next[asked[i].first]++);
  }
}

// A client whose share is used up is not read; when it leaves meanwhile, it
// is still seen leaving: its record, threads and descriptors go while the
// handling is held up.
TEST_F(PipesServerTest, AClientLeavingWhileItsReadingIsPausedIsRemovedWithItsThreads) {
  auto dispatcher = std::make_shared<GatedDispatcher>();
  QevSdkSetDeviceDispatcher(dispatcher);
  SdkPipeTestClient holder;
  Connect(&holder);
  ASSERT_TRUE(ReserveCommand(holder, GatedDispatcher::kGatedDevice));
  ASSERT_TRUE(dispatcher->WaitAsked(1));
  // The counts once a client has come and gone (a sanitizer's runtime
  // starts a thread of its own at some point).
  size_t threads = ThreadCount();
  size_t descriptors = DescriptorCount();
  {
    SdkPipeTestClient warm_up;
    uint32_t id = 0;
    Connect(&warm_up, &id);
    warm_up.Close();
    ASSERT_TRUE(server_->WaitClientGone(id, 10000));
    threads = ThreadCountOnceSettled(threads);
    descriptors = CountOnceSettled(DescriptorCount, descriptors);
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SdkPipeTestClient flooder;
    uint32_t id = 0;
    Connect(&flooder, &id);
    const size_t share = server_->InputShare();
    for (uint64_t i = 0; i < share + 10; ++i) ASSERT_TRUE(ReserveCommand(flooder, 10 + i));
    ASSERT_TRUE(WaitUntil([&] { return server_->InputCountOf(id) == share; }));
    flooder.Close();
    EXPECT_TRUE(server_->WaitClientGone(id, 10000));
    EXPECT_EQ(server_->InputCountOf(id), 0u);
    EXPECT_EQ(ThreadCountOnceSettled(threads), threads);
    EXPECT_EQ(CountOnceSettled(DescriptorCount, descriptors), descriptors);
  }
  dispatcher->Open();
  SdkMessage m;
  ASSERT_TRUE(holder.Receive(&m));
  EXPECT_EQ(m.Context(), GatedDispatcher::kGatedDevice);
  EXPECT_EQ(dispatcher->Asked().size(), 1u);  // the departed clients' frames went with them
}

// Queued frames are taken from the clients in turn, each client's in the
// order it sent them.
TEST_F(PipesServerTest, QueuedFramesAreTakenFromTheClientsInTurn) {
  auto dispatcher = std::make_shared<GatedDispatcher>();
  QevSdkSetDeviceDispatcher(dispatcher);
  SdkPipeTestClient holder, a, b, c;
  uint32_t holder_id = 0, a_id = 0, b_id = 0, c_id = 0;
  Connect(&holder, &holder_id);
  Connect(&a, &a_id);
  Connect(&b, &b_id);
  Connect(&c, &c_id);
  ASSERT_TRUE(ReserveCommand(holder, GatedDispatcher::kGatedDevice));
  ASSERT_TRUE(dispatcher->WaitAsked(1));
  // B's four come first, then C's two, then A's three.
  for (uint64_t device : {20, 21, 22, 23}) ASSERT_TRUE(ReserveCommand(b, device));
  ASSERT_TRUE(WaitUntil([&] { return server_->InputCount() == 4; }));
  for (uint64_t device : {30, 31}) ASSERT_TRUE(ReserveCommand(c, device));
  ASSERT_TRUE(WaitUntil([&] { return server_->InputCount() == 6; }));
  for (uint64_t device : {10, 11, 12}) ASSERT_TRUE(ReserveCommand(a, device));
  ASSERT_TRUE(WaitUntil([&] { return server_->InputCount() == 9; }));
  dispatcher->Open();
  ASSERT_TRUE(dispatcher->WaitAsked(10));
  using Asked = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(dispatcher->Asked(), (Asked{{holder_id, 1},
                                        {b_id, 20},
                                        {c_id, 30},
                                        {a_id, 10},
                                        {b_id, 21},
                                        {c_id, 31},
                                        {a_id, 11},
                                        {b_id, 22},
                                        {a_id, 12},
                                        {b_id, 23}}));
}

// One process may hold kQevSdkClientsPerPeer clients; a further one is
// refused at once, and another process still connects. One leaving makes
// room again.
TEST_F(PipesServerTest, ClientsOfOneProcessAreBounded) {
  std::vector<SdkPipeTestClient> clients(kQevSdkClientsPerPeer);
  for (SdkPipeTestClient& client : clients) Connect(&client);
  SdkPipeTestClient refused;
  EXPECT_NE(refused.Connect(), plat::ERROR_SUCCESS);
  EXPECT_TRUE(capture_.WaitFor("refused - 32 of its clients"));
  PairingProcess other;
  EXPECT_EQ(other.Wait(), 0);
  uint32_t first = server_->ClientIds().front();
  clients.front().Close();
  ASSERT_TRUE(server_->WaitClientGone(first, 10000));
  SdkPipeTestClient again;
  Connect(&again);
}

// This process's start as the server reads it, from when a test sets it:
// each new value makes it a process given the id of one that has gone.
std::atomic<uint64_t> g_start{0};
uint64_t SetStart(pid_t) { return g_start.load(); }

// A process given the id of one that has gone (here: this process's start
// reads as another from some moment on) is not charged with what the gone
// one left: the clients and the half-connections it still holds (kept by
// another process, say) count to no one, and the new process is served its
// own bounds.
TEST_F(PipesServerTest, AProcessGivenTheIdOfOneThatHasGoneIsServedItsOwnBounds) {
  struct Restore {
    ~Restore() { plat::process::SetStartReaderForTesting(nullptr); }
  } restore;
  g_start = plat::process::IdentityOf(getpid()).start;
  plat::process::SetStartReaderForTesting(&SetStart);
  std::vector<SdkPipeTestClient> clients(kQevSdkClientsPerPeer);
  for (SdkPipeTestClient& client : clients) Connect(&client);
  SdkPipeTestClient refused;
  EXPECT_NE(refused.ConnectIn(), plat::ERROR_SUCCESS);

  ++g_start;
  std::vector<SdkPipeTestClient> halves(kQevSdkHalfConnectionsPerPeer);
  for (SdkPipeTestClient& half : halves) EXPECT_EQ(half.ConnectIn(), plat::ERROR_SUCCESS);
  EXPECT_NE(refused.ConnectIn(), plat::ERROR_SUCCESS);

  ++g_start;
  SdkPipeTestClient served;
  Connect(&served);
  std::vector<SdkPipeTestClient> more(kQevSdkHalfConnectionsPerPeer);
  for (SdkPipeTestClient& half : more) EXPECT_EQ(half.ConnectIn(), plat::ERROR_SUCCESS);
  EXPECT_EQ(server_->ClientIds().size(), kQevSdkClientsPerPeer + 1);
  // What the others left is kept: their clients are still served, their
  // half-connections still wait.
  SdkMessage answer;
  Exchange(clients.front(), QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1},
           QEV_SDK_RSP_GET_VERSION, &answer);
  for (SdkPipeTestClient& half : halves) EXPECT_EQ(half.in()->WaitReadable(0), plat::WAIT_TIMEOUT);
}

// The server raises the soft descriptor limit to the hard one as it starts.
TEST_F(PipesServerTest, StartRaisesTheSoftDescriptorLimitToTheHardOne) {
  QevSdkPipesServer::CloseDownServer();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = std::min<rlim_t>(hard, 256) / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  server_ = QevSdkPipesServer::GetGlobal();
  ASSERT_NE(server_, nullptr);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
}

// The relief's choice once the half-connections reach their bound: what
// cannot pair first, then (not for a newcomer whose process is remembered
// as unpaired) the oldest of the busiest process holding more than one,
// then (for a newcomer whose process is not remembered) the oldest of a
// process that is, among those past the pairing time; nothing that may
// still pair otherwise.
TEST(HalfConnectionRelief, ClosesOnlyWhatCannotPairOrTheOldOfAProcessHoldingMore) {
  using Kind = QevSdkRelief::Kind;
  constexpr int64_t kPairing = 1000;
  constexpr int64_t kNow = 100000;
  constexpr int64_t kOld = kNow - 2000;   // past the pairing time
  constexpr int64_t kYoung = kNow - 300;  // within it
  constexpr size_t kNone = 99;            // stands for held.size()
  constexpr bool kUnpaired = true;        // remembered as unpaired
  const struct {
    const char* name;
    std::vector<QevSdkHalfConnection> held;
    size_t index;
    int64_t retry_at_ms;
    Kind kind;  // when one is chosen
    QevSdkMayClose may = QevSdkMayClose::kCannotPairOrBusiest;
  } cases[] = {
      {"nothing held", {}, kNone, 0, Kind::kCannotPair},
      {"one each, old",
       {{1, kOld, true}, {2, kOld - 5, true}, {3, kOld, true}},
       kNone,
       0,
       Kind::kCannotPair},
      {"one each, young", {{1, kYoung, true}, {2, kYoung, true}}, kNone, 0, Kind::kCannotPair},
      {"an Out end that cannot pair, young",
       {{1, kOld, true}, {2, kYoung, false}, {3, kYoung - 1, false}, {4, kOld, true}},
       2,
       0,
       Kind::kCannotPair},
      {"the busiest process's oldest",
       {{7, kOld, true},
        {8, kOld - 50, true},
        {7, kOld - 10, true},
        {8, kOld, true},
        {7, kOld, true},
        {9, kOld - 99, true}},
       2,
       0,
       Kind::kBusiest},
      {"a busy process's young ones are kept; retried at the first's pairing time",
       {{7, kYoung, true}, {7, kYoung + 20, true}, {1, kOld, true}},
       kNone,
       kYoung + kPairing,
       Kind::kBusiest},
      {"of a busy process only what is past the pairing time",
       {{7, kYoung, true}, {7, kOld, true}, {7, kYoung - 100, true}},
       1,
       0,
       Kind::kBusiest},
      {"of equally busy processes, the one with the older candidate",
       {{7, kOld, true}, {8, kOld - 30, true}, {7, kOld, true}, {8, kOld, true}},
       1,
       0,
       Kind::kBusiest},
      {"a busier process whose ones are all young gives way to one past it",
       {{7, kYoung, true}, {7, kYoung, true}, {7, kYoung, true}, {8, kOld, true}, {8, kOld, true}},
       3,
       0,
       Kind::kBusiest},
      {"one id, two processes (one ended, another given its id): one each",
       {{7, kOld, true, 1}, {7, kOld - 10, true, 2}, {8, kOld, true}},
       kNone,
       0,
       Kind::kBusiest},
      {"of one id, the process holding more",
       {{7, kOld - 10, true, 1}, {7, kOld, true, 2}, {7, kOld - 5, true, 2}},
       2,
       0,
       Kind::kBusiest},
      {"one each, some remembered: kept for a newcomer remembered too",
       {{1, kOld, true}, {2, kOld - 5, true, 0, kUnpaired}, {3, kOld - 20, true, 0, kUnpaired}},
       kNone,
       0,
       Kind::kUnpairedBefore},
      {"one each, some remembered: for another newcomer the oldest of them",
       {{1, kOld - 50, true},
        {2, kOld - 5, true, 0, kUnpaired},
        {3, kOld - 20, true, 0, kUnpaired}},
       2,
       0,
       Kind::kUnpairedBefore,
       QevSdkMayClose::kAll},
      {"a remembered one that is young is kept; retried at its pairing time",
       {{1, kOld, true}, {2, kYoung, true, 0, kUnpaired}},
       kNone,
       kYoung + kPairing,
       Kind::kUnpairedBefore,
       QevSdkMayClose::kAll},
      {"the busiest process's oldest before a remembered one",
       {{7, kOld, true}, {7, kOld, true}, {2, kOld - 100, true, 0, kUnpaired}},
       0,
       0,
       Kind::kBusiest,
       QevSdkMayClose::kAll},
      {"for a remembered newcomer, neither the busiest's nor a remembered one's",
       {{7, kOld, true}, {7, kOld, true}, {2, kOld - 100, true, 0, kUnpaired}},
       kNone,
       0,
       Kind::kCannotPair,
       QevSdkMayClose::kCannotPair},
      {"for a remembered newcomer, an Out end that cannot pair",
       {{7, kOld, true}, {7, kOld, true}, {3, kYoung, false}},
       2,
       0,
       Kind::kCannotPair,
       QevSdkMayClose::kCannotPair},
      {"an Out end that cannot pair before all",
       {{2, kOld, true, 0, kUnpaired}, {3, kYoung, false}},
       1,
       0,
       Kind::kCannotPair,
       QevSdkMayClose::kAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QevSdkRelief relief = QevSdkChooseRelief(c.held, kNow, kPairing, c.may);
    EXPECT_EQ(relief.index, c.index == kNone ? c.held.size() : c.index);
    if (c.index == kNone) {
      EXPECT_EQ(relief.retry_at_ms, c.retry_at_ms);
    } else {
      EXPECT_EQ(relief.kind, c.kind);
    }
  }
}

// What fills the half-connections' bound in a test of the relief.
enum class Fill {
  kOneEach,            // In ends of one process each: every one may still pair
  kBusyProcess,        // besides those, four In ends of this process
  kOutThatCannotPair,  // besides those, an Out end of a process with no In end
  kOneEachUnpaired     // In ends of one process each, every one of which has
                       // had an Out end refused for a made-up token before
};

// Under a low descriptor limit (in a process of its own: the hard limit
// cannot be raised again), the half-connections fill the bound as `fill`
// says, with the waits lengthened (a half-connection waits 10 s for its
// other end, the pairing time is 2 s), so that none ends while the bound is
// filled. Then an application connects: it waits until there is room
// (nothing that may still pair is closed for it: what the relief did is
// traced; the half-connections of processes that have had one end unpaired
// give way once past the pairing time) and is served. Returns 0, or the
// number of the check that failed.
int NewcomerAtTheBound(Fill fill, plat::debug_output::Capture& capture) {
  QevSdkPipesServer::CloseDownServer();
  const rlim_t limit = DescriptorCount() + kQevSdkServiceDescriptorsMin + kQevSdkWaitingInsMax + 60;
  const rlimit low{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
  plat::ScopedWaitScale patient(200);
  QevSdkPipesServer* server = QevSdkPipesServer::GetGlobal();
  if (server == nullptr) return 11;
  PairingProcess first;  // the message handler runs
  if (first.Wait() != 0) return 12;
  const size_t most = server->MaxHalfConnections();
  if (most < 8 || most > 40) return 13;
  std::vector<std::unique_ptr<PeerProcess>> holders;
  auto hold = [&](const char* pipe) {
    holders.push_back(
        std::make_unique<PeerProcess>(pipe, std::nullopt, fill == Fill::kOneEachUnpaired));
    return holders.back()->WaitConnected();
  };
  // What cannot pair comes first (the oldest); this process's In ends come
  // last, so that no child forked after them holds a copy of the server's
  // ends of them.
  if (fill == Fill::kOutThatCannotPair && !hold(kQevSdkPipeOut)) return 14;
  const size_t mine = fill == Fill::kBusyProcess ? 4 : 0;
  while (holders.size() + mine < most) {
    if (!hold(kQevSdkPipeIn)) return 15;
  }
  SdkPipeTestClient busy[4];
  for (size_t i = 0; i < mine; ++i) {
    if (busy[i].ConnectIn() != plat::ERROR_SUCCESS) return 16;
  }
  if (!WaitUntil([&] { return server->HalfConnectionCount() == most; })) return 17;
  PairingProcess late;
  // With one In end each, room comes when one of them leaves.
  if (fill == Fill::kOneEach) holders.pop_back();
  if (late.Wait() != 0) return 18;
  const std::string closed_mine =
      "half-connections held - closed the oldest of client pid " + std::to_string(getpid());
  switch (fill) {
    case Fill::kOneEach:
      // It waited until a holder left.
      if (capture.Count("half-connections held - closed") != 0) return 20;
      if (!capture.Contains("each of which may still pair - new clients wait")) return 21;
      break;
    case Fill::kBusyProcess: {
      // It took the place of this process's oldest once that was past the
      // pairing time; the others wait on.
      if (capture.Count(closed_mine) != 1) return 30;
      uint8_t byte = 0;
      uint32_t read = 0;
      if (busy[0].in()->WaitReadable(10000) != plat::ERROR_SUCCESS ||
          busy[0].in()->Read(&byte, 1, &read) != plat::ERROR_BROKEN_PIPE) {
        return 31;
      }
      break;
    }
    case Fill::kOutThatCannotPair:
      if (capture.Count(
              "half-connections held - closed an Out end that cannot pair of client pid " +
              std::to_string(holders.front()->pid())) != 1) {
        return 40;
      }
      if (capture.Contains("closed the oldest")) return 41;
      break;
    case Fill::kOneEachUnpaired:
      // It took the place of one of them once that was past the pairing
      // time, long before any of their waits ran out.
      if (capture.Count("closed one past the pairing time of a process that did not pair "
                        "before") != 1) {
        return 50;
      }
      if (capture.Contains("QevSdkServerIn only - closed")) return 51;
      break;
  }
  return 0;
}

TEST_F(PipesServerTest, ANewcomerAtTheBoundClosesNothingThatMayStillPair) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Fill fill :
       {Fill::kOneEach, Fill::kBusyProcess, Fill::kOutThatCannotPair, Fill::kOneEachUnpaired}) {
    SCOPED_TRACE(static_cast<int>(fill));
    EXPECT_EXIT(
        {
          const int result = NewcomerAtTheBound(fill, capture_);
          QevSdkPipesServer::CloseDownServer();
          _exit(result);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A process connecting In ends without pause keeps the In listener busy; an
// application's Out end, which completes a client, is taken ahead of them.
TEST_F(PipesServerTest, AClientPresentingItsTokenIsServedAheadOfAnInFlood) {
  SdkPipeTestClient first;
  Connect(&first);
  sockaddr_un addr = PipeAddress(kQevSdkPipeIn);
  const pid_t flooder = fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    alarm(30);
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
      if (fd >= 0) connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      close(fd);
    }
  }
  // The client library retries a connect the full backlog refuses.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 5; ++round) {
    SdkPipeTestClient client;
    uint32_t rc = plat::ERROR_PIPE_BUSY;
    while (rc == plat::ERROR_PIPE_BUSY && std::chrono::steady_clock::now() < give_up) {
      rc = client.Connect();
      if (rc == plat::ERROR_PIPE_BUSY) std::this_thread::yield();
    }
    ASSERT_EQ(rc, plat::ERROR_SUCCESS) << round;
    SdkMessage hello;
    ASSERT_TRUE(client.Receive(&hello)) << round;
    EXPECT_EQ(hello.Id(), QEV_SDK_EVT_DEBUG);
  }
  kill(flooder, SIGKILL);
  waitpid(flooder, nullptr, 0);
}

// Sink-profile switches that come one right after another in the handler's
// turn, from any clients, are carried out together: the settings are
// written once, with the last of them, and each switch is answered then with
// the outcome, every client's answers in the order of its commands. A run
// the settings store could not keep is answered as failed and changes
// nothing. A query right behind the run answers with what holds. A switch
// with nothing queued is carried out before its answer.
TEST_F(PipesServerTest, ConsecutiveSinkSwitchesOfTwoClientsAreWrittenOnce) {
  auto control = std::make_shared<FakeControl>();
  QevSdkSetControlTarget(control);
  SdkPipeTestClient holder, a, b;
  uint32_t a_id = 0, b_id = 0;
  Connect(&holder);
  Connect(&a, &a_id);
  Connect(&b, &b_id);
  constexpr uint64_t kSwitches = 11;  // each client: refuse, allow, ..., refuse last
  constexpr uint64_t kOfB = 100;      // b's contexts
  for (const bool stores : {true, false}) {
    SCOPED_TRACE(stores ? "stored" : "not stored");
    control->stores = stores;
    control->allowed = true;
    const int before = control->attempts;
    auto dispatcher = std::make_shared<GatedDispatcher>();
    QevSdkSetDeviceDispatcher(dispatcher);
    ASSERT_TRUE(ReserveCommand(holder, GatedDispatcher::kGatedDevice));
    ASSERT_TRUE(dispatcher->WaitAsked(1));
    for (uint64_t i = 0; i < kSwitches; ++i) {
      const uint32_t sub = i % 2 == 0 ? QEV_SDK_CONTROL_REFUSE_SINK : QEV_SDK_CONTROL_ALLOW_SINK;
      ASSERT_TRUE(a.SendCommand(QEV_SDK_CMD_QEV_CONTROL, SdkCmdQevControlBody{sub, 0, nullptr}, i));
      ASSERT_TRUE(
          b.SendCommand(QEV_SDK_CMD_QEV_CONTROL, SdkCmdQevControlBody{sub, 0, nullptr}, kOfB + i));
    }
    ASSERT_TRUE(a.SendCommand(QEV_SDK_CMD_QEV_CONTROL,
                              SdkCmdQevControlBody{QEV_SDK_CONTROL_QUERY_SINK, 0, nullptr},
                              kSwitches));
    ASSERT_TRUE(WaitUntil([&] {
      return server_->InputCountOf(a_id) == kSwitches + 1 &&
             server_->InputCountOf(b_id) == kSwitches;
    }));
    dispatcher->Open();
    for (auto [client, first] : {std::pair{&a, uint64_t{0}}, std::pair{&b, kOfB}}) {
      SdkMessage m;
      for (uint64_t i = 0; i < kSwitches; ++i) {
        ASSERT_TRUE(client->Receive(&m)) << i;
        ASSERT_EQ(m.Context(), first + i);
        ASSERT_EQ(m.Id(), QEV_SDK_RSP_QEV_CONTROL);
        EXPECT_EQ(SdkRspQevControlBody::Load(m.Body()).Result,
                  stores ? QEV_SDK_ERR_NONE : QEV_SDK_ERR_INIT_FAIL)
            << i;
      }
    }
    SdkMessage query;
    ASSERT_TRUE(a.Receive(&query));
    ASSERT_EQ(query.Context(), kSwitches);
    ASSERT_EQ(query.TailSize(), 1u);
    // Refused by the last switch, or still allowed when nothing was kept.
    EXPECT_EQ(query.TailData()[0], stores ? 0 : 1);
    EXPECT_EQ(control->allowed.load(), !stores);
    EXPECT_EQ(control->attempts - before, 1);
    SdkMessage held;
    ASSERT_TRUE(holder.Receive(&held));
    EXPECT_EQ(held.Context(), GatedDispatcher::kGatedDevice);
  }

  // With nothing queued, a switch is done by the time it is answered.
  control->stores = true;
  SdkMessage m;
  Exchange(a, QEV_SDK_CMD_QEV_CONTROL, SdkCmdQevControlBody{QEV_SDK_CONTROL_ALLOW_SINK, 0, nullptr},
           QEV_SDK_RSP_QEV_CONTROL, &m);
  EXPECT_EQ(SdkRspQevControlBody::Load(m.Body()).Result, QEV_SDK_ERR_NONE);
  EXPECT_TRUE(control->allowed);
}

// A switch is carried out and answered before the handler takes any other
// frame: another client's command queued right behind it, one that holds
// the handler (as a hands-free connect may), starts only once the switch is
// made and answered. And a switch whose follower leaves the queue another
// way (its client departs) is answered without any other frame coming.
TEST_F(PipesServerTest, ASinkSwitchIsAnsweredBeforeTheFrameBehindItIsHandled) {
  auto control = std::make_shared<FakeControl>();
  QevSdkSetControlTarget(control);
  auto dispatcher = std::make_shared<GatedDispatcher>();
  QevSdkSetDeviceDispatcher(dispatcher);
  SdkPipeTestClient holder, a, c;
  Connect(&holder);
  Connect(&a);
  Connect(&c);
  const SdkCmdQevControlBody refuse{QEV_SDK_CONTROL_REFUSE_SINK, 0, nullptr};
  const SdkCmdQevControlBody allow{QEV_SDK_CONTROL_ALLOW_SINK, 0, nullptr};

  ASSERT_TRUE(ReserveCommand(holder, GatedDispatcher::kGatedDevice));
  ASSERT_TRUE(dispatcher->WaitAsked(1));
  ASSERT_TRUE(a.SendCommand(QEV_SDK_CMD_QEV_CONTROL, refuse, 7));
  ASSERT_TRUE(WaitUntil([&] { return server_->InputCount() == 1; }));
  ASSERT_TRUE(ReserveCommand(c, GatedDispatcher::kSecondGatedDevice));
  ASSERT_TRUE(WaitUntil([&] { return server_->InputCount() == 2; }));
  dispatcher->Open();
  ASSERT_TRUE(dispatcher->WaitAsked(2));  // c's command runs, held
  SdkMessage m;
  ASSERT_TRUE(a.Receive(&m));
  EXPECT_EQ(m.Context(), 7u);
  EXPECT_EQ(SdkRspQevControlBody::Load(m.Body()).Result, QEV_SDK_ERR_NONE);
  EXPECT_FALSE(control->allowed);
  EXPECT_EQ(control->switches, 1);
  dispatcher->Open(GatedDispatcher::kSecondGatedDevice);
  ASSERT_TRUE(c.Receive(&m));
  EXPECT_EQ(m.Context(), GatedDispatcher::kSecondGatedDevice);
  ASSERT_TRUE(holder.Receive(&m));

  // The follower departs before the switch is taken.
  auto second = std::make_shared<GatedDispatcher>();
  QevSdkSetDeviceDispatcher(second);
  SdkPipeTestClient departing;
  uint32_t departing_id = 0;
  Connect(&departing, &departing_id);
  ASSERT_TRUE(ReserveCommand(holder, GatedDispatcher::kGatedDevice));
  ASSERT_TRUE(second->WaitAsked(1));
  ASSERT_TRUE(a.SendCommand(QEV_SDK_CMD_QEV_CONTROL, allow, 8));
  ASSERT_TRUE(WaitUntil([&] { return server_->InputCount() == 1; }));
  ASSERT_TRUE(departing.SendCommand(QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, 9));
  ASSERT_TRUE(WaitUntil([&] { return server_->InputCount() == 2; }));
  departing.Close();
  ASSERT_TRUE(server_->WaitClientGone(departing_id, 10000));
  second->Open();
  ASSERT_TRUE(a.Receive(&m));
  EXPECT_EQ(m.Context(), 8u);
  EXPECT_TRUE(control->allowed);
  EXPECT_EQ(control->switches, 2);
}

// Under a low descriptor limit the clients in all are bounded so that
// descriptors stay free: as many client processes as the bound pair, the
// next is refused, and the process still has the service's share of the
// descriptors (QevSdkServiceDescriptors) to spare. Returns 0, or the number
// of the check that failed. (Run in a process of its own: the hard limit
// cannot be raised again.)
int ClientsInAllUnderALowLimit() {
  QevSdkPipesServer::CloseDownServer();
  const rlim_t limit = DescriptorCount() + kQevSdkServiceDescriptorsMin + 60;
  const rlimit low{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
  QevSdkPipesServer* server = QevSdkPipesServer::GetGlobal();
  if (server == nullptr) return 11;
  const size_t most = server->MaxClients();
  if (most < 2 || most > 30) return 12;
  std::vector<std::unique_ptr<PairingProcess>> clients;
  for (size_t i = 0; i < most; ++i) {
    clients.push_back(std::make_unique<PairingProcess>(true));
    if (clients.back()->Outcome() != 0) return 13;
  }
  if (!WaitUntil([&] { return server->ClientIds().size() == most; })) return 14;
  PairingProcess refused;
  if (refused.Wait() != 2) return 15;
  // Besides the server's, the test holds one descriptor per child.
  const size_t children = clients.size() + 1;
  if (DescriptorCount() - children + QevSdkServiceDescriptors(limit) > limit) return 16;
  clients.pop_back();  // killed: its place is free again
  if (!WaitUntil([&] { return server->ClientIds().size() == most - 1; })) return 17;
  PairingProcess again;
  return again.Wait() == 0 ? 0 : 18;
}

TEST_F(PipesServerTest, ClientsInAllAreBoundedByTheDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The server's threads end before the process does: a thread still running
  // at the exit would be reported as leaked under ThreadSanitizer.
  EXPECT_EXIT(
      {
        const int result = ClientsInAllUnderALowLimit();
        QevSdkPipesServer::CloseDownServer();
        _exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

// Out of descriptors, the server frees the descriptor it held back and
// takes the newcomer with it; the half-connections it holds, all of which
// may still pair (young), are not closed for it.
TEST_F(PipesServerTest, ADescriptorShortageTakesTheNewcomerAndClosesNothingThatMayPair) {
  SdkPipeTestClient first;
  Connect(&first);
  SdkPipeTestClient mine[3];  // this process: the busiest peer
  for (SdkPipeTestClient& half : mine) ASSERT_EQ(half.ConnectIn(), plat::ERROR_SUCCESS);
  // The newcomer's socket is made first: then not one descriptor is left.
  sockaddr_un addr = PipeAddress(kQevSdkPipeIn);
  plat::UniqueFd newcomer(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(newcomer);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The server's other threads are back in their waits first (the first
  // client's hello comes before its threads run, and a thread goes on a
  // little after its last answer). Under the sanitizers a thread that runs
  // while no descriptor is left can be reported as using a bad object: the
  // runtime needs descriptors of its own to check an object's type.
  ASSERT_TRUE(WaitUntil([] {
    for (int look = 0; look < 3; ++look) {
      if (!OtherThreadsAsleep()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }));
  // The limit just above the highest descriptor, and every free one below
  // it taken: the server has nothing left but what it frees.
  rlimit none = saved;
  none.rlim_cur = HighestDescriptor() + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<plat::UniqueFd> fillers;
  for (;;) {
    plat::UniqueFd filler(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!filler) break;
    fillers.push_back(std::move(filler));
  }
  const bool connected =
      connect(newcomer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  const bool traced = capture_.WaitFor("out of file descriptors");
  // The newcomer was accepted: it got its pairing token.
  pollfd p{newcomer.get(), POLLIN, 0};
  const bool token = poll(&p, 1, 10000) == 1;
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(traced);
  EXPECT_TRUE(token);
  EXPECT_TRUE(capture_.Contains("no half-connection to close"));
  for (SdkPipeTestClient& half : mine) EXPECT_EQ(half.in()->WaitReadable(0), plat::WAIT_TIMEOUT);
}

}  // namespace
