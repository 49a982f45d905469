// SDK message identifiers, fixed body sizes, header flag, and the texts of
// identifiers and result codes. Pure functions, no state.
//
// An identifier is class bits (0x70000000: 0x10000000 command, 0x20000000
// response, 0x40000000 event), a number in the low 12 bits, and bits the
// tests ignore (12 to 27 and 31). A response carries its command's number.
//
// Identifiers, sizes and texts are what the service and client applications
// speak and match, typos included: never "correct" one.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t QEV_SDK_MSG_CLASS_MASK = 0x70000000u;
inline constexpr uint32_t QEV_SDK_MSG_NUMBER_MASK = 0x00000FFFu;
// Class bits plus number: what the size and flag look-ups use.
inline constexpr uint32_t QEV_SDK_MSG_LOOKUP_MASK = 0x70000FFFu;

inline constexpr uint32_t QEV_SDK_MSG_CLASS_CMD = 0x10000000u;
inline constexpr uint32_t QEV_SDK_MSG_CLASS_RSP = 0x20000000u;
inline constexpr uint32_t QEV_SDK_MSG_CLASS_EVT = 0x40000000u;

// Commands (client to service).
inline constexpr uint32_t QEV_SDK_CMD_INVALID = 0x10000000u;
inline constexpr uint32_t QEV_SDK_CMD_DEBUG = 0x10000001u;
inline constexpr uint32_t QEV_SDK_CMD_GET_VERSION_MSGVER = 0x10000002u;
inline constexpr uint32_t QEV_SDK_CMD_GET_DEVICE = 0x10000003u;
inline constexpr uint32_t QEV_SDK_CMD_PRF_INST_LST = 0x10000004u;
inline constexpr uint32_t QEV_SDK_CMD_PRF_INST_GET = 0x10000005u;
inline constexpr uint32_t QEV_SDK_CMD_PRF_INST_CMD = 0x10000006u;
inline constexpr uint32_t QEV_SDK_CMD_PRF_INST_REL = 0x10000007u;
inline constexpr uint32_t QEV_SDK_CMD_QEV_CONTROL = 0x10000008u;
inline constexpr uint32_t QEV_SDK_CMD_ADD_SDP_SVC_RECORD = 0x10000009u;
inline constexpr uint32_t QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD = 0x1000000Au;
inline constexpr uint32_t QEV_SDK_CMD_PRF_INST_SET_TIMEOUT = 0x1000000Bu;

// Responses (service to the client that sent the command).
inline constexpr uint32_t QEV_SDK_RSP_INVALID = 0x20000000u;
inline constexpr uint32_t QEV_SDK_RSP_DEBUG = 0x20000001u;
inline constexpr uint32_t QEV_SDK_RSP_GET_VERSION = 0x20000002u;
inline constexpr uint32_t QEV_SDK_RSP_GET_DEVICE = 0x20000003u;
inline constexpr uint32_t QEV_SDK_RSP_PRF_INST_LST = 0x20000004u;
inline constexpr uint32_t QEV_SDK_RSP_PRF_INST_GET = 0x20000005u;
inline constexpr uint32_t QEV_SDK_RSP_PRF_INST_CMD = 0x20000006u;
inline constexpr uint32_t QEV_SDK_RSP_PRF_INST_REL = 0x20000007u;
inline constexpr uint32_t QEV_SDK_RSP_QEV_CONTROL = 0x20000008u;
inline constexpr uint32_t QEV_SDK_RSP_ADD_SDP_SVC_RECORD = 0x20000009u;
inline constexpr uint32_t QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD = 0x2000000Au;
inline constexpr uint32_t QEV_SDK_RSP_PRF_INST_SET_TIMEOUT = 0x2000000Bu;

// Events (service to client, unsolicited).
inline constexpr uint32_t QEV_SDK_EVT_INVALID = 0x40000000u;
inline constexpr uint32_t QEV_SDK_EVT_DEBUG = 0x40000001u;
inline constexpr uint32_t QEV_SDK_EVT_DEV_EVT = 0x40000002u;
inline constexpr uint32_t QEV_SDK_EVT_PRF_INST_EVT = 0x40000003u;
inline constexpr uint32_t QEV_SDK_EVT_PRF_INST_REL = 0x40000004u;

