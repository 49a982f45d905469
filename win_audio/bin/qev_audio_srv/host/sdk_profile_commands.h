// What the SDK's device manager asks of the profile classes: the SDK's
// profile types and answer codes, and one narrow command interface per
// profile class, which the profile objects implement beside Profile. The
// profiles see this header; the SDK layer above them drives it.
#pragma once

#include <cstddef>
#include <cstdint>

// The SDK's profile types, device events, CallResult values and data types.
#include "common/qev_sdk_wire.h"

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
