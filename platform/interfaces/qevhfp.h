// Our hands-free audio driver's device: its private device controls and the
// fixed messages exchanged with the service. The driver and the service both
// build and read them from here. Fields are little-endian, stored and read
// with platform/os/bytes.h.
//
// The control codes, message codes and sizes are the driver's own: they must
// not change.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/os/bytes.h"

// Device controls (buffered).
inline constexpr uint32_t IOCTL_HFP_READ_MESSAGE = 0x223740;
inline constexpr uint32_t IOCTL_HFP_WRITE_MESSAGE = 0x223744;
inline constexpr uint32_t IOCTL_HFP_GET_ROLE = 0x2237C8;
// The address query has the profile driver's code and answer (8-byte u64 output).
inline constexpr uint32_t QEV_IOCTL_HFP_GET_DEVICE_ADDRESS = 0x22341C;
// u32 power-interrupted flag of the device, cleared by the read.
inline constexpr uint32_t QEV_IOCTL_HFP_GET_POWER_INTERRUPTED = 0x223420;
// Test and tuning controls (u32 input for 0x223794 to 0x2237BC, none otherwise).
inline constexpr uint32_t IOCTL_HFP_SIMULATE_INCOMING_CALL = 0x223780;
inline constexpr uint32_t IOCTL_HFP_END_CALL_SETUP = 0x223784;
inline constexpr uint32_t IOCTL_HFP_END_CALL_SETUP_2 = 0x223788;
inline constexpr uint32_t IOCTL_HFP_SET_LOSS_INTERVAL = 0x223794;
inline constexpr uint32_t IOCTL_HFP_ENABLE_WBS_PLC = 0x223798;
inline constexpr uint32_t IOCTL_HFP_ENABLE_NBS_PLC = 0x22379C;
inline constexpr uint32_t IOCTL_HFP_SET_PLC_FIRST_FRAME = 0x2237A0;
inline constexpr uint32_t IOCTL_HFP_SET_PLC_DUMP_COUNT = 0x2237A4;
inline constexpr uint32_t IOCTL_HFP_ENABLE_SEQ_CHECK = 0x2237A8;
inline constexpr uint32_t IOCTL_HFP_RESET_PLC = 0x2237AC;
inline constexpr uint32_t IOCTL_HFP_ENABLE_FRAME_REPEAT = 0x2237B0;
inline constexpr uint32_t IOCTL_HFP_ENABLE_PLC_RXCDC = 0x2237B4;
inline constexpr uint32_t IOCTL_HFP_ENABLE_PLC_TXCDC = 0x2237B8;
inline constexpr uint32_t IOCTL_HFP_SET_FLOW_CONTROL = 0x2237BC;
inline constexpr uint32_t IOCTL_HFP_CYCLE_DEBUG_MODE = 0x2237C0;
inline constexpr uint32_t IOCTL_HFP_TOGGLE_DEBUG_FLAG = 0x2237C4;

// Roles answered by IOCTL_HFP_GET_ROLE.
inline constexpr uint32_t HFP_DRIVER_ROLE_AUDIO_GATEWAY = 0;
inline constexpr uint32_t HFP_DRIVER_ROLE_HANDS_FREE = 1;

// ReadFile and WriteFile sizes on the driver's device.
inline constexpr uint32_t HFP_SCO_READ_BUFFER_SIZE = 64;
inline constexpr uint32_t HFP_SCO_INDICATION_SIZE = 14;
inline constexpr uint32_t HFP_SCO_REQUEST_MIN_SIZE = 16;

