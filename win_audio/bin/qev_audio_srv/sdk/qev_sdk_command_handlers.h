// The SDK command handlers: one per command, each called by the pipes
// server (one at a time, in arrival order, on its message-handler thread or
// a client's read thread) with the decoded command and the id of the client
// that sent it. Each carries the command out (through the seams of
// qev_sdk_seams.h) and answers that client with the response of the same
// number, the command's Context echoed. Outcomes travel in the response's
// Result; a handler's own result is that of encoding and queueing the
// response (a null message gives 9 and no response).
//
// A sink-profile switch of QEV_SDK_CMD_QEV_CONTROL is carried out before its
// answer. Switches that come one right after another in the server's turn
// (from any clients) are carried out together, the settings written once
// with the last of them, and each is answered then with the outcome: the
// pipes server hands the run's switches to their handler and then carries it
// out (QevSdkRunDeferredWork) before it takes any other frame, without
// waiting for one.
//
// Every error line a client's command can cause here goes through a rate
// limit of its kind (DebugTraceLimited).
//
// A response whose tail does not fit a frame is answered with Result 6 and
// an empty tail; so is a command whose own tail does not fit one (the pipes
// server hands it to QevSdkRefuseCommand).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sdk_message.h"

// The server's protocol version.
inline constexpr uint32_t kQevSdkServerVersion = 1;
// The most switches carried out with one write of the settings; the next
// one starts a new run.
inline constexpr size_t kQevSdkSinkSwitchRunMax = 64;

// Encodes the message and queues it for the client (0: every connected
// client). The encoder's result when encoding fails; 0 and nothing sent when
// there is no pipes server (it is never created here); 11 when the queue
// refused the frame; else 0.
uint32_t ProxyEncodeAndSend(const SdkMessage* message, uint32_t client_id);

uint32_t HandleDebug(const SdkMessage* message, uint32_t client_id);
uint32_t HandleGetVersion(const SdkMessage* message, uint32_t client_id);
uint32_t HandleGetDevice(const SdkMessage* message, uint32_t client_id);
uint32_t HandlePrfInstList(const SdkMessage* message, uint32_t client_id);
uint32_t HandlePrfInstGet(const SdkMessage* message, uint32_t client_id);
uint32_t HandlePrfInstCmd(const SdkMessage* message, uint32_t client_id);
uint32_t HandlePrfInstRel(const SdkMessage* message, uint32_t client_id);
uint32_t HandleControl(const SdkMessage* message, uint32_t client_id);
uint32_t HandleAddSdpRecord(const SdkMessage* message, uint32_t client_id);
uint32_t HandleRemoveSdpRecord(const SdkMessage* message, uint32_t client_id);
uint32_t HandleSetTimeout(const SdkMessage* message, uint32_t client_id);

// Runs the handler of a command identifier. *handled is false (and the
// result 0) for any other identifier.
uint32_t QevSdkDispatchCommand(const SdkMessage* message, uint32_t client_id, bool* handled);

// Answers one of the eleven commands without carrying it out: its response
// with `result` as Result, every other field 0, no tail, the command's
// Context. 0 and nothing sent for any other identifier; else as
// ProxyEncodeAndSend.
uint32_t QevSdkRefuseCommand(const SdkMessage* message, uint32_t client_id, uint32_t result);

// Carries out the waiting run of sink-profile switches, if any, and answers
// each of them.
void QevSdkRunDeferredWork();

// Makes the pipes server run these handlers (QevSdkDispatchCommand) and
// their deferred work; done before a server is started.
void QevSdkInstallCommandHandlers();
