// Numbers of the client library that its sources share: the specified waits
// of the pipe client and the most data of one command. The numbers of the
// wire (results, commands, events) are common/qev_sdk_wire.h's, the pipe
// names common/sdk_frame.h's.
#pragma once

#include <cstdint>

#include "common/qev_sdk_q_client.h"
#include "common/qev_sdk_wire.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "common/sdk_msg_ids.h"
#include "win_audio/bin/qev_sdk_dll/include/qev_client_sdk.h"

// Waits of the pipe client (specified; scaled for tests).
inline constexpr uint32_t kQevSdkThreadStopWaitMs = 1000;
inline constexpr uint32_t kQevSdkBusyPauseInMs = 100;
inline constexpr uint32_t kQevSdkBusyPauseOutMs = 10;
inline constexpr uint32_t kQevSdkBusyRetryLimitMs = 5000;
inline constexpr uint32_t kQevSdkOpenPauseMs = 10;
// How long Connect waits, once the service has taken the In pipe, for its
// answer: the pairing token and then the hello (its first frame on a
// connection it serves), both within this one bound.
inline constexpr uint32_t kQevSdkAnswerWaitMs = 5000;

// The most data one profile command carries: what is left of a frame behind
// the message header and the 40-byte command body.
inline constexpr uint32_t kQevSdkMaxCommandData =
    kSdkFrameMaxPayload - kSdkMessageHeaderSize - SdkCmdPrfInstCmdBody::kSize;
