#include "win_audio/bin/qevhfp/port/hfp_ag_endpoint_pump.h"

#include <vector>

#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_adapter_interface.h"
#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"

namespace qev::hfp {

namespace {

constexpr const char* kTrace = "qevhfp";
constexpr uint32_t kStreamStopped = 0, kStreamRunning = 2;
constexpr uint32_t kSlcEstablished = 1;
constexpr uint32_t kLinkOn = 1;

}  // namespace

std::unique_ptr<HfpAgEndpointPump> HfpAgEndpointPump::FromSettings(kern::DeviceObject* device) {
  return std::make_unique<HfpAgEndpointPump>(device, EndpointStreams::FromSettings());
}

HfpAgEndpointPump::HfpAgEndpointPump(kern::DeviceObject* device, EndpointStreams streams)
    : device_(device),
      streams_(std::move(streams)),
      thread_(std::chrono::milliseconds(kPeriodMs), [this] {
        if (HfpEngineContext* engine = HfpEngineOf(device_)) {
          engine_ = engine;
          Step(engine);
        }
      }) {}

HfpAgEndpointPump::~HfpAgEndpointPump() {
  thread_.Stop();
  if (engine_ != nullptr && streams_.open()) {
    Capture(engine_, true);  // what came before the stop
    CloseStreams(engine_);
  }
  streams_.Close();
  if (engine_ != nullptr) SetWaveStreams(engine_, false);
}

void HfpAgEndpointPump::Step(HfpEngineContext* engine) {
  // The band is known once the service-level connection is established.
  const bool connected = engine->slc_state.load() == kSlcEstablished;
  if (connected != waves_running_) SetWaveStreams(engine, connected);
  const bool link_on = connected && engine->link_state.load() == kLinkOn;
  if (link_on && !streams_.open()) {
    codec_ = &HfpVoiceCodecInUse(engine);
    streams_.Open(codec_->SampleRate());
    capture_counts_ = StreamBufferTallyOf(engine->capture_buffer.counts);
    render_counts_ = StreamBufferTallyOf(engine->render_buffer.counts);
    thread_.TakeLateness();
  } else if (!link_on && streams_.open()) {
    Capture(engine, true);  // what came before the link went off
    CloseStreams(engine);
  }
  if (!link_on) return;
  Render(engine);
  Capture(engine, false);
}

void HfpAgEndpointPump::CloseStreams(HfpEngineContext* engine) {
  streams_.Close();
  TraceStreamBufferCounts("capture",
                          StreamBufferTallyOf(engine->capture_buffer.counts) - capture_counts_);
  TraceStreamBufferCounts("render",
                          StreamBufferTallyOf(engine->render_buffer.counts) - render_counts_);
  const PumpThread::Lateness late = thread_.TakeLateness();
  driver_trace::Trace(kTrace, late.late_rounds != 0 ? driver_trace::kWarning : driver_trace::kInfo,
                      "endpoint pump over the link: %u rounds more than %u ms late, at most %u ms",
                      late.late_rounds, PumpThread::kLateMs, late.most_ms);
}

void HfpAgEndpointPump::SetWaveStreams(HfpEngineContext* engine, bool running) {
  const uint32_t state = running ? kStreamRunning : kStreamStopped;
  HfpSetCaptureState(engine, state);
  HfpSetRenderState(engine, state);
  waves_running_ = running;
}

// The engine takes the render buffer's audio at the air's pace (one packet
// per send credit) when the stream copies, every round; the pump keeps it at
// its working level, above the level below which the send path conceals
// instead of sending. Once the render source has ended, its silence keeps
// that level until the link goes: the source's last bytes are sent, and the
// headset hears silence, not concealment.
void HfpAgEndpointPump::Render(HfpEngineContext* engine) {
  if (streams_.rendering()) Refill(engine);
  engine->render_copy.Set();
}

void HfpAgEndpointPump::Refill(HfpEngineContext* engine) {
  const uint32_t target = kRenderLevel[codec_->WideBand() ? 1 : 0];
  const uint32_t count = RingBufferCount(&engine->render_buffer.ring);
  for (uint32_t filled = count; filled < target;) {
    uint8_t bytes[kRenderChunkBytes] = {};
    const size_t n = streams_.Read(bytes) & ~size_t{1};
    if (n == 0) return;
    // Into copies only read the data.
    const kern::Status status =
        StreamBufferCopy(&engine->render_buffer, bytes, static_cast<uint32_t>(n), *codec_,
                         static_cast<uint32_t>(StreamCopyKind::IntoRender));
    if (!plat::NtSuccess(status)) {
      driver_trace::Trace(kTrace, driver_trace::kVerbose, "render copy of %zu bytes: 0x%08x", n,
                          static_cast<unsigned>(status));
    }
    filled += static_cast<uint32_t>(n);
  }
}

// What the headset sent arrives at the air's pace; the pump takes what lies
// above the capture buffer's working level, so that the receive path
// neither conceals (buffer low) nor compresses (buffer high). `all` takes
// everything (the link is going).
void HfpAgEndpointPump::Capture(HfpEngineContext* engine, bool all) {
  const uint32_t keep = all ? 0 : kCaptureLevel[codec_->WideBand() ? 1 : 0];
  const uint32_t count = RingBufferCount(&engine->capture_buffer.ring);
  if (count <= keep) return;
  std::vector<uint8_t> bytes((count - keep) & ~1u);
  if (bytes.empty()) return;
  const kern::Status status =
      StreamBufferCopy(&engine->capture_buffer, bytes.data(), static_cast<uint32_t>(bytes.size()),
                       *codec_, static_cast<uint32_t>(StreamCopyKind::FromCapture));
  engine->capture_copy.Set();
  if (plat::NtSuccess(status)) streams_.Write(bytes);
}

}  // namespace qev::hfp
