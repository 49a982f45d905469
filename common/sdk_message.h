// SDK messages in memory: the 24-byte header, the fixed body of each
// identifier, the tail records, and the message buffer that holds them.
//
// A message buffer (SdkMessage, 2048 bytes) holds the header at offset 0,
// the body at offset 24 and, after decoding, the tail right behind the body.
// A body field of the kind pointer is 8 bytes wide and holds the address of
// the tail in the holder's own memory; it never travels on the pipe.
//
// The body types below are plain values: Store() writes one into body bytes
// field by field (little-endian, pads 0) and Load() reads one back.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/sdk_msg_ids.h"

inline constexpr uint32_t kSdkMessageSize = 2048;
inline constexpr uint32_t kSdkMessageHeaderSize = 24;
// Smallest length field the decoder accepts: frame header plus message header.
inline constexpr uint32_t kSdkMinFrameLength = 12 + kSdkMessageHeaderSize;

struct SdkMessageHeader {
  uint32_t Id = 0;
  uint32_t Flag = 0;  // 1 when filled by QevSdkMsgEncodeWithHeader
  uint32_t BodySize = 0;
  uint32_t Spare = 0;
  uint64_t Context = 0;  // echoed from a command into its response

  void Store(uint8_t* at) const;
  static SdkMessageHeader Load(const uint8_t* at);
};

// Where the tail of an identifier is described in its body.
struct SdkTailLayout {
  uint32_t count_offset;    // body offset of the u32 count
  uint32_t element_size;    // bytes per counted element
  uint32_t pointer_offset;  // body offset of the 8-byte pointer field
};

// The tail layout of the exact identifier; false when it has no tail.
bool SdkMsgTailLayout(uint32_t id, SdkTailLayout* layout);

struct SdkMessage {
  uint8_t bytes[kSdkMessageSize] = {};

  SdkMessageHeader Header() const { return SdkMessageHeader::Load(bytes); }
  void SetHeader(const SdkMessageHeader& header) { header.Store(bytes); }
  uint32_t Id() const;
  uint64_t Context() const;
  uint8_t* Body() { return bytes + kSdkMessageHeaderSize; }
  const uint8_t* Body() const { return bytes + kSdkMessageHeaderSize; }

  // The tail named by the body's pointer field (null without a tail or when
  // the field is null) and its length in bytes (count times element size;
  // 0 without a tail).
  const uint8_t* TailData() const;
  uint64_t TailSize() const;
};

// Pointer fields inside body bytes: the address, little-endian, 8 bytes.
void SdkStorePointer(uint8_t* at, const void* pointer);
const uint8_t* SdkLoadPointer(const uint8_t* at);

// ---- Tail records ----------------------------------------------------------

inline constexpr uint32_t kSdkDeviceRecordTag = 0x00001234u;
inline constexpr uint32_t kSdkDeviceNameMax = 80;

// One device of QEV_SDK_RSP_GET_DEVICE (96 bytes).
struct SdkDeviceRecord {
  static constexpr uint32_t kSize = 96;
  uint64_t DevUid = 0;
  uint32_t Tag = kSdkDeviceRecordTag;
  char Name[kSdkDeviceNameMax + 1] = {};  // zero-terminated, zero-padded

  // Copies at most 80 characters and zero-pads the rest.
  void SetName(std::string_view name);
  void Store(uint8_t* at) const;
  static SdkDeviceRecord Load(const uint8_t* at);
};

// One profile instance of QEV_SDK_RSP_PRF_INST_LST (16 bytes).
struct SdkPrfInstRecord {
  static constexpr uint32_t kSize = 16;
  uint64_t Device = 0;
  uint32_t Profile = 0;
  uint32_t Reserved = 0;

  void Store(uint8_t* at) const;
  static SdkPrfInstRecord Load(const uint8_t* at);
};

// ---- Command bodies --------------------------------------------------------

struct SdkCmdDebugBody {  // QEV_SDK_CMD_DEBUG
  static constexpr uint32_t kSize = 24;
  uint32_t DbgCmd = 0;
  uint32_t DbgDataType = 0;
  uint32_t DataSize = 0;  // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkCmdDebugBody Load(const uint8_t* body);
};