// Requests of the service and their answers.
inline constexpr uint32_t HFP_SCO_REMOTE_CONNECT_IND = 96;
inline constexpr uint32_t HFP_SCO_ACCEPT_CONNECT_REQ = 97;
inline constexpr uint32_t HFP_SCO_ACCEPT_CONNECT_CNF = 98;
inline constexpr uint32_t HFP_SCO_REFUSE_CONNECT_REQ = 99;
inline constexpr uint32_t HFP_SCO_REFUSE_CONNECT_CNF = 100;
inline constexpr uint32_t HFP_SCO_CONNECT_REQ = 101;
inline constexpr uint32_t HFP_SCO_CONNECT_CNF = 102;
inline constexpr uint32_t HFP_SCO_REMOTE_DISCONNECT_IND = 103;
inline constexpr uint32_t HFP_SCO_CLOSE_CHANNEL_REQ = 104;
inline constexpr uint32_t HFP_SCO_CLOSE_CHANNEL_CNF = 105;
inline constexpr uint32_t HFP_SCO_FLUSH_REQ = 106;
inline constexpr uint32_t HFP_SCO_FLUSH_CNF = 107;
inline constexpr uint32_t HFP_SCO_AUDIO_ESTABLISHED_IND = 108;
inline constexpr uint32_t HFP_SCO_AUDIO_RELEASED_IND = 109;
inline constexpr uint32_t HFP_SCO_AUDIO_FAILED_IND = 110;
inline constexpr uint32_t HFP_SCO_EXIT_IND = 111;
inline constexpr uint32_t HFP_SCO_QUERY_AUDIO_CNF = 113;
inline constexpr uint32_t HFP_SCO_CODEC_IND = 114;
inline constexpr uint32_t HFP_SCO_CODEC_CNF = 115;
inline constexpr uint32_t HFP_SLC_CONNECT_IND = 116;
inline constexpr uint32_t HFP_SLC_CONNECT_REQ = 117;
inline constexpr uint32_t HFP_SLC_CONNECT_RSP = 118;
inline constexpr uint32_t HFP_SLC_DISCONNECT_IND = 119;
inline constexpr uint32_t HFP_SLC_DISCONNECT_REQ = 120;
inline constexpr uint32_t HFP_SLC_DISCONNECT_RSP = 121;

// HfpScoIndication: u32 code at 0, u64 remote address at 4, u16 status at 12.
struct HfpScoIndication {
  uint32_t code = 0;
  uint64_t address = 0;
  uint16_t status = 0;
};

inline void EncodeHfpScoIndication(const HfpScoIndication& ind,
                                   uint8_t (&out)[HFP_SCO_INDICATION_SIZE]) {
  plat::bytes::StoreLe32(out, ind.code);
  plat::bytes::StoreLe64(out + 4, ind.address);
  plat::bytes::StoreLe16(out + 12, ind.status);
}

inline std::optional<HfpScoIndication> DecodeHfpScoIndication(const uint8_t* bytes,
                                                              uint32_t length) {
  if (bytes == nullptr || length < HFP_SCO_INDICATION_SIZE) return std::nullopt;
  HfpScoIndication ind;
  ind.code = plat::bytes::LoadLe32(bytes);
  ind.address = plat::bytes::LoadLe64(bytes + 4);
  ind.status = plat::bytes::LoadLe16(bytes + 12);
  return ind;
}

// HfpScoRequest: u32 code at 0, u64 remote address at 4, u32 payload length
// at 12 (0, or 1 for HFP_SCO_CODEC_IND), u8 codec id at 16 (HFP_SCO_CODEC_IND
// only: 1 CVSD, 2 mSBC). 16 bytes, 17 with the codec id.
inline constexpr uint32_t HFP_SCO_CODEC_REQUEST_SIZE = 17;
inline constexpr uint8_t HFP_SCO_CODEC_CVSD = 1;
inline constexpr uint8_t HFP_SCO_CODEC_MSBC = 2;

struct HfpScoRequest {
  uint32_t code = 0;
  uint64_t address = 0;
  uint32_t payload_length = 0;
  uint8_t codec = 0;
};

// Writes the request into `out` (zero-filled first); the caller makes sure
// it holds HfpScoRequestSize(request) bytes. Returns that size.
inline uint32_t HfpScoRequestSize(const HfpScoRequest& request) {
  return request.payload_length != 0 ? HFP_SCO_CODEC_REQUEST_SIZE : HFP_SCO_REQUEST_MIN_SIZE;
}
inline uint32_t EncodeHfpScoRequest(const HfpScoRequest& request, uint8_t* out, uint32_t size) {
  std::memset(out, 0, size);
  plat::bytes::StoreLe32(out, request.code);
  plat::bytes::StoreLe64(out + 4, request.address);
  plat::bytes::StoreLe32(out + 12, request.payload_length);
  if (request.payload_length != 0) out[16] = request.codec;
  return HfpScoRequestSize(request);
}

