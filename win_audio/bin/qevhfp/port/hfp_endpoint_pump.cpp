#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kernel/ks.h"
#include "platform/os/bytes.h"
#include "platform/os/thread_priority.h"
#include "win_audio/bin/qevhfp/codec/voice_codec.h"
#include "win_audio/bin/qevhfp/lower_stack/driver_trace.h"
#include "win_audio/bin/qevhfp/port/hfp_adapter_interface.h"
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

std::vector<uint8_t> EndpointFormat(uint32_t rate) {
  namespace ks = plat::kernel::ks;
  namespace df = ks::data_format;
  namespace wf = ks::wave_format;
  std::vector<uint8_t> v(ks::kDataFormatWaveSize, 0);
  plat::bytes::StoreLe32(&v[df::kFormatSize], ks::kDataFormatWaveSize);
  ks::StoreGuid(&v[df::kMajorFormat], ks::KSDATAFORMAT_TYPE_AUDIO);
  ks::StoreGuid(&v[df::kSubFormat], ks::KSDATAFORMAT_SUBTYPE_PCM);
  ks::StoreGuid(&v[df::kSpecifier], ks::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
  uint8_t* w = &v[df::kSize];
  plat::bytes::StoreLe16(w + wf::kFormatTag, wf::WAVE_FORMAT_PCM);
  plat::bytes::StoreLe16(w + wf::kChannels, 1);
  plat::bytes::StoreLe32(w + wf::kSamplesPerSec, rate);
  plat::bytes::StoreLe32(w + wf::kAvgBytesPerSec, rate * 2);
  plat::bytes::StoreLe16(w + wf::kBlockAlign, 2);
  plat::bytes::StoreLe16(w + wf::kBitsPerSample, 16);
  return v;
}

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
  return EndpointStreams(std::move(source), std::move(sink), "QEV_HFP_RENDER=" + render,
                         "QEV_HFP_CAPTURE=" + capture);
}

EndpointStreams::EndpointStreams(std::unique_ptr<plat::audio::Source> render,
                                 std::unique_ptr<plat::audio::Sink> capture,
                                 std::string render_setting, std::string capture_setting)
    : render_(std::move(render)),
      capture_(std::move(capture)),
      render_setting_(std::move(render_setting)),
      capture_setting_(std::move(capture_setting)) {}

