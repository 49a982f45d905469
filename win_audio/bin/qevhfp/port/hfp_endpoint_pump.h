// The hands-free device's endpoints in this system, a client of the device's
// wave filter as the audio system would be: while the device's voice channel
// is open, a thread opens the filter's capture and render pins on the wave
// port at the channel's rate and runs them; the port moves the audio through
// the miniport's streams (their DMA channels' copies) to and from the SCO
// channel's pools at the streams' clock, so that the filter's mute and the
// streams' copies act on the call's voice. The thread queues a plat::audio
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

#include <atomic>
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
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"

namespace qev::hfp {

// KSDATAFORMAT with a PCM WAVEFORMATEX, mono 16-bit at `rate`: the format
// the endpoints ask of the filter's pins.
std::vector<uint8_t> EndpointFormat(uint32_t rate);

// The endpoint's two streams of the settings above, opened at a rate and
// closed (a WAV file finished) together. Used by one thread.
class EndpointStreams {
 public:
  static EndpointStreams FromSettings();
  // `render_setting` and `capture_setting` name where the streams come from
  // (the settings' values) in the trace of a stream that does not open.
  EndpointStreams(std::unique_ptr<plat::audio::Source> render,
                  std::unique_ptr<plat::audio::Sink> capture, std::string render_setting = {},
                  std::string capture_setting = {});

  // Opens both at `rate` (mono); a stream that does not open is traced, with
  // its setting (a WAV file's path) and error, and left out until the next
  // open.
  void Open(uint32_t rate);
  void Close();
  bool open() const { return open_; }
  // A render stream opened with the others (its source may have ended).
  bool rendering() const { return render_open_ || render_ended_; }
  // The next render bytes. Once the source has ended (it is closed then),
  // silence fills `bytes` until the streams close, as a sound card plays
  // silence once its client stops writing: the link keeps its pace and the
  // source's last bytes are not the last the peer hears. 0 when no render
  // stream is open.
  size_t Read(std::span<uint8_t> bytes);
  // Dropped when no capture stream is open.
  void Write(std::span<const uint8_t> bytes);

 private:
  std::unique_ptr<plat::audio::Source> render_;
  std::unique_ptr<plat::audio::Sink> capture_;
  std::string render_setting_;
  std::string capture_setting_;
  bool open_ = false;
  bool render_open_ = false;
  bool render_ended_ = false;  // the source ended while the streams are open
  bool capture_open_ = false;
};

// Traces what a stream buffer's copies did to the audio over one link (the
// counts since it came on): a warning when anything was made up or lost.
void TraceStreamBufferCounts(const char* buffer, const StreamBufferTally& counts);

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

  // How late the rounds came since the last call (counted anew from then):
  // those more than kLateMs behind their beat, and the most any was.
  static constexpr uint32_t kLateMs = 5;
  struct Lateness {
    uint32_t late_rounds = 0;
    uint32_t most_ms = 0;
  };
  Lateness TakeLateness();
  // Traces the lateness since the last call (a warning when a round came
  // late) and counts anew.
  void TraceLateness();

 private:
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;  // guarded by mutex_
  std::atomic<uint32_t> late_rounds_{0};
  std::atomic<uint32_t> most_late_ms_{0};
  std::thread thread_;
};

// The wave filter's capture and render pins as the endpoints' client holds
// them: opened on the device's wave port at a rate, run, and closed (which
// stops their streams). The render side queues an endpoint stream's audio
// ahead of the render stream's clock; the capture side hands over what the
// port copied in. Used by one thread.
class EndpointPins {
 public:
  // How far ahead of the render stream's clock the render queue is kept:
  // what the render side keeps in hand against a late endpoint thread. A
  // thread that comes later than this leaves the render copy short, which
  // plays silence there, and the sound after it comes that much later.
  static constexpr uint32_t kRenderLeadMs = 60;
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
  // Pauses a running capture pin (its stream keeps its place).
  void HoldCapture();
  // Starts the render queue's clock anew: the render pin has played
  // silence until now, and the lead is queued from here on.
  void RestartRender();
  void Close();
  bool open() const { return port_ != nullptr; }
  bool capture_running() const { return capture_running_; }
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
  std::chrono::steady_clock::time_point started_;  // the render pin's run
  uint64_t rendered_bytes_ = 0;
};

class HfpEndpointPump {
 public:
  // How often the pump runs.
  static constexpr uint32_t kPeriodMs = 5;
  // How much of the phone's audio gathers in the capture pool before the
  // capture pin runs: what the capture clock keeps in hand against the air
  // coming late. Air later than this leaves the capture copy short, which
  // gives silence there, and the phone's voice after it comes that much
  // later (the pool holds the rest; it drops only when full).
  static constexpr uint32_t kCaptureLeadMs = 60;

  // Streams of the settings above; either may be null.
  static std::unique_ptr<HfpEndpointPump> FromSettings(kern::DeviceObject* device);
  HfpEndpointPump(kern::DeviceObject* device, EndpointStreams streams);
  // Stops the thread, closes the pins and the streams.
  ~HfpEndpointPump();
  HfpEndpointPump(const HfpEndpointPump&) = delete;
  HfpEndpointPump& operator=(const HfpEndpointPump&) = delete;

 private:
  // One round: streams and pins opened or closed with the channel, audio
  // moved between the endpoint streams and the pins.
  void Step(ScoChannel* channel);
  bool CaptureGathered(ScoChannel* channel) const;

  // What the audio lost in the channel's pools over one link (counts since
  // it opened): received bytes no free buffer took, render bytes the render
  // stream found no free buffer for, and the transfers' rounds with nothing
  // ready to send.
  struct PoolLosses {
    uint32_t capture_dropped = 0;
    uint32_t render_dropped = 0;
    uint32_t render_empty = 0;
    static PoolLosses Of(const ScoChannel& channel);
    PoolLosses operator-(const PoolLosses& earlier) const;
  };
  static void TracePoolLosses(const PoolLosses& losses);

  kern::DeviceObject* const device_;
  // The pump thread's own.
  EndpointStreams streams_;
  EndpointPins pins_;
  uint32_t rate_ = 8000;
  PoolLosses losses_;  // when the channel opened
  PumpThread thread_;  // last: it starts once the rest is made
};

}  // namespace qev::hfp
