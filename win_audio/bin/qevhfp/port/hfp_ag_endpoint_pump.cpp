#include "win_audio/bin/qevhfp/port/hfp_ag_endpoint_pump.h"

#include <algorithm>
#include <vector>

#include "win_audio/bin/qevhfp/ag/hfp_engine_context.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_adapter_interface.h"

namespace qev::hfp {

namespace {

constexpr const char* kTrace = "qevhfp";
constexpr uint32_t kStreamStopped = 0, kStreamRunning = 2;
constexpr uint32_t kSlcEstablished = 1;
constexpr uint32_t kLinkOn = 1;
// The filter's mute nodes.
constexpr uint32_t kCaptureMuteNode = 0, kRenderMuteNode = 1;

}  // namespace

std::unique_ptr<HfpAgEndpointPump> HfpAgEndpointPump::FromSettings(kern::DeviceObject* device) {
  return std::make_unique<HfpAgEndpointPump>(device, EndpointStreams::FromSettings());
}

HfpAgEndpointPump::HfpAgEndpointPump(kern::DeviceObject* device, EndpointStreams streams)
    : device_(device),
      streams_(std::move(streams)),
      thread_(std::chrono::milliseconds(kPeriodMs), [this] { Round(); }) {}

HfpAgEndpointPump::~HfpAgEndpointPump() {
  thread_.Stop();
  LetGoOfAdapter();
  streams_.Close();
}

void HfpAgEndpointPump::Round() {
  // The device's adapter under its lock, with a reference: a stop or a
  // removal releases the device's own at any time, and a restart puts a new
  // one with an engine of its own.
  IQEVAdapter* current = HfpReferenceAdapter(device_);
  if (current != adapter_) {
    LetGoOfAdapter();
    adapter_ = current;
  } else if (current != nullptr) {
    current->Release();  // the pump holds one already
  }
  if (adapter_ != nullptr) Step(adapter_->GetEngineContext());
}

void HfpAgEndpointPump::LetGoOfAdapter() {
  if (adapter_ == nullptr) return;
  HfpEngineContext* engine = adapter_->GetEngineContext();
  if (streams_.open()) CloseStreams(engine);
  StopWaveStreams(engine);
  port::ReleaseAndClear(adapter_);
}

void HfpAgEndpointPump::Step(HfpEngineContext* engine) {
  // The band is known once the service-level connection is established.
  const bool connected = engine->slc_state.load() == kSlcEstablished;
  const bool running = pins_.open() || fed_directly_;
  // A call's voice link may outlast its connection (the system's suspend
  // drops the headset's connection first, then the device leaves full power
  // and ends the link): the streams run until both have gone.
  const bool link_on = engine->link_state.load() == kLinkOn && (connected || running);
  if (!link_on && streams_.open()) CloseStreams(engine);
  if (connected && !running) {
    StartWaveStreams(engine);
  } else if (!connected && running && !link_on) {
    StopWaveStreams(engine);
  }
  if (!link_on) return;
  // The endpoints run at the rate of the codec each link was opened with
  // (the engine keeps a link's band until the link is off). A link that went
  // and came again within one round shows here alone, by its count: in
  // another band the endpoints start over at its rate; in the same band the
  // streams carry on as the new link's. The count is read before the band,
  // so that a band read is never taken for an earlier link's.
  if (streams_.open()) {
    const uint32_t link = engine->links_opened.load();
    if (link != streams_link_) {
      if (&HfpVoiceCodecInUse(engine) != codec_) {
        CloseStreams(engine);
      } else {
        streams_link_ = link;
      }
    }
  }
  if (!streams_.open()) OpenStreams(engine);
  if (pins_.open()) {
    pins_.Render(streams_);
    if (!pins_.capture_running() && CaptureGathered(engine)) pins_.RunCapture();
    streams_.Write(pins_.TakeCaptured());
  } else {
    if (streams_.rendering()) Refill(engine);
    // The engine sends what the render buffer holds at the air's pace (one
    // packet per send credit) each time the stream copies.
    engine->render_copy.Set();
    Capture(engine, false);
  }
}

void HfpAgEndpointPump::StartWaveStreams(HfpEngineContext* engine) {
  codec_ = &HfpVoiceCodecInUse(engine);
  if (codec_->WideBand()) {
    pins_.Open(device_, codec_->SampleRate(), true);
  } else {
    SetStreamStates(engine, kStreamRunning);
  }
}

void HfpAgEndpointPump::StopWaveStreams(HfpEngineContext* engine) {
  pins_.Close();
  if (fed_directly_) SetStreamStates(engine, kStreamStopped);
}

void HfpAgEndpointPump::OpenStreams(HfpEngineContext* engine) {
  // The link's count before its band (see Step).
  const uint32_t link = engine->links_opened.load();
  // A band changed since the wave streams ran takes them at its own rate.
  if (&HfpVoiceCodecInUse(engine) != codec_) {
    StopWaveStreams(engine);
    StartWaveStreams(engine);
  }
  streams_.Open(codec_->SampleRate());
  streams_link_ = link;
  pins_.RestartRender();
  capture_counts_ = StreamBufferTallyOf(engine->capture_buffer.counts);
  render_counts_ = StreamBufferTallyOf(engine->render_buffer.counts);
  thread_.TakeLateness();
}

void HfpAgEndpointPump::CloseStreams(HfpEngineContext* engine) {
  if (pins_.open()) {
    streams_.Write(pins_.TakeCaptured());
    pins_.HoldCapture();
    streams_.Write(pins_.TakeCaptured());  // its last copy
  } else {
    Capture(engine, true);
  }
  streams_.Close();
  TraceStreamBufferCounts("capture",
                          StreamBufferTallyOf(engine->capture_buffer.counts) - capture_counts_);
  TraceStreamBufferCounts("render",
                          StreamBufferTallyOf(engine->render_buffer.counts) - render_counts_);
  thread_.TraceLateness();
}

bool HfpAgEndpointPump::CaptureGathered(HfpEngineContext* engine) const {
  return RingBufferCount(&engine->capture_buffer.ring) >= kCaptureStartLevel;
}

void HfpAgEndpointPump::SetStreamStates(HfpEngineContext* engine, uint32_t state) {
  HfpSetCaptureState(engine, state);
  HfpSetRenderState(engine, state);
  fed_directly_ = state != kStreamStopped;
}

// Keeps the render buffer at its working level, above the level below which
// the send path conceals instead of sending. Once the render source has
// ended, its silence keeps that level until the link goes: the source's last
// bytes are sent, and the headset hears silence, not concealment.
void HfpAgEndpointPump::Refill(HfpEngineContext* engine) {
  const uint32_t count = RingBufferCount(&engine->render_buffer.ring);
  for (uint32_t filled = count; filled < kRenderLevel;) {
    uint8_t bytes[kRenderChunkBytes] = {};
    const size_t n = streams_.Read(bytes) & ~size_t{1};
    if (n == 0) return;
    if (Muted(kRenderMuteNode)) std::fill(bytes, bytes + n, uint8_t{0});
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
  const uint32_t keep = all ? 0 : kCaptureLevel;
  const uint32_t count = RingBufferCount(&engine->capture_buffer.ring);
  if (count <= keep) return;
  std::vector<uint8_t> bytes((count - keep) & ~1u);
  if (bytes.empty()) return;
  const kern::Status status =
      StreamBufferCopy(&engine->capture_buffer, bytes.data(), static_cast<uint32_t>(bytes.size()),
                       *codec_, static_cast<uint32_t>(StreamCopyKind::FromCapture));
  engine->capture_copy.Set();
  if (!plat::NtSuccess(status)) return;
  if (Muted(kCaptureMuteNode)) std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  streams_.Write(bytes);
}

bool HfpAgEndpointPump::Muted(uint32_t node) const {
  uint32_t muted = 0;
  return adapter_ != nullptr && adapter_->GetNodeMute(node, &muted) && muted != 0;
}

}  // namespace qev::hfp
