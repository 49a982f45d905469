// Devices of the serving process reached from another process: a served
// test device in a child process (devio_serving_peer) for the calling side,
// and raw sockets against this process's own server for the serving side.
#include "platform/os/devio_remote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/bytes.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/devio.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "platform/os/process.h"
#include "platform/os/sync.h"
#include "platform/os/test_programs/devio_serving_peer.h"
#include "platform/os/unique_fd.h"

#ifndef QEV_DEVIO_SERVING_PEER
#error "QEV_DEVIO_SERVING_PEER names the serving test program"
#endif

extern char** environ;

namespace plat::devio {
namespace {

using namespace devio_serving_peer;
using plat::bytes::LoadLe32;
using plat::bytes::StoreLe32;

constexpr int kBoundMs = 10000;

// devio_serving_peer on this test's runtime directory; its output is read
// line by line.
class ServingPeer {
 public:
  explicit ServingPeer(const std::string& runtime_dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    output_.Reset(out[0]);
    std::vector<std::string> env = {"QEV_RUNTIME_DIR=" + runtime_dir, "QEV_DEBUG_OUTPUT=none"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QEV_", 4) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QEV_DEVIO_SERVING_PEER;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    started_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
  }
  ~ServingPeer() {
    if (started_ && !ended_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Waits (bounded) for a line of its output; false at the bound or its end.
  bool WaitForLine(const std::string& line) {
    for (;;) {
      for (size_t at = read_.find('\n'); at != std::string::npos; at = read_.find('\n')) {
        const std::string got = read_.substr(0, at);
        read_.erase(0, at + 1);
        if (got == line) return true;
      }
      pollfd p{output_.get(), POLLIN, 0};
      if (::poll(&p, 1, kBoundMs) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      read_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Signals it and waits for its end: its exit status, or -1.
  int End(int signal) {
    if (!started_ || ended_) return -1;
    ::kill(pid_, signal);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool ended_ = false;
  UniqueFd output_;
  std::string read_;
};

uint32_t Control(Handle handle, uint32_t code, const std::vector<uint8_t>& in,
                 std::vector<uint8_t>* out, uint32_t* bytes) {
  return DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(),
                         static_cast<uint32_t>(in.size()),
                         out == nullptr || out->empty() ? nullptr : out->data(),
                         out == nullptr ? 0 : static_cast<uint32_t>(out->size()), bytes, nullptr);
}

// Opens and closes of the served device so far, asked on a handle of its own.
std::pair<uint32_t, uint32_t> OpensAndCloses() {
  Handle h = 0;
  if (CreateFile(kDeviceName, kGenericRead, 0, false, &h) != 0) return {0, 0};
  std::vector<uint8_t> out(8);
  uint32_t bytes = 0;
  const uint32_t error = Control(h, kCounts, {}, &out, &bytes);
  CloseHandle(h);
  if (error != 0 || bytes != 8) return {0, 0};
  // The asking handle itself is one open more, its close not yet seen.
  return {LoadLe32(out.data()) - 1, LoadLe32(out.data() + 4)};
}

class DevioRemoteTest : public ::testing::Test {
 protected:
  std::string RuntimeDir() const { return paths::RuntimeDir(); }

  // Starts the serving process and waits until it serves.
  void StartPeer() {
    peer_ = std::make_unique<ServingPeer>(RuntimeDir());
    ASSERT_TRUE(peer_->started());
    ASSERT_TRUE(peer_->WaitForLine("serving"));
  }

  paths::ScopedTempRoot root_;
  std::unique_ptr<ServingPeer> peer_;
};

TEST_F(DevioRemoteTest, ControlsAndTheCloseReachTheServingProcess) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  Handle h = 0;
  // Names are matched without regard to case, as locally.
  ASSERT_EQ(CreateFile(L"\\\\.\\qevservedtest", kGenericRead | kGenericWrite, 0, false, &h), 0u);
  ASSERT_NE(h, 0u);

  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t out_length;
    uint32_t error;
    std::vector<uint8_t> out;  // the bytes reported
  };
  std::vector<uint8_t> status(4);
  StoreLe32(status.data(), static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
  std::vector<uint8_t> large(remote::kMaxDataBytes);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  const Case cases[] = {
      {"echo", kEcho, {1, 2, 3, 4, 5}, 8, 0, {1, 2, 3, 4, 5}},
      {"short output: the first bytes and ERROR_MORE_DATA",
       kEcho,
       {9, 8, 7, 6},
       2,
       ERROR_MORE_DATA,
       {9, 8}},
      {"no buffers", kEcho, {}, 0, 0, {}},
      {"the driver's failure as Win32", kStatus, status, 0, ERROR_INVALID_PARAMETER, {}},
      {"an unknown control", 0x22FFFC, {}, 4, ERROR_INVALID_FUNCTION, {}},
      {"method neither: the caller's output bytes reach the device",
       kBumpNeither,
       {1},
       3,
       0,
       {0xEF, 0xEF, 0xEF}},
      {"the largest control both ways", kEcho, large, static_cast<uint32_t>(large.size()), 0,
       large},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.out_length, 0xEE);
    uint32_t bytes = 0xFFFF;
    EXPECT_EQ(Control(h, c.code, c.in, &out, &bytes), c.error) << c.what;
    ASSERT_EQ(bytes, c.out.size()) << c.what;
    EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), out.begin())) << c.what;
  }
  EXPECT_EQ(OpensAndCloses(), std::make_pair(1u, 0u));
  EXPECT_EQ(CloseHandle(h), 0u);
  // The device has seen the close when CloseHandle returns (the first
  // asking handle's close is the other one).
  EXPECT_EQ(OpensAndCloses(), std::make_pair(2u, 2u));
  EXPECT_EQ(Control(h, kEcho, {1}, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(peer_->End(SIGTERM), 0);
}

TEST_F(DevioRemoteTest, WhatARemoteHandleDoesNotCarryIsRefused) {
  // Nothing serves: a path that is not here is not found, as before.
  Handle h = 0;
  EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, true, &h), ERROR_FILE_NOT_FOUND);

  ASSERT_NO_FATAL_FAILURE(StartPeer());
  // A second serving process on the same runtime directory is refused.
  ServingPeer second(RuntimeDir());
  EXPECT_TRUE(second.WaitForLine("not serving: " + std::to_string(ERROR_ALREADY_EXISTS)));
  EXPECT_EQ(CreateFile(L"\\\\.\\NotServedHere", kGenericRead, 0, false, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, true, &h), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(h, 0u);
  ASSERT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), 0u);
  uint8_t buffer[4] = {};
  uint32_t bytes = 0;
  Overlapped overlapped;
  EXPECT_EQ(ReadFile(h, buffer, 4, &bytes, nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(WriteFile(h, buffer, 4, &bytes, nullptr), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CancelIoEx(h, nullptr), ERROR_NOT_SUPPORTED);
  struct Recipient : NotificationRecipient {
    void OnDeviceNotification(uint32_t, const DeviceNotification&) override {}
  } recipient;
  uint32_t error = 0;
  EXPECT_EQ(RegisterHandleNotification(&recipient, h, &error), 0u);
  EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
  // Sizes beyond what a control carries.
  std::vector<uint8_t> too_long(remote::kMaxDataBytes + 1);
  EXPECT_EQ(DeviceIoControl(h, kEcho, too_long.data(), static_cast<uint32_t>(too_long.size()),
                            nullptr, 0, &bytes, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DeviceIoControl(h, kEcho, nullptr, 0, too_long.data(),
                            static_cast<uint32_t>(too_long.size()), &bytes, nullptr),
            ERROR_INVALID_PARAMETER);
  // The handle still works after the refusals.
  std::vector<uint8_t> out(1);
  EXPECT_EQ(Control(h, kEcho, {42}, &out, &bytes), 0u);
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(CloseHandle(h), 0u);
}

// A control waiting in the serving process: closing the handle aborts it
// and the device gives the request up; the serving process going away ends
// it as not connected, and so every later control on the handle.
TEST_F(DevioRemoteTest, AWaitingControlEndsWhenItsHandleClosesOrTheServerGoes) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  Handle h = 0;
  ASSERT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), 0u);
  auto waiting = std::async(std::launch::async, [&] {
    uint32_t bytes = 7;
    const uint32_t error = Control(h, kHold, {}, nullptr, &bytes);
    return std::make_pair(error, bytes);
  });
  ASSERT_TRUE(peer_->WaitForLine("held"));
  EXPECT_EQ(CloseHandle(h), 0u);
  EXPECT_EQ(waiting.get(), std::make_pair(ERROR_OPERATION_ABORTED, 0u));
  EXPECT_TRUE(peer_->WaitForLine("cancelled"));

