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
//
// BM_NeverReadingClientsMemory: rounds of 256 clients (eight processes of
// 32) that send echo commands of 1,850 bytes and never read an answer, until
// the server drops each at its bound. Counters: the process's resident
// memory before (anchor_mb), its peak above that while they flood (peak_mb;
// at most 128 is the goal) and what is left above it once they have gone
// (after_leave_mb), the worst round's of each.
//
// BM_BurstOf64Clients: 64 processes that connect at the same moment (as
// clients do: In, its token, Out presenting it) and wait for their hello:
// the time until all 64 have it (median_us, p90_us, p99_us), with the
// anchor in the same run: one process that does the same alone
// (anchor_median_us, anchor_p99_us); x_burst is the ratio.
//
// BM_ApplicationHelloBesideFlood/flood:N: an application (the client
// library, in a process of its own) connecting once, one after another, 20
// times beside a flood and, as the anchor in the same run, 20 times alone
// before it: the time from its init's call to its return, which comes with
// the service's hello (median_us, p90_us, p99_us, max_us of those served;
// anchor_median_us, anchor_p99_us, x_flood, x_flood_p99), and the share
// served (served_percent; a failed init counts as not served). The floods:
//  0 none (the anchor against itself);
//  1 one process keeping 1,000 connects going on the In pipe (each closed
//    by the service is connected again);
//  2 1,300 processes that each hold one half-connection, half of them on
//    either pipe, past the half-connections' bound and the pipes' waiting
//    queue (BM_OneHalfConnectionHolders' holders);
//  3 300 processes of four In ends each, each renewed every 0.9 s so that
//    none is ever past the client library's pairing time;
//  4 one process keeping 1,000 connects going on the Out pipe, presenting no
//    token.
// Each flood runs 2 s before the first application, so that what it holds
// has built up; the holders 12 s, past two of their 5 s waits: until their
// first half-connections have ended unpaired, the holders the bound took
// may still pair and are not closed for anyone, so that an application
// waits for one of them to end (up to 5 s). The server's bounds follow this
// process's descriptor limit: under `prlimit --nofile=1024:1024` the
// holders and slow pairers are several times what the bound holds.
//
// BM_OneHalfConnectionHolders: 150 processes on either pipe that each hold
// one half-connection and connect again whenever it is closed: the server's
// share of a core over 12 s beside them (cpu_percent; well below 100 is the
// goal) and a client's time to connect and have its version answered
// meanwhile (median_us, p90_us, p99_us); the anchor is the same client with
// no holder in the same run (anchor_median_us, anchor_cpu_percent).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "tools/testing/half_connection_holder.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

#define QEV_CLIENT_SDK_OMIT_CONSTANTS 1
#include "qev_client_sdk.h"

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

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}
long ResidentKb() { return StatusKb("VmRSS"); }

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

// The frame of an echo command of 1,850 bytes, whose answer is as long.
std::vector<uint8_t> EchoFrame() {
  std::vector<uint8_t> data(1850, 0x42);
  SdkMessage message;
  QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_DEBUG,
                      SdkCmdDebugBody{1, 1, static_cast<uint32_t>(data.size()), data.data()}, 1);
  proxyMessageType frame;
  QevSdkProxyEncodeMessage(&message, &frame);
  return std::vector<uint8_t>(frame.bytes, frame.bytes + frame.Length());
}

// The hostile clients live in processes of their own (the server bounds the
// clients of one process): a helper, forked while this process has no other
// thread, forks them on demand.
class FloodHelper {
 public:
  static constexpr int kClientsEach = 32;

  enum class Kind : int {
    kFlood,        // kClientsEach clients each, flooding version commands
    kNeverRead,    // kClientsEach clients each, sending echoes, never reading
    kBurst,        // one client each, connecting at the same moment
    kHolders,      // one half-connection each, on In and on Out, reconnecting
    kInConnects,   // kConnectsGoing connects each going on In
    kOutConnects,  // kConnectsGoing connects each going on Out, no token
    kSlowPairers,  // kSlowPairerEnds In ends each, renewed every kRenewMs
    kApplication,  // one application of the client library connecting once
  };
  static constexpr int kConnectsGoing = 1000;
  static constexpr int kSlowPairerEnds = 4;
  static constexpr int kRenewMs = 900;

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
  // connected; with ms -1 they flood until the server has dropped each of
  // their clients, and this returns once they have. True when every client
  // connected.
  bool Flood(int processes, int ms, Kind kind = Kind::kFlood) {
    return Run(kind, processes, ms, nullptr);
  }
  // `processes` processes of one client each, released at one moment:
  // true when each had its hello; *elapsed_us the time until the last had.
  bool Burst(int processes, double* elapsed_us) {
    return Run(Kind::kBurst, processes, 0, elapsed_us);
  }
  // `processes` holders on each pipe until Stop; returns once each has
  // connected once.
  bool Hold(int processes) { return Run(Kind::kHolders, processes, 0, nullptr); }
  // `processes` of `kind` (kHolders, kInConnects, kOutConnects,
  // kSlowPairers) until Stop; returns once each has connected.
  bool Start(Kind kind, int processes) { return Run(kind, processes, 0, nullptr); }
  // One application's init, in a process of its own: true when it was
  // served, *elapsed_us the time its init took either way.
  bool Application(double* elapsed_us) { return Run(Kind::kApplication, 1, 0, elapsed_us); }
  void Stop() { Flood(0, 0); }

