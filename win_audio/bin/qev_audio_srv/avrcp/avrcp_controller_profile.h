// The remote-control controller towards one phone that plays audio to our
// A2DP sink. It carries AV/C frames over its own AVCTP transport on one
// L2CAP channel (PSM 0x17) that the remote device's profile driver holds,
// sends PASS THROUGH button presses and releases for the SDK, registers for
// the phone's playback-status notifications, and publishes its connection
// state and the play status on the event bus (EVENT_MAJOR_AVRCPPROFILE).
// It opens AVCTP when the A2DP sink of the same device connects and closes
// it when that sink disconnects (EVENT_MAJOR_A2DPPROFILE on the bus).
//
// Threads: SDK commands run on the SDK device manager's thread, EventHandler
// on the bus's delivery threads, and the AVCTP completions (and with them
// AvctpEventCallback and the message handling) on the profile's handler
// thread, one completion at a time. Locks, never held while an AVCTP event
// is delivered:
//   m_registrationMutex  the AVCTP event registration (m_registration)
//   m_connectionMutex    the AVCTP connection record (m_connection); an
//                        incoming connection request takes the registration
//                        lock while holding this one, nothing takes them the
//                        other way round
//   m_labelMutex         the next transaction label
//   m_stateMutex         connection state, last play status and the
//                        register-notification flag; publications of the
//                        state and the play status happen under it, so the
//                        bus sees them in the order they were made
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "win_audio/bin/qev_audio_srv/avrcp/avctp_packet.h"
#include "win_audio/bin/qev_audio_srv/avrcp/avrcp_frame.h"
#include "win_audio/bin/qev_audio_srv/device/profile.h"
#include "win_audio/bin/qev_audio_srv/host/sdk_profile_commands.h"

// What the AVCTP transport reports to its one registered callback.
enum AvctpEventId : uint32_t {
  AVCT_EventId_Connect_Ind = 1,     // the remote device asks to connect
  AVCT_EventId_Connect_Cfm = 2,     // result, MTU
  AVCT_EventId_Disconnect_Ind = 3,  // the remote device closed the channel
  AVCT_EventId_Disconnect_Cfm = 4,  // result of the local close
  AVCT_EventId_MessageRec_Ind = 5,  // label, command flag, the message
};

struct AvctpEvent {
  uint32_t eventId = 0;
  uint8_t result = 0;            // Connect_Cfm, Disconnect_Cfm: 1 success, 0 failure
  uint16_t mtu = 0;              // Connect_Cfm
  uint8_t label = 0;             // MessageRec_Ind
  uint8_t command = 0;           // MessageRec_Ind: 1 when the C/R bit was 0
  std::vector<uint8_t> message;  // MessageRec_Ind; the callback takes it
};

using AvctpEventCallbackFn = void (*)(AvctpEvent* event, void* context);

enum AvrcpConnState : uint32_t {
  AVRCP_CONN_STATE_NONE = 0,
  AVRCP_CONN_STATE_DISCONNECTED = 1,
  AVRCP_CONN_STATE_CONNECTING = 2,
  AVRCP_CONN_STATE_CONNECTED = 3,
};

// Creates AvrcpControllerProfile objects for the Plug and Play manager.
void RegisterAvrcpControllerProfileClass();

class AvrcpControllerProfile : public Profile, public QevSdkAvrcpControllerCommands {
 public:
  AvrcpControllerProfile(const std::wstring& devicePath,
                         plat::devio::NotificationRecipient* notifyRecipient);
  ~AvrcpControllerProfile() override;

