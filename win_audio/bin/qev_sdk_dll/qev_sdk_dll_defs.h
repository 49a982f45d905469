// Names and numbers of the client library that its sources share: the queue
// tag, the library's own result codes, the hands-free and message-access
// command numbers, the completion indicators and the specified waits of the
// pipe client. The pipe names are common/sdk_frame.h's.
#pragma once

#include <cstdint>

#include "common/qev_sdk_q_client.h"
#include "common/sdk_frame.h"
#include "common/sdk_message.h"
#include "common/sdk_msg_ids.h"
#include "win_audio/bin/qev_sdk_dll/include/qev_client_sdk.h"

// Results of the library's own besides the SDK result codes.
inline constexpr uint32_t QEV_SDK_ERR_WAIT_FAILED = 1;
inline constexpr uint32_t QEV_SDK_ERR_NO_MEMORY = 23;

// Profile types.
inline constexpr uint32_t kQevPrfA2dpSink = 0x110B;
inline constexpr uint32_t kQevPrfAvrcpController = 0x110F;
inline constexpr uint32_t kQevPrfHandsFree = 0x111E;
inline constexpr uint32_t kQevPrfMapClient = 0x1134;

// Commands of the hands-free profile (profile type 0x111E).
inline constexpr uint32_t HFP_HF_CONNECT = 0;
inline constexpr uint32_t HFP_HF_DISCONNECT = 1;
inline constexpr uint32_t HFP_HF_DIAL = 2;
inline constexpr uint32_t HFP_HF_REDIAL = 3;
inline constexpr uint32_t HFP_HF_MEMORY_DIAL = 4;
inline constexpr uint32_t HFP_HF_ACCEPT_CALL = 5;
inline constexpr uint32_t HFP_HF_HANGUP = 6;
inline constexpr uint32_t HFP_HF_MERGE = 7;
inline constexpr uint32_t HFP_HF_HOLD_CALL = 8;
inline constexpr uint32_t HFP_HF_SEND_DTMF = 9;
inline constexpr uint32_t HFP_HF_CREATE_AUDIO_CHANNEL = 10;
inline constexpr uint32_t HFP_HF_REMOVE_AUDIO_CHANNEL = 11;
inline constexpr uint32_t HFP_HF_REMOVE_SELF_FROM_CONFERENCE = 12;

// Commands of the message-access client (profile type 0x1134).
inline constexpr uint32_t MAP_MCE_CONNECT = 0;
inline constexpr uint32_t MAP_MCE_DISCONNECT = 1;
inline constexpr uint32_t MAP_MCE_UPDATE_INBOX = 2;
inline constexpr uint32_t MAP_MCE_GET_MESSAGE_LIST = 3;
inline constexpr uint32_t MAP_MCE_GET_FOLDER_LISTING = 4;
inline constexpr uint32_t MAP_MCE_SET_FOLDER = 5;
inline constexpr uint32_t MAP_MCE_SET_NTF_REGISTRATION = 6;
inline constexpr uint32_t MAP_MCE_SET_MESSAGE_STATUS = 7;
inline constexpr uint32_t MAP_MCE_GET_MESSAGE = 8;
inline constexpr uint32_t MAP_MCE_ABORT = 9;
inline constexpr uint32_t MAP_MCE_PUSH_MESSAGE = 10;

// SdkCommandDataType.
inline constexpr uint32_t kSdkDataNone = 0;
inline constexpr uint32_t kSdkDataU32 = 1;
inline constexpr uint32_t kSdkDataString = 2;
inline constexpr uint32_t kSdkDataBlock = 3;

// ProfileEventIndicator: completion of a hands-free or message request.
inline constexpr uint32_t HFP_ZELTA_NO_RESPONSE = 242;
inline constexpr uint32_t MAP_ZELTA_NO_RESPONSE = 242;
inline constexpr uint32_t kQevPrfEvtCompleted = 243;

// EventType of the disconnect notification (QEV_SDK_EVT_DEBUG).
inline constexpr uint32_t kQevSdkDisconnectEventType = 3;

// Event codes the profile client acts on.
inline constexpr uint32_t kQevDevEvtRemoved = 2;      // QEV_SDK_EVT_DEV_EVT
inline constexpr uint32_t kQevPrfRelEvtReleased = 4;  // QEV_SDK_EVT_PRF_INST_REL

// Waits of the pipe client (specified; scaled for tests).
inline constexpr uint32_t kQevSdkThreadStopWaitMs = 1000;
inline constexpr uint32_t kQevSdkBusyPauseInMs = 100;
inline constexpr uint32_t kQevSdkBusyPauseOutMs = 10;
inline constexpr uint32_t kQevSdkBusyRetryLimitMs = 5000;
inline constexpr uint32_t kQevSdkOpenPauseMs = 10;

// The most data one profile command carries: what is left of a frame behind
// the message header and the 40-byte command body.
inline constexpr uint32_t kQevSdkMaxCommandData =
    kSdkFrameMaxPayload - kSdkMessageHeaderSize - SdkCmdPrfInstCmdBody::kSize;
