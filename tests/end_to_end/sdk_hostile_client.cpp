// A local program that misuses the service's SDK pipes, for the end-to-end
// tests: it runs until it is killed.
//
//   sdk_hostile_client flood       connects as a client does, then sends
//                                  version commands as fast as the pipe
//                                  takes them and never reads an answer
//   sdk_hostile_client in-only N   opens N In ends and never an Out end
//   sdk_hostile_client out-only N  opens N Out ends and never an In end
//   sdk_hostile_client sink allow|refuse|query
//                                  connects as a client does, sends the
//                                  sink-profile control, waits (bounded)
//                                  for its answer, prints "answered R"
//                                  (and "allowed A" for a query) and
//                                  ends: 0 answered
//   sdk_hostile_client forked-in-only P N
//                                  forks P processes that open N In ends
//                                  each (they end with this process)
//   sdk_hostile_client pair N      connects as N clients and never sends
//   sdk_hostile_client flood-exit C MS
//                                  connects as C clients, floods on each as
//                                  "flood" does for MS milliseconds, and
//                                  exits without closing anything itself
//   sdk_hostile_client lying-length MS
//                                  connects as a client does, sends frames
//                                  whose length field lies (beyond the
//                                  bytes sent) for MS milliseconds, then a
//                                  version command, and ends once that is
//                                  answered: prints "answered" (exit 0)
//   sdk_hostile_client made-up-tokens MS
//                                  for MS milliseconds opens Out ends one
//                                  after another, each presenting a made-up
//                                  pairing token and waiting until it is
//                                  refused (closed); prints "refused K" and
//                                  ends (0 when all were)
//   sdk_hostile_client never-read C
//                                  connects as C clients and on each sends
//                                  echo commands of 1,850 bytes without
//                                  reading an answer, until the service
//                                  drops it; prints "dropped C" once it has
//                                  dropped every one, and holds
//   sdk_hostile_client holders P    forks P processes that each hold one In
//                                  end (taking its token) and P that each
//                                  hold one Out end (presenting nothing);
//                                  each connects again whenever its end is
//                                  closed (they end with this process)
//   sdk_hostile_client out-holders P
//                                  the same with P Out ends only
//   sdk_hostile_client connects in|out N
//                                  keeps N connects going on the In or Out
//                                  pipe, from one process: each the service
//                                  closes is connected again at once (an
//                                  In end's token is read, nothing is sent;
//                                  it ends with this process)
//
// It prints "ready" once it has done what it came to do (for "flood": once
// it has sent its first thousand commands), on the runtime directory of
// QEV_RUNTIME_DIR; "flood-exit" prints "flooded" as it exits.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qev_sdk_wire.h"
#include "common/sdk_codec.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/pipe.h"
#include "platform/os/win_errors.h"
#include "tools/testing/half_connection_holder.h"

namespace {

constexpr char kIn[] = "\\\\.\\pipe\\QevSdkServerIn";
constexpr char kOut[] = "\\\\.\\pipe\\QevSdkServerOut";

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

[[noreturn]] void HoldForever() {
  for (;;) ::pause();
}

// Frames one command; false when it cannot.
template <typename Body>
bool CommandFrame(uint32_t id, const Body& body, proxyMessageType* frame) {
  SdkMessage message;
  return QevSdkMsgEncodeBody(&message, id, body, 7) == 0 &&
         QevSdkProxyEncodeMessage(&message, frame) == 0;
}

bool VersionFrame(proxyMessageType* frame) {
  return CommandFrame(QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, frame);
}

// Connects as a client does; false (said on stderr) when it cannot.
bool ConnectClient(std::unique_ptr<plat::pipe::PipeEnd>* in,
                   std::unique_ptr<plat::pipe::PipeEnd>* out) {
  if (plat::pipe::ConnectPair(kIn, kOut, 10000, in, out) != 0) {
    std::fprintf(stderr, "cannot connect\n");
    return false;
  }
  return true;
}

int Flood() {
  std::unique_ptr<plat::pipe::PipeEnd> in, out;
  proxyMessageType frame;
  if (!ConnectClient(&in, &out) || !VersionFrame(&frame)) return 1;
  // Several writers on the one In end, so that the frames come faster than
  // one thread could hand them over.
  std::atomic<uint64_t> sent{0};
  auto writer = [&] {
    for (;;) {
      uint32_t written = 0;
      if (in->Write(frame.bytes, frame.Length(), &written) != 0) {
        std::fprintf(stderr, "write failed after %llu commands\n",
                     static_cast<unsigned long long>(sent.load()));
        HoldForever();
      }
      if (++sent == 1000) Ready();
    }
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) writers.emplace_back(writer);
  HoldForever();
}

int HalfConnections(const char* pipe, int count) {
  std::vector<std::unique_ptr<plat::pipe::PipeEnd>> ends;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<plat::pipe::PipeEnd> end;
    if (plat::pipe::Connect(pipe, &end) != 0) break;
    ends.push_back(std::move(end));
  }
  std::printf("opened %zu\n", ends.size());
  Ready();
  HoldForever();
}

