// Load and save time of the settings store against its size and depth.
//
// Load/<shape>/<bytes>: a fresh store reads the file and opens one key.
// Save/<shape>/<bytes>: a loaded store changes one value and rewrites the
// file (temp file, fsync, rename).
// Shapes: Wide, one level of keys each holding a value, in the name order
// the store writes; Unsorted, the same keys out of name order (a file made
// by hand); Deep, keys nested to the deepest level allowed, a value at each
// leaf.
//
// Each iteration runs the 40 KB store of the same shape beside the sized one
// (the anchor), so both meet the same load. Counters: median_us, p90_us,
// p99_us of the sized store; ns_per_byte (median over the file size) and
// x_anchor, that figure over the anchor's. The goal is linear cost: x_anchor
// within 2 at 4 MiB.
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
  const std::string value = "V 4 0a000000 Level\n";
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

void Report(benchmark::State& state, std::vector<double>& sized, std::vector<double>& anchor,
            size_t sized_bytes, size_t anchor_bytes) {
  if (sized.empty() || anchor.empty()) return;
  std::sort(sized.begin(), sized.end());
  std::sort(anchor.begin(), anchor.end());
  const double median = bench::Percentile(sized, 0.5);
  state.counters["median_us"] = median;
  state.counters["p90_us"] = bench::Percentile(sized, 0.9);
  state.counters["p99_us"] = bench::Percentile(sized, 0.99);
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

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t bytes : {int64_t{40} << 10, int64_t{400} << 10, int64_t{4} << 20}) b->Arg(bytes);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(Load, Wide, Shape::Wide)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, Unsorted, Shape::Unsorted)->Apply(Sizes);
BENCHMARK_CAPTURE(Load, Deep, Shape::Deep)->Apply(Sizes);
BENCHMARK_CAPTURE(Save, Wide, Shape::Wide)->Apply(Sizes);
BENCHMARK_CAPTURE(Save, Deep, Shape::Deep)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
