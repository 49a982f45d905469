// QevSdkDeviceManager: the SDK's view of the remote devices and their
// profile objects. It keeps the devices that clients may address, each with
// its profile instances (one per profile type) and the client that reserved
// each; answers the device-list, profile-list, reserve and release commands;
// carries profile commands out on the reserved profile object; and sends the
// SDK events QEV_SDK_EVT_DEV_EVT (to every client) and
// QEV_SDK_EVT_PRF_INST_EVT (to the reserving client).
//
// Profile objects are shared with the Plug and Play manager; an instance
// keeps a reference while it is listed. Profile commands reach an object
// through the narrow command interfaces of host/sdk_profile_commands.h, which
// the profile classes implement beside Profile.
//
// Locks: the event lock (process-wide) is taken before the pipes server's
// client-map lock, which is taken before the device-manager lock; no frame is
// queued and no profile operation runs while the device-manager lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/debug_trace.h"
#include "common/sdk_message.h"
#include "common/sdk_phone_text.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/host/qev_sdk_seams.h"
#include "win_audio/bin/qev_audio_srv/host/sdk_profile_commands.h"

// ---- Reservation mirror ----------------------------------------------------

// Mirrors one reservation (remove false) or release (remove true); the
// default is the Plug and Play manager's RegWriteDeviceRegistration, which
// writes "ReservationList" in the service's settings.
using QevSdkReservationMirror =
    std::function<uint32_t(const uint64_t& address, const uint32_t& type, bool remove)>;

// The traces of a refused profile command, which a client holding a
// reservation can cause with every frame, and of a reservation or release
// the settings did not keep: one rate limit per text.
struct QevSdkCommandTraceLimits {
  TraceRateLimit invalid_parameters;
  TraceRateLimit invalid_number;
  TraceRateLimit invalid_index;
  TraceRateLimit invalid_value;
  TraceRateLimit invalid_data;
  TraceRateLimit unsupported;
  TraceRateLimit not_ready;
  TraceRateLimit not_mirrored;
};

class QevSdkDeviceManager : public QevSdkDeviceDispatcher {
 public:
  QevSdkDeviceManager();
  ~QevSdkDeviceManager() override;
  QevSdkDeviceManager(const QevSdkDeviceManager&) = delete;
  QevSdkDeviceManager& operator=(const QevSdkDeviceManager&) = delete;

  // 0, or 12 for an unlisted device.
  uint32_t DeviceExists(uint64_t address);
  // 0, 12 for an unlisted device, 16 for a type the device does not have.
  uint32_t DeviceProfileExists(uint64_t address, uint32_t type);

  // 0 (and EvtCode 1 to every client) or 13 when listed already.
  uint32_t AddDevice(const SdkDeviceRecord& record);
  // 0 (and EvtCode 3 to every client) or 17 when the type is present or the
  // device is not listed.
  uint32_t AddDeviceProfileInst(uint64_t address, uint32_t type, std::shared_ptr<Profile> profile);
  // 0 (and EvtCode 2 to every client) or 12. The instances' profile
  // references are released before it returns.
  uint32_t RemoveDevice(uint64_t address);
  // Empties the list; no events.
  void RemoveAllDevices();

  uint32_t GetDeviceList(uint64_t dev_uid, const std::vector<uint32_t>& profile_types,
                         std::vector<SdkDeviceRecord>* records) override;
  uint32_t GetDeviceProfileInstList(uint64_t dev_uid,
                                    std::vector<SdkPrfInstRecord>* records) override;
  uint32_t ReserveDeviceProfileInst(uint64_t dev_uid, uint32_t prf_type,
                                    uint32_t client_id) override;
  uint32_t ReleaseDeviceProfileInst(uint64_t dev_uid, uint32_t prf_type,
                                    uint32_t client_id) override;
  uint32_t DeviceProfileInstCmd(const SdkCmdPrfInstCmdBody& command, SdkPrfInstCmdOutcome* outcome,
                                uint32_t client_id) override;
  uint32_t ReleaseClientReservations(uint32_t client_id) override;

  // Broadcasts QEV_SDK_EVT_DEV_EVT; 0.
  uint32_t DeviceEvent(uint64_t address, uint32_t evt_code);
  // Sends QEV_SDK_EVT_PRF_INST_EVT to the client that reserved the instance:
  // 9 for null arguments, 12 or 16, 18 when nobody reserved it (nothing
  // sent), else the result of encoding and queueing the event.
  uint32_t DeviceProfileEvent(uint64_t address, uint32_t type, const QevSdkPrfEvtRecord* event,
                              const QevSdkPrfEvtData* data);

  // Replaces the reservation mirror (null restores the default).
  void SetReservationMirror(QevSdkReservationMirror mirror);
  // The client holding the instance (0: none or no such instance).
  uint32_t ReservingClient(uint64_t address, uint32_t type);

 private:
  struct ProfileInstance {
    uint32_t client_id = 0;
    std::shared_ptr<Profile> profile;
  };
  struct DeviceEntry {
    SdkDeviceRecord record;
    std::map<uint32_t, ProfileInstance> instances;
  };

  uint32_t ProfileExistsLocked(uint64_t address, uint32_t type, ProfileInstance** instance);
  uint32_t Mirror(uint64_t address, uint32_t type, bool remove);

  std::mutex m_lock;  // the device-manager lock
  std::map<uint64_t, DeviceEntry> m_devices;
  std::mutex m_mirrorLock;
  QevSdkReservationMirror m_mirror;
  QevSdkCommandTraceLimits m_commandTraces;
};
