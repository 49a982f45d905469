// A local program that stands in for the service's servers, for the
// end-to-end tests of the programs that use them: it runs until it is
// killed, on the runtime directory of QEV_RUNTIME_DIR (else the default one),
// whose folders it makes as the service does.
//
//   stand_in_server sdk TOKEN_MS HELLO_MS
//        the SDK pipes, one client at a time: it hands out the pairing token
//        TOKEN_MS after taking the In pipe, says hello HELLO_MS after the
//        pair is made, and then answers the set-time-out and version
//        commands (Result 0) and nothing else
//   stand_in_server devio-forge VALUE
//        the device server: answers every open as done, and every control
//        with VALUE as its four output bytes (what no driver would say)
//   stand_in_server devio-silent
//        the device server's socket: takes no connection and answers nothing
//   stand_in_server devio-mute
//        the device server: answers every open as done, and no control
//
// It prints "ready" once it listens.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qev_sdk_wire.h"
#include "common/sdk_codec.h"
#include "common/sdk_frame.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/bytes.h"
#include "platform/os/devio_remote.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "platform/os/unique_fd.h"

namespace {

namespace remote = plat::devio::remote;

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

[[noreturn]] void HoldForever() {
  for (;;) ::pause();
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename Body>
bool SendBody(plat::pipe::PipeEnd& out, uint32_t id, const Body& body, uint64_t context) {
  SdkMessage message;
  proxyMessageType frame;
  uint32_t written = 0;
  return QevSdkMsgEncodeBody(&message, id, body, context) == 0 &&
         QevSdkProxyEncodeMessage(&message, &frame) == 0 &&
         out.Write(frame.bytes, frame.Length(), &written) == 0;
}

// Answers the client's set-time-out and version commands until it leaves.
void AnswerCommands(plat::pipe::PipeEnd& in, plat::pipe::PipeEnd& out) {
  for (;;) {
    proxyMessageType frame;
    uint32_t read = 0;
    if (in.Read(frame.bytes, sizeof frame.bytes, &read) != 0) return;
    SdkMessage command;
    if (QevSdkProxyDecodeMessage(&frame, &command) != 0) continue;
    const uint64_t context = command.Context();
    if (command.Id() == QEV_SDK_CMD_PRF_INST_SET_TIMEOUT) {
      SendBody(out, QEV_SDK_RSP_PRF_INST_SET_TIMEOUT, SdkRspResultBody{}, context);
    } else if (command.Id() == QEV_SDK_CMD_GET_VERSION_MSGVER) {
      SdkRspGetVersionBody version;
      version.ClientVer = 1;
      version.ServerVer = 1;
      SendBody(out, QEV_SDK_RSP_GET_VERSION, version, context);
    }
  }
}

int SlowSdkPipes(int token_ms, int hello_ms) {
  std::unique_ptr<plat::pipe::PipeListener> in_listener, out_listener;
  if (plat::pipe::PipeListener::Create(kQevSdkPipeIn, {}, &in_listener) != 0 ||
      plat::pipe::PipeListener::Create(kQevSdkPipeOut, {}, &out_listener) != 0) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  Ready();
  for (;;) {
    std::unique_ptr<plat::pipe::PipeEnd> in, out;
    plat::pipe::PairingToken issued{}, presented{};
    if (in_listener->Accept(&in) != 0) continue;
    Pause(token_ms);
    if (plat::pipe::IssuePairingToken(*in, &issued) != 0) continue;
    // A client that left (or refused this server) never comes for its Out
    // pipe.
    if (plat::pipe::WaitAny({out_listener.get()}, {in.get()}, 10000) != 0 || in->PeerGone() ||
        out_listener->Accept(&out, 0) != 0 || out->WaitReadable(10000) != 0 ||
        plat::pipe::TakePresentedToken(*out, &presented) != 0 ||
        !plat::pipe::SamePairingToken(issued, presented)) {
      continue;
    }
    Pause(hello_ms);
    SdkEvtDebugBody hello;
    hello.EventType = QEV_SDK_DEBUG_EVT_HELLO;
    if (SendBody(*out, QEV_SDK_EVT_DEBUG, hello, 0)) AnswerCommands(*in, *out);
  }
}

// The device server's socket, listening with `backlog`; invalid when it
// cannot be made.
plat::UniqueFd ListenAsDeviceServer(int backlog) {
  const std::string path = remote::SocketPath();
  sockaddr_un addr;
  if (plat::paths::EnsureRuntimeDir() != 0 ||
      plat::paths::EnsurePrivateDir(path.substr(0, path.rfind('/'))) != 0 ||
      !plat::pipe::FillAddress(path, &addr)) {
    return plat::UniqueFd();
  }
  ::unlink(path.c_str());
  plat::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return plat::UniqueFd();
  }
  return fd;
}

// One connection of the device server: answers its open as done, and each
// control with `value` (or none when `answer_controls` is false).
void ServeDevice(plat::UniqueFd connection, bool answer_controls, uint32_t value) {
  for (;;) {
    std::vector<uint8_t> frame(remote::kMaxFrameBytes);
    const ssize_t n = ::recv(connection.get(), frame.data(), frame.size(), 0);
    if (n < 4) return;
    std::vector<uint8_t> answer(remote::kAnswerHeaderBytes);  // done, no bytes
    if (plat::bytes::LoadLe32(frame.data()) == remote::kOpControl) {
      if (!answer_controls) continue;
      answer.resize(remote::kAnswerHeaderBytes + 4);
      plat::bytes::StoreLe32(answer.data() + 4, 4);
      plat::bytes::StoreLe32(answer.data() + remote::kAnswerHeaderBytes, value);
    }
    if (::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
  }
}

int DeviceServer(bool answer_controls, uint32_t value) {
  plat::UniqueFd listener = ListenAsDeviceServer(16);
  if (!listener) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  Ready();
  for (;;) {
    plat::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    std::thread(ServeDevice, std::move(connection), answer_controls, value).detach();
  }
}

int SilentDeviceServer() {
  // A backlog of none: one connection waits unanswered, any later one waits
  // to be taken.
  plat::UniqueFd listener = ListenAsDeviceServer(0);
  if (!listener) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  Ready();
  HoldForever();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sdk" && argc == 4) return SlowSdkPipes(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "devio-forge" && argc == 3) {
    return DeviceServer(true, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
  }
  if (mode == "devio-silent" && argc == 2) return SilentDeviceServer();
  if (mode == "devio-mute" && argc == 2) return DeviceServer(false, 0);
  std::fprintf(stderr,
               "usage: stand_in_server sdk TOKEN_MS HELLO_MS | devio-forge VALUE | "
               "devio-silent | devio-mute\n");
  return 2;
}
