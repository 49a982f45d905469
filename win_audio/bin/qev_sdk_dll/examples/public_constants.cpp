// The public header's constants, read in a unit that sees nothing but the
// public header (the test compares them with the library's own).
#include <cstdint>
#include <utility>
#include <vector>

#include "qev_client_sdk.h"

// In the order of the test's list of the library's values.
std::vector<uint32_t> PublicSdkConstants() {
  return {
      QEV_SDK_ERR_NONE,
      QEV_SDK_ERR_WAIT_FAILED,
      QEV_SDK_ERR_INIT_FAIL,
      QEV_SDK_ERR_CLOSE_FAIL,
      QEV_SDK_ERR_SDK_NOT_RDY,
      QEV_SDK_VER_MISMATCH,
      QEV_SDK_INVALID_MSG,
      QEV_SDK_ERR_UNKNOWN_MSG_ID,
      QEV_SDK_ERR_UNKNOWN_PARM,
      QEV_SDK_ERR_BAD_PARM,
      QEV_SDK_ERR_NOT_IMPLEMENTED,
      QEV_SDK_ERR_QUEUE_FULL,
      QEV_SDK_ERR_UNKNOWN_DEV,
      QEV_SDK_ERR_DEV_EXITS,
      QEV_SDK_ERR_DEV_NOT_RDY,
      QEV_SDK_ERR_BAD_PRF_ID,
      QEV_SDK_ERR_PRF_NA,
      QEV_SDK_ERR_PRF_EXITS,
      QEV_SDK_ERR_PRF_NOT_RESERVED,
      QEV_SDK_ERR_PRF_RESERVED,
      QEV_SDK_ERR_INVALID_PRF_COMMAND,
      QEV_SDK_ERR_NO_MEMORY,
      QEV_SDK_CMD_DEBUG,
      QEV_SDK_CMD_GET_VERSION_MSGVER,
      QEV_SDK_CMD_GET_DEVICE,
      QEV_SDK_CMD_PRF_INST_LST,
      QEV_SDK_CMD_PRF_INST_GET,
      QEV_SDK_CMD_PRF_INST_CMD,
      QEV_SDK_CMD_PRF_INST_REL,
      QEV_SDK_CMD_QEV_CONTROL,
      QEV_SDK_CMD_ADD_SDP_SVC_RECORD,
      QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD,
      QEV_SDK_CMD_PRF_INST_SET_TIMEOUT,
      QEV_SDK_RSP_INVALID,
      QEV_SDK_EVT_INVALID,
      QEV_SDK_EVT_DEBUG,
      QEV_SDK_EVT_DEV_EVT,
      QEV_SDK_EVT_PRF_INST_EVT,
      QEV_SDK_EVT_PRF_INST_REL,
  };
}
