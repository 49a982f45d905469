// What the service object asks of the hands-free and message-access profile
// objects and of the SCO manager channel: the narrow interfaces those
// classes implement beside Profile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "private/protocols/map_client/bt_map_mce.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"

// The channel to the hands-free audio driver's SCO manager (one per
// service). Status is 0 when its construction succeeded.
class QevScoManagerChannel {
 public:
  virtual ~QevScoManagerChannel() = default;
  virtual uint32_t Status() const = 0;
};

// The hands-free unit towards one phone. The remote address is the
// profile's (Profile::GetRemoteAddress).
class HfpHfServiceProfile : public QevSdkHfCommands {
 public:
  // Each true on success; a wrong service-wide state is a failure.
  virtual bool HfInit() = 0;
  virtual bool HfStart(const std::string& features, const std::string& codecs, uint8_t channel) = 0;
  virtual bool HfStop() = 0;
  // The HFP unit instance handle (the unit has one instance: 0).
  virtual uint32_t HfUnitHandle() = 0;
  // The service's SCO manager, or an empty reference when it goes. The
  // profile holds it weakly and takes a reference for each use.
  virtual void SetScoManager(std::weak_ptr<QevScoManagerChannel> manager) = 0;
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
};