// Sends the sink-profile control and waits for its answer: the service
// handles commands one at a time, so any change it makes is done by then.
int SinkControl(const std::string& what) {
  const uint32_t sub_command = what == "allow"    ? QEV_SDK_CONTROL_ALLOW_SINK
                               : what == "refuse" ? QEV_SDK_CONTROL_REFUSE_SINK
                                                  : QEV_SDK_CONTROL_QUERY_SINK;
  std::unique_ptr<plat::pipe::PipeEnd> in, out;
  proxyMessageType frame;
  uint32_t written = 0;
  if (!ConnectClient(&in, &out) ||
      !CommandFrame(QEV_SDK_CMD_QEV_CONTROL, SdkCmdQevControlBody{sub_command, 0, nullptr},
                    &frame) ||
      in->Write(frame.bytes, frame.Length(), &written) != 0) {
    return 1;
  }
  for (;;) {
    if (out->WaitReadable(10000) != 0) {
      std::fprintf(stderr, "no answer\n");
      return 1;
    }
    proxyMessageType answer;
    uint32_t read = 0;
    if (out->Read(answer.bytes, sizeof answer.bytes, &read) != 0) return 1;
    SdkMessage got;
    if (QevSdkProxyDecodeMessage(&answer, &got) == 0 && got.Id() == QEV_SDK_RSP_QEV_CONTROL) {
      const SdkRspQevControlBody rsp = SdkRspQevControlBody::Load(got.Body());
      std::printf("answered %u", rsp.Result);
      if (rsp.DataSize == 1) std::printf(" allowed %u", rsp.Data[0]);
      std::printf("\n");
      return 0;
    }
  }
}

// Reads frames until one with `id` comes (bounded); false when none did.
bool AwaitFrame(plat::pipe::PipeEnd& out, uint32_t id) {
  for (;;) {
    if (out.WaitReadable(30000) != 0) return false;
    proxyMessageType frame;
    uint32_t read = 0;
    if (out.Read(frame.bytes, sizeof frame.bytes, &read) != 0) return false;
    if (frame.GetMsgId() == id) return true;
  }
}

