// The AVDTP signalling packet as this layer builds and accepts it (single
// packets only), the reject forms per signal and the length rules the
// dispatcher applies to each signal and message type.
//
// Byte 0: transaction label (bits 7..4), packet type (3..2, 0 single),
// message type (1..0). Byte 1: signal identifier (bits 5..0). Parameters
// from byte 2. The error codes are the protocol's own and go on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_names.h"

namespace avdtp {

inline constexpr size_t kHeaderSize = 2;

// Message types.
inline constexpr uint8_t kCommand = 0;
inline constexpr uint8_t kGeneralReject = 1;
inline constexpr uint8_t kResponseAccept = 2;
inline constexpr uint8_t kResponseReject = 3;

inline constexpr uint8_t kPacketTypeSingle = 0;

// Error codes.
inline constexpr uint8_t kErrorBadHeaderFormat = 0x01;
inline constexpr uint8_t kErrorBadLength = 0x11;
inline constexpr uint8_t kErrorBadAcpSeid = 0x12;
inline constexpr uint8_t kErrorBadState = 0x31;

inline uint8_t LabelOf(std::span<const uint8_t> p) { return p[0] >> 4; }
inline uint8_t PacketTypeOf(std::span<const uint8_t> p) { return (p[0] >> 2) & 0x3; }
inline uint8_t MessageTypeOf(std::span<const uint8_t> p) { return p[0] & 0x3; }
inline uint8_t SignalOf(std::span<const uint8_t> p) { return p[1] & 0x3F; }
inline bool IsKnownSignal(uint8_t signal) { return signal >= 1 && signal <= kAvdtpLastSignal; }

// The parameters of a reject of a signal.
enum class RejectForm {
  kNone,              // ABORT and unknown signals: no reject is built
  kError,             // one byte: the error code
  kCategoryAndError,  // 0x00, then the error code
  kSeidAndError,      // the ACP SEID in bits 7..2, then the error code
};
RejectForm RejectFormOf(uint8_t signal);
// Parameter bytes of a form.
size_t RejectParameterSize(RejectForm form);

// A length a message of one signal and message type must have.
struct LengthRule {
  enum Kind : uint8_t { kExactly, kAtLeast, kAny, kEven };
  Kind kind;
  uint8_t length;
  bool Allows(size_t n) const;
};

struct SignalRules {
  LengthRule command;
  LengthRule accept;
  LengthRule reject;
};
// Rules of a signal 1..13; null for any other value.
const SignalRules* RulesOf(uint8_t signal);

}  // namespace avdtp
