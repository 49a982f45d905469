// Load and save time of the settings store against its size and depth.
//
// Load/<shape>/<bytes>: a fresh store reads the file and opens one key.
// Save/<shape>/<bytes>: a loaded store changes one value and rewrites the
// file (temp file, fsync, rename).
// Shapes: Wide, one level of keys each holding four values (so that 4 MiB
// stays within the store's bound on keys), in the name order the store
// writes; Unsorted, the same keys out of name order (a file made by hand);
// Deep, keys nested to the deepest level allowed, the values at each leaf.
//
// Each iteration runs the 40 KB store of the same shape beside the sized one
// (the anchor), so both meet the same load. Counters: median_us, p90_us,
// p99_us of the sized store; ns_per_byte (median over the file size) and
// x_anchor, that figure over the anchor's. The goal is linear cost: x_anchor
// within 2 at 4 MiB.
//
// Refused/<shape>: a store file at its size bound, which refuses every
// change (a new generation number alone would take it past the bound). Each
// round, four writers change the sink setting and are refused, then another
// user reads a setting: median_us, p90_us, p99_us are that reader's wait
// (the four refusals and its read), read_median_us its read alone. The
// anchor, in the same run, is the same read with no refusal before it
// (anchor_median_us); x_anchor is the median wait over it. Shapes: Filler,
// the settings beside one value as large as the bound allows; Values, beside
// 100,000 small values. The goal: a refusal costs the reader nothing
// measurable (a median wait under 10 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/pipe_ping_pong.h"
#include "platform/os/paths.h"
#include "platform/os/registry.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;
using plat::registry::Store;
using Clock = std::chrono::steady_clock;

constexpr size_t kAnchorBytes = 40 << 10;

// A store file of about `bytes` (below the limit) in `shape`, whose first
// key line names the key the benchmark opens.
enum class Shape { Wide, Unsorted, Deep };

std::string MakeStore(Shape shape, size_t bytes, std::string* first_key) {
  std::string text = "QEVREG 1 5\n";
  const std::string value =
      "V 4 0a000000 Level\nV 4 0b000000 Mode\nV 4 0c000000 Rate\nV 4 0d000000 Size\n";
  for (size_t n = 0; text.size() < bytes - 8192; ++n) {
    char name[16];
    // Zero-padded names are in name order; plain numbers are not (k10 < k2).
    std::snprintf(name, sizeof name, shape == Shape::Unsorted ? "%zu" : "%08zu", n);
    std::string path = std::string("SOFTWARE\\k") + name;
    if (shape == Shape::Deep) {
      for (size_t level = 2; level < plat::registry::kMaxKeyDepth; ++level) path += "\\level";
    }
    if (n == 0) *first_key = path;
    text += "K 0 " + path + "\n" + value;
  }
  return text;
}

struct Fixture {
  plat::paths::ScopedTempRoot root;
  std::string dir;
  std::string key;
  size_t bytes = 0;

  Fixture(Shape shape, size_t size, const char* name) {
    dir = root.path() + "/" + name;
    (void)plat::paths::MakeDirs(dir, 0700);
    const std::string text = MakeStore(shape, size, &key);
    bytes = text.size();
    std::ofstream(dir + "/registry.dat", std::ios::binary) << text;
  }
};

