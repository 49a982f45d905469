// Commands sent without waiting for their answers, against the service's
// SDK pipes server in this process:
//  - BM_RawPipelined/N/S: a raw client sends N version commands as fast as
//    the pipe takes them, while a reader thread takes the answers as they
//    come, S milliseconds apart (0: as fast as it can; 1: a reader slower
//    than the service);
//  - BM_LibraryPipelined/N: an application of the client library sends N
//    through its object interface (SdkClientMessage_C), the answers coming
//    to its callback; a command the library refuses (11, its queue full) is
//    sent again once the next answer came.
// Counters: sent (the commands the client got out), answered (the answers
// that came, in the order of the commands), refused (by the library; the
// worst run's), ms (from the first command to
// the last answer, or to the last answer before none came for 5 s), and the
// anchor in the same run: the same N commands one at a time, each sent once
// the previous one was answered (anchor_ms); x_anchor is ms over anchor_ms.
// The goal: answered equal to sent, whatever the reader's pace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/pipe_ping_pong.h"
#include "bench/sdk_bench_dir.h"
#include "common/debug_trace.h"
#include "common/sdk_codec.h"
#include "common/sdk_msg_ids.h"
#include "platform/os/bytes.h"
#include "platform/os/pipe.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_command_handlers.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_pipes_server.h"

#define QEV_CLIENT_SDK_OMIT_CONSTANTS 1
#include "qev_client_sdk.h"

namespace {

using bench::Clock;

// How long the answers may stop coming before the run counts what it got.
constexpr auto kNoAnswerBound = std::chrono::seconds(5);

// The server for the run of one benchmark, quiet.
class QuietServer {
 public:
  QuietServer() {
    bench::SdkBenchDir();
    DebugLevel = 0;
    QevSdkInstallCommandHandlers();
    server_ = QevSdkPipesServer::GetGlobal();
  }
  ~QuietServer() { QevSdkPipesServer::CloseDownServer(); }
  QuietServer(const QuietServer&) = delete;
  QuietServer& operator=(const QuietServer&) = delete;
  bool started() const { return server_ != nullptr; }

 private:
  QevSdkPipesServer* server_ = nullptr;
};

// The frame of a version command with `context`.
proxyMessageType VersionFrame(uint64_t context) {
  SdkMessage message;
  proxyMessageType frame;
  QevSdkMsgEncodeBody(&message, QEV_SDK_CMD_GET_VERSION_MSGVER, SdkCmdGetVersionBody{1}, context);
  QevSdkProxyEncodeMessage(&message, &frame);
  return frame;
}

// What a run got.
struct Outcome {
  uint64_t sent = 0;
  uint64_t answered = 0;
  double ms = 0;
  uint64_t refused = 0;  // by the library, its queue full
};

// The answers a reader took, counted while they come in the commands' order.
class Answers {
 public:
  // One answer with `context`; false (and counted no more) out of order.
  bool Take(uint64_t context) {
    bool in_order = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_order = !out_of_order_ && context == in_order_ + 1;
      if (in_order) {
        ++in_order_;
        last_ = Clock::now();
      } else {
        out_of_order_ = true;
      }
    }
    changed_.notify_all();
    return in_order;
  }
  uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_order_;
  }
  // Waits until an answer beyond the `before`-th came (bounded); the
  // answers in order.
  uint64_t WaitBeyond(uint64_t before) {
    Clock::time_point last;
    return Wait(before + 1, &last);
  }
  // Waits until `count` came, one came out of order, or none came for
  // kNoAnswerBound; the answers in order and the time of the last.
  uint64_t Wait(uint64_t count, Clock::time_point* last) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (in_order_ < count && !out_of_order_) {
      const uint64_t before = in_order_;
      if (!changed_.wait_for(lock, kNoAnswerBound,
                             [&] { return in_order_ != before || out_of_order_; })) {
        break;
      }
    }
    *last = last_;
    return in_order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t in_order_ = 0;
  bool out_of_order_ = false;
  Clock::time_point last_;
};

