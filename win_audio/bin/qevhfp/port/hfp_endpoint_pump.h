// The hands-free device's endpoints in this system: while the device's voice
// channel is open, a thread feeds the render pool (audio to the phone) from a
// plat::audio source at the endpoint's rate, and drains the capture pool
// (audio from the phone) into a plat::audio sink. The streams are mono 16-bit
// PCM at 16 kHz for mSBC and 8 kHz for CVSD; they are opened when a channel
// opens and closed (a WAV file finished) when it closes.
//
// Which streams the settings name:
//   QEV_HFP_RENDER   "wav:PATH" or "alsa[:NAME]"; unset or "null": nothing
//                    is sent to the phone
//   QEV_HFP_CAPTURE  "wav:PATH", "alsa[:NAME]", or unset or "null": the
//                    phone's audio is dropped
// A stream that does not open is traced and left out.
//
// The wave streams of the device reach the same pools (a PortCls client);
// in this system the pump is the endpoints' one user.
//
// Threads: the pump's own thread alone touches the streams; it takes and
// returns the pools' buffers under their locks. The device must outlive the
// pump.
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

#include "platform/audio/audio.h"
#include "platform/kernel/io.h"
#include "win_audio/bin/qevhfp/sco/hfp_sco_channel.h"
#include "win_audio/bin/qevhfp/voice/hfp_ring_buffer.h"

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

 private:
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;  // guarded by mutex_
  std::atomic<uint32_t> late_rounds_{0};
  std::atomic<uint32_t> most_late_ms_{0};
  std::thread thread_;
};

class HfpEndpointPump {
 public:
  // How often the pump runs, and how far ahead of the endpoint's clock it
  // keeps the render pool.
  static constexpr uint32_t kPeriodMs = 5;
  static constexpr uint32_t kRenderLeadMs = 30;
  // Render buffers carry this many bytes (CVSD: one packet each).
  static constexpr uint32_t kRenderBufferBytes = 60;

  // Streams of the settings above; either may be null.
  static std::unique_ptr<HfpEndpointPump> FromSettings(kern::DeviceObject* device);
  HfpEndpointPump(kern::DeviceObject* device, EndpointStreams streams);
  // Stops the thread and closes the streams.
  ~HfpEndpointPump();
  HfpEndpointPump(const HfpEndpointPump&) = delete;
  HfpEndpointPump& operator=(const HfpEndpointPump&) = delete;

 private:
  // One round: streams opened or closed with the channel, pools moved.
  void Step(ScoChannel* channel);
  void Render(ScoChannel* channel);
  void Capture(ScoChannel* channel);

  // What the audio lost in the channel's pools over one link (counts since
  // it opened): received bytes no free buffer took, render bytes the pump
  // found no free buffer for, and the transfers' rounds with nothing ready
  // to send.
  struct PoolLosses {
    uint32_t capture_dropped = 0;
    uint32_t render_dropped = 0;
    uint32_t render_empty = 0;
    static PoolLosses Of(const ScoChannel& channel, uint32_t render_dropped);
    PoolLosses operator-(const PoolLosses& earlier) const;
  };
  static void TracePoolLosses(const PoolLosses& losses);

  kern::DeviceObject* const device_;
  // The pump thread's own.
  EndpointStreams streams_;
  uint32_t rate_ = 8000;
  std::chrono::steady_clock::time_point started_;
  uint64_t rendered_bytes_ = 0;
  uint32_t render_dropped_ = 0;  // render bytes a full pool had no buffer for
  PoolLosses losses_;            // when the channel opened
  PumpThread thread_;            // last: it starts once the rest is made
};

}  // namespace qev::hfp
