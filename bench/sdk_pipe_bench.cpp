// Round trip of QEV_SDK_CMD_GET_VERSION_MSGVER from a raw socket client
// through the SDK pipes server (read thread, input queue, message handler,
// output queue, write thread) and back, beside a bare SOCK_SEQPACKET
// ping-pong between two threads of this process.
//
// Counters: median_ns of one round trip; the server benchmark also measures
// the bare ping-pong in the same run (bare_median_ns) and reports
// ratio = median_ns / bare_median_ns.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "platform/os/unique_fd.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double Ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// A bare SOCK_SEQPACKET ping-pong: an echo thread on one end of a socket pair.
class BarePingPong {
 public:
  BarePingPong() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return;
    mine_.Reset(fds[0]);
    echo_end_.Reset(fds[1]);
    echo_ = std::thread([fd = echo_end_.get()] {
      uint8_t buf[2060];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0 || write(fd, buf, static_cast<size_t>(n)) != n) break;
      }
    });
  }
  // Shutting down wakes the echo thread; both ends close once it has ended.
  ~BarePingPong() {
    if (echo_.joinable()) {
      shutdown(mine_.get(), SHUT_RDWR);
      echo_.join();
    }
  }
  bool ok() const { return echo_.joinable(); }
  bool RoundTrip(const uint8_t* bytes, size_t size) {
    uint8_t in[2060];
    return write(mine_.get(), bytes, size) == static_cast<ssize_t>(size) &&
           read(mine_.get(), in, sizeof(in)) == static_cast<ssize_t>(size);
  }

 private:
  plat::UniqueFd mine_;
  plat::UniqueFd echo_end_;  // read and written by the echo thread
  std::thread echo_;         // declared last: ended before the ends close
};

void BM_BareSeqpacketPingPong(benchmark::State& state) {
  BarePingPong bare;
  if (!bare.ok()) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<uint8_t> out(40, 1);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!bare.RoundTrip(out.data(), out.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    samples.push_back(Ns(t0, Clock::now()));
  }
  state.counters["median_ns"] = Median(samples);
}
BENCHMARK(BM_BareSeqpacketPingPong)->UseRealTime();

void BM_ServerGetVersionRoundTrip(benchmark::State& state) {
  DebugLevel = 0;
  plat::debug_output::Configure("none");
  plat::paths::ScopedTempRoot root;
  QevSdkInstallCommandHandlers();
  QevSdkPipesServer* server = QevSdkPipesServer::GetGlobal();
  if (server == nullptr) {
    state.SkipWithError("server did not start");
    return;
  }
  std::unique_ptr<plat::pipe::PipeEnd> in, out;
  proxyMessageType command, response;
  SdkMessage message;
  bool ok = plat::pipe::ConnectPair(kQevSdkPipeIn, kQevSdkPipeOut, 10000, &in, &out) ==
                plat::ERROR_SUCCESS &&
            QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1},
                                1) == 0 &&
            QevSdkProxyEncodeMessage(&message, &command) == 0;
  uint32_t n = 0;
  ok = ok && out->Read(response.bytes, kSdkFrameSize, &n) == plat::ERROR_SUCCESS;  // hello
  if (!ok) {
    QevSdkPipesServer::CloseDownServer();
    state.SkipWithError("client did not connect");
    return;
  }
  // Each iteration times one server round trip and one bare round trip of
  // the same frame, so both see the same machine conditions.
  BarePingPong bare_pong;
  const uint32_t length = command.Length();
  std::vector<double> samples, bare_samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (in->Write(command.bytes, length, &n) != plat::ERROR_SUCCESS ||
        out->Read(response.bytes, kSdkFrameSize, &n) != plat::ERROR_SUCCESS ||
        response.GetMsgId() != QEV_SDK_RSP_GET_VERSION) {
      state.SkipWithError("round trip failed");
      break;
    }
    samples.push_back(Ns(t0, Clock::now()));
    t0 = Clock::now();
    if (!bare_pong.RoundTrip(command.bytes, length)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    bare_samples.push_back(Ns(t0, Clock::now()));
  }
  in.reset();
  out.reset();
  QevSdkPipesServer::CloseDownServer();

  const double median = Median(samples);
  const double bare = Median(bare_samples);
  state.counters["median_ns"] = median;
  state.counters["bare_median_ns"] = bare;
  state.counters["ratio"] = bare > 0 ? median / bare : 0;
}
BENCHMARK(BM_ServerGetVersionRoundTrip)->UseRealTime();

}  // namespace
