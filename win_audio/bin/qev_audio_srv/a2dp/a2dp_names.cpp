#include "win_audio/bin/qev_audio_srv/a2dp/a2dp_names.h"

// Fixed texts: log filters and tools match them.
const std::array<const char*, 9> A2dpStateNames = {
    "INVALID", "DISCONNECTED", "DISCONNECTING", "CONNECTING", "CONNECTED",
    "STOPPED", "STOPPING",     "STARTING",      "STARTED",
};

const std::array<const char*, 7> AvdtpStateNames = {
    "INVALID", "IDLE", "CONFIGURED", "OPEN", "STREAMING", "CLOSED", "ABORTING",
};

const std::array<const char*, 4> A2dpCodecTypeNames = {"INVALID", "SBC", "APTX", "APTXLL"};

const std::array<const char*, 14> AvdtpSignalNames = {
    "INVALID",
    "DISCOVER",
    "GET_CAPABILITIES",
    "SET_CONFIGURATION",
    "GET_CONFIGURATION",
    "RECONFIGURE",
    "OPEN",
    "START",
    "CLOSE",
    "SUSPEND",
    "ABORT",
    "SECURITY_CONTROL",
    "GET_ALL_CAPABILITIES",
    "DELAY_REPORT",
};

const std::array<const char*, 9> AvdtpServiceCategoryNames = {
    "INVALID",      "MEDIA_TRANSPORT",    "REPORTING",
    "RECOVERY",     "CONTENT_PROTECTION", "HEADER_COMPRESSION",
    "MULTIPLEXING", "MEDIA_CODEC",        "DELAY_REPORTING",
};

const std::array<const char*, 6> A2dpCodecSelectionNames = {
    "DEFAULT", "APTX", "APTXLL", "SBC", "NONE", "UNKNOWN",
};
