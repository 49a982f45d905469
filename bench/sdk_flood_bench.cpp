// Hostile SDK clients against the pipes server of this process.
//
// BM_FloodAndExitSoak: 100 rounds of 64 clients (two processes of 32) that
// connect, send version commands as fast as the server takes them (never
// reading an answer) for 20 ms, and die. Counters:
// the process's threads, descriptors and resident kilobytes left above the
// start once the server has seen every client go (threads_left, fds_left,
// rss_growth_kb; 0, 0 and a little are the goal), and each round's time (median_us, p90_us,
// p99_us) with x_anchor over the anchor in the same run: a round of 32
// clients of this process that connect, ask one version each and leave.
//
// BM_CommandBeside64Flooders: one client's version round trips while 64
// others flood as above without end, and the same client's round trips with
// no flooder in the same run (anchor_median_us, anchor_p99_us); x_flood and
// x_flood_p99 are the ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/pipe_ping_pong.h"
#include "common/debug_trace.h"
#include "platform/os/debug_output.h"
#include "platform/os/paths.h"
#include "platform/os/pipe.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

namespace {

using bench::Clock;

constexpr int kFlooders = 64;

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// No traces, from this process or the ones it forks.
void Quiet() {
  DebugLevel = 0;
  plat::debug_output::Configure("none");
}

// The server, in the runtime directory the caller chose.
class QuietServer {
 public:
  QuietServer() {
    Quiet();
    QevSdkInstallCommandHandlers();
    server_ = QevSdkPipesServer::GetGlobal();
  }
  ~QuietServer() { QevSdkPipesServer::CloseDownServer(); }
  QevSdkPipesServer* get() const { return server_; }

 private:
  QevSdkPipesServer* server_ = nullptr;
};

struct Client {
  std::unique_ptr<plat::pipe::PipeEnd> in, out;
  bool Connect() {
    return plat::pipe::ConnectPair(kQevSdkPipeIn, kQevSdkPipeOut, 10000, &in, &out) ==
           plat::ERROR_SUCCESS;
  }
  bool Send(const std::vector<uint8_t>& frame) {
    uint32_t written = 0;
    return in->Write(frame.data(), static_cast<uint32_t>(frame.size()), &written) ==
           plat::ERROR_SUCCESS;
  }
  // The next frame that is not the hello.
  bool Answer() {
    proxyMessageType frame;
    for (;;) {
      uint32_t read = 0;
      if (out->Read(frame.bytes, kSdkFrameSize, &read) != plat::ERROR_SUCCESS || read == 0) {
        return false;
      }
      if (frame.GetMsgId() != QEV_SDK_EVT_DEBUG) return true;
    }
  }
};

// The flooding clients live in processes of their own (the server bounds
// the clients of one process): a helper, forked while this process has no
// other thread, forks them on demand. Each flooding process connects
// kClientsEach clients and floods on each from a thread of its own, for
// `ms` milliseconds before it dies, or until it is killed.
class FloodHelper {
 public:
  static constexpr int kClientsEach = 32;

  FloodHelper() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(to[1]);
      ::close(from[0]);
      Serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~FloodHelper() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // `processes` flooding processes that die after `ms`; returns once they
  // have. With ms 0 they flood until Stop, and this returns once they are
  // connected. True when every client connected.
  bool Flood(int processes, int ms) {
    const int command[2] = {processes, ms};
    char done = 0;
    return pid_ > 0 && ::write(to_, command, sizeof(command)) == sizeof(command) &&
           ::read(from_, &done, 1) == 1 && done == 1;
  }
  void Stop() { Flood(0, 0); }

