#include "common/sdk_msg_ids.h"

namespace {

struct MsgInfo {
  uint32_t id;
  uint32_t body_size;
  const char* name;
};

constexpr MsgInfo kMsgTable[] = {
    {QEV_SDK_CMD_DEBUG, 24, "QEV_SDK_CMD_DEBUG"},
    {QEV_SDK_CMD_GET_VERSION_MSGVER, 4, "QEV_SDK_CMD_GET_VERSION_MSGVER"},
    {QEV_SDK_CMD_GET_DEVICE, 24, "QEV_SDK_CMD_GET_DEVICE"},
    {QEV_SDK_CMD_PRF_INST_LST, 8, "QEV_SDK_CMD_PRF_INST_LST"},
    {QEV_SDK_CMD_PRF_INST_GET, 16, "QEV_SDK_CMD_PRF_INST_GET"},
    {QEV_SDK_CMD_PRF_INST_CMD, 40, "QEV_SDK_CMD_PRF_INST_CMD"},
    {QEV_SDK_CMD_PRF_INST_REL, 16, "QEV_SDK_CMD_PRF_INST_REL"},
    {QEV_SDK_CMD_QEV_CONTROL, 24, "QEV_SDK_CMD_QEV_CONTROL"},
    {QEV_SDK_CMD_ADD_SDP_SVC_RECORD, 12, "QEV_SDK_CMD_ADD_SDP_SVC_RECORD"},
    {QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, 4, "QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD"},
    {QEV_SDK_CMD_PRF_INST_SET_TIMEOUT, 4, "QEV_SDK_CMD_PRF_INST_SET_TIMEOUT"},
    {QEV_SDK_RSP_DEBUG, 32, "QEV_SDK_RSP_DEBUG"},
    {QEV_SDK_RSP_GET_VERSION, 16, "QEV_SDK_RSP_GET_VERSION"},
    {QEV_SDK_RSP_GET_DEVICE, 24, "QEV_SDK_RSP_GET_DEVICE"},
    {QEV_SDK_RSP_PRF_INST_LST, 24, "QEV_SDK_RSP_PRF_INST_LST"},
    {QEV_SDK_RSP_PRF_INST_GET, 12, "QEV_SDK_RSP_PRF_INST_GET"},
    {QEV_SDK_RSP_PRF_INST_CMD, 40, "QEV_SDK_RSP_PRF_INST_CMD"},
    {QEV_SDK_RSP_PRF_INST_REL, 12, "QEV_SDK_RSP_PRF_INST_REL"},
    {QEV_SDK_RSP_QEV_CONTROL, 32, "QEV_SDK_RSP_QEV_CONTROL"},
    {QEV_SDK_RSP_ADD_SDP_SVC_RECORD, 4, "QEV_SDK_RSP_ADD_SDP_SVC_RECORD"},
    {QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD, 4, "QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD"},
    {QEV_SDK_RSP_PRF_INST_SET_TIMEOUT, 4, "QEV_SDK_RSP_PRF_INST_SET_TIMEOUT"},
    {QEV_SDK_EVT_DEBUG, 24, "QEV_SDK_EVT_DEBUG"},
    {QEV_SDK_EVT_DEV_EVT, 16, "QEV_SDK_EVT_DEV_EVT"},
    {QEV_SDK_EVT_PRF_INST_EVT, 40, "QEV_SDK_EVT_PRF_INST_EVT"},
    {QEV_SDK_EVT_PRF_INST_REL, 16, "QEV_SDK_EVT_PRF_INST_REL"},
};

const MsgInfo* FindExact(uint32_t id) {
  for (const MsgInfo& info : kMsgTable) {
    if (info.id == id) return &info;
  }
  return nullptr;
}

constexpr const char* kStatusTexts[] = {
    "QEV_SDK_ERR_NONE - Command success",
    "ERROR: Undefined Error Code",
    "QEV_SDK_ERR_INIT_FAIL",
    "QEV_SDK_ERR_CLOSE_FAIL",
    "QEV_SDK_ERR_SDK_NOT_RDY",
    "QEV_SDK_VER_MISMATCH",
    "QEV_SDK_INVALID_MSG",
    "QEV_SDK_ERR_UNKNOWN_MSG_ID",
    "QEV_SDK_ERR_UNKNOWN_PARM",
    "QEV_SDK_ERR_BAD_PARM",
    "QEV_SDK_ERR_NOT_IMPLEMENTED",
    "QEV_SDK_ERR_QUEUE_FULL",
    "QEV_SDK_ERR_UNKNOWN_DEV",
    "QEV_SDK_ERR_DEV_EXITS",
    "QEV_SDK_ERR_DEV_NOT_RDY",
    "QEV_SDK_ERR_BAD_PRF_ID",
    "QEV_SDK_ERR_PRF_NA",
    "QEV_SDK_ERR_PRF_EXITS",
    "QEV_SDK_ERR_PRF_NOT_RESERVED",
    "QEV_SDK_ERR_PRF_RESERVED",
    "QEV_SDK_ERR_INVALID_PRF_COMMAND",
};

}  // namespace

bool SdkMsgIdIsValid(uint32_t id) {
  const uint32_t cls = id & QEV_SDK_MSG_CLASS_MASK;
  const uint32_t number = id & QEV_SDK_MSG_NUMBER_MASK;
  if (cls == QEV_SDK_MSG_CLASS_CMD || cls == QEV_SDK_MSG_CLASS_RSP) {
    return number >= 1 && number <= 11;
  }
  if (cls == QEV_SDK_MSG_CLASS_EVT) return number >= 1 && number <= 4;
  return false;
}

uint32_t SdkMsgBodySize(uint32_t id) {
  const MsgInfo* info = FindExact(id & QEV_SDK_MSG_LOOKUP_MASK);
  return info != nullptr ? info->body_size : 0;
}

uint32_t SdkMsgHeaderFlag(uint32_t id, uint32_t* flag) {
  if (flag == nullptr) return QEV_SDK_ERR_BAD_PARM;
  if (FindExact(id & QEV_SDK_MSG_LOOKUP_MASK) != nullptr) {
    *flag = 1;
    return QEV_SDK_ERR_NONE;
  }
  *flag = 0;
  return QEV_SDK_ERR_UNKNOWN_MSG_ID;
}

bool SdkMsgIdIsEvent(uint32_t id) {
  const uint32_t key = id & QEV_SDK_MSG_LOOKUP_MASK;
  return key >= QEV_SDK_EVT_DEBUG && key <= QEV_SDK_EVT_PRF_INST_REL;
}

const char* SdkMsgIdName(uint32_t id) {
  const MsgInfo* info = FindExact(id);
  return info != nullptr ? info->name : "ERROR: Unknown MSG ID";
}

void SdkMsgIdToString(uint32_t id, std::string& out) { out.assign(SdkMsgIdName(id)); }

const char* SdkStatusText(uint32_t code) {
  constexpr uint32_t count = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]);
  return code < count ? kStatusTexts[code] : "ERROR: Undefined Error Code";
}

void SdkStatusToString(uint32_t code, std::string& out) { out.assign(SdkStatusText(code)); }
