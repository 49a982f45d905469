// QevSdkServiceManager: the singleton that ties the SDK server to the rest
// of the service. Its start-up starts the pipes server, installs itself as
// the SDK command handlers' device dispatcher and control target and the SDP
// record manager as their SDP target, and subscribes to the event bus for the
// device, A2DP and AVRCP events of every device, which it turns into the SDK
// device list and into SDK events. It is also the one SDK device manager.
//
// Device events carry, in their data block, the profile object as a raw
// pointer (8 bytes, little-endian); the publisher keeps the object alive
// until the event has been delivered. A removal's block adds (bytes 8 to 15)
// a pointer to a plat::Event, the removal's completion event: the manager
// drops its references to the device's profile objects and then sets it.
//
// CleanUp unsubscribes first (which waits for deliveries in progress), then
// closes the pipes server (which joins every thread that runs commands),
// then uninstalls the seams and deletes the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "win_audio/bin/qev_audio_srv/device/event_manager.h"
#include "win_audio/bin/qev_audio_srv/sdk/qev_sdk_device_manager.h"

class QevAudioService;
class _QevPnPManager;

// The switch of the audio-sink profile that the control command reaches (the
// Plug and Play manager's AllowSinkProfile and IsSinkProfileAllowed).
class QevSdkSinkSwitch {
 public:
  virtual ~QevSdkSinkSwitch() = default;
  // False when the switch could not be stored: it is then not made.
  virtual bool AllowSinkProfile(bool allow) = 0;
  virtual bool IsSinkProfileAllowed() = 0;
};

class QevSdkServiceManager : public QevSdkDeviceManager, public QevSdkControlTarget {
 public:
  // The singleton, created and started when there is none. Never null.
  static QevSdkServiceManager* GetGlobal();
  // The singleton if it exists; never creates one.
  static QevSdkServiceManager* Existing();
  // The same as a reference that keeps it alive while held, also across a
  // clean-up (callers outside the manager's own threads use this one).
  static std::shared_ptr<QevSdkServiceManager> Shared();
  // Unsubscribes, closes the pipes server and deletes the manager.
  static void CleanUp();

  static void StaticEventHandler(const Event* event, void* context);
  void EventHandler(const Event* event);

  // The service object and its sink switch (either may be null); both must
  // stay alive until they are replaced or the manager is cleaned up.
  void SetServiceObject(QevAudioService* service, QevSdkSinkSwitch* sink_switch);
  // The same with the service's Plug and Play manager as the switch.
  void SetServiceObject(QevAudioService* service, _QevPnPManager* pnp);
  QevAudioService* ServiceObject();

  // QevSdkControlTarget
  bool HasServiceObject() override;
  bool AllowSinkProfile(bool allow) override;
  bool IsSinkProfileAllowed() override;

  ~QevSdkServiceManager() override;

 private:
  QevSdkServiceManager() = default;
  void StartUp();
  void HandleArrival(const Event* event);
  void HandleRemoval(const Event* event);

  std::mutex m_serviceLock;
  QevAudioService* m_service = nullptr;
  QevSdkSinkSwitch* m_sinkSwitch = nullptr;
  std::unique_ptr<QevSdkSinkSwitch> m_pnpSwitch;  // wraps the Plug and Play manager

  uint64_t m_deviceHandle = 0;
  uint64_t m_a2dpHandle = 0;
  uint64_t m_avrcpHandle = 0;
};

// The name of the remote device with that address on the local radio,
// "Unknown Device" when none is found; each UTF-16 unit becomes its low byte.
std::string QevSdkGetBthDeviceName(uint64_t address);