void EndpointStreams::Open(uint32_t rate) {
  const plat::audio::Format format{rate, 1};
  const uint32_t render_error = render_ ? render_->Open(format) : 0;
  const uint32_t capture_error = capture_ ? capture_->Open(format) : 0;
  render_open_ = render_ && render_error == 0;
  capture_open_ = capture_ && capture_error == 0;
  // Said with the cause where the stream names one (a file at another rate,
  // a file that is not there).
  const auto said = [rate](const char* which, const std::string& setting, uint32_t error,
                           const std::string& why) {
    driver_trace::Trace(kTrace, driver_trace::kWarning,
                        "%s endpoint did not open at %u Hz (%s: error 0x%08x%s%s)", which, rate,
                        setting.c_str(), error, why.empty() ? "" : ", ", why.c_str());
  };
  if (render_ && !render_open_) {
    said("render", render_setting_, render_error, render_->OpenFailure());
  }
  if (capture_ && !capture_open_) {
    said("capture", capture_setting_, capture_error, capture_->OpenFailure());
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
    // An audio client's streaming thread, as the audio system runs it.
    plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);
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

void PumpThread::TraceLateness() {
  const Lateness late = TakeLateness();
  driver_trace::Trace(kTrace, late.late_rounds != 0 ? driver_trace::kWarning : driver_trace::kInfo,
                      "endpoint pump over the link: %u rounds more than %u ms late, at most %u ms",
                      late.late_rounds, kLateMs, late.most_ms);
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

HfpEndpointPump::PoolLosses HfpEndpointPump::PoolLosses::Of(const ScoChannel& channel) {
  return {channel.capture_pool.dropped_bytes.load(), channel.render_pool.dropped_bytes.load(),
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
  pins_.Close();
  streams_.Close();
}

void HfpEndpointPump::Step(ScoChannel* channel) {
  const bool open = channel != nullptr && channel->channel_handle.load() != nullptr;
  if (open && !streams_.open()) {
    rate_ = qevhfp::VoiceCodecFor(channel->codec.load())->SampleRate();
    streams_.Open(rate_);
    pins_.Open(device_, rate_, true);
    losses_ = PoolLosses::Of(*channel);
    thread_.TakeLateness();
  } else if (!open && streams_.open()) {
    streams_.Write(pins_.TakeCaptured());  // what came before the close
    pins_.Close();
    if (channel != nullptr) TracePoolLosses(PoolLosses::Of(*channel) - losses_);
    thread_.TraceLateness();
    streams_.Close();
  }
  if (!open) return;
  pins_.Render(streams_);
  if (pins_.open() && !pins_.capture_running() && CaptureGathered(channel)) pins_.RunCapture();
  streams_.Write(pins_.TakeCaptured());
}

bool HfpEndpointPump::CaptureGathered(ScoChannel* channel) const {
  ScoMgrBufferPool* pool = &channel->capture_pool;
  ScoMgrPoolLockForStream(pool);
  const uint32_t ready = pool->ready_count;
  ScoMgrPoolUnlock(pool);
  return uint64_t{ready} * kScoBufferBytes >= uint64_t{kCaptureLeadMs} * rate_ * 2 / 1000;
}

void EndpointPins::Open(kern::DeviceObject* device, uint32_t rate, bool hold_capture) {
  Close();
  rate_ = rate;
  // A stop or a removal may clear the adapter's port meanwhile: it is
  // taken with a reference.
  IQEVAdapter* adapter = HfpReferenceAdapter(device);
  port::Unknown* wave = adapter != nullptr ? adapter->ReferencePort() : nullptr;
  void* found = nullptr;
  const bool has_port =
      wave != nullptr && plat::NtSuccess(wave->QueryInterface(port::kIidPortWaveCyclic, &found));
  port::ReleaseAndClear(wave);
  port::ReleaseAndClear(adapter);
  if (!has_port) {
    driver_trace::Trace(kTrace, driver_trace::kWarning, "endpoints: no wave port");
    return;
  }
  port_ = static_cast<port::PortWaveCyclic*>(found);
  const std::vector<uint8_t> format = EndpointFormat(rate_);
  const auto size = static_cast<uint32_t>(format.size());
  for (auto [pin, capture, out] : {std::tuple{kCapturePin, true, &capture_pin_},
                                   std::tuple{kRenderPin, false, &render_pin_}}) {
    kern::Status status = port_->OpenPin(pin, capture, format.data(), size, out);
    if (plat::NtSuccess(status)) status = (*out)->SetState(port::KsState::Pause);
    if (!plat::NtSuccess(status)) {
      driver_trace::Trace(kTrace, driver_trace::kWarning, "endpoints: %s pin at %u Hz: 0x%08x",
                          capture ? "capture" : "render", rate_, static_cast<unsigned>(status));
      out->reset();
    }
  }
  if (render_pin_ != nullptr && !plat::NtSuccess(render_pin_->SetState(port::KsState::Run))) {
    render_pin_.reset();
  }
  RestartRender();
  if (!hold_capture) RunCapture();
}

void EndpointPins::RunCapture() {
  if (capture_pin_ == nullptr || capture_running_) return;
  capture_running_ = plat::NtSuccess(capture_pin_->SetState(port::KsState::Run));
}

void EndpointPins::HoldCapture() {
  if (capture_pin_ == nullptr || !capture_running_) return;
  capture_running_ = !plat::NtSuccess(capture_pin_->SetState(port::KsState::Pause));
}

void EndpointPins::RestartRender() {
  started_ = std::chrono::steady_clock::now();
  rendered_bytes_ = 0;
}

void EndpointPins::Close() {
  capture_running_ = false;
  capture_pin_.reset();  // each stops its stream as it closes
  render_pin_.reset();
  port::ReleaseAndClear(port_);
}

void EndpointPins::Render(EndpointStreams& streams) {
  if (render_pin_ == nullptr || !streams.rendering()) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  const uint64_t due = (static_cast<uint64_t>(elapsed.count()) + kRenderLeadMs) * rate_ * 2 / 1000;
  if (rendered_bytes_ >= due) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(due - rendered_bytes_));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const size_t n = streams.Read(std::span(bytes).subspan(filled));
    if (n == 0) break;
    filled += n;
  }
  bytes.resize(filled);
  rendered_bytes_ += filled;
  if (!bytes.empty()) render_pin_->QueueRenderBytes(bytes);
}

std::vector<uint8_t> EndpointPins::TakeCaptured() {
  return capture_pin_ != nullptr ? capture_pin_->TakeCapturedBytes() : std::vector<uint8_t>{};
}

}  // namespace qev::hfp
