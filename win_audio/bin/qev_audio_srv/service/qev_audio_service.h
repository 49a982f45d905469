// QevAudioService: the service object of the program. It starts the local
// audio service, the protocol stack, the device notifications and, on a
// worker, the hands-free side; it stops them again; it routes device and
// power events; and it configures the audio role of every paired device.
//
// Start and stop of the hands-free side go through one lock with the states
// stopped, starting, running and stopping: a radio arrival never starts it
// twice, and a stop waits for a queued start, which then starts nothing.
// The parts of the hands-free side are started and shut down under that
// lock: their own threads must not wait for the service's start/stop state
// (HandsFreeSideState, HandsFreeInitialized) while they are being shut down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bt/bt.h"
#include "platform/os/service.h"
#include "win_audio/bin/qev_audio_srv/ServiceBase/ServiceBase.h"
#include "win_audio/bin/qev_audio_srv/service/hands_free_subsystems.h"
#include "win_audio/bin/qev_audio_srv/service/stack_initializer.h"
#include "win_audio/bin/qev_audio_srv/service/work_queue.h"

// Service name, event source and dispatcher entry name.
inline constexpr const wchar_t* kQevServiceName = L"QevAudioSrv";
// The local Bluetooth audio service.
inline constexpr const wchar_t* kLocalAudioServiceName = L"QevA2DPSrv";
extern const plat::bt::Guid kLocalAudioServiceClass;  // {e259d0d4-5883-4ba2-b8c2-267707153135}
extern const plat::bt::Guid kAvrcpInterfaceClass;     // {0000110e-0000-1000-8000-00805f9b34fb}

// Role masks read from the role file.
inline constexpr uint16_t kRoleMaskAudioGateway = 0x3;
inline constexpr uint16_t kRoleMaskHandsFree = 0xC;

// Remote profile mask bits.
inline constexpr uint32_t kRemoteA2dpSource = 0x1;   // 0x110A: the PC can be its sink
inline constexpr uint32_t kRemoteA2dpSink = 0x2;     // 0x110B
inline constexpr uint32_t kRemoteAvrcpTarget = 0x4;  // 0x110C
inline constexpr uint32_t kRemoteAvrcp = 0x8;        // 0x110E
inline constexpr uint32_t kRemoteHfpAg = 0x10;       // 0x111F

// The folder that stands for the Windows directory: "<state root>/Windows"
// unless overridden. The role file is "System32/hfevaluator.txt" below it.
std::string WindowsDirectory();
void SetWindowsDirectoryOverride(const std::string& path);  // empty: default
std::string RoleFilePath();

class QevAudioService : public CServiceBase {
 public:
  enum class HandsFreeState { Stopped, Starting, Running, Stopping };

  // Null arguments take the defaults (MakeDefaultHandsFreeSubsystems,
  // MakeDefaultStackInitializer, MakeDefaultWorkQueue).
  explicit QevAudioService(std::unique_ptr<HandsFreeSubsystems> subsystems = nullptr,
                           std::unique_ptr<StackInitializer> stack = nullptr,
                           std::unique_ptr<WorkQueue> work_queue = nullptr);
  ~QevAudioService() override;

  static QevAudioService* AcquireInstance();

  void OnStart(uint32_t argc, wchar_t** argv) override;
  void OnStop() override;
  void OnDeviceEvent(uint32_t control, uint32_t event_type, void* event_data) override;
  void OnPowerEvent(uint32_t control, uint32_t event_type, void* event_data) override;

  uint32_t ExternLibraryInitialize();
  void RegisterHandle();
  static uint32_t HfEvaluatorMask(const std::string& path, uint16_t* role_mask);
  static bool BluetoothStackLoaded();
  static bool EnableLoadDriverPrivilege();
  static uint32_t UpdateLocalAudioService(bool withdraw);
  static bool LocalAudioServiceDevicePresent();
  static void RemoveLocalAudioServiceDevices();
  void QueueHfpInitialization();

  // Called by the Plug and Play manager around suspend and resume.
  void PowerStateChangeExitS0(uint32_t event_type, void* event_data);
  void PowerStateChangeEnterS0(uint32_t event_type, void* event_data);

  // Audio roles of the paired devices.
  uint32_t SetProfileMask();
  int32_t GetRemoteProfileMask(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device,
                               uint32_t* mask);
  int32_t SetSinkProfileSupport(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device);
  int32_t SetSourceProfileSupport(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device);
  uint32_t SetProfileSupport(plat::bt::RadioHandle radio, const plat::bt::DeviceInfo* device,
                             const plat::bt::Guid& service_class, bool enable);
  bool& AllowSinkProfileFlag() { return m_allowSink; }

  uint16_t RoleMask() const { return m_roleMask; }
  HandsFreeState HandsFreeSideState() const;
  bool HandsFreeInitialized() const;

 protected:
  // The hands-free side's start and stop; the caller holds m_startStopMutex.
  // InitializeHFP throws (ServiceFailure or an uncoded failure).
  void InitializeHFP();
  void ShutdownHFP();

 private:
  void HfpInitializationWorkItem();
  void HandleRadioArrival();
  void HandleRadioRemoval(uint32_t event_type);
  void UnregisterNotifications(bool destructor);

  plat::service::NotifyHandle m_hNotifyInterface = 0;
  plat::service::NotifyHandle m_hNotifyHandle = 0;
  std::unique_ptr<HandsFreeSubsystems> m_subsystems;
  std::unique_ptr<StackInitializer> m_stack;
  uint64_t m_radioHandleValue = 0;
  bool m_allowSink = true;
  std::mutex m_profileMaskMutex;
  std::map<uint64_t, uint32_t> m_profileMaskCache;
  uint16_t m_roleMask = kRoleMaskAudioGateway;

  mutable std::mutex m_startStopMutex;
  std::condition_variable m_startStopChanged;
  HandsFreeState m_hfState = HandsFreeState::Stopped;
  bool m_serviceStopping = false;
  std::unique_ptr<WorkQueue> m_workQueue;
};
