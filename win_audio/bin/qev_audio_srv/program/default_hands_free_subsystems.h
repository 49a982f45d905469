// The subsystems of the running service program: the SDK service manager
// and pipe server, the headset socket manager, the Plug and Play manager
// with every profile class, the SCO manager channel of the hands-free audio
// driver and the SDP driver's look-ups. Tests that replace a part derive
// from it and override that operation.
#pragma once

#include <memory>

#include "win_audio/bin/qev_audio_srv/device/qev_pnp_manager.h"
#include "win_audio/bin/qev_audio_srv/service/hands_free_subsystems.h"

class DefaultHandsFreeSubsystems : public HandsFreeSubsystems {
 public:
  bool SdkServiceManagerGetGlobal(QevAudioService* service) override;
  bool SdkServiceManagerExists() override;
  void SdkServiceManagerCleanUp() override;
  uint32_t SdkPipesUsable() override;
  int32_t SocketManagerInitialize(QevAudioService* service) override;
  int32_t SocketManagerShutdown() override;
  int32_t PnPManagerInitialize(plat::service::StatusHandle status,
                               QevAudioService* service) override;
  void PnPManagerShutdown() override;
  void PnPManagerHandleEvent(uint32_t event_type, void* event_data,
                             plat::service::StatusHandle status) override;
  void PnPManagerShutdownAvrcp(void* event_data) override;
  std::shared_ptr<Profile> PnPManagerGetProfileInstance(uint64_t address,
                                                        const plat::Guid& service_class) override;
  uint32_t SdkDeviceProfileEvent(uint64_t address, uint32_t type, const QevSdkPrfEvtRecord& event,
                                 const QevSdkPrfEvtData& data) override;
  std::shared_ptr<QevScoManagerChannel> CreateScoManager(const std::wstring& path,
                                                         uint32_t timeout_ms,
                                                         uint64_t owner_address) override;
  uint32_t SdpRfcommChannel(uint64_t address, uint16_t uuid16) override;
  uint32_t SdpSupportedFeatures(uint64_t address, uint16_t uuid16) override;
};

std::unique_ptr<HandsFreeSubsystems> MakeDefaultHandsFreeSubsystems();

// The Plug and Play manager's parent for a service object: made on first
// use and kept for the process's life, as the manager's threads may still
// be using one.
_QevPnPManager::Parent* PnPParentOf(QevAudioService* service);

// The audio sink and remote-control classes that the service's manager
// always knows; a sink class registered before (a test's own) stays.
void RegisterMediaProfileClasses();
