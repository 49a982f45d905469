// The enumerations the audio sink profiles share and the constant texts that
// name their values in trace output.
//
// Every table is indexed by the value, from 0 upwards, with no gaps. A value
// outside its table is named by the table's entry 0, so a lookup never fails
// and never reads outside the table. The texts are fixed: log filters and
// tools match them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Connection state of an A2DP sink.
enum A2dpState : uint32_t {
  A2DP_STATE_INVALID = 0,
  A2DP_STATE_DISCONNECTED = 1,
  A2DP_STATE_DISCONNECTING = 2,
  A2DP_STATE_CONNECTING = 3,
  A2DP_STATE_CONNECTED = 4,
  A2DP_STATE_STOPPED = 5,
  A2DP_STATE_STOPPING = 6,
  A2DP_STATE_STARTING = 7,
  A2DP_STATE_STARTED = 8,
};

// Stream state of the AVDTP layer.
enum AvdtpState : uint32_t {
  AVDTP_STATE_INVALID = 0,
  AVDTP_STATE_IDLE = 1,
  AVDTP_STATE_CONFIGURED = 2,
  AVDTP_STATE_OPEN = 3,
  AVDTP_STATE_STREAMING = 4,
  AVDTP_STATE_CLOSED = 5,
  AVDTP_STATE_ABORTING = 6,
};

// Codec of a local stream end point; local SEID n is the end point of type n.
enum A2dpCodecType : uint32_t {
  AVDTP_SEP_CODEC_TYPE_INVALID = 0,
  AVDTP_SEP_CODEC_TYPE_SBC = 1,
  AVDTP_SEP_CODEC_TYPE_APTX = 2,
  AVDTP_SEP_CODEC_TYPE_APTXLL = 3,
};

// AVDTP signal identifiers; 0 is no signal.
enum AvdtpSignal : uint8_t {
  AVDTP_COMMAND_TYPE_INVALID = 0,
  AVDTP_COMMAND_TYPE_DISCOVER = 1,
  AVDTP_COMMAND_TYPE_GET_CAPABILITIES = 2,
  AVDTP_COMMAND_TYPE_SET_CONFIGURATION = 3,
  AVDTP_COMMAND_TYPE_GET_CONFIGURATION = 4,
  AVDTP_COMMAND_TYPE_RECONFIGURE = 5,
  AVDTP_COMMAND_TYPE_OPEN = 6,
  AVDTP_COMMAND_TYPE_START = 7,
  AVDTP_COMMAND_TYPE_CLOSE = 8,
  AVDTP_COMMAND_TYPE_SUSPEND = 9,
  AVDTP_COMMAND_TYPE_ABORT = 10,
  AVDTP_COMMAND_TYPE_SECURITY_CONTROL = 11,
  AVDTP_COMMAND_TYPE_GET_ALL_CAPABILITIES = 12,
  AVDTP_COMMAND_TYPE_DELAY_REPORT = 13,
};
inline constexpr uint8_t kAvdtpLastSignal = AVDTP_COMMAND_TYPE_DELAY_REPORT;

// Service category of a capability or configuration element; 0 is none.
enum AvdtpServiceCategory : uint8_t {
  AVDTP_SERVICE_CATEGORY_INVALID = 0,
  AVDTP_SERVICE_CATEGORY_MEDIA_TRANSPORT = 1,
  AVDTP_SERVICE_CATEGORY_REPORTING = 2,
  AVDTP_SERVICE_CATEGORY_RECOVERY = 3,
  AVDTP_SERVICE_CATEGORY_CONTENT_PROTECTION = 4,
  AVDTP_SERVICE_CATEGORY_HEADER_COMPRESSION = 5,
  AVDTP_SERVICE_CATEGORY_MULTIPLEXING = 6,
  AVDTP_SERVICE_CATEGORY_MEDIA_CODEC = 7,
  AVDTP_SERVICE_CATEGORY_DELAY_REPORTING = 8,
};
inline constexpr uint8_t kAvdtpLastServiceCategory = AVDTP_SERVICE_CATEGORY_DELAY_REPORTING;

// A codec choice: the codec of a remote end point, the configured and the
// preferred codec. Its order differs from A2dpCodecType.
enum A2dpCodecSelection : uint32_t {
  A2DP_CODEC_DEFAULT = 0,
  A2DP_CODEC_APTX = 1,
  A2DP_CODEC_APTXLL = 2,
  A2DP_CODEC_SBC = 3,
  A2DP_CODEC_NONE = 4,
  A2DP_CODEC_UNKNOWN = 5,
};

extern const std::array<const char*, 9> A2dpStateNames;
extern const std::array<const char*, 7> AvdtpStateNames;
extern const std::array<const char*, 4> A2dpCodecTypeNames;
extern const std::array<const char*, 14> AvdtpSignalNames;
extern const std::array<const char*, 9> AvdtpServiceCategoryNames;
extern const std::array<const char*, 6> A2dpCodecSelectionNames;

// The text of `value` in `table`: its entry when the value is below the
// table's size, otherwise entry 0.
template <std::size_t N>
const char* NameOf(const std::array<const char*, N>& table, uint64_t value) {
  return value < N ? table[value] : table[0];
}