  ASSERT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), 0u);
  waiting = std::async(std::launch::async, [&] {
    uint32_t bytes = 7;
    const uint32_t error = Control(h, kHold, {}, nullptr, &bytes);
    return std::make_pair(error, bytes);
  });
  ASSERT_TRUE(peer_->WaitForLine("held"));
  EXPECT_EQ(peer_->End(SIGKILL), 1000 + SIGKILL);
  EXPECT_EQ(waiting.get(), std::make_pair(ERROR_DEVICE_NOT_CONNECTED, 0u));
  EXPECT_EQ(Control(h, kEcho, {1}, nullptr, nullptr), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(CloseHandle(h), 0u);
  // Its socket is left behind; a new server replaces it.
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), 0u);
  EXPECT_EQ(CloseHandle(h), 0u);
}

// The serving process serves this process its bound of handles: one more
// is refused as busy, an error of its own, and once a handle is closed the
// next open is served.
TEST_F(DevioRemoteTest, AnOpenBeyondTheProcesssBoundIsRefusedAsBusy) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  std::vector<Handle> handles(remote::kMaxConnectionsPerProcess);
  for (Handle& h : handles) ASSERT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), 0u);
  Handle refused = 0;
  EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &refused), ERROR_BUSY);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(CloseHandle(handles.back()), 0u);
  EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &handles.back()), 0u);
  std::vector<uint8_t> out(1);
  uint32_t bytes = 0;
  EXPECT_EQ(Control(handles.back(), kEcho, {7}, &out, &bytes), 0u);
  EXPECT_EQ(out[0], 7);
  for (Handle h : handles) EXPECT_EQ(CloseHandle(h), 0u);
}

