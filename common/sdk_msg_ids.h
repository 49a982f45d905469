// SDK message identifiers, fixed body sizes, header flag, and the texts of
// identifiers and result codes. Pure functions, no state. The identifiers and
// result codes themselves are common/qev_sdk_wire.h's.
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

#include "common/qev_sdk_wire.h"

inline constexpr uint32_t QEV_SDK_MSG_CLASS_MASK = 0x70000000u;
inline constexpr uint32_t QEV_SDK_MSG_NUMBER_MASK = 0x00000FFFu;
// Class bits plus number: what the size and flag look-ups use.
inline constexpr uint32_t QEV_SDK_MSG_LOOKUP_MASK = 0x70000FFFu;

inline constexpr uint32_t QEV_SDK_MSG_CLASS_CMD = 0x10000000u;
inline constexpr uint32_t QEV_SDK_MSG_CLASS_RSP = 0x20000000u;
inline constexpr uint32_t QEV_SDK_MSG_CLASS_EVT = 0x40000000u;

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
