/*
 * Supplies the fallback behaviour of the interface: each method ignores its arguments, keeps no
 * state and returns a fixed answer, so an implementation need override only the operations it
 * wires.
 */
#include "win_audio/bin/qev_audio_srv/service/hands_free_subsystems.h"

#include "common/sdk_msg_ids.h"

// A service without wired subsystems: nothing to start, nothing found.
bool HandsFreeSubsystems::SdkServiceManagerGetGlobal(QevAudioService*) { return false; }
bool HandsFreeSubsystems::SdkServiceManagerExists() { return false; }
void HandsFreeSubsystems::SdkServiceManagerCleanUp() {}
// Zero means no error, so this answer reports the pipes as usable, unlike the false answers above.
uint32_t HandsFreeSubsystems::SdkPipesUsable() { return 0; }

// Zero is not negative, so callers take the start and the shutdown as successful.
int32_t HandsFreeSubsystems::SocketManagerInitialize(QevAudioService*) { return 0; }
int32_t HandsFreeSubsystems::SocketManagerShutdown() { return 0; }

int32_t HandsFreeSubsystems::PnPManagerInitialize(plat::service::StatusHandle, QevAudioService*) {
  return 0;
}
void HandsFreeSubsystems::PnPManagerShutdown() {}
void HandsFreeSubsystems::PnPManagerHandleEvent(uint32_t, void*, plat::service::StatusHandle) {}
void HandsFreeSubsystems::PnPManagerShutdownAvrcp(void*) {}
std::shared_ptr<Profile> HandsFreeSubsystems::PnPManagerGetProfileInstance(uint64_t,
                                                                           const plat::Guid&) {
  return nullptr;
}

uint32_t HandsFreeSubsystems::SdkDeviceProfileEvent(uint64_t, uint32_t, const QevSdkPrfEvtRecord&,
                                                    const QevSdkPrfEvtData&) {
  return QEV_SDK_ERR_DEV_NOT_RDY;
}

// Callers must test for null before they ask the channel for its Status.
std::shared_ptr<QevScoManagerChannel> HandsFreeSubsystems::CreateScoManager(const std::wstring&,
                                                                            uint32_t, uint64_t) {
  return nullptr;
}

// Zero cannot be mistaken for a real channel, since RFCOMM server channels start at 1.
uint32_t HandsFreeSubsystems::SdpRfcommChannel(uint64_t, uint16_t) { return 0; }
uint32_t HandsFreeSubsystems::SdpSupportedFeatures(uint64_t, uint16_t) { return 0; }