// A stand-in of the serving process's socket in this process: it listens as
// `uid` (the socket carries the credentials it listened with) and, when
// `answers`, takes each connection and answers its open as done, whoever
// asks: a serving process that forges what it serves.
class StandInServer {
 public:
  StandInServer(uid_t uid, bool answers) {
    const std::string path = remote::SocketPath();
    sockaddr_un addr;
    if (paths::EnsureRuntimeDir() != 0 ||
        paths::EnsurePrivateDir(path.substr(0, path.rfind('/'))) != 0 ||
        !pipe::FillAddress(path, &addr)) {
      return;
    }
    ::unlink(path.c_str());  // an earlier stand-in's
    listener_.Reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // This thread's user alone changes (the raw call leaves the others);
    // only root switches.
    const uid_t self = ::geteuid();
    const bool switched = uid != self;
    if (switched && ::syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    // A backlog of none: one connection waits, any later one waits to be taken.
    const int listened = ::listen(listener_.get(), answers ? 4 : 0);
    if (switched && ::syscall(SYS_setresuid, -1, self, -1) != 0) return;
    if (listened != 0) return;
    listening_ = true;
    if (answers) answering_ = std::thread([this] { Answer(); });
  }
  ~StandInServer() {
    const uint64_t one = 1;
    const ssize_t written = ::write(stop_.get(), &one, sizeof one);
    (void)written;  // an eventfd's counter takes it
    if (answering_.joinable()) answering_.join();
  }
  bool listening() const { return listening_; }

 private:
  void Answer() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      uint8_t frame[512];
      if (::recv(connection.get(), frame, sizeof frame, 0) <= 0) continue;
      const uint8_t done[8] = {};
      (void)::send(connection.get(), done, sizeof done, MSG_NOSIGNAL);
    }
  }

  UniqueFd listener_;
  bool listening_ = false;
  UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::thread answering_;
};

// An open on a serving process that takes no connection or answers
// nothing is given up after its bound, whether the connection waits to be
// taken or its open waits for an answer.
TEST_F(DevioRemoteTest, AnOpenIsGivenUpWhenTheServerDoesNotAnswer) {
  ScopedWaitScale quick(5);  // the 5 s bound becomes 250 ms
  StandInServer silent(::geteuid(), false);
  ASSERT_TRUE(silent.listening());
  Handle h = 0;
  // Taken into the backlog, never answered.
  EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), ERROR_TIMEOUT);
  // The backlog full: never taken.
  EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), ERROR_TIMEOUT);
  EXPECT_EQ(h, 0u);
}

