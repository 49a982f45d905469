// Base class of every profile object: one per remote device and profile.
//
// It opens the profile's device interface, learns the remote address and
// name, issues overlapped device-control requests (DeviceIoControlPacket)
// whose completions reach the derived class's DeviceIoControlHandler one at
// a time, in the order the requests were issued, on a short-lived handler
// thread, keeps continuous receive requests pending, and subscribes to the
// event bus for its remote address (delivered to EventHandler).
//
// Profiles are shared objects (create them with std::make_shared): handler
// threads and bus deliveries hold a reference while they run inside the
// object. The owner calls Shutdown before it lets its last reference go;
// Shutdown cancels what is pending, waits until the driver has completed
// every request, lets the handlers see the completions, and only then closes
// the device. Shutdown must not run on the profile's own handler thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/interfaces/bt_profile_driver.h"
#include "platform/os/devio.h"
#include "platform/os/guid.h"
#include "platform/os/sync.h"
#include "win_audio/bin/qev_audio_srv/device/device.h"
#include "win_audio/bin/qev_audio_srv/device/device_io_control_packet.h"
#include "win_audio/bin/qev_audio_srv/device/event_manager.h"

// Service-class identifiers as the profiles list them.
using Guid = plat::Guid;

// The bus major every profile subscribes to for its own address; nobody publishes it.
inline constexpr uint64_t EVENT_MAJOR_PROFILE_DEFAULT = 0x1;

// The service-wide states that power transitions read, and the states a
// suspend found, which the resume reads back (both on the control-handler
// thread). A parent that does not take part (tests of other steps) has
// nothing connected and keeps the saved states itself.
class PowerStates {
 public:
  virtual ~PowerStates() = default;
  virtual uint32_t HfpHfState() { return 0; }
  virtual uint32_t MapMceState() { return 0; }
  virtual uint32_t& SavedHfpHfState() { return m_savedHf; }
  virtual uint32_t& SavedMapMceState() { return m_savedMap; }

 private:
  uint32_t m_savedHf = 0;
  uint32_t m_savedMap = 0;
};

// The states a resume reads back, once.
struct SavedPowerStates {
  uint32_t hfpHf = 0;
  uint32_t mapMce = 0;
};

class Profile : public Device, public std::enable_shared_from_this<Profile> {
 public:
  // Most requests a profile keeps pending at once (its wait list holds two
  // more objects and at most 64).
  static constexpr size_t kMaxPendingRequests = 62;
  // Continuous receive requests kept pending.
  static constexpr int kContinuousReaders = 4;
  // Step of the waits at stop, and how long a synchronous request waits
  // before it is cancelled.
  static constexpr uint32_t kWorkerWaitMs = 1000;
  static constexpr uint32_t kPendingWaitTraceMs = 5000;
  static constexpr uint32_t kSynchronousWaitMs = 5000;