struct SdkCmdGetVersionBody {  // QEV_SDK_CMD_GET_VERSION_MSGVER
  static constexpr uint32_t kSize = 4;
  uint32_t clientVersion = 0;
  void Store(uint8_t* body) const;
  static SdkCmdGetVersionBody Load(const uint8_t* body);
};

struct SdkCmdGetDeviceBody {  // QEV_SDK_CMD_GET_DEVICE
  static constexpr uint32_t kSize = 24;
  uint64_t DevUid = 0;     // 0: all devices
  uint32_t PrfNumber = 0;  // u32 profile types in the tail
  const uint8_t* PrfTypes = nullptr;
  void Store(uint8_t* body) const;
  static SdkCmdGetDeviceBody Load(const uint8_t* body);
};

struct SdkCmdPrfInstLstBody {  // QEV_SDK_CMD_PRF_INST_LST
  static constexpr uint32_t kSize = 8;
  uint64_t DevUid = 0;
  void Store(uint8_t* body) const;
  static SdkCmdPrfInstLstBody Load(const uint8_t* body);
};

// QEV_SDK_CMD_PRF_INST_GET and QEV_SDK_CMD_PRF_INST_REL.
struct SdkCmdPrfInstBody {
  static constexpr uint32_t kSize = 16;
  uint64_t DevUid = 0;
  uint32_t PrfType = 0;
  void Store(uint8_t* body) const;
  static SdkCmdPrfInstBody Load(const uint8_t* body);
};

struct SdkCmdPrfInstCmdBody {  // QEV_SDK_CMD_PRF_INST_CMD
  static constexpr uint32_t kSize = 40;
  uint64_t DevUid = 0;
  uint32_t PrfId = 0;
  uint32_t Command = 0;
  uint32_t DataType = 0;  // 1 u32 value, 2 string, 3 data block
  uint32_t DataSize = 0;  // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkCmdPrfInstCmdBody Load(const uint8_t* body);
};

struct SdkCmdQevControlBody {  // QEV_SDK_CMD_QEV_CONTROL
  static constexpr uint32_t kSize = 24;
  uint32_t SubCmd = 0;
  uint32_t DataSize = 0;  // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkCmdQevControlBody Load(const uint8_t* body);
};

struct SdkCmdAddSdpSvcRecordBody {  // QEV_SDK_CMD_ADD_SDP_SVC_RECORD
  static constexpr uint32_t kSize = 12;
  uint32_t Type = 0;  // 0 message-access notification server, 1 hands-free unit
  uint8_t Channel = 0;
  uint16_t Features16 = 0;  // Features for type 1, Geop for type 0
  uint32_t Features32 = 0;  // Features for type 0, 0 for type 1
  void Store(uint8_t* body) const;
  static SdkCmdAddSdpSvcRecordBody Load(const uint8_t* body);
};

// QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD (Type), QEV_SDK_CMD_PRF_INST_SET_TIMEOUT
// (Timeout in seconds): one u32.
struct SdkCmdU32Body {
  static constexpr uint32_t kSize = 4;
  uint32_t Value = 0;
  void Store(uint8_t* body) const;
  static SdkCmdU32Body Load(const uint8_t* body);
};

// ---- Response bodies (Result, then ErrData, always 0) ----------------------

struct SdkRspDebugBody {  // QEV_SDK_RSP_DEBUG
  static constexpr uint32_t kSize = 32;
  uint32_t Result = 0;
  uint32_t ErrData = 0;
  uint32_t DbgCmdRsp = 0;
  uint32_t DbgDataType = 0;
  uint32_t DataSize = 0;  // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkRspDebugBody Load(const uint8_t* body);
};

struct SdkRspGetVersionBody {  // QEV_SDK_RSP_GET_VERSION
  static constexpr uint32_t kSize = 16;
  uint32_t Result = 0;
  uint32_t ErrData = 0;
  uint32_t ClientVer = 0;
  uint32_t ServerVer = 0;
  void Store(uint8_t* body) const;
  static SdkRspGetVersionBody Load(const uint8_t* body);
};

