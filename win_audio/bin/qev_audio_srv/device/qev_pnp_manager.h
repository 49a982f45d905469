// The Plug and Play manager of the service: it knows which Bluetooth
// services of remote devices are present. It keeps one profile object per
// present profile interface (the profile table), creates and initialises
// these objects, shuts them down when their interface goes, publishes each
// arrival and removal on the event bus, keeps a per-device mask of active
// profile kinds, and mirrors the SDK reservations into the settings store.
//
// Profile objects are shared: the table, the arrival and removal events and
// the profile's own deliveries and completions hold references, so a removed
// profile is destroyed when the last of them goes, never while something can
// still reach it. Look-ups hand out shared references for the same reason.
//
// One interface path never yields two objects: the (lower-cased) path is
// checked and entered into the table under m_profilesMutex before the object
// is created, so the start-up enumeration and an arrival that race on one
// path create one object. Profile::Shutdown and the profile classes'
// initialisations run without m_profilesMutex held (a profile's bus handler
// may look profiles up).
//
// The profile classes plug in through RegisterProfileClass, one entry per
// profile kind; a path of a kind without a registered class creates nothing.
//
// The headset relay devices (one per interface of the hands-free audio
// driver that serves a headset) are kept by the parent's HeadsetRelay; the
// manager drives it at its start, at an arrival or a handle removal, around
// power transitions and at its stop.
//
// Suspend and resume go through the profiles' own power steps
// (Profile::SuspendForPower, Profile::ResumeAfterPower), with the parent's
// service-wide states (PowerStates).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/devio.h"
#include "platform/os/guid.h"
#include "platform/os/service.h"
#include "platform/os/service_classes.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"

// Profile kind bits of the active-profile mask.
inline constexpr uint32_t kPnPKindA2dpSink = 0x01;
inline constexpr uint32_t kPnPKindA2dpSource = 0x02;
inline constexpr uint32_t kPnPKindAvrcpController = 0x04;
inline constexpr uint32_t kPnPKindAvrcpTarget = 0x08;
inline constexpr uint32_t kPnPKindHfpHf = 0x10;
inline constexpr uint32_t kPnPKindMapMce = 0x20;

// Interface classes the manager watches.
inline constexpr const wchar_t* kKsCategoryAudio = L"{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
inline constexpr const wchar_t* kMessageAccessServerClass =
    plat::service_class::kText<plat::service_class::kMessageAccessServer>.data();

// Service-class texts searched for in interface paths.
inline constexpr const wchar_t* kPathAudioSource =
    plat::service_class::kText<plat::service_class::kAudioSource>.data();
inline constexpr const wchar_t* kPathAvrcpTarget =
    plat::service_class::kText<plat::service_class::kAvRemoteControlTarget>.data();
inline constexpr const wchar_t* kPathHandsfree =
    plat::service_class::kText<plat::service_class::kHandsFree>.data();
inline constexpr const wchar_t* kPathHandsfreeGateway =
    plat::service_class::kText<plat::service_class::kHandsFreeAudioGateway>.data();
inline constexpr const wchar_t* kPathMessageAccessServer =
    plat::service_class::kText<plat::service_class::kMessageAccessServer>.data();

class _QevPnPManager {
 public:
  // The headset relay devices' keeper (see above).
  class HeadsetRelay {
   public:
    virtual ~HeadsetRelay() = default;
    // Start-up: listens for headsets, then connects the devices of the
    // present headset interfaces. 0, or the listen's failure (negative).
    virtual uint32_t Start(plat::devio::NotificationRecipient* recipient) = 0;
    // An arriving headset interface (lower-cased path): its device is
    // entered and connected. The connect's result.
    virtual uint32_t Arrive(const std::wstring& path,
                            plat::devio::NotificationRecipient* recipient) = 0;
    // A removal by handle: the device with that handle leaves.
    virtual void Remove(plat::devio::Handle handle) = 0;
    virtual void Suspend() = 0;
    virtual void Resume(plat::devio::NotificationRecipient* recipient) = 0;
    // Every device is disconnected and leaves.
    virtual void Stop() = 0;
  };

  // What the manager asks of its owner, the service object.
  class Parent : public PowerStates {
   public:
    // Refreshes the audio roles of the paired devices; negative: failure.
    virtual uint32_t SetProfileMask() = 0;
    // The role mask of the role file (hands-free role: a bit of 0xC).
    virtual uint16_t RoleMask() = 0;
    // The "DefaultToSink" flag.
    virtual std::atomic<bool>& AllowSinkProfileFlag() = 0;
    // The service's own suspend and resume steps.
    virtual void PowerStateChangeExitS0(uint32_t, void*) {}
    virtual void PowerStateChangeEnterS0(uint32_t, void*) {}
    // The headset relay devices; null when there are none (the headset
    // listener and relay devices are then left out).
    virtual HeadsetRelay* Relay() { return nullptr; }
  };

  // One profile class, registered per profile kind.
  struct ProfileClass {
    // Builds the object for an interface path; null when it cannot be made.
    std::function<std::shared_ptr<Profile>(const std::wstring& path,
                                           plat::devio::NotificationRecipient* recipient)>
        create;
    // The class's own initialisation (which runs Profile::Initialize); true on success.
    std::function<bool(Profile&)> initialize;
    // Optional: the service-wide start of an initialised profile (hands-free,
    // message access); a non-zero status is traced and otherwise ignored.
    std::function<uint32_t(Profile&)> attach;
    // Optional: the service-wide stop before the profile shuts down; traced.
    std::function<uint32_t(Profile&)> detach;
  };