  Profile(const std::wstring& devicePath, plat::devio::NotificationRecipient* notifyRecipient);
  ~Profile() override;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  virtual std::vector<Guid> GetProfileUUIDs() = 0;
  virtual bool Initialize(const std::wstring& profileGuid);
  virtual bool Initialized() const;
  virtual void Shutdown();
  virtual void EventHandler(const Event* event) = 0;
  // Takes the completed packet over; it is freed when the handler lets it go.
  virtual void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) = 0;
  virtual uint32_t Connect(const std::wstring& path,
                           plat::devio::NotificationRecipient* notifyRecipient);
  virtual void Disconnect();
  // Power transitions, run by the Plug and Play manager on an initialised
  // profile: a suspend takes down what would not survive it (remembering
  // in `states` what it found), the resume brings back what the suspend
  // took down. False when the profile takes no part (the manager traces
  // it as unhandled).
  virtual bool SuspendForPower(PowerStates& states);
  virtual bool ResumeAfterPower(PowerStates& states, const SavedPowerStates& saved);

  bool SendEvent(std::unique_ptr<Event> event);
  uint64_t RegisterForEvents(const ProfileEventRegistration& registration);
  // Sends the request. A synchronous one waits for its completion and the
  // packet stays the caller's; an overlapped one that is accepted moves into
  // the profile's table of pending requests (`packet` is then empty) and
  // reaches DeviceIoControlHandler when it completes. On false the packet
  // stays the caller's.
  bool SendDeviceIoControl(std::unique_ptr<DeviceIoControlPacket>& packet, bool synchronous);
  bool CancelDeviceIoControl(DeviceIoControlPacket* packet);
  void CancelAllDeviceIoControl();
  bool StartContinuousReaders();
  void StopContinuousReaders();
  std::wstring GetDevicePath() const;

  uint64_t GetRemoteAddress() const { return m_remoteAddress.load(); }
  std::u16string GetRemoteName() const;
  bool AddressFromPath() const { return m_addressFromPath; }

  // Device-control wrappers (true: issued).
  bool L2capRegisterPsm(uint16_t psm);
  bool L2capUnregisterPsm(uint16_t psm, bool synchronous);
  bool L2capCreateChannel();
  bool L2capCloseChannel(uint16_t channelId);
  bool L2capCreateChannelResponse(uint8_t accept);
  bool L2capWrite(uint16_t channelId, const uint8_t* data, uint32_t length);
  bool L2capStartContinuousReaders();
  bool AudioSetConfiguration(const uint8_t* configuration /* 88 bytes */);
  bool AudioCreateControlChannel();
  bool AudioCreateMediaChannel();
  bool AudioAcceptControlChannel(uint8_t value);
  bool AudioAcceptMediaChannel();
  bool AudioSampleRateChanged(uint32_t sampleRate);

  // Test switch, off by default: profiles initialised while it is on start
  // no completion thread and no handler threads. Their finished requests
  // wait until the caller runs RunPending, which hands them to the handler
  // in issue order in the caller's thread (fuzz targets and tests that must
  // take the same path on every run).
  static void SetCompletionsRunByCaller(bool on);
  // Only for a profile initialised with the switch on: takes the requests
  // that have finished, renews the continuous readers among them and runs
  // their handlers in order, until none is left; returns how many ran.
  size_t RunPending();

  static void StaticEventHandler(const Event* event, void* context);
  static void StaticDeviceIoControlThreadEntry(Profile* profile);
  static void StaticDeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet,
                                           Profile* profile);

 protected:
  // For a profile whose remote address is known without its device.
  void SetRemoteAddress(uint64_t address) { m_remoteAddress.store(address); }
  bool AudioAcceptChannel(uint32_t ioControlCode, uint8_t value);
  bool AudioCreateChannel(uint32_t ioControlCode);
  // Builds, fills and sends one wrapper request; deletes it unless an
  // overlapped send accepted it.
  bool SendWrapperRequest(uint32_t ioControlCode, uint32_t inSize, uint32_t outSize,
                          bool synchronous, const uint8_t* input, uint32_t inputLength,
                          uint32_t inputOffset);
  // Sends a filled wrapper request; deletes it unless an overlapped send took it.
  bool FinishWrapperRequest(std::unique_ptr<DeviceIoControlPacket> packet, bool synchronous);

  std::wstring m_devicePath;
  plat::devio::NotificationRecipient* m_hNotifyRecipient;
  EventManager* m_pEventManager;

 private:
  struct PendingRequest {
    std::unique_ptr<DeviceIoControlPacket> packet;
    uint64_t issue;  // issue order
  };

  void CompletionThreadMain();
  // Wait list of the completion thread: the stop event, the map-changed
  // event, then the event of every pending request (a lower index wins).
  static void GenerateDeviceIoControlThreadEventHandleList(
      Profile* profile, std::vector<plat::WaitableObject*>* handles);
  // Hands every completed request to the handler queue in issue order; false
  // when the thread must end.
  bool ProcessCompletedLocked();
  void QueueForHandlerLocked(std::unique_ptr<DeviceIoControlPacket> packet);
  static void HandlerThreadMain(std::shared_ptr<Profile> self);
  void WaitForHandlerThreads();
  void WaitForPendingRequests();
  void StopMachinery();
  void UnregisterAllEvents();

  std::mutex m_eventHandlesMutex;
  std::list<uint64_t> m_eventHandles;
  std::mutex m_deviceMutex;
  std::thread m_deviceIoControlThread;
  std::unique_ptr<plat::Event> m_deviceIoControlThreadStopEvent;
  std::unique_ptr<plat::Event> m_deviceIoControlMapChangedEvent;
  std::mutex m_workerThreadsMutex;
  std::list<std::thread::id> m_workerThreadIds;
  std::unique_ptr<plat::Event> m_deviceIoControlWorkerThreadListChangedEvent;
  // Waiting for the handler thread.
  std::deque<std::unique_ptr<DeviceIoControlPacket>> m_completedPackets;
  std::thread m_handlerThread;
  // The handler thread before m_handlerThread, until that one takes it to join it.
  std::thread m_previousHandlerThread;
  bool m_handlerRunning = false;
  std::recursive_mutex m_deviceIoControlMapMutex;
  std::map<plat::Event*, PendingRequest> m_deviceIoControlMap;
  uint64_t m_nextIssue = 0;
  bool m_stopping = false;  // no new overlapped requests
  bool m_completionThreadEnded = false;
  bool m_runByCaller = false;  // set at Initialize from the test switch
  plat::Event m_mapEmptyEvent{plat::Event::ResetMode::Manual, true};
  std::atomic<uint64_t> m_remoteAddress{0};
  char16_t m_remoteName[QEV_REMOTE_NAME_CHARS] = {};
  std::atomic<bool> m_initialized{false};
  bool m_addressFromPath = false;
};