double LoadUs(const Fixture& f) {
  const auto start = Clock::now();
  auto store = Store::AtDirectory(f.dir);
  Key key;
  if (store->OpenKey(Root::LocalMachine, f.key, plat::registry::KEY_READ, &key) != 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double SaveUs(Store& store, const Fixture& f, uint32_t value) {
  Key key;
  if (store.OpenKey(Root::LocalMachine, f.key, plat::registry::KEY_ALL_ACCESS, &key) != 0) {
    return -1;
  }
  const auto start = Clock::now();
  if (key.SetDword("Level", value) != 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sorts the samples and reports their median, p90 and p99; gives the median.
double ReportSpread(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  const double median = bench::Percentile(samples, 0.5);
  state.counters["median_us"] = median;
  state.counters["p90_us"] = bench::Percentile(samples, 0.9);
  state.counters["p99_us"] = bench::Percentile(samples, 0.99);
  return median;
}

void Report(benchmark::State& state, std::vector<double>& sized, std::vector<double>& anchor,
            size_t sized_bytes, size_t anchor_bytes) {
  if (sized.empty() || anchor.empty()) return;
  std::sort(anchor.begin(), anchor.end());
  const double median = ReportSpread(state, sized);
  const double per_byte = median * 1000.0 / static_cast<double>(sized_bytes);
  const double anchor_per_byte =
      bench::Percentile(anchor, 0.5) * 1000.0 / static_cast<double>(anchor_bytes);
  state.counters["ns_per_byte"] = per_byte;
  state.counters["x_anchor"] = per_byte / anchor_per_byte;
}

void Load(benchmark::State& state, Shape shape) {
  const Fixture sized(shape, static_cast<size_t>(state.range(0)), "sized");
  const Fixture anchor(shape, kAnchorBytes, "anchor");
  std::vector<double> sized_us, anchor_us;
  for (auto _ : state) {
    anchor_us.push_back(LoadUs(anchor));
    sized_us.push_back(LoadUs(sized));
  }
  if (std::min(*std::min_element(sized_us.begin(), sized_us.end()),
               *std::min_element(anchor_us.begin(), anchor_us.end())) < 0) {
    state.SkipWithError("the store did not load");
    return;
  }
  Report(state, sized_us, anchor_us, sized.bytes, anchor.bytes);
}

void Save(benchmark::State& state, Shape shape) {
  const Fixture sized(shape, static_cast<size_t>(state.range(0)), "sized");
  const Fixture anchor(shape, kAnchorBytes, "anchor");
  auto sized_store = Store::AtDirectory(sized.dir);
  auto anchor_store = Store::AtDirectory(anchor.dir);
  std::vector<double> sized_us, anchor_us;
  uint32_t value = 0;
  for (auto _ : state) {
    ++value;
    anchor_us.push_back(SaveUs(*anchor_store, anchor, value));
    sized_us.push_back(SaveUs(*sized_store, sized, value));
  }
  if (std::min(*std::min_element(sized_us.begin(), sized_us.end()),
               *std::min_element(anchor_us.begin(), anchor_us.end())) < 0) {
    state.SkipWithError("the store was not saved");
    return;
  }
  Report(state, sized_us, anchor_us, sized.bytes, anchor.bytes);
}

enum class Full { Filler, Values };

// A store file of exactly the size bound whose settings key holds the sink
// setting and a level.
std::string MakeFullStore(Full shape) {
  std::string text =
      "QEVREG 1 5\nK 0 SOFTWARE\\Settings\nV 4 01000000 DefaultToSink\nV 4 03000000 Level\n"
      "K 0 SOFTWARE\\Filler\n";
  if (shape == Full::Values) {
    for (int n = 0; n < 100000; ++n) {
      char line[48];
      std::snprintf(line, sizeof line, "V 4 0a000000 v%06d\n", n);
      text += line;
    }
  }
  text += "V 3 ";
  // The filler's name takes up an odd byte left over.
  const size_t room = plat::registry::kMaxStoreFileBytes - text.size() - 3;  // " F\n"
  const std::string tail = room % 2 == 0 ? " F\n" : " FG\n";
  text.append(room - room % 2, 'a');
  text += tail;
  return text;
}

void Refused(benchmark::State& state, Full shape) {
  plat::paths::ScopedTempRoot root;
  const std::string dir = root.path() + "/full";
  (void)plat::paths::MakeDirs(dir, 0700);
  const std::string text = MakeFullStore(shape);
  if (text.size() != plat::registry::kMaxStoreFileBytes) {
    state.SkipWithError("the store is not at its bound");
    return;
  }
  std::ofstream(dir + "/registry.dat", std::ios::binary) << text;
  auto store = Store::AtDirectory(dir);
  Key writers[4];
  Key reader;
  for (Key& w : writers) {
    if (store->OpenKey(Root::LocalMachine, "SOFTWARE\\Settings", plat::registry::KEY_ALL_ACCESS,
                       &w) != 0) {
      state.SkipWithError("the settings key did not open");
      return;
    }
  }
  if (store->OpenKey(Root::LocalMachine, "SOFTWARE\\Settings", plat::registry::KEY_READ, &reader) !=
      0) {
    state.SkipWithError("the settings key did not open");
    return;
  }
  auto read_us = [&] {
    const auto start = Clock::now();
    uint32_t level = 0;
    if (reader.QueryDword("Level", &level) != 0 || level != 3) return -1.0;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  std::vector<double> wait_us, read_only_us, anchor_us;
  uint32_t sink = 0;
  for (auto _ : state) {
    anchor_us.push_back(read_us());
    const auto start = Clock::now();
    for (Key& w : writers) {
      if (w.SetDword("DefaultToSink", sink++ % 2) != plat::registry::ERROR_NOT_ENOUGH_QUOTA) {
        state.SkipWithError("a change was not refused");
        return;
      }
    }
    const double read = read_us();
    wait_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    read_only_us.push_back(read);
  }
  if (*std::min_element(anchor_us.begin(), anchor_us.end()) < 0 ||
      *std::min_element(read_only_us.begin(), read_only_us.end()) < 0) {
    state.SkipWithError("the setting was not read");
    return;
  }
  std::sort(read_only_us.begin(), read_only_us.end());
  std::sort(anchor_us.begin(), anchor_us.end());
  const double median = ReportSpread(state, wait_us);
  state.counters["read_median_us"] = bench::Percentile(read_only_us, 0.5);
  state.counters["anchor_median_us"] = bench::Percentile(anchor_us, 0.5);
  state.counters["x_anchor"] = median / bench::Percentile(anchor_us, 0.5);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t bytes : {int64_t{40} << 10, int64_t{400} << 10, int64_t{4} << 20}) b->Arg(bytes);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(Load, Wide, Shape::Wide)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, Unsorted, Shape::Unsorted)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, Deep, Shape::Deep)->Apply(Sizes);
BENCHMARK_CAPTURE(Save, Wide, Shape::Wide)->Apply(Sizes);
BENCHMARK_CAPTURE(Save, Deep, Shape::Deep)->Apply(Sizes);
BENCHMARK_CAPTURE(Refused, Filler, Full::Filler)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Refused, Values, Full::Values)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
