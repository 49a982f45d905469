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
// through the narrow command interfaces below, which the profile classes
// implement beside Profile.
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

#include "common/sdk_message.h"
#include "common/sdk_phone_text.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_seams.h"

// Profile types of the SDK (16-bit service class numbers).
inline constexpr uint32_t QEV_SDK_PRF_A2DP_SINK = 0x110B;
inline constexpr uint32_t QEV_SDK_PRF_AVRCP_CT = 0x110F;
inline constexpr uint32_t QEV_SDK_PRF_HFP_HF = 0x111E;
inline constexpr uint32_t QEV_SDK_PRF_MAP_MCE = 0x1134;

// Device events (EvtCode of QEV_SDK_EVT_DEV_EVT).
inline constexpr uint32_t QEV_SDK_DEV_EVT_ADDED = 1;
inline constexpr uint32_t QEV_SDK_DEV_EVT_REMOVED = 2;
inline constexpr uint32_t QEV_SDK_DEV_EVT_PRF_ADDED = 3;

// CallResult values of a profile command.
inline constexpr uint32_t QEV_SDK_CALL_OK = 0;
inline constexpr uint32_t QEV_SDK_CALL_NOT_READY = 1;
inline constexpr uint32_t QEV_SDK_CALL_FAILED = 2;
inline constexpr uint32_t QEV_SDK_CALL_BUTTON_FAILED = 6;

// Data types of commands and answers.
inline constexpr uint32_t QEV_SDK_DATA_NONE = 0;
inline constexpr uint32_t QEV_SDK_DATA_U32 = 1;
inline constexpr uint32_t QEV_SDK_DATA_STRING = 2;
inline constexpr uint32_t QEV_SDK_DATA_BLOCK = 3;

// Most devices and profile instances one list answer holds.
inline constexpr size_t kQevSdkMaxListRecords = 100;
// Bytes of the remote-name answer (248 UTF-16 units).
inline constexpr uint32_t kQevSdkRemoteNameBytes = 496;

// ---- Command interfaces of the profile classes -----------------------------

// The audio sink. States: 0 invalid ... 4 connected ... 8 started.
class QevSdkA2dpSinkCommands {
 public:
  virtual ~QevSdkA2dpSinkCommands() = default;
  virtual uint32_t A2dpGetState() = 0;
  virtual uint32_t A2dpConnect() = 0;     // 0 or a failure status
  virtual uint32_t A2dpDisconnect() = 0;  // 0 or a failure status
};

// The remote-control controller. Connection state 3 means connected.
class QevSdkAvrcpControllerCommands {
 public:
  virtual ~QevSdkAvrcpControllerCommands() = default;
  virtual uint32_t AvrcpGetConnState() = 0;
  virtual bool AvrcpConnect() = 0;
  virtual bool AvrcpDisconnect() = 0;
  virtual bool Play() = 0;
  virtual bool Pause() = 0;
  virtual bool Stop() = 0;
  virtual bool Forward() = 0;
  virtual bool Backward() = 0;
  virtual bool FastForward(bool pressed) = 0;
  virtual bool Rewind(bool pressed) = 0;
  virtual bool VolumeUp() = 0;
  virtual bool VolumeDown() = 0;
};

// The hands-free unit; `handle` is the HFP unit handle (the manager passes 0).
class QevSdkHfCommands {
 public:
  virtual ~QevSdkHfCommands() = default;
  // The RFCOMM channel of the phone's audio gateway.
  virtual uint8_t HfAgChannel() = 0;
  virtual bool HfConnect(uint64_t address, uint8_t channel, uint32_t handle) = 0;
  virtual bool HfDisconnect(uint32_t handle, uint32_t sleeping) = 0;
  virtual bool HfDial(uint32_t handle, const char* number, uint8_t length) = 0;
  virtual bool HfRedial(uint32_t handle) = 0;
  virtual bool HfMemoryDial(uint32_t handle, const char* index, uint8_t length) = 0;
  virtual bool HfCallAccept(uint32_t handle) = 0;
  virtual bool HfCallHangUp(uint32_t handle) = 0;
  virtual bool HfCallMerge(uint32_t handle, uint32_t value) = 0;
  virtual bool HfCallHold(uint32_t handle, uint32_t value) = 0;
  virtual bool HfSendDtmf(uint32_t handle, const char* digits, uint8_t length) = 0;
  virtual bool HfCreateAudioChannel(uint32_t handle) = 0;
  virtual bool HfRemoveAudioChannel(uint32_t handle) = 0;
  virtual bool HfRemoveSelfFromConference(uint32_t handle) = 0;
};

// What MceConnect is given.
struct QevSdkMapConnectParams {
  const uint64_t* address = nullptr;  // the remote address
  uint16_t maxPacketLength = 0;
  uint8_t channel = 0;  // the remote MAS RFCOMM channel
};

// The message-access client; `handle` points at the MAS instance byte.
class QevSdkMapCommands {
 public:
  virtual ~QevSdkMapCommands() = default;
  virtual uint8_t GetMasHandle() = 0;
  virtual uint8_t MasRfcommChannel() = 0;
  virtual bool MceConnect(uint8_t* handle, const QevSdkMapConnectParams& params) = 0;
  virtual bool MceDisconnect(uint8_t* handle, uint32_t sx) = 0;
  virtual bool MceUpdateInbox(uint8_t* handle) = 0;
  virtual bool MceGetMessageList(uint8_t* handle) = 0;
  virtual bool MceGetFolderListing(uint8_t* handle) = 0;
  virtual bool MceSetFolder(uint8_t* handle, const uint8_t* data, uint32_t length) = 0;
  virtual bool MceMnsServerRegistration(uint8_t* handle, uint32_t on) = 0;
  virtual bool MceSetMessageStatus(uint8_t* handle, const uint8_t* data, uint32_t length) = 0;
  virtual bool MceGetMessage(uint8_t* handle, const uint8_t* data, uint32_t length) = 0;
  virtual bool MceAbort(uint8_t* handle) = 0;
  virtual bool McePushMessage(uint8_t* handle, const uint8_t* data, uint32_t length) = 0;
};

// ---- Profile-instance events -----------------------------------------------

struct QevSdkPrfEvtRecord {
  uint32_t PrfEvt = 0;
  uint32_t DataType = 0;
};
struct QevSdkPrfEvtData {
  uint32_t DataSize = 0;
  const uint8_t* Data = nullptr;
};

// ---- Reservation mirror ----------------------------------------------------

// Mirrors one reservation (remove false) or release (remove true); the
// default is the Plug and Play manager's RegWriteDeviceRegistration, which
// writes "ReservationList" in the service's settings.
using QevSdkReservationMirror =
    std::function<uint32_t(const uint64_t& address, const uint32_t& type, bool remove)>;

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
};