struct SdkRspGetDeviceBody {  // QEV_SDK_RSP_GET_DEVICE
  static constexpr uint32_t kSize = 24;
  uint32_t Result = 0;
  uint32_t ErrData = 0;
  uint32_t Total = 0;  // 96-byte device records in the tail
  const uint8_t* Dev = nullptr;
  void Store(uint8_t* body) const;
  static SdkRspGetDeviceBody Load(const uint8_t* body);
};

struct SdkRspPrfInstLstBody {  // QEV_SDK_RSP_PRF_INST_LST
  static constexpr uint32_t kSize = 24;
  uint32_t Result = 0;
  uint32_t ErrData = 0;
  uint32_t Total = 0;  // 16-byte profile-instance records in the tail
  const uint8_t* PrfList = nullptr;
  void Store(uint8_t* body) const;
  static SdkRspPrfInstLstBody Load(const uint8_t* body);
};

// QEV_SDK_RSP_PRF_INST_GET and QEV_SDK_RSP_PRF_INST_REL.
struct SdkRspPrfInstBody {
  static constexpr uint32_t kSize = 12;
  uint32_t Result = 0;
  uint32_t ErrData = 0;
  uint32_t PrfType = 0;
  void Store(uint8_t* body) const;
  static SdkRspPrfInstBody Load(const uint8_t* body);
};

struct SdkRspPrfInstCmdBody {  // QEV_SDK_RSP_PRF_INST_CMD
  static constexpr uint32_t kSize = 40;
  uint32_t Result = 0;
  uint32_t ErrData = 0;
  uint32_t PrfId = 0;
  uint32_t Command = 0;
  uint32_t CallResult = 0;  // 0 done, 1 not ready, 2 failed, 6 button failed
  uint32_t DataType = 0;    // 0 none, 1 u32 value, 3 data block
  uint32_t DataSize = 0;    // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkRspPrfInstCmdBody Load(const uint8_t* body);
};

struct SdkRspQevControlBody {  // QEV_SDK_RSP_QEV_CONTROL
  static constexpr uint32_t kSize = 32;
  uint32_t Result = 0;
  uint32_t ErrData = 0;
  uint32_t SubCmd = 0;
  uint32_t DataSize = 0;  // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkRspQevControlBody Load(const uint8_t* body);
};

// QEV_SDK_RSP_ADD_SDP_SVC_RECORD, QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD and
// QEV_SDK_RSP_PRF_INST_SET_TIMEOUT: Result alone.
struct SdkRspResultBody {
  static constexpr uint32_t kSize = 4;
  uint32_t Result = 0;
  void Store(uint8_t* body) const;
  static SdkRspResultBody Load(const uint8_t* body);
};

// ---- Event bodies ----------------------------------------------------------

struct SdkEvtDebugBody {  // QEV_SDK_EVT_DEBUG
  static constexpr uint32_t kSize = 24;
  uint32_t EventType = 0;
  uint32_t DataType = 0;
  uint32_t DataSize = 0;  // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkEvtDebugBody Load(const uint8_t* body);
};

struct SdkEvtDevEvtBody {  // QEV_SDK_EVT_DEV_EVT
  static constexpr uint32_t kSize = 16;
  uint32_t EvtCode = 0;  // 1 device added, 2 removed, 3 profile instance added
  uint64_t DevUid = 0;
  void Store(uint8_t* body) const;
  static SdkEvtDevEvtBody Load(const uint8_t* body);
};

struct SdkEvtPrfInstEvtBody {  // QEV_SDK_EVT_PRF_INST_EVT
  static constexpr uint32_t kSize = 40;
  uint64_t DevUid = 0;
  uint32_t PrfInstId = 0;  // the profile type
  uint32_t PrfEvt = 0;     // event indicator
  uint32_t DataType = 0;
  uint32_t DataSize = 0;  // tail bytes
  const uint8_t* Data = nullptr;
  void Store(uint8_t* body) const;
  static SdkEvtPrfInstEvtBody Load(const uint8_t* body);
};

struct SdkEvtPrfInstRelBody {  // QEV_SDK_EVT_PRF_INST_REL
  static constexpr uint32_t kSize = 16;
  uint64_t DevUid = 0;
  uint32_t PrfInst = 0;  // profile type
  uint32_t EvtCode = 0;
  void Store(uint8_t* body) const;
  static SdkEvtPrfInstRelBody Load(const uint8_t* body);
};
