// The outside Bluetooth profile driver behind each remote device's profile
// interface: its device controls and the layouts of what they carry. The
// service sends these controls; the simulated driver in platform/sim answers
// them. Every field is little-endian and is stored and read with
// platform/os/bytes.h.
//
// The control codes and sizes are the driver's own: they must not change.
#pragma once

#include <cstdint>

#include "platform/os/bytes.h"

// ---- Device controls --------------------------------------------------------

// Output: the remote device's address, u64 (QEV_DEVICE_ADDRESS_SIZE bytes).
inline constexpr uint32_t QEV_IOCTL_GET_DEVICE_ADDRESS = 0x22341C;
// Input: the query below; output: the version, u16.
inline constexpr uint32_t QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION = 0x223424;
// Output: the remote device's name, UTF-16 (up to QEV_REMOTE_NAME_SIZE bytes).
inline constexpr uint32_t QEV_IOCTL_GET_LOCALIZED_NAME = 0x223428;
inline constexpr uint32_t QEV_IOCTL_AUDIO_GET_CONFIGURATION = 0x223680;
// Input: QEV_AUDIO_CONFIGURATION_SIZE bytes of configuration.
inline constexpr uint32_t QEV_IOCTL_AUDIO_SET_CONFIGURATION = 0x223684;
inline constexpr uint32_t QEV_IOCTL_AUDIO_START_MEDIA_PACKETS = 0x223688;
inline constexpr uint32_t QEV_IOCTL_AUDIO_STOP_MEDIA_PACKETS = 0x22368C;
// Input: u16 PSM; output: u16 channel id.
inline constexpr uint32_t QEV_IOCTL_AUDIO_CREATE_CONTROL_CHANNEL = 0x223690;
inline constexpr uint32_t QEV_IOCTL_AUDIO_CREATE_MEDIA_CHANNEL = 0x223694;
// Input: one byte; output: u16 channel id of the peer's channel of that kind.
inline constexpr uint32_t QEV_IOCTL_AUDIO_ACCEPT_CONTROL_CHANNEL = 0x223698;
inline constexpr uint32_t QEV_IOCTL_AUDIO_ACCEPT_MEDIA_CHANNEL = 0x22369C;
// Input: u32 sample rate at 0, QEV_AUDIO_SAMPLE_RATE_SIZE bytes in all.
inline constexpr uint32_t QEV_IOCTL_AUDIO_SAMPLE_RATE_CHANGED = 0x2236A0;
// No input; output: one sideband packet (QEV_SIDEBAND_PACKET_SIZE bytes),
// pending until the driver has sound or a command for it.
inline constexpr uint32_t QEV_IOCTL_AUDIO_READ_SIDEBAND = 0x2236A4;
// Output: one event record (QEV_L2CAP_RECORD_SIZE bytes).
inline constexpr uint32_t QEV_IOCTL_L2CAP_RECEIVE_EVENT = 0x223800;
// Input: u16 PSM.
inline constexpr uint32_t QEV_IOCTL_L2CAP_REGISTER_PSM = 0x223804;
inline constexpr uint32_t QEV_IOCTL_L2CAP_UNREGISTER_PSM = 0x223808;
// Input: u16 PSM; output: u16 channel id at 0, u16 MTU at 2.
inline constexpr uint32_t QEV_IOCTL_L2CAP_CREATE_CHANNEL = 0x22380C;
// Input: u16 channel id.
inline constexpr uint32_t QEV_IOCTL_L2CAP_CLOSE_CHANNEL = 0x223810;
// Input: one byte, 1 accepts the oldest incoming channel; output as for create.
inline constexpr uint32_t QEV_IOCTL_L2CAP_CREATE_CHANNEL_RESPONSE = 0x223814;
// Input: one write record (QEV_L2CAP_RECORD_SIZE bytes).
inline constexpr uint32_t QEV_IOCTL_L2CAP_WRITE = 0x223818;

// ---- Sizes ------------------------------------------------------------------