  // kind: one of the kPnPKind bits. Replaces an earlier registration.
  static void RegisterProfileClass(uint32_t kind, ProfileClass profileClass);
  static void UnregisterProfileClass(uint32_t kind);
  // True when a class with both its create and initialize steps is registered.
  static bool HasProfileClass(uint32_t kind);

  // Tests shorten the wait for a removal's completion handle (500 ms).
  static void SetRemovalWaitMs(uint32_t ms);
  static uint32_t RemovalWaitMs();

  _QevPnPManager();
  ~_QevPnPManager();
  _QevPnPManager(const _QevPnPManager&) = delete;
  _QevPnPManager& operator=(const _QevPnPManager&) = delete;

  // Start-up: registers the device-interface notifications on the recipient,
  // refreshes the audio roles and creates the profile objects of the present
  // interfaces. HRESULT (0 success, 0x80070057 for a null argument).
  uint32_t Initialize(plat::devio::NotificationRecipient* recipient, Parent* parent);
  void Shutdown();

  // Device events (event data: plat::service::DeviceBroadcast) and power events.
  void HandleEvent(uint32_t eventType, void* eventData,
                   plat::devio::NotificationRecipient* recipient);
  void HandleEventDeviceArrival(const plat::service::DeviceBroadcast* data,
                                plat::devio::NotificationRecipient* recipient);
  void HandleEventDeviceRemoval(const plat::service::DeviceBroadcast* data, uint32_t deviceType);
  void ShutdownAvrcp(const plat::service::DeviceBroadcast* data);

  // Suspend (event 4): disconnects the connected hands-free and
  // message-access profiles, remembering the states found. Resume (events 2
  // and 7): reconnects those that were connected and are not any more.
  void HandlePowerStateExitS0(uint32_t eventType, void* eventData);
  void HandlePowerStateEnterS0(uint32_t eventType, void* eventData,
                               plat::devio::NotificationRecipient* recipient);

  // Present interfaces per class (paths as the platform returns them).
  std::map<std::wstring, std::vector<std::wstring>> EnumerateDevices(
      const std::vector<std::wstring>& classes);

  // HRESULT; *profile (when given) receives the new object.
  uint32_t CreateProfile(const std::wstring& path, plat::devio::NotificationRecipient* recipient,
                         std::shared_ptr<Profile>* profile);
  // Shuts one profile down and announces its removal; *mayDelete tells
  // whether a subscriber signalled the removal's completion within the wait.
  uint32_t ShutdownProfile(const std::shared_ptr<Profile>& profile, bool* mayDelete);

  uint32_t SetProfileActive(uint64_t address, uint32_t kind);
  uint32_t ClearProfileActive(uint64_t address, uint32_t kind);
  void TraceProfiles(uint64_t address);
  // Mask of the address, 0 when none.
  uint32_t ActiveProfiles(uint64_t address);

  uint64_t PathToBthAddr(const std::wstring& path);
  std::shared_ptr<Profile> GetProfileInstance(uint64_t address, const plat::Guid& guid);

  // Every registered profile (a snapshot), in path order.
  std::vector<std::shared_ptr<Profile>> Profiles();
  size_t ProfileCount();

  // False (and the flag unchanged) when the setting could not be written.
  bool AllowSinkProfile(bool allow);
  bool IsSinkProfileAllowed();

  // Mirrors one SDK reservation (remove false) or release (remove true)
  // under "ReservationList"; the settings store's status.
  static uint32_t RegWriteDeviceRegistration(const uint64_t& address, const uint32_t& type,
                                             bool remove);

  // Paths of the vendor-and-product form. 0, 0x80070057 (null address) or
  // 0x80004005.
  static uint32_t BthAddrFromPath(std::wstring devicePath, std::wstring profileGuid,
                                  uint64_t* address);
  // Paths of the local-manufacturer form; same results.
  static uint32_t BthAddrFromProfilePath(std::wstring profilePath, std::wstring profileGuid,
                                         uint64_t* address);

  // The manager the service object drives (created on first use, lives until
  // the process ends), and the service's four calls on it.
  static _QevPnPManager& ServiceInstance();
  static int32_t ServiceInitialize(plat::service::StatusHandle status, Parent* parent);
  static void ServiceShutdown();
  static void ServiceHandleEvent(uint32_t eventType, void* eventData,
                                 plat::service::StatusHandle status);
  static void ServiceShutdownAvrcp(void* eventData);

 private:
  struct Entry {
    std::shared_ptr<Profile> profile;  // null while the object is being created
    uint64_t ticket = 0;               // tells a creation its own entry
    uint32_t kind = 0;
  };

  // Takes the entry of a departing profile out of the table (a creation in
  // progress loses its entry and shuts its object down itself) and removes it.
  void RemoveDeparted(std::shared_ptr<Profile> profile);
  std::map<std::wstring, Entry> m_profiles;
  std::map<uint64_t, uint32_t> m_activeProfiles;
  std::vector<std::wstring> m_notificationClasses;
  std::vector<plat::devio::NotifyHandle> m_notificationHandles;
  plat::Event m_shutdownEvent{plat::Event::ResetMode::Manual, false};
  std::mutex m_profilesMutex;  // m_profiles, m_nextTicket
  std::mutex m_activeMutex;    // m_activeProfiles
  std::mutex m_stateMutex;     // m_notificationHandles
  std::mutex m_sinkMutex;      // the allow-sink switch
  std::atomic<Parent*> m_parent{nullptr};
  // The parent's headset relay, taken at the start; it must outlive the
  // manager's stop.
  std::atomic<HeadsetRelay*> m_relay{nullptr};
  uint64_t m_nextTicket = 1;
};
