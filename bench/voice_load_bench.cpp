// A call's voice both ways with the programs alone, on a quiet machine and
// beside a busy thread on every core (bench::CpuHog): the service program in
// its audio-gateway role with its endpoints on WAV files, and a headset
// played by peer_sim in another process that talks 1.5 s of speech-like
// sound while it records what it hears. Each iteration is one call. In the
// reopened calls (mSBC) the headset first closes its voice link and opens it
// again 1 ms later, taking the gateway's immediate new request, and after
// its talk drops its connection before its link.
//
// Reported per band (mSBC, CVSD), load (/0 quiet, /1 loaded) and reopening
// (/0 one link, /1 reopened):
//  - up_matched, down_matched: the share of 50 ms windows of the headset's
//    speech found in the capture file, and of the first second of the render
//    file found in what the headset heard, each window after finding its own
//    delay (correlation at least 0.9 for mSBC, 0.99 for CVSD); the median
//    over the calls, with the worst call beside it (up_worst, down_worst)
//    and the share of all the calls' windows (up_mean, down_mean: the
//    goal's measure);
//  - up_missing_ms, down_missing_ms: sound that never arrived (what was
//    sent minus what the file holds), median over the calls; a dropped or
//    compressed packet shows here, a concealed one as an unmatched window.
//  - where the audio was changed on its way, summed over the calls, from the
//    service's trace at the end of each call: the capture stream buffer
//    (up_*: frames concealed, bytes compressed or overwritten, reads that
//    found too little), the render stream buffer (down_*: frames the send
//    path concealed, bytes compressed, slots that went without a packet) and
//    the simulated air (air_up_late, air_down_late: packets carried more
//    than a slot late, back to back after a stall; air_late_ms: the most;
//    air_waited: messages that found the driver's board full and waited)
//    and the endpoint pump (pump_late: rounds more than 5 ms behind their
//    beat; pump_late_ms: the most).
//  - calls: the calls measured; failed: those that did not complete.
// The goal: at least 99 % of windows matched under load in both bands.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/pipe_ping_pong.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "tests/end_to_end/phone_scripts.h"
#include "tests/end_to_end/voice_files.h"
#include "tools/peer_sim/peer_process.h"
#include "tools/qev_settings/settings_tool.h"
#include "tools/testing/child_process.h"

namespace {

using qev_testing::ChildProcess;

struct Band {
  const char* codecs;    // the headset's AT+BAC list
  const char* selected;  // the +BCS the gateway sends, or null
  const char* air;       // peer_sim's word for the codec
  uint32_t rate;
  double match;
};

const Band kBands[2] = {{"1,2", "2", "msbc", 16000, 0.9}, {"1", "1", "cvsd", 8000, 0.99}};

std::string StateDir() { return std::string(QEV_BENCH_STATE_DIR); }

// The headset finds the service on this process's runtime directory.
const bool g_environment = [] {
  ::setenv("QEV_RUNTIME_DIR", (StateDir() + "/run").c_str(), 1);
  ::setenv("QEV_ROOT", (StateDir() + "/root").c_str(), 1);
  return true;
}();

// The headset's service-level connection (as the end-to-end headset tests),
// then its talk once the file `go` appears, on a link opened again at once
// when `reopen` (it records again on the second link: a recorder ends with
// the connection it heard).
std::string HeadsetScript(const Band& band, const std::string& dir, bool reopen) {
  const std::string record = "audio-record " + std::string(band.air) + " " + dir + "/heard.wav\n";
  return "timeout 30000\n" +
         qev_testing::HeadsetServiceLevelScript("191", band.codecs, band.selected) + "wait-file " +
         dir + "/go\n" + record + "sco-open\n" +
         (reopen ? "sco-close\npause 1\nsco-open\n" + record : "") + "audio-send " + band.air +
         " " + dir + "/headset_speech.wav\n" +
         (reopen ? "close\npause 200\nsco-close\n" : "sco-close\nclose\n");
}

// What the service's trace says the audio met on its way over one call.
struct Stages {
  unsigned up_concealed = 0, up_compressed = 0, up_overwritten = 0, up_short = 0;
  unsigned down_concealed = 0, down_compressed = 0, down_short = 0;
  unsigned pump_late = 0, pump_late_ms = 0;
  size_t air_up_late = 0, air_down_late = 0, air_waited = 0;
  long long air_late_us = 0;

