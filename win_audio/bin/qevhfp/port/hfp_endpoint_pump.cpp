#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "win_audio/bin/qevhfp/codec/voice_codec.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_device_extension.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_join.h"

namespace qev::hfp {

namespace {

constexpr const char* kTrace = "qevhfp";

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

EndpointStreams EndpointStreams::FromSettings() {
  const std::string render = Setting("QEV_HFP_RENDER");
  const std::string capture = Setting("QEV_HFP_CAPTURE");
  std::unique_ptr<plat::audio::Source> source = plat::audio::SourceFromSetting(render);
  std::unique_ptr<plat::audio::Sink> sink = plat::audio::SinkFromSetting(capture);
  if (!source && !render.empty() && render != "null") {
    driver_trace::Trace(kTrace, driver_trace::kWarning, "QEV_HFP_RENDER not understood: %s",
                        render.c_str());
  }
  if (!sink) {
    driver_trace::Trace(kTrace, driver_trace::kWarning, "QEV_HFP_CAPTURE not understood: %s",
                        capture.c_str());
    sink = std::make_unique<plat::audio::NullSink>();
  }
  return EndpointStreams(std::move(source), std::move(sink));
}

EndpointStreams::EndpointStreams(std::unique_ptr<plat::audio::Source> render,
                                 std::unique_ptr<plat::audio::Sink> capture)
    : render_(std::move(render)), capture_(std::move(capture)) {}

void EndpointStreams::Open(uint32_t rate) {
  const plat::audio::Format format{rate, 1};
  render_open_ = render_ && render_->Open(format) == 0;
  capture_open_ = capture_ && capture_->Open(format) == 0;
  if (render_ && !render_open_) {
    driver_trace::Trace(kTrace, driver_trace::kWarning, "render endpoint did not open at %u Hz",
                        rate);
  }
  if (capture_ && !capture_open_) {
    driver_trace::Trace(kTrace, driver_trace::kWarning, "capture endpoint did not open at %u Hz",
                        rate);
  }
  render_ended_ = false;
  open_ = true;
}

void EndpointStreams::Close() {
  if (render_open_) render_->Close();
  if (capture_open_) capture_->Close();
  render_open_ = render_ended_ = capture_open_ = open_ = false;
}

size_t EndpointStreams::Read(std::span<uint8_t> bytes) {
  if (render_open_) {
    const size_t n = render_->Read(bytes);
    if (n != 0) return n;
    render_->Close();
    render_open_ = false;
    render_ended_ = true;
  }
  if (!render_ended_) return 0;
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes.size();
}

void TraceStreamBufferCounts(const char* buffer, const StreamBufferTally& counts) {
  driver_trace::Trace(kTrace, counts.Changed() ? driver_trace::kWarning : driver_trace::kInfo,
                      "%s buffer over the link: concealed %u frames, stretched %u bytes, "
                      "compressed %u bytes, overwritten %u bytes, %u short reads",
                      buffer, counts.concealed_frames, counts.stretched_bytes,
                      counts.compressed_bytes, counts.overwritten_bytes, counts.short_reads);
}

void EndpointStreams::Write(std::span<const uint8_t> bytes) {
  if (capture_open_ && !bytes.empty()) capture_->Write(bytes);
}

PumpThread::PumpThread(std::chrono::milliseconds period, std::function<void()> round) {
  thread_ = std::thread([this, period, round = std::move(round)] {
    // Rounds fall due on a fixed beat, however long each took; a round
    // that comes late (the thread did not run in time) is not made up by
    // more rounds: it moves everything that waited, and the beat goes on
    // from there.
    std::unique_lock<std::mutex> held(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      held.unlock();
      round();
      held.lock();
      next = std::max(next + period, std::chrono::steady_clock::now());
      stop_changed_.wait_until(held, next, [&] { return stop_; });
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - next);
      const auto late_ms = static_cast<uint32_t>(std::max<int64_t>(late.count(), 0));
      if (late_ms > kLateMs) ++late_rounds_;
      if (late_ms > most_late_ms_.load()) most_late_ms_ = late_ms;
    }
  });
}

PumpThread::Lateness PumpThread::TakeLateness() {
  return {late_rounds_.exchange(0), most_late_ms_.exchange(0)};
}

PumpThread::~PumpThread() { Stop(); }

void PumpThread::Stop() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    stop_ = true;
    stop_changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

HfpEndpointPump::PoolLosses HfpEndpointPump::PoolLosses::Of(const ScoChannel& channel,
                                                            uint32_t render_dropped) {
  return {channel.capture_pool.dropped_bytes.load(), render_dropped,
          channel.render_pool.empty_rounds.load()};
}

HfpEndpointPump::PoolLosses HfpEndpointPump::PoolLosses::operator-(
    const PoolLosses& earlier) const {
  return {capture_dropped - earlier.capture_dropped, render_dropped - earlier.render_dropped,
          render_empty - earlier.render_empty};
}

void HfpEndpointPump::TracePoolLosses(const PoolLosses& losses) {
  const bool lost = losses.capture_dropped != 0 || losses.render_dropped != 0;
  driver_trace::Trace(kTrace, lost ? driver_trace::kWarning : driver_trace::kInfo,
                      "channel pools over the link: capture dropped %u bytes, render dropped %u "
                      "bytes, nothing ready to send %u times",
                      losses.capture_dropped, losses.render_dropped, losses.render_empty);
}

std::unique_ptr<HfpEndpointPump> HfpEndpointPump::FromSettings(kern::DeviceObject* device) {
  return std::make_unique<HfpEndpointPump>(device, EndpointStreams::FromSettings());
}

HfpEndpointPump::HfpEndpointPump(kern::DeviceObject* device, EndpointStreams streams)
    : device_(device),
      streams_(std::move(streams)),
      thread_(std::chrono::milliseconds(kPeriodMs),
              [this] { Step(ScoMgrChannelOf(ExtensionOf(device_)->sco_manager.load())); }) {}

HfpEndpointPump::~HfpEndpointPump() {
  thread_.Stop();
  streams_.Close();
}

void HfpEndpointPump::Step(ScoChannel* channel) {
  const bool open = channel != nullptr && channel->channel_handle.load() != nullptr;
  if (open && !streams_.open()) {
    rate_ = qevhfp::VoiceCodecFor(channel->codec.load())->SampleRate();
    streams_.Open(rate_);
    started_ = std::chrono::steady_clock::now();
    rendered_bytes_ = 0;
    losses_ = PoolLosses::Of(*channel, render_dropped_);
  } else if (!open && streams_.open()) {
    if (channel != nullptr) {
      Capture(channel);  // what came before the close
      TracePoolLosses(PoolLosses::Of(*channel, render_dropped_) - losses_);
    }
    streams_.Close();
  }
  if (!open) return;
  Render(channel);
  Capture(channel);
}

void HfpEndpointPump::Render(ScoChannel* channel) {
  if (!streams_.rendering()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  const uint64_t due = (static_cast<uint64_t>(elapsed.count()) + kRenderLeadMs) * rate_ * 2 / 1000;
  ScoMgrBufferPool* pool = &channel->render_pool;
  while (rendered_bytes_ < due) {
    uint8_t bytes[kRenderBufferBytes];
    const size_t n = streams_.Read(bytes);
    if (n == 0) return;
    ScoMgrPoolLockForStream(pool);
    ScoMgrBuffer* buffer = ScoMgrPoolTakeFree(pool);
    if (buffer != nullptr) {
      std::copy(bytes, bytes + n, buffer->data.begin());
      buffer->length = static_cast<uint16_t>(n);
      ScoMgrPoolAppendReady(pool, buffer);
    }
    ScoMgrPoolUnlock(pool);
    if (buffer == nullptr) render_dropped_ += static_cast<uint32_t>(n);
    rendered_bytes_ += n;  // a full pool drops it, as a late stream would
  }
}

void HfpEndpointPump::Capture(ScoChannel* channel) {
  ScoMgrBufferPool* pool = &channel->capture_pool;
  std::vector<uint8_t> bytes;
  ScoMgrPoolLockForStream(pool);
  while (ScoMgrBuffer* buffer = ScoMgrPoolTakeReady(pool)) {
    bytes.insert(bytes.end(), buffer->data.begin(), buffer->data.begin() + buffer->length);
    ScoMgrPoolReturnFree(pool, buffer);
  }
  ScoMgrPoolUnlock(pool);
  streams_.Write(bytes);
}

}  // namespace qev::hfp