 private:
  static void Serve(int in, int out) {
    std::vector<pid_t> endless;
    int command[2];
    while (::read(in, command, sizeof(command)) == sizeof(command)) {
      const auto [processes, ms] = std::pair{command[0], command[1]};
      for (pid_t pid : endless) ::kill(pid, SIGKILL);
      for (pid_t pid : endless) ::waitpid(pid, nullptr, 0);
      endless.clear();
      int ready[2];
      if (::pipe(ready) != 0) ::_exit(1);
      std::vector<pid_t> children;
      for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          FloodProcess(ready[1], ms);
        }
        children.push_back(child);
      }
      ::close(ready[1]);
      char done = 1;
      for (int p = 0; p < processes; ++p) {
        char connected = 0;
        if (::read(ready[0], &connected, 1) != 1 || connected != 1) done = 0;
      }
      ::close(ready[0]);
      if (ms > 0) {
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
      } else {
        endless = children;
      }
      if (::write(out, &done, 1) != 1) ::_exit(1);
    }
    for (pid_t pid : endless) ::kill(pid, SIGKILL);
  }

  [[noreturn]] static void FloodProcess(int ready, int ms) {
    const std::vector<uint8_t> frame = bench::VersionFrame();
    std::vector<Client> clients(kClientsEach);
    char connected = 1;
    for (Client& client : clients) connected = client.Connect() ? connected : 0;
    if (::write(ready, &connected, 1) != 1) ::_exit(1);
    for (Client& client : clients) {
      if (!client.in) continue;
      std::thread([&client, &frame] {
        while (client.Send(frame)) {
        }
      }).detach();
    }
    if (ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else
      for (;;) ::pause();
    ::_exit(0);  // as a process that dies: nothing is closed by hand
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// What both benchmarks run on: a private runtime directory, no traces, the
// helper (forked before the server's threads start), the server.
struct FloodSetup {
  struct Quieted {
    Quieted() { Quiet(); }
  };
  plat::paths::ScopedTempRoot root;
  Quieted quiet;
  FloodHelper helper;
  QuietServer server;
  const std::vector<uint8_t> frame = bench::VersionFrame();

  bool Started(benchmark::State& state) {
    if (server.get() != nullptr) return true;
    state.SkipWithError("server did not start");
    return false;
  }
};

void BM_FloodAndExitSoak(benchmark::State& state) {
  FloodSetup setup;
  if (!setup.Started(state)) return;
  FloodHelper& helper = setup.helper;
  QuietServer& server = setup.server;
  const std::vector<uint8_t>& frame = setup.frame;
  auto settle = [&] { return server.get()->WaitNoClients(30000); };

  // The anchor: a round of well-behaved clients (this process's own bound).
  std::vector<double> anchor;
  for (int round = 0; round < 10; ++round) {
    const auto start = Clock::now();
    std::vector<Client> clients(FloodHelper::kClientsEach);
    for (Client& client : clients) {
      if (!client.Connect() || !client.Send(frame) || !client.Answer()) {
        state.SkipWithError("anchor client failed");
        return;
      }
    }
    clients.clear();
    if (!settle()) {
      state.SkipWithError("anchor clients not removed");
      return;
    }
    anchor.push_back(bench::Microseconds(Clock::now() - start));
  }

  const size_t threads = Entries("/proc/self/task");
  const size_t fds = Entries("/proc/self/fd");
  const long rss = ResidentKb();
  std::vector<double> rounds;
  for (auto _ : state) {
    for (int round = 0; round < 100; ++round) {
      const auto start = Clock::now();
      if (!helper.Flood(kFlooders / FloodHelper::kClientsEach, 20)) {
        state.SkipWithError("flooding clients did not connect");
        return;
      }
      if (!settle()) {
        state.SkipWithError("flooding clients not removed");
        return;
      }
      rounds.push_back(bench::Microseconds(Clock::now() - start));
    }
  }
  // Departed clients' threads are joined within the reap wait.
  size_t threads_left = Entries("/proc/self/task");
  for (int i = 0; i < 300 && threads_left > threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads_left = Entries("/proc/self/task");
  }
  state.counters["threads_left"] = static_cast<double>(threads_left) - static_cast<double>(threads);
  state.counters["fds_left"] =
      static_cast<double>(Entries("/proc/self/fd")) - static_cast<double>(fds);
  state.counters["rss_growth_kb"] = static_cast<double>(ResidentKb() - rss);
  const bench::Latency road = bench::ReportLatency(state, rounds);
  std::sort(anchor.begin(), anchor.end());
  const bench::Latency anchor_latency{bench::Percentile(anchor, 0.5),
                                      bench::Percentile(anchor, 0.99)};
  state.counters["anchor_median_us"] = anchor_latency.median_us;
  bench::ReportRatios(state, "anchor", road, anchor_latency);
}
BENCHMARK(BM_FloodAndExitSoak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandBeside64Flooders(benchmark::State& state) {
  FloodSetup setup;
  if (!setup.Started(state)) return;
  FloodHelper& helper = setup.helper;
  const std::vector<uint8_t>& frame = setup.frame;
  Client client;
  if (!client.Connect()) {
    state.SkipWithError("client did not connect");
    return;
  }
  auto round_trip = [&](std::vector<double>* samples) {
    const auto start = Clock::now();
    if (!client.Send(frame) || !client.Answer()) return false;
    samples->push_back(bench::Microseconds(Clock::now() - start));
    return true;
  };
  // The anchor: the same round trips with nobody else connected.
  std::vector<double> quiet;
  for (int i = 0; i < 2000; ++i) {
    if (!round_trip(&quiet)) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  std::vector<double> samples;
  if (!helper.Flood(kFlooders / FloodHelper::kClientsEach, 0)) {
    state.SkipWithError("flooders did not connect");
    return;
  }
  for (auto _ : state) {
    if (!round_trip(&samples)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  helper.Stop();
  const bench::Latency road = bench::ReportLatency(state, samples);
  std::sort(quiet.begin(), quiet.end());
  const bench::Latency anchor{bench::Percentile(quiet, 0.5), bench::Percentile(quiet, 0.99)};
  state.counters["anchor_median_us"] = anchor.median_us;
  state.counters["anchor_p99_us"] = anchor.p99_us;
  bench::ReportRatios(state, "flood", road, anchor);
}
BENCHMARK(BM_CommandBeside64Flooders)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