  static Stages FromTrace(const std::string& trace) {
    Stages s;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      unsigned concealed = 0, stretched = 0, compressed = 0, overwritten = 0, short_reads = 0;
      auto buffer = [&](const char* name) {
        const std::string format = std::string("qevhfp: ") + name +
                                   " buffer over the link: concealed %u frames, stretched %u "
                                   "bytes, compressed %u bytes, overwritten %u bytes, %u short "
                                   "reads";
        const size_t at = line.find(std::string("qevhfp: ") + name + " buffer");
        return at != std::string::npos &&
               std::sscanf(line.c_str() + at, format.c_str(), &concealed, &stretched, &compressed,
                           &overwritten, &short_reads) == 5;
      };
      if (buffer("capture")) {
        s.up_concealed += concealed;
        s.up_compressed += compressed;
        s.up_overwritten += overwritten;
        s.up_short += short_reads;
      } else if (buffer("render")) {
        s.down_concealed += concealed;
        s.down_compressed += compressed;
        s.down_short += short_reads;
      }
      unsigned late_rounds = 0, late_limit = 0, most_late = 0;
      const size_t pump = line.find("qevhfp: endpoint pump over the link: ");
      if (pump != std::string::npos &&
          std::sscanf(line.c_str() + pump,
                      "qevhfp: endpoint pump over the link: %u rounds more than %u ms late, at "
                      "most %u ms",
                      &late_rounds, &late_limit, &most_late) == 3) {
        s.pump_late += late_rounds;
        s.pump_late_ms = std::max(s.pump_late_ms, most_late);
      }
      unsigned long long remote = 0;
      size_t up = 0, up_late = 0, down = 0, down_late = 0, waited = 0;
      long long up_us = 0, down_us = 0;
      const size_t at = line.find("voice link: ");
      if (at != std::string::npos &&
          std::sscanf(line.c_str() + at,
                      "voice link: %llX carried %zu packets up (%zu late, at most %lld us), %zu "
                      "down (%zu late, at most %lld us), %zu waited for the driver",
                      &remote, &up, &up_late, &up_us, &down, &down_late, &down_us, &waited) == 8) {
        s.air_up_late += up_late;
        s.air_down_late += down_late;
        s.air_waited += waited;
        s.air_late_us = std::max({s.air_late_us, up_us, down_us});
      }
    }
    return s;
  }
  void Add(const Stages& o) {
    up_concealed += o.up_concealed;
    up_compressed += o.up_compressed;
    up_overwritten += o.up_overwritten;
    up_short += o.up_short;
    down_concealed += o.down_concealed;
    down_compressed += o.down_compressed;
    down_short += o.down_short;
    air_up_late += o.air_up_late;
    air_down_late += o.air_down_late;
    air_waited += o.air_waited;
    pump_late += o.pump_late;
    pump_late_ms = std::max(pump_late_ms, o.pump_late_ms);
    air_late_us = std::max(air_late_us, o.air_late_us);
  }
};

struct Call {
  bool done = false;
  double up = 0, down = 0;
  double up_missing_ms = 0, down_missing_ms = 0;
  Stages stages;
};

