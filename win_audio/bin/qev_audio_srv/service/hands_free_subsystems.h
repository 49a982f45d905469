// The hands-free subsystems that the service's start-up, stop, device events
// and profile operations drive but that live in other modules: the SDK
// service manager and pipe server, the headset socket manager, the Plug and
// Play manager, the SCO manager channel of the hands-free audio driver and
// the SDP driver's look-ups.
//
// QevAudioService reaches them only through this interface; the program
// hands it DefaultHandsFreeSubsystems (program/), which drives the Plug and
// Play manager, the SDK service manager, the SCO manager channel
// (QevScoMgrTimerClass), the headset socket manager and the SDP look-ups.
// This base wires nothing: every operation answers as if its subsystem were
// absent (false, 0, null, or 14 for the SDK event). A test hands the
// service's constructor its own implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/guid.h"
#include "platform/os/service.h"

class Profile;
class QevAudioService;
class QevScoManagerChannel;
struct QevSdkPrfEvtRecord;
struct QevSdkPrfEvtData;

class HandsFreeSubsystems {
 public:
  virtual ~HandsFreeSubsystems() = default;

  // QevSdkServiceManager::GetGlobal: creates the service manager and starts
  // the SDK pipe server on first use, then hands it the service object.
  // False when there is none.
  virtual bool SdkServiceManagerGetGlobal(QevAudioService* service);
  virtual bool SdkServiceManagerExists();
  // QevSdkServiceManager::CleanUp: closes the SDK server.
  virtual void SdkServiceManagerCleanUp();
  // 0 when the SDK pipes can be made in the runtime directory (or a live
  // server holds them), else the Win32 error that making them would give.
  virtual uint32_t SdkPipesUsable();

  // _QevSocketManager; negative results are failures.
  virtual int32_t SocketManagerInitialize(QevAudioService* service);
  virtual int32_t SocketManagerShutdown();

  // _QevPnPManager; negative results are failures.
  virtual int32_t PnPManagerInitialize(plat::service::StatusHandle status,
                                       QevAudioService* service);
  virtual void PnPManagerShutdown();
  virtual void PnPManagerHandleEvent(uint32_t event_type, void* event_data,
                                     plat::service::StatusHandle status);
  virtual void PnPManagerShutdownAvrcp(void* event_data);

  // _QevPnPManager::GetProfileInstance: the profile object of the device
  // that lists the service class, or null.
  virtual std::shared_ptr<Profile> PnPManagerGetProfileInstance(uint64_t address,
                                                                const plat::Guid& service_class);

  // QevSdkDeviceManager::DeviceProfileEvent on the SDK service manager: the
  // profile-instance event to the client that reserved the profile. An SDK
  // result code; 14 while there is no SDK service manager.
  virtual uint32_t SdkDeviceProfileEvent(uint64_t address, uint32_t type,
                                         const QevSdkPrfEvtRecord& event,
                                         const QevSdkPrfEvtData& data);

  // A new SCO manager channel on the hands-free audio driver's device (its
  // Status tells whether it opened), or null when none can be made. It
  // queues the driver's indications under `owner_address`, the address of
  // the hands-free profile that owns it.
  virtual std::shared_ptr<QevScoManagerChannel> CreateScoManager(const std::wstring& path,
                                                                 uint32_t timeout_ms,
                                                                 uint64_t owner_address);

  // GetSdpRfcommChannel: the RFCOMM server channel of the remote's service,
  // 0 when none is known.
  virtual uint32_t SdpRfcommChannel(uint64_t address, uint16_t uuid16);
  // GetSdpSupportedFeatures: the supported-features value of the remote's
  // service, 0 when none is known.
  virtual uint32_t SdpSupportedFeatures(uint64_t address, uint16_t uuid16);
};
