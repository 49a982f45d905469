// A headset's endpoints in this system (the driver in its audio-gateway
// role). Once the service-level connection has settled the voice band, the
// pump runs the device's two wave streams, as an audio client that plays and
// records would, so that the engine opens the audio link; while the link is
// on, its thread plays a plat::audio source's audio to the headset and
// writes what the headset sent into a plat::audio sink. The endpoint
// streams are mono 16-bit PCM at 16 kHz for mSBC and 8 kHz for CVSD; they
// open when the link comes on and close (a WAV file finished) when it goes
// off, at the rate of the codec the link was opened with, which the link
// keeps until it goes (a band switched during a call takes the next link).
// A link that went and came again within one round is a new link all the
// same: in another band the streams start over at its rate, in the same
// band they carry on as its streams. The wave streams stop once the
// connection and the link have both gone.
//
// The wide band (mSBC) takes the port's road, as the phones' endpoints do
// (hfp_endpoint_pump.h): the pump opens the wave filter's capture and render
// pins on the device's wave port at 16 kHz and runs them; the port moves the
// audio through the miniport's streams (their DMA channels' copies) between
// the pins and the engine's stream buffers at the streams' clock, so that
// the filter's mute and the streams' copies act on the headset's voice. The
// capture pin is held paused while the link is off and, once it is on,
// until what the headset sent has gathered to the middle of the capture
// buffer's working range: the capture clock then starts as far from the
// level where the receive path conceals as from the level where it
// compresses.
//
// The narrow band (CVSD) is fed directly: the pump sets the wave streams'
// states itself and keeps the render and capture stream buffers at working
// levels, the air setting the pace both ways. Its stream buffers' working
// range (240 to 480 bytes, 15 ms) is narrower than what the port's copies
// swing it by plus the lateness of a busy machine's timers: on the port's
// road, with 10 ms copies and with 2 ms copies alike, its remedies
// (concealment, compression) engaged every few calls under load, in both
// directions. The feed honours the filter's mutes as the streams' copies do:
// a muted path still moves its audio (no backlog builds up) and carries
// silence instead. Its streams set running count as running streams when the
// device leaves full power (hfp_adapter.h).
//
// The settings are those of the phones' endpoints: QEV_HFP_RENDER and
// QEV_HFP_CAPTURE.
//
// Threads: the pump's own thread alone touches the pins, the endpoint
// streams and the stream states it sets (the destructor after the thread
// has ended); the port's copies run on the streams' timers; the stream
// buffers are reached under their locks. The device must outlive the pump;
// its adapter (and so its engine) is held with a reference from one round
// to the next, and let go of (the wave streams stopped on its engine) once
// the device has another adapter or none.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel/io.h"
#include "win_audio/bin/qevhfp/codec/voice_codec.h"
#include "win_audio/bin/qevhfp/port/hfp_endpoint_pump.h"

namespace qev::hfp {

namespace kern = plat::kernel;
struct HfpEngineContext;

class IQEVAdapter;

class HfpAgEndpointPump {
 public:
  // How often the pump runs.
  static constexpr uint32_t kPeriodMs = 2;
  // The port's road (wide band): what gathers in the capture buffer before
  // the capture pin runs, halfway between the level at or below which the
  // receive path conceals (480 bytes) and the level from which it
  // compresses (1440).
  static constexpr uint32_t kCaptureStartLevel = 960;
  // The direct feed (narrow band): the working levels of the render and
  // capture buffers in bytes. The stream buffers conceal or stretch at or
  // below 240 bytes and compress from 480. Render audio goes in as 64-byte
  // chunks (above the gathering threshold, so each reaches the buffer at
  // once) and out as 60-byte packets; received audio arrives in 120-byte
  // blocks. The render buffer is filled while it holds less than its level,
  // so that no chunk meets a compressing buffer (the send path also
  // compresses from 480, so the level after a fill stays below it); the
  // capture buffer keeps just above the concealing level. Between the two
  // remedies a round may come that much later than its beat before audio is
  // made up or lost: render 176 bytes (11 ms), capture two blocks (15 ms).
  static constexpr uint32_t kRenderLevel = 416;
  static constexpr uint32_t kCaptureLevel = 300;
  static constexpr uint32_t kRenderChunkBytes = 64;

  // Streams of the settings; either may be null.
  static std::unique_ptr<HfpAgEndpointPump> FromSettings(kern::DeviceObject* device);
  HfpAgEndpointPump(kern::DeviceObject* device, EndpointStreams streams);
  // Stops the thread, the wave streams and the endpoint's streams.
  ~HfpAgEndpointPump();
  HfpAgEndpointPump(const HfpAgEndpointPump&) = delete;
  HfpAgEndpointPump& operator=(const HfpAgEndpointPump&) = delete;

 private:
  // One round on the device's adapter of the moment.
  void Round();
  // Closes the endpoint's streams and stops the wave streams on the held
  // adapter's engine, and releases the adapter.
  void LetGoOfAdapter();
  // One round: wave streams run with the connection, endpoint streams open
  // with the link, audio moved.
  void Step(HfpEngineContext* engine);
  // Runs the wave streams for the band in use (pins on the port's road, or
  // the stream states set directly), or stops them.
  void StartWaveStreams(HfpEngineContext* engine);
  void StopWaveStreams(HfpEngineContext* engine);
  void OpenStreams(HfpEngineContext* engine);
  // Takes what the headset sent last, closes the endpoint's streams and
  // traces what the link's audio met in the stream buffers.
  void CloseStreams(HfpEngineContext* engine);
  // The port's road.
  bool CaptureGathered(HfpEngineContext* engine) const;
  // The direct feed.
  void SetStreamStates(HfpEngineContext* engine, uint32_t state);
  void Refill(HfpEngineContext* engine);
  void Capture(HfpEngineContext* engine, bool all);
  // The filter's mute of `node` (0 capture, 1 render) on the held adapter.
  bool Muted(uint32_t node) const;

  kern::DeviceObject* const device_;
  // The pump thread's own (and the destructor's, after the thread).
  EndpointStreams streams_;
  EndpointPins pins_;               // open while the wide band runs
  bool fed_directly_ = false;       // the narrow band's streams run
  IQEVAdapter* adapter_ = nullptr;  // the last adapter seen; one reference
  // The stream buffers' counts when the link came on.
  StreamBufferTally capture_counts_;
  StreamBufferTally render_counts_;
  // The codec in use when the wave streams ran: their rate and road.
  const qevhfp::VoiceCodec* codec_ = qevhfp::VoiceCodecFor(qevhfp::kVoiceCodecCvsd);
  uint32_t streams_link_ = 0;  // the link the streams were opened for (links_opened)
  PumpThread thread_;          // last: it starts once the rest is made
};

}  // namespace qev::hfp