Call OneCall(const Band& band, bool reopen) {
  Call call;
  const std::string dir = StateDir();
  plat::paths::RemoveTree(dir);
  if (plat::paths::MakeDirs(dir + "/root", 0700) != 0) return call;
  {
    const char* argv[] = {"qev_settings", "DebugLevel=4"};
    std::ostringstream out, err;
    auto store = plat::registry::Store::AtDirectory(dir + "/root");
    if (RunSettingsTool(2, argv, *store, out, err) != 0) return call;
  }
  const std::vector<int16_t> render = qev_testing::SpeechLike(band.rate, 1.0, 35);
  const std::vector<int16_t> speech = qev_testing::SpeechLike(band.rate, 1.5, 0);
  qev_testing::WriteWav(dir + "/render.wav", band.rate, render);
  qev_testing::WriteWav(dir + "/headset_speech.wav", band.rate, speech);

  ChildProcess service(
      QEV_SRV_PROGRAM, {},
      qev_testing::EnvironmentWith({"QEV_ROOT=" + dir + "/root", "QEV_RUNTIME_DIR=" + dir + "/run",
                                    "QEV_DEBUG_OUTPUT=stderr",
                                    "QEV_HFP_CAPTURE=wav:" + dir + "/capture.wav",
                                    "QEV_HFP_RENDER=wav:" + dir + "/render.wav"}));
  if (!service.WaitForOutput("-QevAudioService::InitializeHFP: ")) return call;
  {
    peer_sim_testing::PeerProcess headset(
        QEV_PEER_SIM_PROGRAM, peer_sim_testing::WriteScript(dir, HeadsetScript(band, dir, reopen)),
        {"--address", "66:55:44:33:22:11", "--name", "Headset", "--record", "111E=5", "--listen",
         "5"},
        std::chrono::seconds(30));
    // The headset opens its side only after this: the gateway's request
    // always waits for it, and the voice-link peer says so in every order.
    if (!service.WaitForOutput("voice link: open asked for 665544332211")) return call;
    std::ofstream(dir + "/go").flush();
    if (!headset.Wait() || headset.ExitCode() != 0) return call;
    if (!service.WaitForOutputTimes("voice link: lost with 665544332211", reopen ? 2 : 1)) {
      return call;
    }
  }
  if (service.Terminate() != 0) return call;
  call.stages = Stages::FromTrace(service.output());
  const std::vector<int16_t> captured = qev_testing::ReadWavSamples(dir + "/capture.wav");
  const std::vector<int16_t> heard = qev_testing::ReadWavSamples(dir + "/heard.wav");
  const std::vector<int16_t> first(render.begin(), render.begin() + band.rate);
  const size_t window = band.rate / 20, max_delay = band.rate / 4;
  call.up = qev_testing::MatchedWindows(speech, captured, window, max_delay, band.match);
  call.down = qev_testing::MatchedWindows(first, heard, window, max_delay, band.match);
  auto missing_ms = [&](size_t sent, size_t got) {
    return got >= sent ? 0.0 : (sent - got) * 1000.0 / band.rate;
  };
  call.up_missing_ms = missing_ms(speech.size(), captured.size());
  call.down_missing_ms = missing_ms(render.size(), std::min(heard.size(), render.size()));
  call.done = true;
  return call;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every call has as many windows: the share of all windows matched.
double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Args: band (0 mSBC, 1 CVSD), load (0 quiet, 1 a busy thread per core),
// reopen (0 one link, 1 the link reopened at once).
void BM_CallVoice(benchmark::State& state) {
  const Band& band = kBands[state.range(0)];
  const bench::CpuHog hog(state.range(1) != 0);
  const bool reopen = state.range(2) != 0;
  std::vector<double> up, down, up_missing, down_missing;
  int failed = 0;
  Stages stages;
  for (auto _ : state) {
    const Call call = OneCall(band, reopen);
    if (!call.done) {
      ++failed;
      continue;
    }
    stages.Add(call.stages);
    up.push_back(call.up);
    down.push_back(call.down);
    up_missing.push_back(call.up_missing_ms);
    down_missing.push_back(call.down_missing_ms);
  }
  state.counters["calls"] = static_cast<double>(up.size());
  state.counters["failed"] = failed;
  state.counters["up_matched"] = Median(up);
  state.counters["up_mean"] = Mean(up);
  state.counters["down_mean"] = Mean(down);
  state.counters["down_matched"] = Median(down);
  state.counters["up_worst"] = up.empty() ? 0 : *std::min_element(up.begin(), up.end());
  state.counters["down_worst"] = down.empty() ? 0 : *std::min_element(down.begin(), down.end());
  state.counters["up_missing_ms"] = Median(up_missing);
  state.counters["down_missing_ms"] = Median(down_missing);
  state.counters["up_concealed"] = stages.up_concealed;
  state.counters["up_compressed"] = stages.up_compressed;
  state.counters["up_overwritten"] = stages.up_overwritten;
  state.counters["up_short"] = stages.up_short;
  state.counters["down_concealed"] = stages.down_concealed;
  state.counters["down_compressed"] = stages.down_compressed;
  state.counters["down_short"] = stages.down_short;
  state.counters["air_up_late"] = static_cast<double>(stages.air_up_late);
  state.counters["air_down_late"] = static_cast<double>(stages.air_down_late);
  state.counters["pump_late"] = stages.pump_late;
  state.counters["pump_late_ms"] = stages.pump_late_ms;
  state.counters["air_waited"] = static_cast<double>(stages.air_waited);
  state.counters["air_late_ms"] = static_cast<double>(stages.air_late_us) / 1000.0;
}
BENCHMARK(BM_CallVoice)
    ->ArgsProduct({{0, 1}, {0, 1}, {0}})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->ArgNames({"band", "loaded", "reopen"})
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