// Reads a request of at least 16 bytes; the codec id only when the payload
// length says so and the bytes are there.
inline std::optional<HfpScoRequest> DecodeHfpScoRequest(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length < HFP_SCO_REQUEST_MIN_SIZE) return std::nullopt;
  HfpScoRequest request;
  request.code = plat::bytes::LoadLe32(bytes);
  request.address = plat::bytes::LoadLe64(bytes + 4);
  request.payload_length = plat::bytes::LoadLe32(bytes + 12);
  if (request.payload_length != 0 && length >= HFP_SCO_CODEC_REQUEST_SIZE)
    request.codec = bytes[16];
  return request;
}

// HfpRelayIndication: the 160-byte relay message. u32 IndType at 0, u32
// IndLen at 4 (valid bytes of IndData, at most 150), 150 bytes IndData at 8,
// 2 bytes of padding. Unused bytes are zero.
inline constexpr uint32_t HFP_RELAY_INDICATION_SIZE = 160;
inline constexpr uint32_t HFP_RELAY_MAX_DATA = 150;

// Types from the driver to the service.
inline constexpr uint32_t HFP_RELAY_CONNECT_HEADSET = 1;
inline constexpr uint32_t HFP_RELAY_DISCONNECT_HEADSET = 3;
inline constexpr uint32_t HFP_RELAY_AT_FOR_HEADSET = 6;
// Types from the service to the driver.
inline constexpr uint32_t HFP_RELAY_LINK_UP = 2;
inline constexpr uint32_t HFP_RELAY_LINK_DOWN = 4;
inline constexpr uint32_t HFP_RELAY_AT_FROM_HEADSET = 5;
inline constexpr uint32_t HFP_RELAY_READER_STARTED = 7;
inline constexpr uint32_t HFP_RELAY_DEVICE_GOING = 8;

struct HfpRelayIndication {
  uint32_t type = 0;
  uint32_t length = 0;
  std::array<uint8_t, HFP_RELAY_MAX_DATA> data{};
};

// Builds the message; text longer than 150 bytes is refused.
inline std::optional<std::array<uint8_t, HFP_RELAY_INDICATION_SIZE>> EncodeHfpRelayIndication(
    uint32_t type, const uint8_t* text, uint32_t length) {
  if (length > HFP_RELAY_MAX_DATA || (length != 0 && text == nullptr)) return std::nullopt;
  std::array<uint8_t, HFP_RELAY_INDICATION_SIZE> out{};
  plat::bytes::StoreLe32(out.data(), type);
  plat::bytes::StoreLe32(out.data() + 4, length);
  if (length != 0) std::memcpy(out.data() + 8, text, length);
  return out;
}

// Reads a message of exactly 160 bytes whose IndLen is at most 150.
inline std::optional<HfpRelayIndication> DecodeHfpRelayIndication(const uint8_t* bytes,
                                                                  uint32_t length) {
  if (bytes == nullptr || length != HFP_RELAY_INDICATION_SIZE) return std::nullopt;
  HfpRelayIndication ind;
  ind.type = plat::bytes::LoadLe32(bytes);
  ind.length = plat::bytes::LoadLe32(bytes + 4);
  if (ind.length > HFP_RELAY_MAX_DATA) return std::nullopt;
  std::memcpy(ind.data.data(), bytes + 8, ind.length);
  return ind;
}

// Loads the hands-free audio driver into this process for the phones of the
// simulated system: each phone's hands-free audio-gateway service that
// appears afterwards is the driver's device (its voice path with the
// endpoints of win_audio/bin/qevhfp/port/hfp_endpoint_pump.h). A headset's
// hands-free service keeps the simulated driver. 0 or a Win32 error; a second
// call does nothing. Implemented by the driver library.
uint32_t QevHfpInstallDriver();

// Starts the drivers' trace session at the level QEV_HFP_TRACE_LEVEL asks
// for, 1 (fatal) to 5 (verbose: record streams, packets, concealment
// dumps); without it (or with another value) the session keeps its
// default, warnings and errors. The three drivers of the process trace
// through this one session, so the program starts it before it loads any
// of them: what a driver traces while it loads is traced at that level.
// Implemented by the driver library.
void QevHfpStartTraceSession();