// True until `ms` milliseconds after the first call.
class Lasting {
 public:
  explicit Lasting(int ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  bool operator()() const { return std::chrono::steady_clock::now() < end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

int LyingLength(int ms) {
  std::unique_ptr<plat::pipe::PipeEnd> in, out;
  proxyMessageType frame;
  if (!ConnectClient(&in, &out) || !VersionFrame(&frame)) return 1;
  proxyMessageType lying = frame;
  lying.SetLength(2000);
  for (Lasting going(ms); going();) {
    uint32_t written = 0;
    if (in->Write(lying.bytes, 48, &written) != 0) return 1;
  }
  uint32_t written = 0;
  if (in->Write(frame.bytes, frame.Length(), &written) != 0 ||
      !AwaitFrame(*out, QEV_SDK_RSP_GET_VERSION)) {
    std::fprintf(stderr, "no answer\n");
    return 1;
  }
  std::printf("answered\n");
  return 0;
}

int MadeUpTokens(int ms) {
  int tried = 0;
  int refused = 0;
  for (Lasting going(ms); going(); ++tried) {
    std::unique_ptr<plat::pipe::PipeEnd> out;
    plat::pipe::PairingToken token{};
    for (size_t b = 0; b < token.size(); ++b) token[b] = static_cast<uint8_t>(tried * 31 + b);
    if (plat::pipe::Connect(kOut, &out) != 0 || plat::pipe::PresentPairingToken(*out, token) != 0)
      continue;
    uint8_t byte = 0;
    uint32_t read = 0;
    if (out->WaitReadable(30000) == 0 && out->Read(&byte, 1, &read) != 0) ++refused;
  }
  std::printf("refused %d of %d\n", refused, tried);
  return refused > 0 ? 0 : 1;
}

int NeverRead(int connections) {
  std::vector<uint8_t> data(1850, 0x42);
  proxyMessageType frame;
  if (!CommandFrame(QEV_SDK_CMD_DEBUG,
                    SdkCmdDebugBody{1, 1, static_cast<uint32_t>(data.size()), data.data()},
                    &frame)) {
    return 1;
  }
  std::vector<std::unique_ptr<plat::pipe::PipeEnd>> ins(connections), outs(connections);
  for (int i = 0; i < connections; ++i) {
    if (!ConnectClient(&ins[i], &outs[i])) return 1;
  }
  std::atomic<int> dropped{0};
  std::vector<std::thread> writers;
  for (auto& in : ins) {
    writers.emplace_back([&in, &frame, &dropped] {
      uint32_t written = 0;
      while (in->Write(frame.bytes, frame.Length(), &written) == 0) {
      }
      ++dropped;
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::printf("dropped %d\n", dropped.load());
  std::fflush(stdout);
  HoldForever();
}

// `in` processes that hold an In end each, then `out` that hold an Out end.
int Holders(int in, int out) {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  for (int p = 0; p < in + out; ++p) {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with this process
      qev_testing::HoldHalfConnection(p < in ? kIn : kOut, ready[1]);
    }
  }
  ::close(ready[1]);
  char one = 0;
  int reported = 0;
  while (reported < in + out && ::read(ready[0], &one, 1) == 1) ++reported;
  std::printf("holding %d\n", reported);
  Ready();
  HoldForever();
}

int ForkedHalfConnections(int processes, int count) {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the parent
      ::close(ready[0]);
      std::vector<std::unique_ptr<plat::pipe::PipeEnd>> ends;
      for (int i = 0; i < count; ++i) {
        std::unique_ptr<plat::pipe::PipeEnd> end;
        if (plat::pipe::Connect(kIn, &end) != 0) break;
        ends.push_back(std::move(end));
      }
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      HoldForever();
    }
  }
  ::close(ready[1]);
  char one = 0;
  int reported = 0;
  while (reported < processes && ::read(ready[0], &one, 1) == 1) ++reported;
  std::printf("forked %d\n", reported);
  Ready();
  HoldForever();
}

int Connects(const std::string& pipe, int going) {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with this process
    qev_testing::KeepConnecting(pipe == "out" ? kOut : kIn, going, 0, ready[1]);
  }
  ::close(ready[1]);
  char one = 0;
  if (::read(ready[0], &one, 1) != 1) return 1;
  Ready();
  HoldForever();
}

// Connects `count` clients one after another and holds them; a pair counts
// once the service has said hello on it. Its token presented, a pair may
// still be refused (its In end was taken before the pair ahead of it had
// settled, and the bound is looked at again as it pairs): that one is closed
// and not counted.
int Pair(int count) {
  std::vector<std::unique_ptr<plat::pipe::PipeEnd>> ends;
  int paired = 0;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<plat::pipe::PipeEnd> in, out;
    if (plat::pipe::ConnectPair(kIn, kOut, 10000, &in, &out) != 0 ||
        !AwaitFrame(*out, QEV_SDK_EVT_DEBUG)) {
      continue;
    }
    ends.push_back(std::move(in));
    ends.push_back(std::move(out));
    ++paired;
  }
  std::printf("paired %d\n", paired);
  Ready();
  HoldForever();
}

int FloodAndExit(int connections, int ms) {
  proxyMessageType frame;
  if (!VersionFrame(&frame)) return 1;
  std::vector<std::unique_ptr<plat::pipe::PipeEnd>> ins, outs;
  for (int i = 0; i < connections; ++i) {
    std::unique_ptr<plat::pipe::PipeEnd> in, out;
    if (plat::pipe::ConnectPair(kIn, kOut, 10000, &in, &out) != 0) continue;
    ins.push_back(std::move(in));
    outs.push_back(std::move(out));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto& in : ins) {
    std::thread([&in, &frame, end] {
      while (std::chrono::steady_clock::now() < end) {
        uint32_t written = 0;
        if (in->Write(frame.bytes, frame.Length(), &written) != 0) return;
      }
    }).detach();
  }
  std::this_thread::sleep_until(end);
  std::printf("flooded\n");
  std::fflush(stdout);
  ::_exit(0);  // as a process that dies: nothing is closed by hand
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "flood") return Flood();
  if (mode == "in-only") return HalfConnections(kIn, count);
  if (mode == "out-only") return HalfConnections(kOut, count);
  if (mode == "sink" && argc > 2) return SinkControl(argv[2]);
  const int second = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode == "forked-in-only") return ForkedHalfConnections(count, second);
  if (mode == "pair") return Pair(count);
  if (mode == "flood-exit") return FloodAndExit(count, second);
  if (mode == "lying-length") return LyingLength(count);
  if (mode == "never-read") return NeverRead(count);
  if (mode == "holders") return Holders(count, count);
  if (mode == "out-holders") return Holders(0, count);
  if (mode == "made-up-tokens") return MadeUpTokens(count);
  if (mode == "connects" && argc > 3) return Connects(argv[2], second);
  std::fprintf(stderr,
               "usage: sdk_hostile_client flood | in-only N | out-only N | forked-in-only P N | "
               "pair N | flood-exit C MS | lying-length MS | made-up-tokens MS | never-read C | "
               "holders P | out-holders P | connects in|out N | "
               "sink allow|refuse|query\n");
  return 2;
}
