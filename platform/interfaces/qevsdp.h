// Our SDP driver's device "\\.\QEVSDP0": its device controls and the layouts
// of their requests. The service publishes and withdraws the local
// hands-free-unit and message-notification records and looks up remote
// services through it; the simulated device in platform/sim answers the same
// controls. Fields are little-endian (platform/os/bytes.h).
//
// The device opens only without sharing. The control codes and sizes are the
// driver's own: they must not change.
#pragma once

#include <cstdint>

inline constexpr wchar_t QEVSDP_DEVICE_NAME[] = L"\\\\.\\QEVSDP0";

// No input; output: u32 driver version (1).
inline constexpr uint32_t IOCTL_SDP_GET_VERSION = 0x223B80;
// Input: a record request (below); output: u32 status.
inline constexpr uint32_t IOCTL_SDP_REGISTER_RECORD = 0x223B84;
// Input: u32 record type.
inline constexpr uint32_t IOCTL_SDP_UNREGISTER_RECORD = 0x223B88;
// Input: a remote query (below); output: u8 RFCOMM channel.
inline constexpr uint32_t IOCTL_SDP_GET_RFCOMM_CHANNEL = 0x223B8C;
// Input: a remote query (below); output: u32 supported features.
inline constexpr uint32_t IOCTL_SDP_GET_SUPPORTED_FEATURES = 0x223B90;

// Record request: u32 record type at 0, u8 RFCOMM channel at 4, the rest as
// the record type needs; SDP_RECORD_REQUEST_SIZE bytes in all.
inline constexpr uint32_t SDP_RECORD_REQUEST_SIZE = 12;
inline constexpr uint32_t SDP_RECORD_REQUEST_CHANNEL_OFFSET = 4;
inline constexpr uint32_t SDP_RECORD_TYPE_MNS = 0;         // message-access notification server
inline constexpr uint32_t SDP_RECORD_TYPE_HANDS_FREE = 1;  // hands-free unit
// Channels a record may advertise.
inline constexpr uint8_t SDP_RECORD_MIN_CHANNEL = 1;
inline constexpr uint8_t SDP_RECORD_MAX_CHANNEL = 30;

// Remote query: u64 remote address at 0, u16 service class UUID at 8;
// SDP_REMOTE_QUERY_SIZE bytes in all.
inline constexpr uint32_t SDP_REMOTE_QUERY_SIZE = 16;
inline constexpr uint32_t SDP_REMOTE_QUERY_UUID_OFFSET = 8;