// A raw client: `count` version commands (context 1 to count) written by
// this thread while a reader takes the answers `pause_ms` apart; with
// `one_at_a_time`, each is written once the previous one was answered.
Outcome RawRun(uint64_t count, int pause_ms, bool one_at_a_time) {
  std::unique_ptr<plat::pipe::PipeEnd> in, out;
  Outcome outcome;
  if (plat::pipe::ConnectPair(kQevSdkPipeIn, kQevSdkPipeOut, 10000, &in, &out) !=
      plat::ERROR_SUCCESS) {
    return outcome;
  }
  Answers answers;
  std::thread reader([&] {
    proxyMessageType frame;
    uint32_t read = 0;
    while (out->Read(frame.bytes, kSdkFrameSize, &read) == plat::ERROR_SUCCESS && read != 0) {
      SdkMessage message;
      if (QevSdkProxyDecodeMessage(&frame, &message) != 0 ||
          message.Id() != QEV_SDK_RSP_GET_VERSION) {
        continue;
      }
      if (!answers.Take(message.Context())) break;
      if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  });
  const auto start = Clock::now();
  Clock::time_point last = start;
  for (uint64_t i = 1; i <= count; ++i) {
    const proxyMessageType frame = VersionFrame(i);
    uint32_t written = 0;
    if (in->Write(frame.bytes, frame.Length(), &written) != plat::ERROR_SUCCESS) break;
    ++outcome.sent;
    if (one_at_a_time && answers.Wait(i, &last) != i) break;
  }
  outcome.answered = answers.Wait(outcome.sent, &last);
  outcome.ms = std::chrono::duration<double, std::milli>(last - start).count();
  in->Shutdown();
  out->Shutdown();
  reader.join();
  return outcome;
}

// The worst of the runs: the fewest sent and answered, the longest time.
void Worsen(Outcome* worst, const Outcome& run) {
  worst->refused = std::max(worst->refused, run.refused);
  worst->sent = std::min(worst->sent, run.sent);
  worst->answered = std::min(worst->answered, run.answered);
  worst->ms = std::max(worst->ms, run.ms);
}

void Report(benchmark::State& state, const Outcome& run, const Outcome& anchor) {
  state.counters["sent"] = static_cast<double>(run.sent);
  state.counters["answered"] = static_cast<double>(run.answered);
  state.counters["refused"] = static_cast<double>(run.refused);
  state.counters["ms"] = run.ms;
  state.counters["anchor_ms"] = anchor.ms;
  if (anchor.ms > 0) state.counters["x_anchor"] = run.ms / anchor.ms;
}

void BM_RawPipelined(benchmark::State& state) {
  QuietServer server;
  if (!server.started()) {
    state.SkipWithError("server failed");
    return;
  }
  const auto count = static_cast<uint64_t>(state.range(0));
  const int pause_ms = static_cast<int>(state.range(1));
  Outcome worst{count, count, 0};
  for (auto _ : state) Worsen(&worst, RawRun(count, pause_ms, false));
  Report(state, worst, RawRun(count, pause_ms, true));
}
BENCHMARK(BM_RawPipelined)
    ->Args({1400, 0})
    ->Args({1400, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The library's answers, from its callback.
Answers* g_library_answers = nullptr;

void OnMessage(SdkMessage* message) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(message);
  if (plat::bytes::LoadLe32(bytes) != QEV_SDK_RSP_GET_VERSION || g_library_answers == nullptr) {
    return;
  }
  g_library_answers->Take(plat::bytes::LoadLe64(bytes + 16));
}

// The message buffer of a version command: the 24-byte header, then the
// body (the client's version).
void VersionCommand(uint8_t* command, uint64_t context) {
  plat::bytes::StoreLe32(command, QEV_SDK_CMD_GET_VERSION_MSGVER);
  plat::bytes::StoreLe32(command + 8, 4);
  plat::bytes::StoreLe64(command + 16, context);
  plat::bytes::StoreLe32(command + 24, 1);
}

Outcome LibraryRun(uint64_t count, bool one_at_a_time) {
  Outcome outcome;
  Answers answers;
  g_library_answers = &answers;
  QevSdkIf* sdk = GetQEVdllInterface_C();
  if (SdkInit_C(sdk, OnMessage) != QEV_SDK_ERR_NONE) {
    g_library_answers = nullptr;
    return outcome;
  }
  const auto start = Clock::now();
  Clock::time_point last = start;
  for (uint64_t i = 1; i <= count;) {
    alignas(8) uint8_t command[2048] = {};
    VersionCommand(command, i);
    const uint32_t result = SdkClientMessage_C(sdk, reinterpret_cast<SdkMessage*>(command));
    if (result == QEV_SDK_ERR_QUEUE_FULL) {
      // Sent again once the next answer came.
      ++outcome.refused;
      const uint64_t before = answers.Count();
      if (answers.WaitBeyond(before) == before) break;
      continue;
    }
    if (result != QEV_SDK_ERR_NONE) break;
    ++outcome.sent;
    if (one_at_a_time && answers.Wait(i, &last) != i) break;
    ++i;
  }
  outcome.answered = answers.Wait(outcome.sent, &last);
  outcome.ms = std::chrono::duration<double, std::milli>(last - start).count();
  SdkClose_C(sdk);
  g_library_answers = nullptr;
  return outcome;
}

void BM_LibraryPipelined(benchmark::State& state) {
  QuietServer server;
  if (!server.started()) {
    state.SkipWithError("server failed");
    return;
  }
  const auto count = static_cast<uint64_t>(state.range(0));
  Outcome worst{count, count, 0};
  for (auto _ : state) Worsen(&worst, LibraryRun(count, false));
  Report(state, worst, LibraryRun(count, true));
}
BENCHMARK(BM_LibraryPipelined)
    ->Arg(3000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