// A serving process of this process's user is believed; one of another user
// (this process named no runtime directory of that user) is refused before
// anything is sent to it.
TEST_F(DevioRemoteTest, AnOpenIsRefusedOnAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be a server of another user";
  struct Case {
    uid_t server;
    uint32_t error;
  } cases[] = {{::geteuid(), 0u}, {65534, ERROR_ACCESS_DENIED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    StandInServer server(c.server, true);
    ASSERT_TRUE(server.listening());
    Handle h = 0;
    EXPECT_EQ(CreateFile(kDeviceName, kGenericRead, 0, false, &h), c.error);
    if (h != 0) {
      EXPECT_EQ(CloseHandle(h), 0u);
    }
  }
}

// ---- The serving side, through raw sockets ------------------------------------

// A device of this process that keeps what it is given until cancelled.
class HoldingDevice : public DeviceObject {
 public:
  void Dispatch(const std::shared_ptr<Request>& request) override {
    if (request->code() != kHold) {
      request->Complete(STATUS_SUCCESS, 0);
      return;
    }
    {
      std::lock_guard<std::mutex> held(mutex_);
      held_ = request;
    }
    holding.Set();
  }
  void Cancel(const std::shared_ptr<Request>& request) override {
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (held_ != request) return;
      held_.reset();
    }
    request->Complete(STATUS_CANCELLED, 0);
    cancelled.Set();
  }
  void Close(Handle) override { closed.Set(); }

  plat::Event holding{plat::Event::ResetMode::Auto, false};
  plat::Event cancelled{plat::Event::ResetMode::Auto, false};
  plat::Event closed{plat::Event::ResetMode::Auto, false};

 private:
  std::mutex mutex_;
  std::shared_ptr<Request> held_;
};

constexpr const wchar_t* kLocalName = L"\\\\.\\QevServedHere";

std::vector<uint8_t> OpenFrame(const std::wstring& path) {
  std::vector<uint8_t> f(16 + path.size() * 2);
  StoreLe32(f.data(), 1);
  StoreLe32(f.data() + 4, kGenericRead);
  StoreLe32(f.data() + 8, 0);
  StoreLe32(f.data() + 12, static_cast<uint32_t>(path.size()));
  for (size_t i = 0; i < path.size(); ++i) {
    f[16 + 2 * i] = static_cast<uint8_t>(path[i]);
    f[17 + 2 * i] = 0;
  }
  return f;
}

std::vector<uint8_t> ControlFrame(uint32_t code, uint32_t out_length, uint32_t in_length,
                                  size_t in_bytes) {
  std::vector<uint8_t> f(16 + in_bytes);
  StoreLe32(f.data(), 2);
  StoreLe32(f.data() + 4, code);
  StoreLe32(f.data() + 8, out_length);
  StoreLe32(f.data() + 12, in_length);
  return f;
}

class DevioServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegisterDevice(kLocalName, device_), 0u);
    ASSERT_EQ(ServeToOtherProcesses(), 0u);
  }
  void TearDown() override {
    StopServingOtherProcesses();
    remote::SetPeerCheckForTesting(nullptr);
    process::SetStartReaderForTesting(nullptr);
    UnregisterDevice(kLocalName);
  }

  static UniqueFd Connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = remote::SocketPath();
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
    return fd;
  }
  static bool Send(const UniqueFd& fd, const std::vector<uint8_t>& frame) {
    return ::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }
  // The next answer's result, or -1 when the connection ended (bounded wait).
  static int64_t AnswerOf(const UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, kBoundMs) != 1) return -2;
    uint8_t answer[64];
    const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
    if (n <= 0) return -1;
    return n >= 8 ? LoadLe32(answer) : -3;
  }
  static UniqueFd Opened() {
    UniqueFd fd = Connect();
    if (!fd || !Send(fd, OpenFrame(kLocalName)) || AnswerOf(fd) != 0) fd.Reset();
    return fd;
  }

  paths::ScopedTempRoot root_;
  std::shared_ptr<HoldingDevice> device_ = std::make_shared<HoldingDevice>();
};