// The 26 identifiers that have a body, in table order.
inline constexpr uint32_t kSdkMsgIds[] = {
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
    QEV_SDK_RSP_DEBUG,
    QEV_SDK_RSP_GET_VERSION,
    QEV_SDK_RSP_GET_DEVICE,
    QEV_SDK_RSP_PRF_INST_LST,
    QEV_SDK_RSP_PRF_INST_GET,
    QEV_SDK_RSP_PRF_INST_CMD,
    QEV_SDK_RSP_PRF_INST_REL,
    QEV_SDK_RSP_QEV_CONTROL,
    QEV_SDK_RSP_ADD_SDP_SVC_RECORD,
    QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD,
    QEV_SDK_RSP_PRF_INST_SET_TIMEOUT,
    QEV_SDK_EVT_DEBUG,
    QEV_SDK_EVT_DEV_EVT,
    QEV_SDK_EVT_PRF_INST_EVT,
    QEV_SDK_EVT_PRF_INST_REL,
};

// Result codes (0 is success).
inline constexpr uint32_t QEV_SDK_ERR_NONE = 0;
inline constexpr uint32_t QEV_SDK_ERR_INIT_FAIL = 2;
inline constexpr uint32_t QEV_SDK_ERR_CLOSE_FAIL = 3;
inline constexpr uint32_t QEV_SDK_ERR_SDK_NOT_RDY = 4;
inline constexpr uint32_t QEV_SDK_VER_MISMATCH = 5;
inline constexpr uint32_t QEV_SDK_INVALID_MSG = 6;
inline constexpr uint32_t QEV_SDK_ERR_UNKNOWN_MSG_ID = 7;
inline constexpr uint32_t QEV_SDK_ERR_UNKNOWN_PARM = 8;
inline constexpr uint32_t QEV_SDK_ERR_BAD_PARM = 9;
inline constexpr uint32_t QEV_SDK_ERR_NOT_IMPLEMENTED = 10;
inline constexpr uint32_t QEV_SDK_ERR_QUEUE_FULL = 11;
inline constexpr uint32_t QEV_SDK_ERR_UNKNOWN_DEV = 12;
inline constexpr uint32_t QEV_SDK_ERR_DEV_EXITS = 13;
inline constexpr uint32_t QEV_SDK_ERR_DEV_NOT_RDY = 14;
inline constexpr uint32_t QEV_SDK_ERR_BAD_PRF_ID = 15;
inline constexpr uint32_t QEV_SDK_ERR_PRF_NA = 16;
inline constexpr uint32_t QEV_SDK_ERR_PRF_EXITS = 17;
inline constexpr uint32_t QEV_SDK_ERR_PRF_NOT_RESERVED = 18;
inline constexpr uint32_t QEV_SDK_ERR_PRF_RESERVED = 19;
inline constexpr uint32_t QEV_SDK_ERR_INVALID_PRF_COMMAND = 20;

// True for a command or response numbered 1 to 11 or an event numbered 1
// to 4; bits 12 to 27 and 31 are ignored.
bool SdkMsgIdIsValid(uint32_t id);

// Fixed body size of the identifier (looked up on id & 0x70000FFF); 0 for
// anything else.
uint32_t SdkMsgBodySize(uint32_t id);

// Stores 1 and returns 0 for any of the 26 identifiers (looked up on
// id & 0x70000FFF); stores 0 and returns 7 otherwise; 9 for a null out.
uint32_t SdkMsgHeaderFlag(uint32_t id, uint32_t* flag);

// True when id & 0x70000FFF is one of the four events.
bool SdkMsgIdIsEvent(uint32_t id);

// Name text of the exact identifier, "ERROR: Unknown MSG ID" for any other
// value (an identifier with ignored bits set included). Static storage.
const char* SdkMsgIdName(uint32_t id);
// Replaces the string's contents with SdkMsgIdName(id).
void SdkMsgIdToString(uint32_t id, std::string& out);

// Text of a result code, "ERROR: Undefined Error Code" for 1 and anything
// above 20. Static storage.
const char* SdkStatusText(uint32_t code);
// Replaces the string's contents with SdkStatusText(code).
void SdkStatusToString(uint32_t code, std::string& out);
