// A headset's endpoints in this system (the driver in its audio-gateway
// role): once the service-level connection has settled the voice band (mSBC
// or CVSD), the pump runs the device's two wave streams, as a PortCls client
// that plays and records would, so that the engine opens the audio link. While
// the link is on, its thread keeps the render stream buffer (audio to the
// headset) filled from a plat::audio source and drains what the headset sent
// from the capture stream buffer into a plat::audio sink. The air sets the
// pace both ways: the pump holds each buffer at a working level between the
// levels where the stream buffers' remedies (concealment, stretching,
// compression) start, so that the audio passes unchanged.
// The streams are mono 16-bit PCM at 16 kHz for mSBC and 8 kHz for CVSD;
// they open when the link comes on and close (a WAV file finished) when it
// goes off. The wave streams stop when the connection goes.
//
// The settings are those of the phones' endpoints (hfp_endpoint_pump.h):
// QEV_HFP_RENDER and QEV_HFP_CAPTURE.
//
// Threads: the pump's own thread alone touches the streams and the stream
// states it sets; the stream buffers are reached under their locks. The
// device must outlive the pump; its destruction stops the wave streams.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel/io.h"
#include "win_audio/bin/qevhfp/codec/voice_codec.h"
#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"

namespace qev::hfp {

namespace kern = plat::kernel;
struct HfpEngineContext;

class HfpAgEndpointPump {
 public:
  // How often the pump runs.
  static constexpr uint32_t kPeriodMs = 2;
  // The working levels of the render and capture buffers in bytes, narrow
  // band then wide band. The stream buffers conceal or stretch at or below
  // 240 (wide 480) bytes and compress from 480 (wide 1440). Render audio goes
  // in as 64-byte chunks (above the narrow band's gathering threshold, so
  // each reaches the buffer at once) and out as 60-byte packets (wide: 240
  // bytes a frame); received audio arrives in 120-byte blocks (wide:
  // 240-byte frames).
  // The render buffer is filled while it holds less than its level, so that
  // no chunk meets a compressing buffer (narrow band: the send path also
  // compresses from 480, so the level after a fill stays below it); the
  // capture buffer keeps just above the concealing level. Between the two
  // remedies a round may come that much later than its beat before audio is
  // made up or lost: render 176 bytes (11 ms; wide 960, 30 ms), capture two
  // blocks (15 ms; wide four frames, 30 ms).
  static constexpr uint32_t kRenderLevel[2] = {416, 1440};
  static constexpr uint32_t kCaptureLevel[2] = {300, 482};
  static constexpr uint32_t kRenderChunkBytes = 64;

  // Streams of the settings; either may be null.
  static std::unique_ptr<HfpAgEndpointPump> FromSettings(kern::DeviceObject* device);
  HfpAgEndpointPump(kern::DeviceObject* device, EndpointStreams streams);
  // Stops the thread, the wave streams and the endpoint's streams.
  ~HfpAgEndpointPump();
  HfpAgEndpointPump(const HfpAgEndpointPump&) = delete;
  HfpAgEndpointPump& operator=(const HfpAgEndpointPump&) = delete;

 private:
  // One round: wave streams run with the connection, endpoint streams open
  // with the link, audio moved.
  void Step(HfpEngineContext* engine);
  void SetWaveStreams(HfpEngineContext* engine, bool running);
  void Render(HfpEngineContext* engine);
  void Refill(HfpEngineContext* engine);
  void Capture(HfpEngineContext* engine, bool all);
  // Closes the endpoint's streams and traces what the link's audio met in
  // the stream buffers.
  void CloseStreams(HfpEngineContext* engine);

  kern::DeviceObject* const device_;
  // The pump thread's own (and the destructor's, after the thread).
  EndpointStreams streams_;
  HfpEngineContext* engine_ = nullptr;  // the last engine seen
  bool waves_running_ = false;
  // The stream buffers' counts when the link came on.
  StreamBufferTally capture_counts_;
  StreamBufferTally render_counts_;
  // The codec in use when the streams were opened: their rate and levels.
  const qevhfp::VoiceCodec* codec_ = qevhfp::VoiceCodecFor(qevhfp::kVoiceCodecCvsd);
  PumpThread thread_;  // last: it starts once the rest is made
};

}  // namespace qev::hfp
