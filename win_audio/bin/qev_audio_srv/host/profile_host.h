// ProfileHost: what the hands-free and message-access profiles reach of the
// service that hosts them. The service object implements it and registers
// itself as the current host for its life; the profiles never see the
// concrete service object.
//
// It holds the service-wide profile states, the request time-out, the
// active profile of each kind, the SCO manager channel, the profile event
// queue and the SDP look-ups of the remote's records. Every operation may be
// called from any thread. Results are 0, 0x80004005 or 0x80070057 unless
// said otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "win_audio/bin/qev_audio_srv/host/profile_event_message.h"
#include "win_audio/bin/qev_audio_srv/host/profile_interfaces.h"
#include "win_audio/bin/qev_audio_srv/host/profile_states.h"

class Profile;

// The request time-out at construction, and its smallest setting.
inline constexpr uint32_t kDefaultRequestTimeoutMs = 5000;
inline constexpr uint32_t kMinimumRequestTimeoutSeconds = 5;

class ProfileHost {
 public:
  virtual ~ProfileHost() = default;

  // The current host, or null while no service object lives.
  static ProfileHost* AcquireInstance();

  // The request time-out of every hands-free and message-access request, in
  // milliseconds.
  virtual uint32_t GetTimeout() const = 0;

  // Service-wide states and their transitions.
  virtual int32_t HfpHfState() const = 0;
  virtual int32_t MapMceState() const = 0;
  virtual int32_t MapMnsState() const = 0;
  virtual int32_t ScoManagerState() const = 0;
  virtual uint32_t HfTransitionState(int32_t target) = 0;
  virtual uint32_t MceTransitionState(int32_t target) = 0;
  virtual uint32_t MnsTransitionState(int32_t target) = 0;
  virtual uint32_t ScoManagerTransitionState(int32_t target) = 0;
  virtual ProfileStateFamily& HfStates() = 0;

  // The active hands-free profile: made active and started (features text,
  // codec-list text, RFCOMM channel of the phone's audio gateway), stopped.
  virtual uint32_t HfpHfInitialize(Profile* profile, const std::string& features,
                                   const std::string& codecs, uint8_t channel) = 0;
  virtual uint32_t HfpHfUninitialize(Profile* profile) = 0;
  virtual uint64_t ActiveHfAddress() const = 0;
  virtual std::shared_ptr<HfpHfServiceProfile> HfpHfInstance() = 0;

  // The active message-access profile, made active with its MAS client (and
  // the MNS server when the remote supports notifications) started.
  virtual uint32_t MapMceInitialize(Profile* profile, uint8_t* mas_handle, uint8_t* mns_handle) = 0;
  virtual uint32_t MapMceUninitialize(Profile* profile) = 0;
  virtual uint64_t ActiveMapAddress() const = 0;
  virtual std::shared_ptr<MapMceServiceProfile> MapMceInstance() = 0;

  // The one SCO manager channel, opened on the hands-free audio driver's
  // device of `path`; users take a reference (ScoManager) for each use.
  virtual uint32_t ScoManagerInitialize(const std::wstring& path, uint32_t timeout_ms,
                                        Profile* profile) = 0;
  virtual uint32_t ScoManagerUninitialize(const std::wstring& path) = 0;
  virtual std::shared_ptr<QevScoManagerChannel> ScoManager() = 0;
  // Waits (at most timeout_ms in all) until what the hands-free audio
  // driver has sent so far has been handled: the SCO manager's reader has
  // queued every indication it was handed, the queue has delivered them and
  // the hands-free connects and disconnects they asked for have run. True
  // when all of that happened in time. Not for the queue's reader or the
  // hands-free worker themselves.
  virtual bool WaitForDriverMessagesHandled(uint32_t timeout_ms) = 0;

  // Queues a profile event on the profile event queue: 0 and the queue owns
  // the message, or the queue's result and the caller keeps it.
  template <typename Message>
  uint32_t SendProfileEvent(uint64_t address, uint32_t type, std::unique_ptr<Message>& message,
                            uint32_t flags, int32_t terminate) {
    const uint32_t status = PendProfileEvent(address, type, message.get(), flags, terminate);
    if (status == 0) (void)message.release();
    return status;
  }
  // Sends indicator 242 for the hands-free profile of `address` past the
  // queue, then ends a call-related hands-free state at OPERATION.
  virtual uint32_t AbortProfileEvent(void* unused, uint64_t address) = 0;
  // The same end of the state without sending anything.
  virtual void RollBackHfRequestState() = 0;

  // The RFCOMM server channel and the supported-features value of the
  // remote's service from its SDP record; 0 when none is known.
  virtual uint32_t SdpRfcommChannel(uint64_t address, uint16_t uuid16) = 0;
  virtual uint32_t SdpSupportedFeatures(uint64_t address, uint16_t uuid16) = 0;

 protected:
  // The host that the profiles find from now on; a host clears itself
  // (null) before it goes, and only while it is still the current one.
  static void SetInstance(ProfileHost* host);
  static void ClearInstance(ProfileHost* host);

  // Takes the message only when it returns 0.
  virtual uint32_t PendProfileEvent(uint64_t address, uint32_t type, ProfileEventMessage* message,
                                    uint32_t flags, int32_t terminate) = 0;
};