TEST_F(DevioServingTest, TheSocketIsPrivateAndAPeerTheCheckRefusesGetsNothing) {
  struct stat st {};
  const std::string socket_path = remote::SocketPath();
  ASSERT_EQ(::stat(socket_path.substr(0, socket_path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(ServeToOtherProcesses(), 0u);  // once is enough

  remote::SetPeerCheckForTesting([](const pipe::PeerCredentials&) { return false; });
  UniqueFd refused = Connect();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(Send(refused, OpenFrame(kLocalName)));
  EXPECT_EQ(AnswerOf(refused), int64_t{ERROR_ACCESS_DENIED});
  EXPECT_EQ(AnswerOf(refused), -1);
  remote::SetPeerCheckForTesting(nullptr);
  EXPECT_TRUE(Opened());
}

// Frames that break the conversation end the connection (and close the
// device's handle); the server goes on serving others.
TEST_F(DevioServingTest, AMalformedOrOversizedFrameEndsOnlyItsConnection) {
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  };
  std::vector<uint8_t> long_path = OpenFrame(std::wstring(1025, L'a'));
  std::vector<uint8_t> unknown(16, 0);
  StoreLe32(unknown.data(), 9);
  const Case cases[] = {
      {"larger than any frame", ControlFrame(kHold, 0, 0, remote::kMaxFrameBytes + 1)},
      {"input length beyond the frame", ControlFrame(kHold, 0, 8, 4)},
      {"input length short of the frame", ControlFrame(kHold, 0, 2, 4)},
      {"output beyond the bound", ControlFrame(kHold, remote::kMaxDataBytes + 1, 0, 0)},
      {"a second open", OpenFrame(kLocalName)},
      {"an unknown operation", unknown},
      {"a cut header", {2, 0, 0}},
  };
  for (const Case& c : cases) {
    UniqueFd fd = Opened();
    ASSERT_TRUE(fd) << c.what;
    ASSERT_TRUE(Send(fd, c.frame)) << c.what;
    EXPECT_EQ(AnswerOf(fd), -1) << c.what;
    EXPECT_EQ(device_->closed.Wait(kBoundMs), WAIT_OBJECT_0) << c.what;
  }
  // Before an open: a path too long is no open at all.
  UniqueFd fd = Connect();
  ASSERT_TRUE(Send(fd, long_path));
  EXPECT_EQ(AnswerOf(fd), -1);
  // A control before any open is answered, and the connection stays; an
  // open that fails is answered and ends it.
  fd = Connect();
  ASSERT_TRUE(Send(fd, ControlFrame(kEcho, 0, 0, 0)));
  EXPECT_EQ(AnswerOf(fd), int64_t{ERROR_INVALID_HANDLE});
  ASSERT_TRUE(Send(fd, OpenFrame(L"\\\\.\\NotHere")));
  EXPECT_EQ(AnswerOf(fd), int64_t{ERROR_FILE_NOT_FOUND});
  EXPECT_EQ(AnswerOf(fd), -1);
}

// A caller that goes while its control waits: the request is cancelled and
// the handle closed; the server serves the next caller, and stops with a
// request still waiting without hanging.
TEST_F(DevioServingTest, ACallerGoneMidRequestHasItsRequestCancelled) {
  {
    UniqueFd fd = Opened();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(Send(fd, ControlFrame(kHold, 0, 0, 0)));
    ASSERT_EQ(device_->holding.Wait(kBoundMs), WAIT_OBJECT_0);
  }  // the caller's socket closes
  EXPECT_EQ(device_->cancelled.Wait(kBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(device_->closed.Wait(kBoundMs), WAIT_OBJECT_0);

  UniqueFd next = Opened();
  ASSERT_TRUE(next);
  ASSERT_TRUE(Send(next, ControlFrame(kEcho, 0, 0, 0)));
  EXPECT_EQ(AnswerOf(next), 0);
  ASSERT_TRUE(Send(next, ControlFrame(kHold, 0, 0, 0)));
  ASSERT_EQ(device_->holding.Wait(kBoundMs), WAIT_OBJECT_0);
  UniqueFd idle = Opened();
  ASSERT_TRUE(idle);
  StopServingOtherProcesses();
  EXPECT_EQ(device_->cancelled.Wait(kBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(AnswerOf(next), -1);
  EXPECT_EQ(AnswerOf(idle), -1);
  EXPECT_EQ(PendingRequestCount(), 0u);
}

// A process of its own that opens `count` handles of the served device
// through raw connections, says how many it got (one byte), and holds them
// until it is killed. Only system calls run in the child.
class Holder {
 public:
  explicit Holder(size_t count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const std::vector<uint8_t> frame = OpenFrame(kLocalName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = remote::SocketPath();
    std::memcpy(addr.sun_path, path.data(), path.size());
    pid_ = ::fork();
    if (pid_ == 0) {
      uint8_t opened = 0;
      for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        uint8_t answer[8];
        pollfd p{fd, POLLIN, 0};
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(frame.size()) ||
            ::poll(&p, 1, kBoundMs) != 1 || ::recv(fd, answer, sizeof answer, 0) != 8 ||
            LoadLe32(answer) != 0) {
          break;
        }
        ++opened;
      }
      if (::write(ready[1], &opened, 1) == 1) {
        for (;;) ::pause();
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    ready_.Reset(ready[0]);
  }
  ~Holder() { Release(); }

  // How many it opened (waits, bounded); -1 when it did not say.
  int Opened() {
    pollfd p{ready_.get(), POLLIN, 0};
    uint8_t opened = 0;
    if (::poll(&p, 1, kBoundMs) != 1 || ::read(ready_.get(), &opened, 1) != 1) return -1;
    return opened;
  }
  // Ends it and waits for its end (its connections closed).
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  UniqueFd ready_;
};

// One process is served at most its bound of handles: the next open is
// answered busy (whenever its open comes), and refused connections that
// never speak are bounded too; another process is still served, and once
// a handle closes the first process is served again.
TEST_F(DevioServingTest, OneProcessIsBoundAndAnotherProcessIsStillServed) {
  debug_output::Capture capture;
  std::vector<UniqueFd> held;
  for (size_t i = 0; i < remote::kMaxConnectionsPerProcess; ++i) {
    held.push_back(Opened());
    ASSERT_TRUE(held.back()) << i;
  }
  UniqueFd quiet = Connect();  // accepted before the next, its open not sent
  UniqueFd refused = Connect();
  ASSERT_TRUE(Send(refused, OpenFrame(kLocalName)));
  EXPECT_EQ(AnswerOf(refused), int64_t{ERROR_BUSY});
  EXPECT_EQ(AnswerOf(refused), -1);
  ASSERT_TRUE(Send(quiet, OpenFrame(kLocalName)));
  EXPECT_EQ(AnswerOf(quiet), int64_t{ERROR_BUSY});
  EXPECT_TRUE(capture.Contains("devio: busy, process " + std::to_string(::getpid()) + " holds " +
                               std::to_string(remote::kMaxConnectionsPerProcess) +
                               " connections, the most one process may"));
  // More refused connections that never speak than the server keeps: the
  // oldest are closed unanswered.
  std::vector<UniqueFd> silent;
  for (size_t i = 0; i < remote::kMaxRefusing + 4; ++i) silent.push_back(Connect());
  UniqueFd last = Connect();
  ASSERT_TRUE(Send(last, OpenFrame(kLocalName)));
  EXPECT_EQ(AnswerOf(last), int64_t{ERROR_BUSY});
  EXPECT_EQ(AnswerOf(silent.front()), -1);

  Holder other(1);
  EXPECT_EQ(other.Opened(), 1);
  other.Release();
  ::shutdown(held.back().get(), SHUT_WR);
  EXPECT_EQ(AnswerOf(held.back()), -1);  // closed on the serving side
  EXPECT_TRUE(Opened());
}

// With every handle in use (by processes that each hold their bound), any
// other process's open is answered busy; once they have gone, it is served.
TEST_F(DevioServingTest, EveryConnectionInUseRefusesAnyProcessAsBusy) {
  std::vector<std::unique_ptr<Holder>> holders;
  for (size_t n = 0; n < remote::kMaxConnections / remote::kMaxConnectionsPerProcess; ++n) {
    holders.push_back(std::make_unique<Holder>(remote::kMaxConnectionsPerProcess));
    EXPECT_EQ(holders.back()->Opened(), static_cast<int>(remote::kMaxConnectionsPerProcess)) << n;
  }
  UniqueFd refused = Connect();
  ASSERT_TRUE(Send(refused, OpenFrame(kLocalName)));
  EXPECT_EQ(AnswerOf(refused), int64_t{ERROR_BUSY});
  holders.clear();
  // Each of their connections ends on the serving side a moment after its
  // process, once its thread has closed the handle: until then an open is
  // still answered busy.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  UniqueFd served = Opened();
  while (!served && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    served = Opened();
  }
  EXPECT_TRUE(served);
}

// Handles that a child opens through sockets of this process and leaves
// behind as it ends: this process holds them, and the process that opened
// them has gone. Empty when the child did not open all `count`.
std::vector<UniqueFd> OpenedByAChildThatEnds(size_t count) {
  std::vector<UniqueFd> fds;
  for (size_t i = 0; i < count; ++i) fds.emplace_back(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
  const std::vector<uint8_t> frame = OpenFrame(kLocalName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = remote::SocketPath();
  std::memcpy(addr.sun_path, path.data(), path.size());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls run in the child.
    for (const UniqueFd& fd : fds) {
      uint8_t answer[8];
      pollfd p{fd.get(), POLLIN, 0};
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(frame.size()) ||
          ::poll(&p, 1, kBoundMs) != 1 || ::recv(fd.get(), answer, sizeof answer, 0) != 8 ||
          LoadLe32(answer) != 0) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fds.clear();
  }
  return fds;
}

// Children that open handles and end, their parent keeping the handles:
// what a child left counts to no process, so with every connection in use
// another process's open, and the parent's own, each take the place of the
// oldest such handle instead of being refused.
TEST_F(DevioServingTest, HandlesOfChildrenThatEndedGiveWayWhenEveryConnectionIsInUse) {
  debug_output::Capture capture;
  std::vector<UniqueFd> kept;
  for (size_t n = 0; n < remote::kMaxConnections / remote::kMaxConnectionsPerProcess; ++n) {
    std::vector<UniqueFd> opened = OpenedByAChildThatEnds(remote::kMaxConnectionsPerProcess);
    ASSERT_EQ(opened.size(), remote::kMaxConnectionsPerProcess) << n;
    for (UniqueFd& fd : opened) kept.push_back(std::move(fd));
  }
  Holder other(1);
  EXPECT_EQ(other.Opened(), 1);
  EXPECT_EQ(AnswerOf(kept[0]), -1);  // the oldest was closed for it
  UniqueFd own = Opened();
  EXPECT_TRUE(own);
  EXPECT_EQ(AnswerOf(kept[1]), -1);
  EXPECT_TRUE(
      capture.Contains("devio: every connection is in use: closed the oldest of a process "
                       "that has gone"));
  // The rest are served as before.
  ASSERT_TRUE(Send(kept[2], ControlFrame(kEcho, 0, 0, 0)));
  EXPECT_EQ(AnswerOf(kept[2]), 0);
}

// A process given the id of one that has gone (here: this process's start
// reads as another from some moment on) is not charged with the handles
// the gone one left: it is served its own bound of handles.
TEST_F(DevioServingTest, AProcessGivenTheIdOfOneThatHasGoneIsServedItsOwnBound) {
  // This process's bound of handles, and the next open answered busy.
  auto open_the_bound = [](std::vector<UniqueFd>* held) {
    for (size_t i = 0; i < remote::kMaxConnectionsPerProcess; ++i) {
      held->push_back(Opened());
      EXPECT_TRUE(held->back()) << i;
    }
    UniqueFd refused = Connect();
    ASSERT_TRUE(Send(refused, OpenFrame(kLocalName)));
    EXPECT_EQ(AnswerOf(refused), int64_t{ERROR_BUSY});
  };
  std::vector<UniqueFd> held, again;
  open_the_bound(&held);
  process::SetStartReaderForTesting([](pid_t) -> uint64_t { return 7; });
  open_the_bound(&again);
  process::SetStartReaderForTesting(nullptr);
  // What the first left is still served.
  ASSERT_TRUE(Send(held[0], ControlFrame(kEcho, 0, 0, 0)));
  EXPECT_EQ(AnswerOf(held[0]), 0);
}

}  // namespace
}  // namespace plat::devio
