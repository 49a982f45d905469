// The AV/C frames the remote-control filter reads and writes on the AVRCP
// channel: an AVCTP header (3 bytes) followed by an AV/C vendor-dependent
// frame, byte offsets within one L2CAP payload.
//
// Every reader takes the payload with its length and checks the length
// before it reads a field; a payload it does not recognise is left alone.
// The frames built here are wire bytes: their layout must not change.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/os/service_classes.h"

namespace qev::avflt {

// Play-state value of the notifier that means "playing".
inline constexpr uint8_t kStatePlaying = 2;

// AVCTP, byte 0: transaction label in bits 7-4, packet type in bits 3-2
// (00 single), C/R in bit 1 (1 response), IPID in bit 0.
inline constexpr uint8_t kAvctpResponse = 0x02;
inline constexpr uint8_t kAvctpPacketTypeMask = 0x0C;
inline constexpr uint8_t kAvctpCommandResponseBit = 0x02;
// Bytes 1-2: the A/V remote control profile identifier, high byte first.
inline constexpr uint8_t kPidHigh = plat::service_class::kAvRemoteControl >> 8;
inline constexpr uint8_t kPidLow = plat::service_class::kAvRemoteControl & 0xFF;

// AV/C command and response types (byte 3).
inline constexpr uint8_t kCtypeNotify = 0x03;
inline constexpr uint8_t kResponseChanged = 0x0D;
inline constexpr uint8_t kResponseInterim = 0x0F;
inline constexpr uint8_t kSubunitPanel = 0x48;                // byte 4: panel (9), ID 0
inline constexpr uint8_t kOpcodeVendor = 0x00;                // byte 5: vendor dependent
inline constexpr uint8_t kCompanyId[3] = {0x00, 0x19, 0x58};  // bytes 6-8
inline constexpr uint8_t kPduGetPlayStatus = 0x30;            // byte 9
inline constexpr uint8_t kPduRegisterNotification = 0x31;
inline constexpr uint8_t kEventPlaybackStatusChanged = 0x01;  // byte 13 of a registration
inline constexpr uint8_t kPlayStatusStopped = 0x00;
inline constexpr uint8_t kPlayStatusPlaying = 0x01;

inline constexpr size_t kPduOffset = 9;
inline constexpr size_t kRegistrationLength = 18;  // bytes 14-17: playback interval
inline constexpr size_t kRegistrationEventOffset = 13;
inline constexpr size_t kPlayStatusAnswerLength = 22;
inline constexpr size_t kPlayStatusAnswerStatusOffset = 21;
inline constexpr size_t kPlayStatusResponseLength = 15;

using PlayStatusResponse = std::array<uint8_t, kPlayStatusResponseLength>;

// The remote's registration for play-status notifications: exactly 18 bytes,
// a single-packet AVCTP command of the remote-control profile, a NOTIFY of
// the vendor-dependent opcode with the SIG company, RegisterNotification of
// EVENT_PLAYBACK_STATUS_CHANGED.
bool IsPlayStatusRegistration(std::span<const uint8_t> payload);

// The AVCTP transaction label of a payload (bits 7-4 of byte 0); 0 when empty.
uint8_t TransactionLabel(std::span<const uint8_t> payload);

// The 15-byte INTERIM or CHANGED answer to a play-status registration with
// `label`: play status PLAYING when `state` is kStatePlaying, else STOPPED.
PlayStatusResponse BuildPlayStatusResponse(uint8_t response_code, uint8_t label, uint8_t state);

// An outgoing GetPlayStatus answer (exactly 22 bytes, PDU 0x30) leaves
// marked as playing while `state` is kStatePlaying: its last byte becomes
// PLAYING. True when the payload was changed; any other payload is untouched.
bool MarkPlayStatusAnswer(std::span<uint8_t> payload, uint8_t state);

}  // namespace qev::avflt