 private:
  struct Reply {
    char done = 0;
    double elapsed_us = 0;
  };

  bool Run(Kind kind, int processes, int ms, double* elapsed_us) {
    const int command[3] = {static_cast<int>(kind), processes, ms};
    Reply reply;
    if (pid_ <= 0 || ::write(to_, command, sizeof(command)) != sizeof(command) ||
        ::read(from_, &reply, sizeof(reply)) != sizeof(reply)) {
      return false;
    }
    if (elapsed_us != nullptr) *elapsed_us = reply.elapsed_us;
    return reply.done == 1;
  }

  static void Serve(int in, int out) {
    std::vector<pid_t> endless;
    Reply reply;
    int command[3];
    while (::read(in, command, sizeof(command)) == sizeof(command)) {
      const Kind kind = static_cast<Kind>(command[0]);
      const int processes = command[1];
      const int ms = command[2];
      if (kind == Kind::kApplication) {
        reply = RunApplication();
        if (::write(out, &reply, sizeof(reply)) != sizeof(reply)) ::_exit(1);
        continue;
      }
      for (pid_t pid : endless) ::kill(pid, SIGKILL);
      for (pid_t pid : endless) ::waitpid(pid, nullptr, 0);
      endless.clear();
      int ready[2], release[2];
      if (::pipe(ready) != 0 || ::pipe(release) != 0) ::_exit(1);
      const int children = kind == Kind::kHolders ? 2 * processes : processes;
      std::vector<pid_t> forked;
      for (int p = 0; p < children; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          ::close(release[1]);
          switch (kind) {
            case Kind::kFlood: FloodProcess(ready[1], ms, bench::VersionFrame()); break;
            case Kind::kNeverRead: FloodProcess(ready[1], ms, EchoFrame()); break;
            case Kind::kBurst: BurstProcess(ready[1], release[0]); break;
            case Kind::kHolders:
              qev_testing::HoldHalfConnection(p < processes ? kQevSdkPipeIn : kQevSdkPipeOut,
                                              ready[1]);
            case Kind::kInConnects:
              qev_testing::KeepConnecting(kQevSdkPipeIn, kConnectsGoing, 0, ready[1]);
            case Kind::kOutConnects:
              qev_testing::KeepConnecting(kQevSdkPipeOut, kConnectsGoing, 0, ready[1]);
            case Kind::kSlowPairers:
              qev_testing::KeepConnecting(kQevSdkPipeIn, kSlowPairerEnds, kRenewMs, ready[1]);
            case Kind::kApplication: ::_exit(1);
          }
        }
        forked.push_back(child);
      }
      ::close(ready[1]);
      ::close(release[0]);
      reply = Reply{};
      reply.done = 1;
      for (int p = 0; p < children; ++p) {
        char connected = 0;
        if (::read(ready[0], &connected, 1) != 1 || connected != 1) reply.done = 0;
      }
      if (kind == Kind::kBurst) {
        // Every one waits at its release: all go at once, and the time runs
        // until the last has its hello.
        const auto start = Clock::now();
        ::close(release[1]);
        for (pid_t pid : forked) {
          int status = 0;
          if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            reply.done = 0;
          }
        }
        reply.elapsed_us = bench::Microseconds(Clock::now() - start);
      } else {
        ::close(release[1]);
        if (ms != 0) {
          for (pid_t pid : forked) ::waitpid(pid, nullptr, 0);
        } else {
          endless = forked;
        }
      }
      ::close(ready[0]);
      if (::write(out, &reply, sizeof(reply)) != sizeof(reply)) ::_exit(1);
    }
    for (pid_t pid : endless) ::kill(pid, SIGKILL);
  }

  [[noreturn]] static void FloodProcess(int ready, int ms, const std::vector<uint8_t>& frame) {
    std::vector<Client> clients(kClientsEach);
    char connected = 1;
    for (Client& client : clients) connected = client.Connect() ? connected : 0;
    if (::write(ready, &connected, 1) != 1) ::_exit(1);
    std::vector<std::thread> writers;
    for (Client& client : clients) {
      if (!client.in) continue;
      writers.emplace_back([&client, &frame] {
        while (client.Send(frame)) {
        }
      });
    }
    if (ms < 0) {
      // Until the server has dropped every one of them.
      for (std::thread& writer : writers) writer.join();
    } else {
      for (std::thread& writer : writers) writer.detach();
      if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      else
        for (;;) ::pause();
    }
    ::_exit(0);  // as a process that dies: nothing is closed by hand
  }

  static void IgnoreMessage(SdkMessage*) {}

  // One application's init and close in a process of its own (the client
  // library on the runtime directory of this run): its time, and whether it
  // was served.
  static Reply RunApplication() {
    int result[2];
    Reply reply;
    if (::pipe(result) != 0) return reply;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(result[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setenv("QEV_RUNTIME_DIR", plat::paths::RuntimeDir().c_str(), 1);
      QevSdkIf* sdk = GetQEVdllInterface_C();
      const auto start = Clock::now();
      Reply got;
      got.done = SdkInit_C(sdk, &IgnoreMessage) == 0 ? 1 : 0;
      got.elapsed_us = bench::Microseconds(Clock::now() - start);
      SdkClose_C(sdk);
      ::_exit(::write(result[1], &got, sizeof(got)) == sizeof(got) ? 0 : 1);
    }
    ::close(result[1]);
    if (child > 0 && ::read(result[0], &reply, sizeof(reply)) != sizeof(reply)) reply = Reply{};
    ::close(result[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return reply;
  }

  [[noreturn]] static void BurstProcess(int ready, int release) {
    const char one = 1;
    if (::write(ready, &one, 1) != 1) ::_exit(1);
    char byte = 0;
    while (::read(release, &byte, 1) > 0) {
    }
    Client client;
    proxyMessageType hello;
    uint32_t read = 0;
    ::_exit(client.Connect() &&
                    client.out->Read(hello.bytes, kSdkFrameSize, &read) == plat::ERROR_SUCCESS &&
                    hello.GetMsgId() == QEV_SDK_EVT_DEBUG
                ? 0
                : 1);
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

// The road's latency counters, the anchor's median and p99
// (anchor_median_us, anchor_p99_us) and the ratios x_<name>, x_<name>_p99.
void ReportWithAnchor(benchmark::State& state, const std::string& name,
                      const std::vector<double>& road_us, std::vector<double> anchor_us) {
  const bench::Latency road = bench::ReportLatency(state, road_us);
  if (anchor_us.empty()) return;
  std::sort(anchor_us.begin(), anchor_us.end());
  const bench::Latency anchor{bench::Percentile(anchor_us, 0.5),
                              bench::Percentile(anchor_us, 0.99)};
  state.counters["anchor_median_us"] = anchor.median_us;
  state.counters["anchor_p99_us"] = anchor.p99_us;
  bench::ReportRatios(state, name, road, anchor);
}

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
  ReportWithAnchor(state, "flood", samples, quiet);
}
BENCHMARK(BM_CommandBeside64Flooders)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NeverReadingClientsMemory(benchmark::State& state) {
  FloodSetup setup;
  if (!setup.Started(state)) return;
  double anchor_mb = 0, peak_mb = 0, after_mb = 0;
  for (auto _ : state) {
    const long before = ResidentKb();
    // The peak from here on (the kernel's high-water mark, reset).
    std::ofstream("/proc/self/clear_refs") << "5";
    if (!setup.helper.Flood(256 / FloodHelper::kClientsEach, -1, FloodHelper::Kind::kNeverRead)) {
      state.SkipWithError("clients did not connect");
      return;
    }
    const long peak = StatusKb("VmHWM");
    if (!setup.server.get()->WaitNoClients(30000)) {
      state.SkipWithError("clients not removed");
      return;
    }
    // What their going gives back: the server has the allocator give it
    // back as it joins the departed clients' threads (within its reap wait
    // of a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const long after = ResidentKb();
    anchor_mb = std::max(anchor_mb, before / 1024.0);
    peak_mb = std::max(peak_mb, (peak - before) / 1024.0);
    after_mb = std::max(after_mb, (after - before) / 1024.0);
  }
  state.counters["anchor_mb"] = anchor_mb;
  state.counters["peak_mb"] = peak_mb;
  state.counters["after_leave_mb"] = after_mb;
}
BENCHMARK(BM_NeverReadingClientsMemory)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BurstOf64Clients(benchmark::State& state) {
  FloodSetup setup;
  if (!setup.Started(state)) return;
  auto burst = [&](int processes, std::vector<double>* samples) {
    double us = 0;
    if (!setup.helper.Burst(processes, &us) || !setup.server.get()->WaitNoClients(30000)) {
      return false;
    }
    samples->push_back(us);
    return true;
  };
  std::vector<double> alone;
  for (int i = 0; i < 20; ++i) {
    if (!burst(1, &alone)) {
      state.SkipWithError("a client alone was not served");
      return;
    }
  }
  std::vector<double> bursts;
  for (auto _ : state) {
    if (!burst(64, &bursts)) {
      state.SkipWithError("a client of the burst was not served");
      return;
    }
  }
  ReportWithAnchor(state, "burst", bursts, alone);
}
BENCHMARK(BM_BurstOf64Clients)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ApplicationHelloBesideFlood(benchmark::State& state) {
  using Kind = FloodHelper::Kind;
  static constexpr struct {
    Kind kind;
    int processes;  // 0: none
    int warm_up_s;  // how long it runs before the first application
  } kFloods[] = {{Kind::kInConnects, 0, 0},
                 {Kind::kInConnects, 1, 2},
                 {Kind::kHolders, 650, 12},
                 {Kind::kSlowPairers, 300, 2},
                 {Kind::kOutConnects, 1, 2}};
  constexpr int kApplications = 20;
  const auto& flood = kFloods[state.range(0)];
  FloodSetup setup;
  if (!setup.Started(state)) return;
  // Applications one after another: the times of those served, and how
  // many were.
  auto applications = [&](std::vector<double>* served_us) {
    int served = 0;
    for (int i = 0; i < kApplications; ++i) {
      double us = 0;
      if (setup.helper.Application(&us)) {
        served_us->push_back(us);
        ++served;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return served;
  };
  std::vector<double> alone, beside;
  const int alone_served = applications(&alone);
  int beside_served = 0;
  for (auto _ : state) {
    if (flood.processes > 0 && !setup.helper.Start(flood.kind, flood.processes)) {
      state.SkipWithError("the flood did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(flood.warm_up_s));
    beside_served = applications(&beside);
    setup.helper.Stop();
  }
  ReportWithAnchor(state, "flood", beside, alone);
  state.counters["served_percent"] = 100.0 * beside_served / kApplications;
  state.counters["anchor_served_percent"] = 100.0 * alone_served / kApplications;
}
BENCHMARK(BM_ApplicationHelloBesideFlood)
    ->ArgName("flood")
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The process's CPU time in seconds, all threads.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_OneHalfConnectionHolders(benchmark::State& state) {
  FloodSetup setup;
  if (!setup.Started(state)) return;
  // Clients that connect, ask the version and leave, one every 20 ms for
  // `seconds`: their times, and the process's share of a core meanwhile.
  auto serve = [&](double seconds, std::vector<double>* samples, double* cpu_percent) {
    const auto start = Clock::now();
    const double cpu = CpuSeconds();
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
      const auto begun = Clock::now();
      Client client;
      if (!client.Connect() || !client.Send(setup.frame) || !client.Answer()) return false;
      samples->push_back(bench::Microseconds(Clock::now() - begun));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *cpu_percent =
        100 * (CpuSeconds() - cpu) / std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  };
  std::vector<double> quiet, beside;
  double quiet_cpu = 0, beside_cpu = 0;
  if (!serve(3, &quiet, &quiet_cpu)) {
    state.SkipWithError("a client alone was not served");
    return;
  }
  for (auto _ : state) {
    if (!setup.helper.Hold(150)) {
      state.SkipWithError("holders did not connect");
      return;
    }
    // Past two of the holders' 5 s waits: each has been closed and has come
    // again.
    if (!serve(12, &beside, &beside_cpu)) {
      state.SkipWithError("a client beside the holders was not served");
      return;
    }
    setup.helper.Stop();
  }
  bench::ReportLatency(state, beside);
  std::sort(quiet.begin(), quiet.end());
  state.counters["anchor_median_us"] = bench::Percentile(quiet, 0.5);
  state.counters["cpu_percent"] = beside_cpu;
  state.counters["anchor_cpu_percent"] = quiet_cpu;
}
BENCHMARK(BM_OneHalfConnectionHolders)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