inline constexpr uint32_t QEV_DEVICE_ADDRESS_SIZE = 8;
inline constexpr uint32_t QEV_L2CAP_RECORD_SIZE = 1008;
inline constexpr uint32_t QEV_L2CAP_MAX_DATA = 1000;
inline constexpr uint32_t QEV_REMOTE_NAME_SIZE = 496;  // bytes of UTF-16 name
inline constexpr uint32_t QEV_REMOTE_NAME_CHARS = 248;
inline constexpr uint32_t QEV_AUDIO_CONFIGURATION_SIZE = 88;
inline constexpr uint32_t QEV_AUDIO_SAMPLE_RATE_SIZE = 28;

// ---- Records ----------------------------------------------------------------

// Sideband packet: u32 command at 0, u32 sound length at 4 (command 0 only,
// 1 to QEV_SIDEBAND_MAX_SOUND), the sound at 8: 16-bit little-endian PCM, two
// channels interleaved, 48,000 frames a second.
inline constexpr uint32_t QEV_SIDEBAND_PACKET_SIZE = 4104;
inline constexpr uint32_t QEV_SIDEBAND_HEADER_SIZE = 8;
inline constexpr uint32_t QEV_SIDEBAND_MAX_SOUND = 4096;
inline constexpr uint32_t QEV_SIDEBAND_LENGTH_OFFSET = 4;
inline constexpr uint32_t QEV_SIDEBAND_CMD_SOUND = 0;
inline constexpr uint32_t QEV_SIDEBAND_CMD_PLAY = 1;
inline constexpr uint32_t QEV_SIDEBAND_CMD_STOP = 2;

// Write record: u16 channel id at 0, data at 2, u32 length at 1004.
inline constexpr uint32_t QEV_L2CAP_WRITE_DATA_OFFSET = 2;
// Event record: u16 event at 0, u16 channel id at 2, data at 4, u32 length at 1004.
inline constexpr uint32_t QEV_L2CAP_EVENT_CHANNEL_OFFSET = 2;
inline constexpr uint32_t QEV_L2CAP_EVENT_DATA_OFFSET = 4;
inline constexpr uint32_t QEV_L2CAP_RECORD_LENGTH_OFFSET = 1004;

// Events of the event record.
inline constexpr uint16_t QEV_L2CAP_EVT_INCOMING_CON_REQ = 1;  // data: u16 PSM
inline constexpr uint16_t QEV_L2CAP_EVT_DISCONNECT = 2;
inline constexpr uint16_t QEV_L2CAP_EVT_READ = 3;
inline constexpr uint16_t QEV_AUD_EVT_CONNECT_REQUEST = 4;  // data: 0 control, 1 media
inline constexpr uint16_t QEV_AUD_EVT_DISCONNECT_REQUEST = 5;
inline constexpr uint16_t QEV_AUD_EVT_STREAM_STATE_CHANGED = 6;
inline constexpr uint32_t AUD_STREAM_STATE_STOPPED = 0;
inline constexpr uint32_t AUD_STREAM_STATE_STARTED = 1;

inline constexpr uint16_t QEV_PSM_AVCTP = 0x0017;
inline constexpr uint16_t QEV_PSM_AVDTP = 0x0019;

// The only query QEV_IOCTL_GET_SDP_ATTRIBUTE_VERSION answers: four u16,
// attribute 0x0004 (protocol descriptor list), 0x0006, 0x0001, and the
// protocol 0x0019 (AVDTP) whose version is asked for.
inline constexpr uint32_t QEV_SDP_ATTRIBUTE_VERSION_QUERY_SIZE = 8;
inline constexpr uint16_t QEV_SDP_ATTRIBUTE_VERSION_QUERY[4] = {0x0004, 0x0006, 0x0001, 0x0019};

// An event record is used only when the driver returned the whole record
// and its data length fits the record.
inline bool IsUsableL2capEventRecord(const uint8_t* record, uint32_t bytes_returned) {
  return record != nullptr && bytes_returned == QEV_L2CAP_RECORD_SIZE &&
         plat::bytes::LoadLe32(record + QEV_L2CAP_RECORD_LENGTH_OFFSET) <= QEV_L2CAP_MAX_DATA;
}