  std::vector<Guid> GetProfileUUIDs() override;
  using Profile::Initialize;
  bool Initialized() const override;
  void Shutdown() override;
  void EventHandler(const Event* event) override;
  void DeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet) override;
  // Runs Profile::Initialize, follows the A2DP sink of its device, registers
  // the AVCTP transport and asks for the channel.
  virtual bool Initialize();

  // SDK commands (true: sent).
  uint32_t AvrcpGetConnState() override;
  bool AvrcpConnect() override;
  bool AvrcpDisconnect() override;
  bool Play() override;
  bool Pause() override;
  bool Stop() override;
  bool Forward() override;
  bool Backward() override;
  bool FastForward(bool pressed) override;
  bool Rewind(bool pressed) override;
  bool VolumeUp() override;
  bool VolumeDown() override;

  uint32_t AvrcpGetPlayStatus();

  // ---- AVCTP transport -------------------------------------------------------------
  bool AvctpRegisterForAvctpEvents(void* context);
  void AvctpDeregisterForAvctpEvents();
  bool AvctpConnectRequest();
  bool AvctpConnectResponse(bool accept);
  bool AvctpDisconnectRequest();
  bool AvctpSendMsg(uint8_t label, uint8_t cr, const uint8_t* message, uint16_t length);
  // Dispatches one completed L2CAP device control; the packet is freed on return.
  void AvctpDeviceIoControlHandler(std::unique_ptr<DeviceIoControlPacket> packet);
  bool AvctpIsConnected();

 protected:
  bool AvrcpSendButtonCycle(uint8_t operationId);
  bool AvrcpSendButtonPressed(uint8_t operationId);
  bool AvrcpSendButtonReleased(uint8_t operationId);
  bool AvrcpSendPassThrough(uint8_t operationId, bool released);
  // Sends a command frame with the next transaction label.
  bool AvrcpSendCommand(const AvrcpFrame& frame, const char* fn);
  bool AvrcpSendRegisterNotificationCommand();
  bool AvrcpSendRegisterNotification();
  void SetConnState(AvrcpConnState state);
  void AvrcpSetPlayStatus(uint32_t status);

  static void AvctpEventCallback(AvctpEvent* event, void* context);
  void AvrcpHandleAvctpConnectInd();
  void AvrcpHandleAvctpConnectCfm(uint8_t result);
  void AvrcpHandleAvctpDisconnectInd();
  void AvrcpHandleAvctpDisconnectCfm(uint8_t result);
  void AvrcpHandleAvctpMessageRcvInd(uint8_t label, bool command, std::vector<uint8_t> message);
  void AvrcpHandleVendorDependent(const AvrcpFrame& frame);

 private:
  struct AvctpEventRegistration {
    uint16_t pid = 0;
    AvctpEventCallbackFn callback = nullptr;
    void* context = nullptr;
  };
  struct AvctpConnection {
    bool inUse = false;
    bool connected = false;
    bool pending = false;
    uint16_t channelId = 0;
    uint16_t mtu = 0;
    AvctpReassembly reassembly;
    // Data read on a channel while the channel is still being made (the
    // phone may send before the channel's completion is seen): at most
    // kEarlyPackets, handled once the channel is known, dropped otherwise.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> early;
  };
  static constexpr size_t kEarlyPackets = 4;

  void AvctpRegisterForConnection();
  void AvctpDeregisterForConnection();
  void AvctpClearConnectionLocked();
  void AvctpDeliver(AvctpEvent* event);
  void AvctpHandleL2capIncomingEvent(const DeviceIoControlPacket& packet);
  void AvctpHandleL2capIncomingConnectionReq();
  void AvctpHandleL2capIncomingDisconnectReq(uint16_t channelId);
  void AvctpHandleL2capIncomingReadReq(uint16_t channelId, const uint8_t* data, uint32_t length);
  void AvctpHandleChannelCompletion(const DeviceIoControlPacket& packet, bool response);
  void AvctpHandleL2capCreateChannelRsp(bool success, uint16_t channelId, uint16_t mtu);
  void AvctpHandleL2capCloseChannelRsp(bool success);
  uint8_t NextLabel();
  bool PublishAvrcpEvent(uint64_t minor, const uint32_t* status);

  std::atomic<bool> m_avrcpInitialized{false};

  std::recursive_mutex m_registrationMutex;
  AvctpEventRegistration m_registration;  // guarded by m_registrationMutex
  std::atomic<uint16_t> m_connectionRegistration{0};
  std::recursive_mutex m_connectionMutex;
  AvctpConnection m_connection;  // guarded by m_connectionMutex

  std::mutex m_stateMutex;
  AvrcpConnState m_connState = AVRCP_CONN_STATE_NONE;  // guarded by m_stateMutex
  uint32_t m_lastPlayStatus = 0;                       // guarded by m_stateMutex
  bool m_registerNotification = true;                  // guarded by m_stateMutex

  std::mutex m_labelMutex;
  uint8_t m_nextLabel = 0;  // guarded by m_labelMutex
};
