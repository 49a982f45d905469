#include "common/sdk_message.h"

#include <cstring>

#include "platform/os/bytes.h"

using namespace plat::bytes;

void SdkMessageHeader::Store(uint8_t* at) const {
  StoreLe32(at + 0, Id);
  StoreLe32(at + 4, Flag);
  StoreLe32(at + 8, BodySize);
  StoreLe32(at + 12, Spare);
  StoreLe64(at + 16, Context);
}

SdkMessageHeader SdkMessageHeader::Load(const uint8_t* at) {
  SdkMessageHeader h;
  h.Id = LoadLe32(at + 0);
  h.Flag = LoadLe32(at + 4);
  h.BodySize = LoadLe32(at + 8);
  h.Spare = LoadLe32(at + 12);
  h.Context = LoadLe64(at + 16);
  return h;
}

bool SdkMsgTailLayout(uint32_t id, SdkTailLayout* layout) {
  SdkTailLayout found{};
  switch (id) {
    case QEV_SDK_CMD_DEBUG:
    case QEV_SDK_CMD_QEV_CONTROL:
    case QEV_SDK_EVT_DEBUG: found = {8, 1, 16}; break;
    case QEV_SDK_CMD_GET_DEVICE: found = {8, 4, 16}; break;
    case QEV_SDK_RSP_GET_DEVICE: found = {8, SdkDeviceRecord::kSize, 16}; break;
    case QEV_SDK_RSP_PRF_INST_LST: found = {8, SdkPrfInstRecord::kSize, 16}; break;
    case QEV_SDK_RSP_DEBUG:
    case QEV_SDK_RSP_QEV_CONTROL: found = {16, 1, 24}; break;
    case QEV_SDK_CMD_PRF_INST_CMD:
    case QEV_SDK_RSP_PRF_INST_CMD:
    case QEV_SDK_EVT_PRF_INST_EVT: found = {24, 1, 32}; break;
    default: return false;
  }
  if (layout != nullptr) *layout = found;
  return true;
}

uint32_t SdkMessage::Id() const { return LoadLe32(bytes + 0); }
uint64_t SdkMessage::Context() const { return LoadLe64(bytes + 16); }

const uint8_t* SdkMessage::TailData() const {
  SdkTailLayout layout;
  if (!SdkMsgTailLayout(Id(), &layout)) return nullptr;
  return SdkLoadPointer(Body() + layout.pointer_offset);
}

uint64_t SdkMessage::TailSize() const {
  SdkTailLayout layout;
  if (!SdkMsgTailLayout(Id(), &layout)) return 0;
  return static_cast<uint64_t>(LoadLe32(Body() + layout.count_offset)) * layout.element_size;
}

void SdkStorePointer(uint8_t* at, const void* pointer) {
  StoreLe64(at, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
}

const uint8_t* SdkLoadPointer(const uint8_t* at) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(LoadLe64(at)));
}

// ---- Records ---------------------------------------------------------------

void SdkDeviceRecord::SetName(std::string_view name) {
  std::memset(Name, 0, sizeof(Name));
  const size_t used = name.size() < kSdkDeviceNameMax ? name.size() : kSdkDeviceNameMax;
  std::memcpy(Name, name.data(), used);
}

void SdkDeviceRecord::Store(uint8_t* at) const {
  StoreLe64(at + 0, DevUid);
  StoreLe32(at + 8, Tag);
  std::memcpy(at + 12, Name, sizeof(Name));
  at[12 + kSdkDeviceNameMax] = 0;  // always terminated on the wire
  std::memset(at + 93, 0, 3);
}

SdkDeviceRecord SdkDeviceRecord::Load(const uint8_t* at) {
  SdkDeviceRecord r;
  r.DevUid = LoadLe64(at + 0);
  r.Tag = LoadLe32(at + 8);
  std::memcpy(r.Name, at + 12, kSdkDeviceNameMax);
  r.Name[kSdkDeviceNameMax] = '\0';
  return r;
}

void SdkPrfInstRecord::Store(uint8_t* at) const {
  StoreLe64(at + 0, Device);
  StoreLe32(at + 8, Profile);
  StoreLe32(at + 12, Reserved);
}

