// The hands-free device's endpoints in this system, a client of the device's
// wave filter as the audio system would be: while the device's voice channel
// is open, a thread opens the filter's capture and render pins on the wave
// port at the channel's rate and runs them; the port moves the audio through
// the miniport's streams (their DMA channels' copies) to and from the SCO
// channel's pools at the streams' clock. The thread queues a plat::audio
// source's audio on the render pin ahead of that clock and writes what the
// capture pin received into a plat::audio sink. The streams are mono 16-bit
// PCM at 16 kHz for mSBC and 8 kHz for CVSD; they are opened when a channel
// opens and closed (a WAV file finished) when it closes.
//
// Which streams the settings name:
//   QEV_HFP_RENDER   "wav:PATH" or "alsa[:NAME]"; unset or "null": the
//                    phone hears silence
//   QEV_HFP_CAPTURE  "wav:PATH", "alsa[:NAME]", or unset or "null": the
//                    phone's audio is dropped
// A stream that does not open is traced and left out.
//
// Threads: the pump's own thread alone touches the pins and the endpoint
// streams; the port's copies run on the streams' timers. The device must
// outlive the pump.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/kernel/io.h"
#include "platform/kernel/portcls.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_channel.h"

namespace qev::hfp {

// The endpoint's two streams of the settings above, opened at a rate and
// closed (a WAV file finished) together. Used by one thread.
class EndpointStreams {
 public:
  static EndpointStreams FromSettings();
  EndpointStreams(std::unique_ptr<plat::audio::Source> render,
                  std::unique_ptr<plat::audio::Sink> capture);

  // Opens both at `rate` (mono); a stream that does not open is traced and
  // left out until the next open.
  void Open(uint32_t rate);
  void Close();
  bool open() const { return open_; }
  bool rendering() const { return render_open_; }
  // The next render bytes; 0 when no render stream is open or its source
  // ended (it is closed then).
  size_t Read(std::span<uint8_t> bytes);
  // Dropped when no capture stream is open.
  void Write(std::span<const uint8_t> bytes);

 private:
  std::unique_ptr<plat::audio::Source> render_;
  std::unique_ptr<plat::audio::Sink> capture_;
  bool open_ = false;
  bool render_open_ = false;
  bool capture_open_ = false;
};

// Runs `round` on a thread of its own every period until stopped.
class PumpThread {
 public:
  PumpThread(std::chrono::milliseconds period, std::function<void()> round);
  // Stops.
  ~PumpThread();
  PumpThread(const PumpThread&) = delete;
  PumpThread& operator=(const PumpThread&) = delete;
  // Lets the round under way end and joins the thread; later calls do nothing.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The wave filter's capture and render pins as the endpoints' client holds
// them: opened on the device's wave port at a rate, run, and closed (which
// stops their streams). The render side queues an endpoint stream's audio
// ahead of the render stream's clock; the capture side hands over what the
// port copied in. Used by one thread.
class EndpointPins {
 public:
  // How far ahead of the render stream's clock the render queue is kept.
  static constexpr uint32_t kRenderLeadMs = 30;
  // The filter's capture and render pins.
  static constexpr uint32_t kCapturePin = 0;
  static constexpr uint32_t kRenderPin = 2;

  EndpointPins() = default;
  ~EndpointPins() { Close(); }
  EndpointPins(const EndpointPins&) = delete;
  EndpointPins& operator=(const EndpointPins&) = delete;

  // Opens both pins at `rate` (mono 16-bit) and runs the render pin, and the
  // capture pin too unless `hold_capture`. A pin that does not open or run
  // is traced and left out.
  void Open(kern::DeviceObject* device, uint32_t rate, bool hold_capture);
  void RunCapture();
  void Close();
  bool open() const { return port_ != nullptr; }
  bool capture_running() const { return capture_running_; }
  // The render clock starts over (nothing queued counts ahead of it).
  void RestartRenderClock();
  // Queues the source's audio up to the render clock plus the lead.
  void Render(EndpointStreams& streams);
  // What the capture pin received since the last call.
  std::vector<uint8_t> TakeCaptured();

 private:
  kern::port::PortWaveCyclic* port_ = nullptr;  // one reference while open
  std::unique_ptr<kern::port::PortStream> capture_pin_;
  std::unique_ptr<kern::port::PortStream> render_pin_;
  bool capture_running_ = false;
  uint32_t rate_ = 8000;
  std::chrono::steady_clock::time_point started_;
  uint64_t rendered_bytes_ = 0;
};

class HfpEndpointPump {
 public:
  // How often the pump runs.
  static constexpr uint32_t kPeriodMs = 5;
  // How much of the phone's audio gathers before the capture pin runs (what
  // the capture clock keeps in hand against the air's jitter).
  static constexpr uint32_t kCaptureLeadMs = 40;

  // Streams of the settings above; either may be null.
  static std::unique_ptr<HfpEndpointPump> FromSettings(kern::DeviceObject* device);
  HfpEndpointPump(kern::DeviceObject* device, EndpointStreams streams);
  // Stops the thread and closes the streams.
  ~HfpEndpointPump();
  HfpEndpointPump(const HfpEndpointPump&) = delete;
  HfpEndpointPump& operator=(const HfpEndpointPump&) = delete;

 private:
  // One round: streams and pins opened or closed with the channel, audio
  // moved between the endpoint streams and the pins.
  void Step(ScoChannel* channel);
  bool CaptureGathered(ScoChannel* channel) const;

  kern::DeviceObject* const device_;
  // The pump thread's own.
  EndpointStreams streams_;
  EndpointPins pins_;
  uint32_t rate_ = 8000;
  PumpThread thread_;  // last: it starts once the rest is made
};

}  // namespace qev::hfp
