// A2dpSinkProfile: the A2DP sink towards one remote audio source (a phone
// or a player). The PnP manager makes one for every interface of a remote
// device that offers the Audio Source service class, runs Initialize once,
// and shuts it down when the interface goes.
//
// It extends the AVDTP signalling layer with the A2DP connection state
// (A2dpState), moved by the stream-state callbacks through A2dpSetState and
// its state-entry handlers; publishes the A2DP events on the event bus
// (connected, stream started and stopped, and the loss of the control
// channel as disconnected); hands the outside profile driver its audio
// configuration; answers the driver's audio events; and owns the sideband
// player, which it starts and stops from the stream state and from the
// remote's AVRCP play status. The media packets never pass through here.
//
// A failing sound output or a bus that refuses an event is traced and never
// holds the stream state back; every started stream ends with exactly one
// stream-stopped event.
//
// Threads and locks: calls come from the PnP manager (construction,
// Initialize, Shutdown), the SDK message handler (Initialized, A2dpGetState,
// A2dpConnect, A2dpDisconnect), the profile's completion handler
// (DeviceIoControlHandler, one at a time) and event-bus deliveries
// (EventHandler). m_a2dpLock (recursive) guards the fields below it and is
// held by every operation but EventHandler and Shutdown. Lock order: the A2DP
// lock, the AVDTP lock (m_lock), the sideband player's lock. The stream-state
// callbacks run under the AVDTP lock and take the A2DP lock again, so every
// path that can move the stream state takes the A2DP lock first.
//
// Results are HRESULT-style (0, 0x80004005, 0x80070057, 0x8007000E,
// 0x8000FFFF). Trace texts are fixed texts that log filters and tools match,
// typos included.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/service_classes.h"
#include "win_audio/bin/qev_audio_srv/a2dp/avdtp_protocol.h"
#include "win_audio/bin/qev_audio_srv/a2dp/sound_forwarder.h"
#include "win_audio/bin/qev_audio_srv/host/sdk_profile_commands.h"

// The outside driver's audio configuration for a stream's sample rate
// (44,100 Hz, else 48,000 Hz).
std::array<uint8_t, QEV_AUDIO_CONFIGURATION_SIZE> BuildA2dpAudioConfiguration(uint32_t sampleRate);

// The A2DP state machine's rule: whether the state may move from `from` to
// `to` (neither the same state nor a state past STARTED).
bool A2dpTransitionAllowed(A2dpState from, A2dpState to);

class A2dpSinkProfile : public AvdtpProtocol, public QevSdkA2dpSinkCommands {
 public:
  // The service class of the remote's interface, carried in every A2DP event.
  static constexpr uint32_t kAudioSourceClass = plat::service_class::kAudioSource;
  static constexpr uint32_t kEventDataSize = 16;
  // The one rate the sideband player plays.
  static constexpr uint32_t kSidebandRate = 48000;

  A2dpSinkProfile(const std::wstring& devicePath,
                  plat::devio::NotificationRecipient* notifyRecipient,
                  SoundForwarder::Output sidebandOutput = {});
  ~A2dpSinkProfile() override;

  // ---- Profile ----
  using Profile::Initialize;
  std::vector<Guid> GetProfileUUIDs() override;
  bool Initialized() const override;
  void Shutdown() override;
  // The remote's AVRCP play status starts and stops the sideband player.
  void EventHandler(const Event* event) override;
  // Completions and the driver's events; the packet is freed on return.
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override;
  // Start-up, run once by the creator; false when any step failed.
  bool Initialize() override;

  // ---- SDK operations (the audio sink commands) ----
  // The A2DP state (an A2dpState).
  uint32_t A2dpGetState() override;
  uint32_t A2dpConnect() override;
  uint32_t A2dpDisconnect() override;

  // ---- Read-outs (tests) ----
  bool StreamStarted();
  SoundForwarder& Sideband() { return m_soundForwarder; }

 protected:
  // Stream-state callbacks: each moves the A2DP state along.
  uint32_t AvdtpEventAborting(AvdtpState previous) override;
  uint32_t AvdtpEventClosing(AvdtpState previous) override;
  uint32_t AvdtpEventConfigured(AvdtpState previous) override;
  uint32_t AvdtpEventIdle(AvdtpState previous) override;
  uint32_t AvdtpEventOpen(AvdtpState previous) override;
  uint32_t AvdtpEventStreaming(AvdtpState previous) override;

  // State-entry handlers of A2dpSetState, with the state that was left.
  virtual uint32_t A2dpEventConnected(A2dpState previous);
  virtual uint32_t A2dpEventConnecting(A2dpState previous);
  virtual uint32_t A2dpEventDisconnected(A2dpState previous);
  virtual uint32_t A2dpEventDisconnecting(A2dpState previous);
  virtual uint32_t A2dpEventStarted(A2dpState previous);
  virtual uint32_t A2dpEventStarting(A2dpState previous);
  virtual uint32_t A2dpEventStopped(A2dpState previous);
  virtual uint32_t A2dpEventStopping(A2dpState previous);

  // The stream's sample rate as the configuration set it.
  virtual uint32_t StreamSampleRate() { return SampleRate(); }

  uint32_t A2dpInitialize();
  void A2dpDestroy();
  uint32_t A2dpSetState(A2dpState newState);
  bool A2dpValidStateTransition(A2dpState newState);
  uint32_t A2dpSendEvent(uint64_t minor);

  mutable std::recursive_mutex m_a2dpLock;

 private:
  // "%s A2DP layer is uninitialized\n" and false while the layer is down.
  bool CheckA2dp(const char* name) const;
  // A stream-state callback: `base` (the AVDTP layer's own), then the A2DP
  // moves for the change to `next` from `previous`; the first failure ends them.
  uint32_t FollowStream(const char* name, AvdtpState next, AvdtpState previous,
                        const std::function<uint32_t()>& base);
  uint32_t TraceOnlyEntry(const char* name, A2dpState previous);
  uint32_t RunEntryHandler(A2dpState previous, A2dpState next);
  // The common first steps of a state-entry handler.
  bool EnterState(const char* name, A2dpState previous);
  // Stops the sideband player when it plays; a failure is traced only.
  void StopSideband(const char* name);
  // Ends a started stream with its one stream-stopped event.
  void EndStartedStream(const char* name);
  uint32_t HandleReceiveEvent(const char* name, const DeviceIoControlPacket& packet, bool* forward);

  bool m_a2dpInitialized = false;              // guarded by m_a2dpLock
  bool m_streamStarted = false;                // guarded by m_a2dpLock
  A2dpState m_a2dpState = A2DP_STATE_INVALID;  // guarded by m_a2dpLock
  SoundForwarder m_soundForwarder;
};

// Makes the PnP manager create an A2dpSinkProfile for every remote device
// interface that offers the Audio Source service class.
void RegisterA2dpSinkProfileClass();
