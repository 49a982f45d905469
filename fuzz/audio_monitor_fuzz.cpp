// Fuzz target of the audio monitor's readers of outside bytes. The first
// byte chooses, by its low bit:
//   0: the rest is the content of the monitor's texts file;
//   1: the rest describes the endpoints the audio driver published in the
//      settings store (any process of the user can write there), which the
//      monitor reads as one snapshot. Records follow one another: a byte
//      whose bits say which of the five values the record has (path,
//      description, address, aptX event record, one more of any name), then
//      for each value present its type byte (its top bit makes the length
//      count 32-byte units), a length byte and that many bytes of data.
// Texts stay within the monitor's text buffers; every endpoint read keeps
// the description within its buffer, and the interfaces listed are the
// endpoints read, in order. The start plays the inputs named on the command
// line once and each input empties the undefined-behaviour checker's cache
// (fuzz_replay.h), so the seeds replay alike in any order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_replay.h"
#include "platform/interfaces/bt_audio_endpoints.h"
#include "platform/os/registry.h"
#include "win_audio/bin/qev_audio_mon/device_watch.h"
#include "win_audio/bin/qev_audio_mon/monitor.h"

namespace {

namespace reg = plat::registry;

using fuzz::Check;

// The monitor's text buffers hold 260 characters with the terminator.
constexpr size_t kTextChars = 260;

void Texts(const uint8_t* data, size_t size) {
  const auto texts =
      qev_audio_mon::ParseLocaleTexts(std::string(reinterpret_cast<const char*>(data), size));
  for (const std::wstring& text : texts) Check(text.size() < kTextChars, "text fits its buffer");
}

void Endpoints(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {QEV_ENDPOINT_VALUE_PATH, QEV_ENDPOINT_VALUE_DESCRIPTION,
                                       QEV_ENDPOINT_VALUE_ADDRESS, QEV_ENDPOINT_VALUE_APTX_EVENT,
                                       "Other"};
  std::shared_ptr<reg::Store> store = reg::Store::InMemory();
  size_t i = 0;
  for (int record = 0; i < size; ++record) {
    const uint8_t present = data[i++];
    reg::Key key;
    const std::string subkey =
        std::string(QEV_AUDIO_ENDPOINTS_KEY) + "\\E" + std::to_string(record);
    Check(store->CreateKey(reg::Root::LocalMachine, subkey, reg::KEY_ALL_ACCESS, &key) == 0,
          "endpoint key made");
    for (size_t v = 0; v < std::size(kNames); ++v) {
      if ((present & (1u << v)) == 0) continue;
      if (size - i < 2) break;
      const uint32_t type = data[i] % 12;
      size_t length = data[i + 1] * ((data[i] & 0x80) != 0 ? 32u : 1u);
      i += 2;
      if (length > size - i) length = size - i;
      (void)key.SetValue(kNames[v], type, length != 0 ? data + i : nullptr,
                         static_cast<uint32_t>(length));
      i += length;
    }
  }

  const std::vector<qev_audio_mon::EndpointRecord> endpoints = qev_audio_mon::ReadEndpoints(*store);
  for (const auto& endpoint : endpoints) {
    Check(!endpoint.path.empty(), "an endpoint read has a path");
    Check(endpoint.path.size() <= qev_audio_mon::kMaxInterfacePathBytes, "path within its limit");
    Check(endpoint.description.size() < qev_audio_mon::kDescriptionBytes,
          "description fits its buffer");
  }
  const std::vector<std::string> listed =
      qev_audio_mon::EnumerateAudioInterfaces(endpoints, QEV_A2DP_SINK_UUID_TEXT);
  size_t next = 0;
  for (const std::string& path : listed) {
    while (next < endpoints.size() && endpoints[next].path != path) ++next;
    Check(next < endpoints.size(), "a listed interface is an endpoint read, in order");
    Check(endpoints[next].description_read, "a listed interface had its description read");
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ForgetCheckedTypes();
  if (size == 0 || size > 64 * 1024) return 0;
  if ((data[0] & 1) == 0) {
    Texts(data + 1, size - 1);
  } else {
    Endpoints(data + 1, size - 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::PlayNamedInputs(*argc, *argv);
  return 0;
}
