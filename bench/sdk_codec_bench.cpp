// Encode + decode of SDK frames: a typical command (a profile command with a
// short string tail) and a full device-list response (20 device records).
// Reports ns per frame (encode and decode of one message).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_codec.h"

namespace {

// Measures the codec on messages built once, before timing starts, so the cost of encoding a body
// into a message stays out of the figures. Each benchmark fills one message and passes it to a
// shared loop, which reuses a single frame and a single decoded message for all iterations.
void RunRoundTrips(benchmark::State& state, const SdkMessage& message) {
  DebugLevel = 0;
  auto frame = std::make_unique<proxyMessageType>();
  auto decoded = std::make_unique<SdkMessage>();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t rc = QevSdkProxyEncodeMessage(&message, frame.get());
    // Or-ing the two codes lets one check cover both calls; decode runs even when encode has
    // failed.
    rc |= QevSdkProxyDecodeMessage(frame.get(), decoded.get());
    if (rc != 0) state.SkipWithError("codec failed");
    benchmark::DoNotOptimize(decoded->bytes[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // Every iteration encodes the same message, so the last frame's length holds for all of them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame->Length()));
  const auto elapsed =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  if (state.iterations() > 0) {
    state.counters["ns_per_frame"] = elapsed.count() / static_cast<double>(state.iterations());
  }
}

void BM_DialCommand(benchmark::State& state) {
  static const std::string number = "+4930123456789";
  auto message = std::make_unique<SdkMessage>();
  // The body points into the string's characters: 14 bytes, terminator not counted.
  SdkCmdPrfInstCmdBody body{0x001A7DDA7113ull,
                            0x111E,
                            2,
                            2,
                            static_cast<uint32_t>(number.size()),
                            reinterpret_cast<const uint8_t*>(number.data())};
  if (QevSdkMsgEncodeBody(message.get(), QEV_SDK_CMD_PRF_INST_CMD, body, 0x42) != 0) {
    state.SkipWithError("build failed");
    return;
  }
  RunRoundTrips(state, *message);
}
BENCHMARK(BM_DialCommand);

void BM_DeviceListOf20(benchmark::State& state) {
  std::vector<uint8_t> records(20 * SdkDeviceRecord::kSize);
  for (uint32_t i = 0; i < 20; ++i) {
    SdkDeviceRecord r;
    // Ids run from 0x001A7DDA7100 to 0x001A7DDA7113 (i = 19), so no two records share one.
    r.DevUid = 0x001A7DDA7100ull + i;
    r.SetName("Phone of somebody number " + std::to_string(i));
    r.Store(records.data() + i * SdkDeviceRecord::kSize);
  }
  auto message = std::make_unique<SdkMessage>();
  // The count must match the buffer, which holds exactly 20 records back to back.
  SdkRspGetDeviceBody body{QEV_SDK_ERR_NONE, 0, 20, records.data()};
  if (QevSdkMsgEncodeBody(message.get(), QEV_SDK_RSP_GET_DEVICE, body, 0x42) != 0) {
    state.SkipWithError("build failed");
    return;
  }
  RunRoundTrips(state, *message);
}
BENCHMARK(BM_DeviceListOf20);

}  // namespace
