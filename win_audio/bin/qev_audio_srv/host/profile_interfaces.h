// What the service object asks of the hands-free and message-access profile
// objects and of the SCO manager channel: the narrow interfaces those
// classes implement beside Profile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "private/protocols/map_client/bt_map_mce.h"
#include "win_audio/bin/qev_audio_srv/host/sdk_profile_commands.h"

// One request to, or indication from, the hands-free audio driver's SCO
// manager.
struct HfpScoData {
  uint32_t code = 0;
  uint64_t address = 0;
  uint32_t codec = 0;   // requests: the low byte is sent (1 CVSD, 2 mSBC)
  uint16_t status = 0;  // indications: 0 success, else the driver's error status
};

// The channel to the hands-free audio driver's SCO manager (one per
// service). Status is 0 when its construction succeeded. Write sends one
// request to the driver and is true when the driver took it within the
// channel's time-out; a channel that cannot write answers false.
class QevScoManagerChannel {
 public:
  virtual ~QevScoManagerChannel() = default;
  virtual uint32_t Status() const = 0;
  virtual bool Write(const HfpScoData&) { return false; }
  // Waits (at most timeout_ms) until every indication the driver has handed
  // the channel so far is on the profile event queue and the channel's next
  // read waits in the driver; true when it is so (a channel that reads
  // nothing has nothing to hand over).
  virtual bool WaitForReadsQueued(uint32_t) { return true; }
};

// The hands-free unit towards one phone. The remote address is the
// profile's (Profile::GetRemoteAddress).
class HfpHfServiceProfile : public QevSdkHfCommands {
 public:
  // Each true on success; a wrong service-wide state is a failure.
  virtual bool HfInit() = 0;
  virtual bool HfStart(const std::string& features, const std::string& codecs, uint8_t channel) = 0;
  virtual bool HfStop() = 0;
  // The profile goes: its pending request ends (with the answer it was
  // already handed, else 242), a connect waiting for the service-level
  // connection or its follow-up queries returns, and no new request starts.
  // On return every request's end is on the profile event queue.
  virtual void HfEndRequests() {}
  // The HFP unit instance handle (the unit has one instance: 0).
  virtual uint32_t HfUnitHandle() = 0;
  // The service's SCO manager, or an empty reference when it goes. The
  // profile holds it weakly and takes a reference for each use.
  virtual void SetScoManager(std::weak_ptr<QevScoManagerChannel> manager) = 0;

  // What the profile event queue's readers use.
  // Sets mConnectEvent (the service-level connection is up, or a follow-up
  // query has finished); false when that fails.
  virtual bool SignalConnectEvent() = 0;
  // Writes one request (its code, address and codec) to the hands-free
  // audio driver through the service's SCO manager.
  virtual bool HfScoInterface(const HfpScoData& request) = 0;
  // HFP_SLC_CONNECT_IND / HFP_SLC_DISCONNECT_IND for the profile's address.
  virtual bool SendConnectIndicator() = 0;
  virtual bool SendDisconnectIndicator() = 0;
  // The codec confirmation after the driver confirmed the gateway's choice.
  virtual bool HfCodecNegotiation(uint32_t handle) = 0;
  // Last known indicator values and the gateway's codec choice.
  virtual uint32_t Call() = 0;
  virtual uint32_t CallHeld() = 0;
  virtual uint32_t CallSetup() = 0;
  virtual void SetCall(uint32_t value) = 0;
  virtual void SetCallHeld(uint32_t value) = 0;
  virtual void SetCallSetup(uint32_t value) = 0;
  virtual void SetCallWaiting(bool waiting) = 0;
  virtual void SetCodec(uint8_t codec) = 0;
};

// MAP service types of MceStart and MceStop.
inline constexpr uint32_t kMapAccessService = 1;        // MAP_ACCESS_SERVICE
inline constexpr uint32_t kMapNotificationService = 2;  // MAP_NTF_SERVICE

// The message-access client of one remote message-access server.
class MapMceServiceProfile : public QevSdkMapCommands {
 public:
  virtual bool MceInit() = 0;
  virtual bool MceShutdown() = 0;
  // Starts the MAS client (type 1) or the MNS server (type 2) with the
  // stack callback of that service; *handle receives the instance.
  virtual bool MceStart(uint32_t type, MAP_MCE_EVENT_NOTIFY_CB callback, uint8_t* handle) = 0;
  virtual bool MceStop(uint32_t type, uint8_t* handle) = 0;
  virtual bool MceTransportClose(uint8_t* handle) = 0;
  // The stack callback the profile handles the events of a service with.
  virtual MAP_MCE_EVENT_NOTIFY_CB MceEventCallback(uint32_t type) = 0;
  virtual uint8_t GetMnsHandle() = 0;
  virtual void SetMasHandle(uint8_t handle) = 0;
  virtual void SetMnsHandle(uint8_t handle) = 0;

  // What the profile event queue's readers use.
  // The registration for notifications that follows a connect; its end
  // (whatever the phone answered) is queued as a terminating
  // MAP_MCE_SET_NTF_REGISTRATION_CNF.
  virtual bool MceRegisterAfterConnect(uint8_t* handle) {
    return MceMnsServerRegistration(handle, 1);
  }
  // Answers a request of the remote to the notification server.
  virtual bool MceNsSendResponse(uint8_t* handle, uint8_t event, uint8_t response_code,
                                 void* data) = 0;
  // Sets mDisconnectEvent (the remote closed the notification transport).
  virtual bool SignalDisconnectEvent() = 0;
  // The profile goes: its pending request ends (a disconnect as done, 243;
  // any other with the answer it was already handed, else 242), a
  // disconnect waiting for the notification link's end returns as done,
  // and no request of the application starts any more. On return every
  // request's end is on the profile event queue.
  virtual void MceEndRequests() {}
  // The message-access transport has ended (its close was confirmed or
  // indicated) and the state says so.
  virtual void MasLinkEnded() {}
};