SdkPrfInstRecord SdkPrfInstRecord::Load(const uint8_t* at) {
  SdkPrfInstRecord r;
  r.Device = LoadLe64(at + 0);
  r.Profile = LoadLe32(at + 8);
  r.Reserved = LoadLe32(at + 12);
  return r;
}

// ---- Bodies ----------------------------------------------------------------
// Each Store zero-fills the body first, so pads are 0.

void SdkCmdDebugBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, DbgCmd);
  StoreLe32(b + 4, DbgDataType);
  StoreLe32(b + 8, DataSize);
  SdkStorePointer(b + 16, Data);
}
SdkCmdDebugBody SdkCmdDebugBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 4), LoadLe32(b + 8), SdkLoadPointer(b + 16)};
}

void SdkCmdGetVersionBody::Store(uint8_t* b) const { StoreLe32(b + 0, clientVersion); }
SdkCmdGetVersionBody SdkCmdGetVersionBody::Load(const uint8_t* b) { return {LoadLe32(b)}; }

void SdkCmdGetDeviceBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe64(b + 0, DevUid);
  StoreLe32(b + 8, PrfNumber);
  SdkStorePointer(b + 16, PrfTypes);
}
SdkCmdGetDeviceBody SdkCmdGetDeviceBody::Load(const uint8_t* b) {
  return {LoadLe64(b + 0), LoadLe32(b + 8), SdkLoadPointer(b + 16)};
}

void SdkCmdPrfInstLstBody::Store(uint8_t* b) const { StoreLe64(b + 0, DevUid); }
SdkCmdPrfInstLstBody SdkCmdPrfInstLstBody::Load(const uint8_t* b) { return {LoadLe64(b)}; }

void SdkCmdPrfInstBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe64(b + 0, DevUid);
  StoreLe32(b + 8, PrfType);
}
SdkCmdPrfInstBody SdkCmdPrfInstBody::Load(const uint8_t* b) {
  return {LoadLe64(b + 0), LoadLe32(b + 8)};
}

void SdkCmdPrfInstCmdBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe64(b + 0, DevUid);
  StoreLe32(b + 8, PrfId);
  StoreLe32(b + 12, Command);
  StoreLe32(b + 16, DataType);
  StoreLe32(b + 24, DataSize);
  SdkStorePointer(b + 32, Data);
}
SdkCmdPrfInstCmdBody SdkCmdPrfInstCmdBody::Load(const uint8_t* b) {
  return {LoadLe64(b + 0),  LoadLe32(b + 8),  LoadLe32(b + 12),
          LoadLe32(b + 16), LoadLe32(b + 24), SdkLoadPointer(b + 32)};
}

void SdkCmdQevControlBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, SubCmd);
  StoreLe32(b + 8, DataSize);
  SdkStorePointer(b + 16, Data);
}
SdkCmdQevControlBody SdkCmdQevControlBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 8), SdkLoadPointer(b + 16)};
}

void SdkCmdAddSdpSvcRecordBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, Type);
  b[4] = Channel;
  StoreLe16(b + 6, Features16);
  StoreLe32(b + 8, Features32);
}
SdkCmdAddSdpSvcRecordBody SdkCmdAddSdpSvcRecordBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), b[4], LoadLe16(b + 6), LoadLe32(b + 8)};
}

void SdkCmdU32Body::Store(uint8_t* b) const { StoreLe32(b + 0, Value); }
SdkCmdU32Body SdkCmdU32Body::Load(const uint8_t* b) { return {LoadLe32(b)}; }

void SdkRspDebugBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, Result);
  StoreLe32(b + 4, ErrData);
  StoreLe32(b + 8, DbgCmdRsp);
  StoreLe32(b + 12, DbgDataType);
  StoreLe32(b + 16, DataSize);
  SdkStorePointer(b + 24, Data);
}
SdkRspDebugBody SdkRspDebugBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0),  LoadLe32(b + 4),  LoadLe32(b + 8),
          LoadLe32(b + 12), LoadLe32(b + 16), SdkLoadPointer(b + 24)};
}

void SdkRspGetVersionBody::Store(uint8_t* b) const {
  StoreLe32(b + 0, Result);
  StoreLe32(b + 4, ErrData);
  StoreLe32(b + 8, ClientVer);
  StoreLe32(b + 12, ServerVer);
}
SdkRspGetVersionBody SdkRspGetVersionBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 4), LoadLe32(b + 8), LoadLe32(b + 12)};
}

void SdkRspGetDeviceBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, Result);
  StoreLe32(b + 4, ErrData);
  StoreLe32(b + 8, Total);
  SdkStorePointer(b + 16, Dev);
}
SdkRspGetDeviceBody SdkRspGetDeviceBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 4), LoadLe32(b + 8), SdkLoadPointer(b + 16)};
}

void SdkRspPrfInstLstBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, Result);
  StoreLe32(b + 4, ErrData);
  StoreLe32(b + 8, Total);
  SdkStorePointer(b + 16, PrfList);
}
SdkRspPrfInstLstBody SdkRspPrfInstLstBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 4), LoadLe32(b + 8), SdkLoadPointer(b + 16)};
}

void SdkRspPrfInstBody::Store(uint8_t* b) const {
  StoreLe32(b + 0, Result);
  StoreLe32(b + 4, ErrData);
  StoreLe32(b + 8, PrfType);
}
SdkRspPrfInstBody SdkRspPrfInstBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 4), LoadLe32(b + 8)};
}

void SdkRspPrfInstCmdBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, Result);
  StoreLe32(b + 4, ErrData);
  StoreLe32(b + 8, PrfId);
  StoreLe32(b + 12, Command);
  StoreLe32(b + 16, CallResult);
  StoreLe32(b + 20, DataType);
  StoreLe32(b + 24, DataSize);
  SdkStorePointer(b + 32, Data);
}
SdkRspPrfInstCmdBody SdkRspPrfInstCmdBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0),  LoadLe32(b + 4),  LoadLe32(b + 8),  LoadLe32(b + 12),
          LoadLe32(b + 16), LoadLe32(b + 20), LoadLe32(b + 24), SdkLoadPointer(b + 32)};
}

void SdkRspQevControlBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, Result);
  StoreLe32(b + 4, ErrData);
  StoreLe32(b + 8, SubCmd);
  StoreLe32(b + 16, DataSize);
  SdkStorePointer(b + 24, Data);
}
SdkRspQevControlBody SdkRspQevControlBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 4), LoadLe32(b + 8), LoadLe32(b + 16),
          SdkLoadPointer(b + 24)};
}

void SdkRspResultBody::Store(uint8_t* b) const { StoreLe32(b + 0, Result); }
SdkRspResultBody SdkRspResultBody::Load(const uint8_t* b) { return {LoadLe32(b)}; }

void SdkEvtDebugBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, EventType);
  StoreLe32(b + 4, DataType);
  StoreLe32(b + 8, DataSize);
  SdkStorePointer(b + 16, Data);
}
SdkEvtDebugBody SdkEvtDebugBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe32(b + 4), LoadLe32(b + 8), SdkLoadPointer(b + 16)};
}

void SdkEvtDevEvtBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe32(b + 0, EvtCode);
  StoreLe64(b + 8, DevUid);
}
SdkEvtDevEvtBody SdkEvtDevEvtBody::Load(const uint8_t* b) {
  return {LoadLe32(b + 0), LoadLe64(b + 8)};
}

void SdkEvtPrfInstEvtBody::Store(uint8_t* b) const {
  std::memset(b, 0, kSize);
  StoreLe64(b + 0, DevUid);
  StoreLe32(b + 8, PrfInstId);
  StoreLe32(b + 12, PrfEvt);
  StoreLe32(b + 16, DataType);
  StoreLe32(b + 24, DataSize);
  SdkStorePointer(b + 32, Data);
}
SdkEvtPrfInstEvtBody SdkEvtPrfInstEvtBody::Load(const uint8_t* b) {
  return {LoadLe64(b + 0),  LoadLe32(b + 8),  LoadLe32(b + 12),
          LoadLe32(b + 16), LoadLe32(b + 24), SdkLoadPointer(b + 32)};
}

void SdkEvtPrfInstRelBody::Store(uint8_t* b) const {
  StoreLe64(b + 0, DevUid);
  StoreLe32(b + 8, PrfInst);
  StoreLe32(b + 12, EvtCode);
}
SdkEvtPrfInstRelBody SdkEvtPrfInstRelBody::Load(const uint8_t* b) {
  return {LoadLe64(b + 0), LoadLe32(b + 8), LoadLe32(b + 12)};
}
